// Transactions and sub-transactions: what reaches the device, what the cache
// shows, and when the written hook runs.

#include "tests/block_cache/cache_on_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace fssh::testing_block_cache {
namespace {

using CacheTransaction = CacheOnImage;

// Only the addresses of tag_a and tag_b matter: they are passed as hook data, so a recorded
// HookCall shows which end or detach call registered the hook that ran.
int tag_a;
int tag_b;

// Ids count up by one for every start and every detach, whatever became of the earlier
// transactions.
TEST_F(CacheTransaction, IdsStartAtOneAndAreNeverReused)
{
    int32_t first = cache_start_transaction(cache_);
    EXPECT_EQ(first, 1);
    ASSERT_EQ(cache_end_transaction(cache_, first, nullptr, nullptr), FSSH_OK);
    int32_t aborted = cache_start_transaction(cache_);
    // The ended transaction's id 1 is not handed out again.
    EXPECT_EQ(aborted, 2);
    ASSERT_EQ(cache_abort_transaction(cache_, aborted), FSSH_OK);
    int32_t third = cache_start_transaction(cache_);
    // The aborted id 2 is not handed out again either.
    EXPECT_EQ(third, 3);
    ASSERT_EQ(cache_start_sub_transaction(cache_, third), FSSH_OK);
    // Detach returns the remainder's id, which takes the next number, 4, as if a fourth
    // transaction had been started.
    EXPECT_EQ(cache_detach_sub_transaction(cache_, third, nullptr, nullptr), 4);
}

// The older transaction has ended and owes versions 1 of blocks 20 and 21, while a newer, running
// transaction has already changed block 20 to version 2. Write-back must take version 1 from what
// the older transaction left, not from the cache's current content.
TEST_F(CacheTransaction, OlderVersionReachesTheDeviceAfterANewerTransactionChangedTheBlock)
{
    int32_t older = cache_start_transaction(cache_);
    Change(20, 1, older);
    Change(21, 1, older);
    ASSERT_EQ(cache_end_transaction(cache_, older, record_hook, &tag_a), FSSH_OK);

    int32_t newer = cache_start_transaction(cache_);
    Change(20, 2, newer);
    // Neither ending the older transaction nor the newer change wrote anything yet.
    EXPECT_TRUE(DeviceHolds(20, 0));

    // Writing back up to the older id writes version 1 of both blocks, while the cache goes on
    // handing out version 2 of block 20.
    ASSERT_EQ(cache_write_back_transactions(cache_, older), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(20, 1));
    EXPECT_TRUE(DeviceHolds(21, 1));
    EXPECT_TRUE(CacheHolds(20, 2));
    // The hook registered at the end runs exactly once, with the older id and tag_a.
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{older, CACHE_EVENT_WRITTEN, &tag_a}}));
    // Once written back, the transaction is forgotten, so asking its block count is refused.
    EXPECT_EQ(cache_transaction_block_count(cache_, older), FSSH_INVALID_ARGUMENT);

    // The newer transaction's undo copy survived the write-back.
    ASSERT_EQ(cache_abort_transaction(cache_, newer), FSSH_OK);
    // Aborting the newer transaction restores version 1, the content block 20 had when the newer
    // transaction first took it.
    EXPECT_TRUE(CacheHolds(20, 1));
    // The device already holds version 1, so after this sync it must still hold version 1.
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(20, 1));
}

// With one ended and one running transaction on block 20, sync writes the ended transaction's
// version and leaves the running change in the cache.
TEST_F(CacheTransaction, SyncWritesThePendingVersionNotTheRunningTransactionsChange)
{
    int32_t older = cache_start_transaction(cache_);
    Change(20, 1, older);
    ASSERT_EQ(cache_end_transaction(cache_, older, record_hook, &tag_a), FSSH_OK);
    int32_t newer = cache_start_transaction(cache_);
    Change(20, 2, newer);

    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(20, 1));
    // The single hook call is the older transaction's; the newer one has no hook until it ends.
    EXPECT_EQ(hook_calls().size(), 1u);
    // The running transaction's change waits for its own end.
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(20, 1));
    // Only after the newer transaction ends can sync write version 2 and run its hook.
    ASSERT_EQ(cache_end_transaction(cache_, newer, record_hook, &tag_b), FSSH_OK);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(20, 2));
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{older, CACHE_EVENT_WRITTEN, &tag_a},
                                                   {newer, CACHE_EVENT_WRITTEN, &tag_b}}));
}

