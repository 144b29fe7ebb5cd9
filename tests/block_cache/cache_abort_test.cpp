// Aborting transactions and sub-transactions: what the cache shows, what
// reaches the device and which blocks the transaction still holds afterwards.

#include "tests/block_cache/cache_on_image.h"
#include "tests/support/crash_recorder.h"

namespace fssh::testing_block_cache {
namespace {

// The two ways the journal undoes a failed transaction.
enum class Undo { WholeTransaction, SubTransaction };

std::string undo_name(const ::testing::TestParamInfo<Undo>& info)
{
    return info.param == Undo::WholeTransaction ? "WholeTransaction" : "SubTransaction";
}

class CacheAbort : public CacheOnImage, public ::testing::WithParamInterface<Undo> {
protected:
    // Opens a transaction with block 300 changed in it; for a sub-transaction
    // abort the changes to come run in a sub-transaction.
    int32_t StartFailingPart()
    {
        int32_t id = cache_start_transaction(cache_);
        Change(300, 1, id);
        if (GetParam() == Undo::SubTransaction) {
            EXPECT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
        }
        return id;
    }

    void Undo(int32_t id)
    {
        if (GetParam() == Undo::SubTransaction) {
            ASSERT_EQ(cache_abort_sub_transaction(cache_, id), FSSH_OK);
        } else {
            ASSERT_EQ(cache_abort_transaction(cache_, id), FSSH_OK);
        }
    }

    // Zeroes block `number`, which is not cached, in the transaction and
    // writes version `version` into it; the reference is kept.
    void ZeroAndHold(int64_t number, uint32_t version, int32_t id)
    {
        ASSERT_FALSE(IsCached(number));
        void* data = block_cache_get_zeroed(cache_, number, id);
        ASSERT_NE(data, nullptr);
        Bytes bytes = pattern(number, version, kBlockSize);
        std::memcpy(data, bytes.data(), bytes.size());
    }

    // The blocks the transaction lists for its log.
    std::vector<int64_t> Listed(int32_t id)
    {
        std::vector<int64_t> numbers;
        cached_block* cookie = nullptr;
        int64_t number;
        while (cache_transaction_next_block(cache_, id, false, &cookie, &number, nullptr, nullptr)
               == FSSH_OK)
            numbers.push_back(number);
        return numbers;
    }

    // What is left of the transaction after the undo: nothing after a whole
    // abort; block 300 in the main part after a sub-transaction abort, which
    // then ends and is written.
    void CheckMainPartSurvives(int32_t id)
    {
        if (GetParam() == Undo::WholeTransaction) {
            EXPECT_EQ(cache_transaction_block_count(cache_, id), FSSH_INVALID_ARGUMENT);
            EXPECT_TRUE(CacheHolds(300, 0));
            return;
        }
        EXPECT_EQ(cache_transaction_block_count(cache_, id), 1);
        EXPECT_EQ(Listed(id), std::vector<int64_t>{300});
        EXPECT_TRUE(CacheHolds(300, 1));
        ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    }
};

TEST_P(CacheAbort, ZeroedUncachedBlockLeavesTheCacheAndNeverReachesTheDevice)
{
    int32_t id = StartFailingPart();
    ZeroAndHold(301, 5, id);
    block_cache_put(cache_, 301);
    Undo(id);

    EXPECT_FALSE(IsCached(301));
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 301));
    EXPECT_TRUE(CacheHolds(301, 0));
    CheckMainPartSurvives(id);
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(301, 0));
    EXPECT_TRUE(DeviceHolds(300, GetParam() == Undo::SubTransaction ? 1 : 0));
}

TEST_P(CacheAbort, ZeroedUncachedBlockStillReferencedGoesAtItsLastPut)
{
    int32_t id = StartFailingPart();
    ZeroAndHold(302, 5, id);
    Undo(id);

    EXPECT_TRUE(IsCached(302));
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 302));
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(302, 0));
    block_cache_put(cache_, 302);
    EXPECT_FALSE(IsCached(302));
    EXPECT_TRUE(CacheHolds(302, 0));
    CheckMainPartSurvives(id);
}

// The undone blocks are idle again and can be evicted like any other.
TEST_P(CacheAbort, BlocksReadBeforeTheFailedPartGetTheirContentBackAndBecomeIdle)
{
    int32_t id = StartFailingPart();
    Change(303, 2, id);
    Change(304, 2, id);
    Undo(id);

    for (int64_t number : {303, 304}) {
        EXPECT_FALSE(cache_transaction_holds_block(cache_, id, number)) << number;
        EXPECT_TRUE(CacheHolds(number, 0)) << number;
        const cached_block* block = cached_state(cache_, number);
        ASSERT_NE(block, nullptr);
        EXPECT_NE(block->flags & BLOCK_UNUSED, 0) << number;
        EXPECT_EQ(block->original_data, nullptr) << number;
    }
    CheckMainPartSurvives(id);
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(303, 0));
}

