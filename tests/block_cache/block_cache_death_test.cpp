// Misuse of the cache ends the process with the cache's message.

#include "tests/block_cache/cache_on_image.h"

#include <functional>

namespace fssh::testing_block_cache {
namespace {

// One misuse: the call that ends the process, and the text its panic message must contain.
struct MisuseCase {
    const char* name;
    std::function<void(block_cache* cache)> misuse;
    std::string message;
};

// Shows the case in gtest's output by its name alone instead of a byte dump of the struct and its
// std::function.
void PrintTo(const MisuseCase& test, std::ostream* out)
{
    *out << test.name;
}

class BlockCacheMisuse : public CacheOnImage, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(BlockCacheMisuse, EndsTheProcessWithItsMessage)
{
    // The threadsafe style re-runs the test binary to execute the statement in a fresh process
    // rather than forking this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with PANIC_EXIT_STATUS, and its standard error must match the case's
    // message.
    EXPECT_EXIT(GetParam().misuse(cache_), ::testing::ExitedWithCode(PANIC_EXIT_STATUS),
                literal(GetParam().message));
}

// The largest valid block number, which every range message names after "max".
const char* kLastBlock = "2047";

// The last argument makes each case's name the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockCacheMisuse,
    ::testing::Values(
        MisuseCase{"GetPastTheEnd", [](block_cache* cache) { block_cache_get(cache, 2048); },
                   std::string("get_cached_block: invalid block number 2048 (max ") + kLastBlock
                       + ")"},
        MisuseCase{"GetNegative", [](block_cache* cache) { block_cache_get(cache, -1); },
                   std::string("get_cached_block: invalid block number -1 (max ") + kLastBlock
                       + ")"},
        MisuseCase{"PutPastTheEnd", [](block_cache* cache) { block_cache_put(cache, 4096); },
                   std::string("put_cached_block: invalid block number 4096 (max ") + kLastBlock
                       + ")"},
        MisuseCase{"WritablePastTheEnd",
                   [](block_cache* cache) { block_cache_get_writable(cache, 2048, NO_TRANSACTION); },
                   std::string("get_writable_cached_block: invalid block number 2048 (max ")
                       + kLastBlock + ")"},
        MisuseCase{"MarkWritablePastTheEnd",
                   [](block_cache* cache) {
                       (void)block_cache_mark_writable(cache, 2048, NO_TRANSACTION);
                   },
                   std::string("get_writable_cached_block: invalid block number 2048 (max ")
                       + kLastBlock + ")"},
        MisuseCase{"SyncEtcPastTheEnd",
                   [](block_cache* cache) { (void)block_cache_sync_etc(cache, 2048, 1); },
                   std::string("block_cache_sync_etc: invalid block number 2048 (max ") + kLastBlock
                       + ")"},
        MisuseCase{"SetDirtyOfACleanBlock",
                   [](block_cache* cache) {
                       // Block 3 is cached and referenced but clean; asking to make it dirty this
                       // way panics.
                       block_cache_get(cache, 3);
                       (void)block_cache_set_dirty(cache, 3, true, NO_TRANSACTION);
                   },
                   "block_cache_set_dirty(): not yet implemented that way!\n"},
        MisuseCase{"StartWhileTheLastIsOpen",
                   [](block_cache* cache) {
                       cache_start_transaction(cache);
                       // A second start while the first is still open; the message shows that the
                       // first id in a new cache is 1.
                       cache_start_transaction(cache);
                   },
                   "last transaction (1) still open!\n"},
        MisuseCase{"EndUnknown",
                   [](block_cache* cache) {
                       (void)cache_end_transaction(cache, 5, nullptr, nullptr);
                   },
                   "cache_end_transaction(): invalid transaction ID\n"},
        MisuseCase{"AbortUnknown",
                   [](block_cache* cache) { (void)cache_abort_transaction(cache, 5); },
                   "cache_abort_transaction(): invalid transaction ID\n"},
        MisuseCase{"StartSubUnknown",
                   [](block_cache* cache) { (void)cache_start_sub_transaction(cache, 5); },
                   "cache_start_sub_transaction(): invalid transaction ID 5\n"},
        MisuseCase{"DetachUnknown",
                   [](block_cache* cache) {
                       // No transaction has been started, so id 5 is unknown, as in the other
                       // Unknown cases.
                       cache_detach_sub_transaction(cache, 5, nullptr, nullptr);
                   },
                   "cache_detach_sub_transaction(): invalid transaction ID\n"},
        MisuseCase{"AbortSubUnknown",
                   [](block_cache* cache) { (void)cache_abort_sub_transaction(cache, 5); },
                   "cache_abort_sub_transaction(): invalid transaction ID\n"},
        MisuseCase{"WritableInUnknownTransaction",
                   [](block_cache* cache) { block_cache_get_writable(cache, 3, 9); },
                   "get_writable_cached_block(): invalid transaction 9!\n"},
        MisuseCase{"WritableInEndedTransaction",
                   [](block_cache* cache) {
                       int32_t id = cache_start_transaction(cache);
                       (void)cache_end_transaction(cache, id, nullptr, nullptr);
                       // The ended transaction's id is still known but finished, so the message
                       // differs from the one for an unknown id.
                       block_cache_get_writable(cache, 3, id);
                   },
                   "get_writable_cached_block(): transaction already done!\n"},
        MisuseCase{"WritableBlockBusyInAnotherTransaction",
                   [](block_cache* cache) {
                       // The first transaction of a new cache has id 1, so id + 1 was never
                       // started.
                       int32_t id = cache_start_transaction(cache);
                       block_cache_get_writable(cache, 3, id);
                       // Block 3 is still writable in transaction 1, so a request from another
                       // transaction panics and names that holder.
                       block_cache_get_writable(cache, 3, id + 1);
                   },
                   "get_writable_cached_block(): asked to get busy writable block (transaction "
                   "1)\n"},
        MisuseCase{"DiscardOfABlockChangedInTheSubTransaction",
                   [](block_cache* cache) {
                       int32_t id = cache_start_transaction(cache);
                       block_cache_get_writable(cache, 3, id);
                       (void)cache_start_sub_transaction(cache, id);
                       // Changing block 3 again after the sub-transaction starts makes it changed
                       // in the sub-transaction.
                       block_cache_get_writable(cache, 3, id);
                       // Discarding a block that was changed in the current sub-transaction
                       // panics.
                       block_cache_discard(cache, 3, 1);
                   },
                   "Discarded block 3 has already been changed in this transaction!"},
        MisuseCase{"DeleteWithAnOpenTransaction",
                   [](block_cache* cache) {
                       int32_t id = cache_start_transaction(cache);
                       block_cache_get_writable(cache, 3, id);
                       // The put leaves the block idle, but it still belongs to the open
                       // transaction.
                       block_cache_put(cache, 3);
                       // Deleting the cache while the block belongs to an open transaction panics
                       // in FreeBlock; the message is matched only up to "0x" because a pointer
                       // value follows.
                       block_cache_delete(cache, true);
                   },
                   "block_cache::FreeBlock(): 3, original 0x"}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return info.param.name; });

// A writable request that a read-only cache refuses, with its panic message.
struct ReadOnlyCase {
    const char* name;
    std::function<void(block_cache* cache)> misuse;
    const char* message;
};

void PrintTo(const ReadOnlyCase& test, std::ostream* out)
{
    *out << test.name;
}

class ReadOnlyCache : public CacheOnImage, public ::testing::WithParamInterface<ReadOnlyCase> {
protected:
    // Opens the cache over kBlockCount blocks in read-only mode.
    void SetUp() override { OpenCache(kBlockCount, true); }
};

TEST_P(ReadOnlyCache, RefusesWritableRequests)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GetParam().misuse(cache_), ::testing::ExitedWithCode(PANIC_EXIT_STATUS),
                literal(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyCache,
    ::testing::Values(
        ReadOnlyCase{"Writable",
                     [](block_cache* cache) { block_cache_get_writable(cache, 1, NO_TRANSACTION); },
                     "tried to get writable block on a read-only cache!"},
        ReadOnlyCase{"Zeroed",
                     [](block_cache* cache) { block_cache_get_zeroed(cache, 1, NO_TRANSACTION); },
                     "tried to get empty writable block on a read-only cache!"},
        ReadOnlyCase{"MarkWritable",
                     [](block_cache* cache) {
                         (void)block_cache_mark_writable(cache, 1, NO_TRANSACTION);
                     },
                     "tried to make block writable on a read-only cache!"}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.name; });

TEST_F(ReadOnlyCache, StillReadsBlocks)
{
    // Reads still work: block 1 comes back with its initial device content, version 0.
    EXPECT_TRUE(CacheHolds(1, 0));
}

// A transaction hook that calls back into the cache; its signature matches the hook that
// cache_end_transaction takes.
void call_the_cache_from_the_hook(int32_t, int32_t, void* data)
{
    block_cache_get(static_cast<block_cache*>(data), 1);
}

using ListenerHook = CacheOnImage;

TEST_F(ListenerHook, CallingTheCacheFromTheHookWouldBlockForever)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t id = cache_start_transaction(cache_);
    // Gives the transaction a changed block, so the sync has something to write and calls the
    // hook.
    Change(6, 1, id);
    ASSERT_EQ(FSSH_OK, cache_end_transaction(cache_, id, call_the_cache_from_the_hook, cache_));
    // The get inside the hook would wait on a semaphore that nothing can release in a
    // single-threaded context; instead of hanging, the process exits with DEBUGGER_EXIT_STATUS.
    EXPECT_EXIT((void)block_cache_sync(cache_), ::testing::ExitedWithCode(DEBUGGER_EXIT_STATUS),
                literal("Would block on a semaphore without timeout in a single-threaded context!"));
}

}  // namespace
}  // namespace fssh::testing_block_cache