// Two ended transactions changed block 30 one after the other; ending the newer one is expected to
// push the older version to the device on the spot.
TEST_F(CacheTransaction, EndingWritesTheOlderVersionOfItsBlocksFirst)
{
    int32_t older = cache_start_transaction(cache_);
    Change(30, 1, older);
    ASSERT_EQ(cache_end_transaction(cache_, older, record_hook, &tag_a), FSSH_OK);
    int32_t newer = cache_start_transaction(cache_);
    Change(30, 2, newer);
    ASSERT_EQ(cache_end_transaction(cache_, newer, record_hook, &tag_b), FSSH_OK);

    // No sync has run, yet version 1 is on the device and the older hook has already run.
    EXPECT_TRUE(DeviceHolds(30, 1));
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{older, CACHE_EVENT_WRITTEN, &tag_a}}));
    // The block now records the newer, ended transaction as the one whose version it still owes.
    EXPECT_EQ(cached_state(cache_, 30)->previous_transaction->id, newer);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    // Sync then writes the newer transaction's version 2.
    EXPECT_TRUE(DeviceHolds(30, 2));
}

// State shared with witness_hook through its data pointer: host_fd reads the image behind the
// cache, blocks and version say what must be on the device, calls counts hook runs, and
// device_complete holds the verdict of the latest run.
struct HookWitness {
    int host_fd;
    std::vector<int64_t> blocks;
    uint32_t version;
    int calls = 0;
    bool device_complete = false;
};

// Checks, from inside the hook, that every block is already on the device.
void witness_hook(int32_t, int32_t event, void* data)
{
    // The data pointer is whatever end or detach was given, so it must point at a HookWitness.
    HookWitness* witness = static_cast<HookWitness*>(data);
    witness->calls++;
    // The verdict is reset on every call, so it reflects only the latest one; any other event
    // leaves it false.
    witness->device_complete = event == CACHE_EVENT_WRITTEN;
    for (int64_t number : witness->blocks) {
        Bytes bytes(kBlockSize);
        // Reading the image file directly shows what has reached the device, not what the cache
        // holds.
        pread(witness->host_fd, bytes.data(), bytes.size(), number * kBlockSize);
        if (bytes != pattern(number, witness->version, kBlockSize))
            witness->device_complete = false;
    }
}

TEST_F(CacheTransaction, WrittenHookRunsOnceAfterTheLastBlockReachedTheDevice)
{
    // Aggregate order: the image descriptor, blocks 40 to 42, expected version 1; calls starts at
    // zero and device_complete at false.
    HookWitness witness{host_fd_, {40, 41, 42}, 1};
    int32_t id = cache_start_transaction(cache_);
    for (int64_t number : witness.blocks)
        Change(number, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, witness_hook, &witness), FSSH_OK);
    // Ending writes nothing, so all three blocks still count toward the transaction.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 3);

    // Syncing one block at a time, out of order, shows the hook waits for the last block, not for
    // a particular one.
    ASSERT_EQ(FSSH_OK, block_cache_sync_etc(cache_, 41, 1));
    ASSERT_EQ(FSSH_OK, block_cache_sync_etc(cache_, 40, 1));
    EXPECT_EQ(witness.calls, 0);
    // Each written block leaves the count: 3 minus the two synced blocks leaves 1.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 1);
    ASSERT_EQ(FSSH_OK, block_cache_sync_etc(cache_, 42, 1));
    // The third block's write runs the hook once, and inside it all three blocks already hold
    // version 1.
    EXPECT_EQ(witness.calls, 1);
    EXPECT_TRUE(witness.device_complete);

    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    // Writing back an id that was already written and forgotten still returns FSSH_OK and does not
    // run the hook again.
    EXPECT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
    EXPECT_EQ(witness.calls, 1);
}

TEST_F(CacheTransaction, WrittenHookGetsTheIdTheWrittenEventAndItsData)
{
    int32_t id = cache_start_transaction(cache_);
    Change(50, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag_a), FSSH_OK);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    // The event is compared as the plain number 0x1 here, so this check pins the numeric value the
    // hook receives.
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{id, 0x1, &tag_a}}));
}