// A block that joined the failed part while it still owed an older ended
// transaction's version leaves with that version, which still reaches the
// device and completes the older transaction.
TEST_P(CacheAbort, BlockOwingAnOlderVersionKeepsOwingIt)
{
    int tag;
    int32_t older = cache_start_transaction(cache_);
    Change(305, 1, older);
    ASSERT_EQ(cache_end_transaction(cache_, older, record_hook, &tag), FSSH_OK);

    int32_t id = StartFailingPart();
    Change(305, 2, id);
    Undo(id);
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 305));
    EXPECT_TRUE(CacheHolds(305, 1));
    CheckMainPartSurvives(id);

    ASSERT_EQ(cache_write_back_transactions(cache_, older), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(305, 1));
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{older, CACHE_EVENT_WRITTEN, &tag}}));
}

// The undone block holds what the device holds: no sync writes it, so a
// volume that turned read-only after the failure stays untouched.
TEST_P(CacheAbort, UndoneBlockIsNeverWrittenBack)
{
    int32_t id = StartFailingPart();
    Change(306, 2, id);
    Undo(id);
    CheckMainPartSurvives(id);

    test_support::CrashRecorder recorder(image_->path());
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    for (const test_support::RecordedWrite& write : recorder.Writes())
        EXPECT_NE(write.offset, 306 * kBlockSize);
    EXPECT_TRUE(DeviceHolds(306, 0));
}

// A change made outside any transaction before the failed part took the
// block is still owed to the device after the undo.
TEST_P(CacheAbort, ChangeMadeOutsideATransactionStillReachesTheDevice)
{
    Change(307, 1, NO_TRANSACTION);
    int32_t id = StartFailingPart();
    Change(307, 2, id);
    Undo(id);
    CheckMainPartSurvives(id);

    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(307, 1));
}

INSTANTIATE_TEST_SUITE_P(BothUndos, CacheAbort,
                         ::testing::Values(Undo::WholeTransaction, Undo::SubTransaction),
                         undo_name);

using CacheSubAbort = CacheOnImage;

// The main part keeps its blocks, including one zeroed fresh in it and one
// changed again in the failed sub-transaction, which gets its main-part
// content back.
TEST_F(CacheSubAbort, MainPartKeepsItsBlocksAndTheirMainPartContent)
{
    int32_t id = cache_start_transaction(cache_);
    Change(310, 1, id);
    ASSERT_NE(block_cache_get_zeroed(cache_, 311, id), nullptr);
    block_cache_put(cache_, 311);
    Change(311, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(310, 2, id);
    Change(311, 2, id);
    Change(312, 2, id);
    ASSERT_EQ(cache_abort_sub_transaction(cache_, id), FSSH_OK);

    EXPECT_EQ(cache_transaction_block_count(cache_, id), 2);
    EXPECT_TRUE(CacheHolds(310, 1));
    EXPECT_TRUE(CacheHolds(311, 1));
    EXPECT_TRUE(CacheHolds(312, 0));
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 312));

    // A new sub-transaction counts the block again when it rejoins.
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(312, 3, id);
    EXPECT_EQ(cache_transaction_sub_count(cache_, id), 1);
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 3);
    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(310, 1));
    EXPECT_TRUE(DeviceHolds(311, 1));
    EXPECT_TRUE(DeviceHolds(312, 3));
}

// A fresh block zeroed in the main part has nothing to go back to when the
// whole transaction fails later.
TEST_F(CacheSubAbort, WholeAbortAfterwardsDropsTheMainPartsZeroedBlock)
{
    int32_t id = cache_start_transaction(cache_);
    ASSERT_NE(block_cache_get_zeroed(cache_, 313, id), nullptr);
    block_cache_put(cache_, 313);
    Change(313, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(313, 2, id);
    ASSERT_EQ(cache_abort_sub_transaction(cache_, id), FSSH_OK);
    EXPECT_TRUE(CacheHolds(313, 1));
    ASSERT_EQ(cache_abort_transaction(cache_, id), FSSH_OK);
    EXPECT_FALSE(IsCached(313));
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(313, 0));
}

}  // namespace
}  // namespace fssh::testing_block_cache