TEST_F(CacheTransaction, TransactionEndedWithoutBlocksNeverCallsItsHook)
{
    int32_t id = cache_start_transaction(cache_);
    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag_a), FSSH_OK);
    // A transaction that ended with no blocks is still known, with a count of 0.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 0);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    // Write-back forgets it without ever calling its hook.
    ASSERT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
    EXPECT_TRUE(hook_calls().empty());
    EXPECT_EQ(cache_transaction_block_count(cache_, id), FSSH_INVALID_ARGUMENT);
}

// Registering and unregistering listeners succeed, but neither the listeners nor any hook are ever
// called; only the block write takes effect.
TEST_F(CacheTransaction, RegisteredListenersHaveNoEffect)
{
    int32_t id = cache_start_transaction(cache_);
    EXPECT_EQ(cache_register_listener(cache_, id, CACHE_EVENT_IDLE, record_hook, &tag_a), FSSH_OK);
    EXPECT_EQ(cache_register_listener(cache_, id, CACHE_EVENT_WRITTEN | CACHE_EVENT_ABORTED,
                                      record_hook, &tag_b),
              FSSH_OK);
    Change(51, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(51, 1));
    // Unregistering succeeds even after the transaction has been written back.
    EXPECT_EQ(cache_unregister_listener(cache_, id, record_hook, &tag_b), FSSH_OK);
    EXPECT_TRUE(hook_calls().empty());
}

TEST_F(CacheTransaction, AbortRestoresTheContentBeforeTheTransaction)
{
    // Block 60 is cached before the transaction, 61 is read by it, and 62
    // still owes the device an ended transaction's version.
    CachedContent(60);
    // The ended transaction leaves block 62 owing version 1 before the aborted transaction touches
    // it.
    int32_t ended = cache_start_transaction(cache_);
    Change(62, 1, ended);
    ASSERT_EQ(cache_end_transaction(cache_, ended, nullptr, nullptr), FSSH_OK);

    int32_t id = cache_start_transaction(cache_);
    Change(60, 2, id);
    Change(61, 2, id);
    Change(62, 2, id);
    // Block 60 is changed twice; the undo copy must be the content from before the first change,
    // not version 2.
    Change(60, 3, id);
    ASSERT_EQ(cache_abort_transaction(cache_, id), FSSH_OK);

    // Each block returns to what it held when the transaction first took it: 60 and 61 to version
    // 0, 62 to the ended transaction's version 1.
    EXPECT_TRUE(CacheHolds(60, 0));
    EXPECT_TRUE(CacheHolds(61, 0));
    EXPECT_TRUE(CacheHolds(62, 1));
    // Aborted blocks leave the transaction, and the aborted id is forgotten at once.
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 60));
    EXPECT_EQ(cache_transaction_block_count(cache_, id), FSSH_INVALID_ARGUMENT);
    // Sync writes nothing of the aborted transaction but still writes the ended transaction's
    // version of block 62.
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(60, 0));
    EXPECT_TRUE(DeviceHolds(61, 0));
    EXPECT_TRUE(DeviceHolds(62, 1));

    // The aborted id is gone for good; the next transaction gets a new one.
    EXPECT_EQ(cache_start_transaction(cache_), id + 1);
}

TEST_F(CacheTransaction, AbortingASubTransactionRestoresItsBlocksAndKeepsTheMainPart)
{
    int32_t id = cache_start_transaction(cache_);
    Change(70, 1, id);  // main part, changed again in the sub-transaction
    Change(71, 1, id);  // main part only
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(70, 2, id);
    Change(72, 2, id);  // joins during the sub-transaction
    Change(72, 3, id);
    // Three blocks in all: 70 and 71 from the main part, 72 joined later; the main part counts 70
    // and 71, the sub-transaction counts 70 and 72.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 3);
    EXPECT_EQ(cache_transaction_main_count(cache_, id), 2);
    EXPECT_EQ(cache_transaction_sub_count(cache_, id), 2);

    // Block 70 goes back to its main-part version 1 rather than version 0, and 72 to version 0.
    ASSERT_EQ(cache_abort_sub_transaction(cache_, id), FSSH_OK);
    EXPECT_TRUE(CacheHolds(70, 1));
    EXPECT_TRUE(CacheHolds(71, 1));
    EXPECT_TRUE(CacheHolds(72, 0));
    // A block that joined during the failed sub-transaction leaves it again.
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 72));
    // The main part's two blocks remain, and the sub-transaction's count drops to 0.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 2);
    EXPECT_EQ(cache_transaction_sub_count(cache_, id), 0);
    // With the sub-transaction gone, a second abort of it is refused.
    EXPECT_EQ(cache_abort_sub_transaction(cache_, id), FSSH_INVALID_ARGUMENT);

    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag_a), FSSH_OK);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(70, 1));
    EXPECT_TRUE(DeviceHolds(71, 1));
    // Block 72 was never in the ended transaction, so the device keeps version 0, and the hook
    // runs once.
    EXPECT_TRUE(DeviceHolds(72, 0));
    EXPECT_EQ(hook_calls().size(), 1u);
}

TEST_F(CacheTransaction, AbortingTheWholeTransactionUndoesItsSubTransactionsToo)
{
    int32_t id = cache_start_transaction(cache_);
    Change(73, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(73, 2, id);
    Change(74, 2, id);
    // A whole abort goes past the main part's version 1 to version 0, the content before the
    // transaction began.
    ASSERT_EQ(cache_abort_transaction(cache_, id), FSSH_OK);
    EXPECT_TRUE(CacheHolds(73, 0));
    EXPECT_TRUE(CacheHolds(74, 0));
}

TEST_F(CacheTransaction, DetachWritesTheMainPartWithItsMainPartContent)
{
    int32_t id = cache_start_transaction(cache_);
    Change(80, 1, id);  // changed again in the sub-transaction
    Change(81, 1, id);  // unchanged in the sub-transaction
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(80, 2, id);
    Change(82, 2, id);  // joins during the sub-transaction

    // Detach splits the transaction: the original id keeps the main part (80 and 81 at version 1)
    // and gets this hook, while the returned id takes over what the sub-transaction touched.
    int32_t remainder = cache_detach_sub_transaction(cache_, id, record_hook, &tag_a);
    // The remainder gets a fresh id, so it is greater than the original.
    ASSERT_GT(remainder, id);
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 2);
    EXPECT_EQ(cache_transaction_block_count(cache_, remainder), 2);
    EXPECT_TRUE(cache_transaction_holds_block(cache_, remainder, 80));
    EXPECT_TRUE(cache_transaction_holds_block(cache_, remainder, 82));
    EXPECT_FALSE(cache_transaction_holds_block(cache_, remainder, 81));

    // Writing back the original id writes the main-part content of 80 and 81, not the
    // sub-transaction's version 2, and leaves 82 unwritten.
    ASSERT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(80, 1));
    EXPECT_TRUE(DeviceHolds(81, 1));
    EXPECT_TRUE(DeviceHolds(82, 0));
    // The cache still shows the remainder's version 2.
    EXPECT_TRUE(CacheHolds(80, 2));
    EXPECT_TRUE(CacheHolds(82, 2));
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{id, CACHE_EVENT_WRITTEN, &tag_a}}));

    // The remainder starts from the main part's final content.
    ASSERT_EQ(cache_abort_transaction(cache_, remainder), FSSH_OK);
    EXPECT_TRUE(CacheHolds(80, 1));
    EXPECT_TRUE(CacheHolds(82, 0));
}

TEST_F(CacheTransaction, DetachedRemainderEndsAndIsWrittenLikeAnyTransaction)
{
    int32_t id = cache_start_transaction(cache_);
    Change(83, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(83, 2, id);
    Change(84, 2, id);
    int32_t remainder = cache_detach_sub_transaction(cache_, id, record_hook, &tag_a);
    // The original id still owes version 1 of block 83 when the remainder, which changed it again,
    // ends.
    ASSERT_EQ(cache_end_transaction(cache_, remainder, record_hook, &tag_b), FSSH_OK);

    // Ending the remainder wrote the main part's pending version first.
    EXPECT_TRUE(DeviceHolds(83, 1));
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(83, 2));
    EXPECT_TRUE(DeviceHolds(84, 2));
    // The original id's hook runs before the remainder's, since its version was written first.
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{id, CACHE_EVENT_WRITTEN, &tag_a},
                                                   {remainder, CACHE_EVENT_WRITTEN, &tag_b}}));
}

TEST_F(CacheTransaction, DetachWithoutSubTransactionIsRefused)
{
    int32_t id = cache_start_transaction(cache_);
    // Without a running sub-transaction, detach and abort of it are both refused.
    EXPECT_EQ(cache_detach_sub_transaction(cache_, id, nullptr, nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(cache_abort_sub_transaction(cache_, id), FSSH_INVALID_ARGUMENT);
}

// A block taken writable again in the same sub-transaction is counted there
// once, also when it was zeroed fresh or still owes an older version; the
// detached remainder then reaches its written event.
TEST_F(CacheTransaction, BlocksTakenTwiceInASubTransactionAreCountedOnce)
{
    // The older ended transaction leaves block 90 owing version 1 before the sub-transaction takes
    // it.
    int32_t older = cache_start_transaction(cache_);
    Change(90, 1, older);
    ASSERT_EQ(cache_end_transaction(cache_, older, nullptr, nullptr), FSSH_OK);

    int32_t id = cache_start_transaction(cache_);
    Change(91, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(90, 2, id);  // still owes the older transaction's version
    Change(90, 3, id);
    // Block 92 enters zeroed, is put, and is then taken writable again in the same
    // sub-transaction.
    ASSERT_NE(block_cache_get_zeroed(cache_, 92, id), nullptr);  // not cached before
    block_cache_put(cache_, 92);
    Change(92, 3, id);
    Change(91, 2, id);
    Change(91, 3, id);
    // Repeated writable gets of 90, 91 and 92 still give a count of 3, one per block.
    EXPECT_EQ(cache_transaction_sub_count(cache_, id), 3);

    int32_t remainder = cache_detach_sub_transaction(cache_, id, record_hook, &tag_a);
    // The remainder holds exactly those three blocks.
    EXPECT_EQ(cache_transaction_block_count(cache_, remainder), 3);
    ASSERT_EQ(cache_end_transaction(cache_, remainder, record_hook, &tag_b), FSSH_OK);
    // Writing back up to the remainder's id also covers the original id, which is smaller, so both
    // hooks run, in id order.
    ASSERT_EQ(cache_write_back_transactions(cache_, remainder), FSSH_OK);
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{id, CACHE_EVENT_WRITTEN, &tag_a},
                                                   {remainder, CACHE_EVENT_WRITTEN, &tag_b}}));
    // Version 3 on the device shows that the older transaction's version 1 of block 90 was
    // superseded by the last write.
    for (int64_t number : {90, 91, 92})
        EXPECT_TRUE(DeviceHolds(number, 3)) << number;
}

TEST_F(CacheTransaction, DiscardedBlocksLeaveTheTransactionWithoutReachingTheDevice)
{
    int32_t id = cache_start_transaction(cache_);
    Change(100, 1, id);
    Change(101, 1, id);
    // Block 101 was discarded during the main part, but it stays cached until the sub-transaction
    // starts.
    block_cache_discard(cache_, 101, 1);
    EXPECT_TRUE(IsCached(101));
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    // Starting the sub-transaction drops the discarded block and takes it out of the count, which
    // falls to 1.
    EXPECT_FALSE(IsCached(101));
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 1);

    Change(102, 2, id);
    // Block 102 joined and was discarded during the sub-transaction; ending leaves it uncached and
    // uncounted.
    block_cache_discard(cache_, 102, 1);
    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag_a), FSSH_OK);
    EXPECT_FALSE(IsCached(102));
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 1);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(100, 1));
    // Neither discarded block reached the device, though the remaining block did and the hook ran
    // once.
    EXPECT_TRUE(DeviceHolds(101, 0));
    EXPECT_TRUE(DeviceHolds(102, 0));
    EXPECT_EQ(hook_calls().size(), 1u);
}

TEST_F(CacheTransaction, DiscardingABlockWithAPendingVersionWritesThatVersionFirst)
{
    int32_t id = cache_start_transaction(cache_);
    Change(103, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag_a), FSSH_OK);
    // The block still owes the ended version 1, so discarding it writes that version and runs the
    // hook before the block is dropped, with no sync needed.
    block_cache_discard(cache_, 103, 1);
    EXPECT_FALSE(IsCached(103));
    EXPECT_TRUE(DeviceHolds(103, 1));
    EXPECT_EQ(hook_calls().size(), 1u);
}

// A discarded block joined during the sub-transaction belongs to its count,
// not the main part's: the main part is written back completely before its
// hook runs.
TEST_F(CacheTransaction, DetachKeepsTheCountsRightAroundDiscardedBlocks)
{
    HookWitness witness{host_fd_, {110, 111}, 1};
    int32_t id = cache_start_transaction(cache_);
    Change(110, 1, id);
    Change(111, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(112, 2, id);
    Change(113, 2, id);
    // Block 112 joined during the sub-transaction and is discarded there.
    block_cache_discard(cache_, 112, 1);

    int32_t remainder = cache_detach_sub_transaction(cache_, id, witness_hook, &witness);
    // The original id keeps 110 and 111; the remainder counts only 113, so the discarded 112 is
    // counted in neither.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 2);
    EXPECT_EQ(cache_transaction_block_count(cache_, remainder), 1);
    // The witness hook waits for block 111 too, which shows the main part's count was not thrown
    // off by the discard.
    ASSERT_EQ(FSSH_OK, block_cache_sync_etc(cache_, 110, 1));
    EXPECT_EQ(witness.calls, 0);
    ASSERT_EQ(FSSH_OK, block_cache_sync_etc(cache_, 111, 1));
    EXPECT_EQ(witness.calls, 1);
    EXPECT_TRUE(witness.device_complete);

    ASSERT_EQ(cache_end_transaction(cache_, remainder, record_hook, &tag_b), FSSH_OK);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    // witness_hook does not record calls, so only the remainder's hook appears in hook_calls.
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{remainder, CACHE_EVENT_WRITTEN, &tag_b}}));
    // The discarded block 112 never reaches the device; 113 does.
    EXPECT_TRUE(DeviceHolds(112, 0));
    EXPECT_TRUE(DeviceHolds(113, 2));
}

TEST_F(CacheTransaction, DiscardedBlockStillReferencedAtTheEndStaysUntilItsPut)
{
    int32_t id = cache_start_transaction(cache_);
    // Two references are taken in all: one held by ChangeAndHold and one by the get, which is
    // released at once, so one is still held when the block is discarded.
    ChangeAndHold(104, 1, id);
    const uint8_t* data = static_cast<const uint8_t*>(block_cache_get(cache_, 104));
    block_cache_put(cache_, 104);
    block_cache_discard(cache_, 104, 1);
    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);

    // The holder's data is still valid, and nothing owes it to the device.
    EXPECT_TRUE(same_bytes(bytes_of(data, kBlockSize), pattern(104, 1, kBlockSize)));
    // The discarded block left the transaction at its end, so the count is 0 and sync does not
    // write it.
    EXPECT_EQ(cache_transaction_block_count(cache_, id), 0);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(104, 0));
    // The last put releases the block, and only then is it dropped from the cache.
    block_cache_put(cache_, 104);
    EXPECT_FALSE(IsCached(104));
}

TEST_F(CacheTransaction, DiscardAfterAbortFreesTheIdleBlock)
{
    int32_t id = cache_start_transaction(cache_);
    // After the abort the block is idle and back to version 0, so the discard can drop it at once.
    Change(105, 1, id);
    ASSERT_EQ(cache_abort_transaction(cache_, id), FSSH_OK);
    block_cache_discard(cache_, 105, 1);
    EXPECT_FALSE(IsCached(105));

    // The block's new owner writes the device directly; nothing overwrites it.
    WriteBehindCache(105, pattern(105, 7, kBlockSize));
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    // Sync has nothing of block 105 left to write, so the version written behind the cache
    // survives.
    EXPECT_TRUE(DeviceHolds(105, 7));
}

TEST_F(CacheTransaction, NextBlockListsTheBlocksMostRecentlyJoinedFirst)
{
    int32_t id = cache_start_transaction(cache_);
    Change(120, 1, id);
    Change(121, 1, id);
    ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    Change(121, 2, id);
    Change(122, 2, id);
    Change(123, 2, id);
    // Block 123 joined during the sub-transaction and was discarded, so no listing may hand it
    // out.
    block_cache_discard(cache_, 123, 1);

    // The cookie starts null and carries the position between calls; the loop ends on the first
    // status other than FSSH_OK, which must be FSSH_NOT_FOUND.
    auto list = [&](bool main_only) {
        std::vector<std::pair<int64_t, Bytes>> blocks;
        cached_block* cookie = nullptr;
        int64_t number;
        const void* data;
        status_code status;
        while ((status = cache_transaction_next_block(cache_, id, main_only, &cookie, &number, &data,
                                                      nullptr))
               == FSSH_OK)
            blocks.emplace_back(number, bytes_of(data, kBlockSize));
        EXPECT_EQ(status, FSSH_NOT_FOUND);
        return blocks;
    };

    // The full listing runs newest first: 122 joined last, then 121 and 120; its data is the
    // current content, so 121 shows version 2.
    std::vector<std::pair<int64_t, Bytes>> all = list(false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].first, 122);
    EXPECT_EQ(all[1].first, 121);
    EXPECT_EQ(all[2].first, 120);
    EXPECT_TRUE(same_bytes(all[1].second, pattern(121, 2, kBlockSize)));

    // The main-part listing skips 122 and hands out each block's content as of the
    // sub-transaction's start, so 121 shows version 1.
    std::vector<std::pair<int64_t, Bytes>> main_part = list(true);
    ASSERT_EQ(main_part.size(), 2u);
    EXPECT_EQ(main_part[0].first, 121);
    EXPECT_TRUE(same_bytes(main_part[0].second, pattern(121, 1, kBlockSize)));
    EXPECT_EQ(main_part[1].first, 120);

    cached_block* cookie = nullptr;
    const void* unchanged;
    // Number and data may be null; the last out parameter gives the content before the
    // transaction, which for 122 is version 0.
    ASSERT_EQ(cache_transaction_next_block(cache_, id, false, &cookie, nullptr, nullptr, &unchanged),
              FSSH_OK);
    EXPECT_TRUE(same_bytes(bytes_of(unchanged, kBlockSize), pattern(122, 0, kBlockSize)));

    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    // The cookie must be reset before a new listing; an ended transaction can no longer be listed.
    cookie = nullptr;
    EXPECT_EQ(cache_transaction_next_block(cache_, id, false, &cookie, nullptr, nullptr, nullptr),
              FSSH_INVALID_ARGUMENT);
}

TEST_F(CacheTransaction, NextBlockWithoutSubTransactionListsEveryBlockWithItsContent)
{
    int32_t id = cache_start_transaction(cache_);
    Change(124, 1, id);
    Change(126, 1, id);
    // Without a sub-transaction, both listings give the same blocks, newest first, with the
    // current content.
    for (bool main_only : {false, true}) {
        cached_block* cookie = nullptr;
        std::vector<int64_t> numbers;
        int64_t number;
        const void* data;
        while (cache_transaction_next_block(cache_, id, main_only, &cookie, &number, &data, nullptr)
               == FSSH_OK) {
            numbers.push_back(number);
            EXPECT_TRUE(same_bytes(bytes_of(data, kBlockSize), pattern(number, 1, kBlockSize)));
        }
        EXPECT_EQ(numbers, (std::vector<int64_t>{126, 124})) << main_only;
    }
}

// Where a discarded block sits in the transaction, and which blocks each kind
// of listing must still give.
struct DiscardCase {
    // Test suffix given by the naming lambda of the instantiation.
    const char* name;
    bool sub_transaction;  // blocks 130 and 131 form the main part of a sub-transaction
    int64_t discarded;     // 131: main part (unchanged since the sub-transaction started);
                           // 132: joined during the sub-transaction, or without one
    std::vector<int64_t> all_blocks;
    std::vector<int64_t> main_part;
};

// Fixture of CacheOnImage, parameterised by DiscardCase.
class DiscardedBlockListing : public CacheOnImage,
                              public ::testing::WithParamInterface<DiscardCase> {};

// A block freed and handed to a new owner is discarded; its stale content must
// never go into the log, or a replay would write it over the new owner's data.
TEST_P(DiscardedBlockListing, NextBlockNeverHandsOutADiscardedBlock)
{
    const DiscardCase& c = GetParam();
    int32_t id = cache_start_transaction(cache_);
    Change(130, 1, id);
    Change(131, 1, id);
    if (c.sub_transaction) {
        ASSERT_EQ(cache_start_sub_transaction(cache_, id), FSSH_OK);
    }
    Change(132, 2, id);
    // The discard comes after block 132's change, so the listings run with the discarded block
    // still in its part.
    block_cache_discard(cache_, c.discarded, 1);

    for (bool main_only : {false, true}) {
        std::vector<int64_t> numbers;
        cached_block* cookie = nullptr;
        int64_t number;
        while (cache_transaction_next_block(cache_, id, main_only, &cookie, &number, nullptr, nullptr)
               == FSSH_OK)
            numbers.push_back(number);
        // Each listing must skip the discarded block.
        EXPECT_EQ(numbers, main_only ? c.main_part : c.all_blocks) << "main only: " << main_only;
    }

    // Nor do they reach the device when the listed part ends.
    if (c.sub_transaction) {
        // With a sub-transaction, the remainder is ended; otherwise the whole transaction.
        int32_t remainder = cache_detach_sub_transaction(cache_, id, nullptr, nullptr);
        ASSERT_GT(remainder, 0);
        ASSERT_EQ(cache_end_transaction(cache_, remainder, nullptr, nullptr), FSSH_OK);
    } else {
        ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    }
    ASSERT_EQ(block_cache_sync(cache_), FSSH_OK);
    // After sync the discarded block still holds version 0 on the device.
    EXPECT_TRUE(DeviceHolds(c.discarded, 0));
}

// Without a sub-transaction, discarding 132 leaves 131 and 130 in both listings; discarding
// main-part block 131 drops it from both; discarding 132 joined in the sub-transaction leaves the
// main part in both.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, DiscardedBlockListing,
    ::testing::Values(
        DiscardCase{"WithoutSubTransaction", false, 132, {131, 130}, {131, 130}},
        DiscardCase{"MainPartBlockInSubTransaction", true, 131, {132, 130}, {130}},
        DiscardCase{"BlockJoinedInSubTransaction", true, 132, {131, 130}, {131, 130}}),
    [](const ::testing::TestParamInfo<DiscardCase>& info) { return std::string(info.param.name); });

// Transaction ids 1, 17, 33, ... share one bucket of the transaction hash.
TEST_F(CacheTransaction, WriteBackCoversEveryEndedTransactionUpToTheId)
{
    // Forty transactions give ids 1 to 40, so several ids, 1, 17 and 33 among them, fall in the
    // same bucket.
    constexpr int kEnded = 40;
    std::vector<int32_t> ids;
    for (int i = 0; i < kEnded; i++) {
        int32_t id = cache_start_transaction(cache_);
        // Each transaction changes its own block, 200 + i, so its written state can be seen on its
        // own.
        Change(200 + i, 1, id);
        ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, &tag_a), FSSH_OK);
        ids.push_back(id);
    }
    int32_t open = cache_start_transaction(cache_);
    Change(300, 1, open);

    // ids[20] is the 21st id: the transactions at index 0 to 20 are written, and those above stay
    // at version 0.
    ASSERT_EQ(cache_write_back_transactions(cache_, ids[20]), FSSH_OK);
    for (int i = 0; i < kEnded; i++)
        EXPECT_TRUE(DeviceHolds(200 + i, i <= 20 ? 1 : 0)) << i;
    EXPECT_EQ(hook_calls().size(), 21u);

    // The running transaction's id is greater than every ended id, so write-back up to it covers
    // all the rest.
    ASSERT_EQ(cache_write_back_transactions(cache_, open), FSSH_OK);
    for (int i = 0; i < kEnded; i++) {
        EXPECT_TRUE(DeviceHolds(200 + i, 1)) << i;
        EXPECT_EQ(cache_transaction_block_count(cache_, ids[i]), FSSH_INVALID_ARGUMENT);
    }
    std::vector<int32_t> written;
    for (const HookCall& call : hook_calls()) {
        EXPECT_EQ(call.event, CACHE_EVENT_WRITTEN);
        written.push_back(call.transaction_id);
    }
    // Hook calls are sorted first, as the test sets no order for them.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, ids);

    // The open transaction is untouched.
    EXPECT_TRUE(DeviceHolds(300, 0));
    // Write-back up to its own id does not write or forget a transaction that is still running.
    EXPECT_EQ(cache_transaction_block_count(cache_, open), 1);
    EXPECT_TRUE(cache_transaction_holds_block(cache_, open, 300));
}

TEST_F(CacheTransaction, EndWithoutHookStillWritesBack)
{
    int32_t id = cache_start_transaction(cache_);
    Change(130, 1, id);
    // A null hook is accepted at the end.
    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    ASSERT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(130, 1));
    EXPECT_TRUE(hook_calls().empty());
}

TEST_F(CacheTransaction, BlocksWithoutTransactionAndTransactionsMix)
{
    // Block 140 is changed outside any transaction, so plain sync writes it.
    Change(140, 1, NO_TRANSACTION);
    int32_t id = cache_start_transaction(cache_);
    Change(141, 1, id);
    EXPECT_TRUE(cache_transaction_holds_block(cache_, id, 141));
    // Only blocks taken writable under the id count as held: not 140, taken without a transaction,
    // nor 142, never touched.
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 140));
    EXPECT_FALSE(cache_transaction_holds_block(cache_, id, 142));
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(140, 1));
    // The running transaction's block 141 stays off the device.
    EXPECT_TRUE(DeviceHolds(141, 0));
}

}  // namespace
}  // namespace fssh::testing_block_cache
