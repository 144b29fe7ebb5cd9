/*
 * Exercises the journal of a mounted small volume: the log geometry, committed transactions
 * batched in memory and written as log entries (a run array block followed by the contents of the
 * blocks it names), entries large enough to be logged at once, log start moving as home blocks
 * reach the device, aborts and nested transactions with their observers, oversized transactions,
 * wraparound at the log end, refused device writes turning the volume read-only, and discarded
 * blocks kept out of the log. JournalTest writes pattern(block, version) through the block cache
 * inside transactions and compares the cache with the image file, so each test can tell what is
 * only in memory from what reached the device.
 */
#include "wfs/volume/journal.h"

#include "block_cache/block_cache.h"
#include "block_cache/cached_block_holder.h"
#include "kernel/debug.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/run_array.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using wfs::block_run;
using wfs_test::Bytes;
using wfs_test::MountedVolume;
using wfs_test::pattern;
using wfs_test::VolumeImage;

using namespace wfs_test::small_volume;
// Formatting logged the new bitmap: a clean new volume has its log start and
// end at this position.
constexpr int64_t BASE = LOG_START_BLOCK + 2;
constexpr int64_t DATA = 1000;  // first block the tests change

// Records what the journal tells an observer.
class RecordingObserver : public wfs::TransactionObserver {
public:
    // `calls` is shared by the observers of one test and must outlive them; each entry is the
    // observer's name followed by what happened, so the order across observers can be checked.
    explicit RecordingObserver(std::vector<std::string>* calls, const char* name)
        : calls_(calls), name_(name)
    {
    }
    void OnTransactionDone(bool success) override
    {
        calls_->push_back(name_ + (success ? " done" : " aborted"));
    }
    void OnRemovedFromTransaction() override { calls_->push_back(name_ + " removed"); }

private:
    std::vector<std::string>* calls_;
    std::string name_;
};

// Makes every write to a mounted volume's device fail while it lives: the
// device's host descriptor is replaced by a read-only one of the same image,
// so that writes fail as on any descriptor open for reading only.
class DeviceRefusingWrites {
public:
    // dup keeps the original descriptor; dup2 then puts a read-only descriptor of the same image
    // under the device's descriptor number, so the volume goes on using that number and only its
    // writes fail.
    DeviceRefusingWrites(int device, const std::string& path)
        : device_(device), saved_(dup(device))
    {
        int read_only = open(path.c_str(), O_RDONLY);
        EXPECT_GE(read_only, 0);
        EXPECT_EQ(dup2(read_only, device_), device_);
        close(read_only);
    }
    ~DeviceRefusingWrites()
    {
        // Puts the saved descriptor back under the device's number and closes the copy; copying is
        // deleted so that this happens once.
        EXPECT_EQ(dup2(saved_, device_), device_);
        close(saved_);
    }
    DeviceRefusingWrites(const DeviceRefusingWrites&) = delete;
    DeviceRefusingWrites& operator=(const DeviceRefusingWrites&) = delete;

private:
    int device_;
    int saved_;
};

// What a write that DeviceRefusingWrites refuses reports, passed on by the
// journal as it is.
constexpr fssh::status_code REFUSED_WRITE = fssh::FSSH_BAD_FILE_DESCRIPTOR;

// Each test formats a fresh small volume and mounts it with its output captured. Change and Commit
// write through the block cache; Cached reads the cache and OnDisk the image file.
class JournalTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(image_.format_status(), fssh::FSSH_OK);
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<MountedVolume>(image_.path());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
    }

    wfs::Volume& volume() { return volume_->volume(); }
    wfs::Journal& journal() { return *volume().GetJournal(); }
    fssh::block_cache* cache() { return volume().BlockCache(); }

    void Change(wfs::Transaction& transaction, int64_t block, uint32_t version)
    {
        // SetToWritable with the transaction's id adds the block to that transaction; the copy
        // then gives it the content of `version`.
        ASSERT_TRUE(transaction.IsStarted());
        fssh::CachedBlockHolder holder(cache());
        ASSERT_EQ(holder.SetToWritable(block, transaction.ID()), fssh::FSSH_OK);
        Bytes content = pattern(block, version, BLOCK_SIZE);
        memcpy(holder.WritableData(), content.data(), BLOCK_SIZE);
    }

    // Commits one transaction that gives `count` blocks from `first` `version`.
    fssh::status_code Commit(int64_t first, int64_t count, uint32_t version)
    {
        wfs::Transaction transaction(&volume(), first);
        for (int64_t block = first; block < first + count; block++)
            Change(transaction, block, version);
        // If Done fails, the transaction aborts as it leaves scope here, so the caller sees only
        // the status.
        return transaction.Done();
    }

    Bytes Cached(int64_t block)
    {
        fssh::CachedBlockHolder holder(cache());
        EXPECT_EQ(holder.SetTo(block), fssh::FSSH_OK);
        return Bytes(holder.Data(), holder.Data() + BLOCK_SIZE);
    }
    Bytes OnDisk(int64_t block) { return image_.ReadBlock(block, BLOCK_SIZE); }
    Bytes LogBlockOnDisk(uint32_t position)
    {
        // Positions count from the log's first block and wrap at LOG_SIZE (512): position 512 is
        // the log's first block again.
        return OnDisk(LOG_START_BLOCK + position % LOG_SIZE);
    }
    wfs::run_array ArrayHeader(const Bytes& block)
    {
        wfs::run_array header;
        memcpy(&header, block.data(), sizeof(header));
        return header;
    }
    // Runs follow the 8-byte array header, 8 bytes each: run 0 at byte 8, run 5 at byte 48.
    block_run RunOf(const Bytes& array_block, int32_t index)
    {
        block_run run;
        memcpy(&run, array_block.data() + 8 + 8 * index, sizeof(run));
        return run;
    }

    VolumeImage image_{BLOCK_SIZE, SIZE};
    std::unique_ptr<MountedVolume> volume_;
};

TEST_F(JournalTest, LogGeometryFollowsTheSuperBlock)
{
    EXPECT_EQ(journal().LogSize(), LOG_SIZE);
    EXPECT_EQ(journal().MaxTransactionSize(), 251u);
    // One run array block per started group of 126 blocks: 1 block takes 2 log blocks, 126 take
    // 127, 127 take 129, and 300 take 303.
    EXPECT_EQ(journal().LogBlocksFor(0), 0u);
    EXPECT_EQ(journal().LogBlocksFor(1), 2u);
    EXPECT_EQ(journal().LogBlocksFor(126), 127u);
    EXPECT_EQ(journal().LogBlocksFor(127), 129u);
    EXPECT_EQ(journal().LogBlocksFor(300), 303u);
    EXPECT_EQ(journal().InitCheck(), fssh::FSSH_OK);
    EXPECT_EQ(volume().LogStart(), BASE);
    EXPECT_EQ(volume().LogEnd(), BASE);
}

TEST_F(JournalTest, CommittedTransactionReachesTheLogThenItsHomeBlocks)
{
    ASSERT_EQ(Commit(DATA, 5, 1), fssh::FSSH_OK);
    // Kept in memory for the next log write.
    EXPECT_EQ(journal().UnwrittenTransactions(), 1);
    // The super block's log_end stays put and the home block is still zero: nothing has been
    // written yet.
    EXPECT_EQ(image_.SuperBlock().log_end, BASE);
    EXPECT_EQ(OnDisk(DATA), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(Cached(DATA + 4), pattern(DATA + 4, 1, BLOCK_SIZE));

    // Sync writes the log entry and then the home blocks, which retires the entry: log start and
    // end meet and the volume is clean again.
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    EXPECT_EQ(journal().UnwrittenTransactions(), 0);
    for (int64_t block = DATA; block < DATA + 5; block++)
        EXPECT_EQ(OnDisk(block), pattern(block, 1, BLOCK_SIZE)) << block;

    // The entry: a run array naming the five blocks, then their contents.
    wfs::disk_super_block super_block = image_.SuperBlock();
    EXPECT_EQ(super_block.log_end, BASE + 6);
    EXPECT_EQ(super_block.log_start, super_block.log_end);
    EXPECT_EQ(super_block.flags, wfs::VOLUME_CLEAN);
    Bytes array = LogBlockOnDisk(BASE);
    EXPECT_EQ(ArrayHeader(array).run_count, 5);
    // Room for 127 runs, though one array holds at most 126, as the three-array test shows; the
    // run after the last one is empty.
    EXPECT_EQ(ArrayHeader(array).array_max, 127);
    for (int32_t index = 0; index < 5; index++) {
        // Each logged block is a one-block run in group 0, where start is the block number.
        EXPECT_EQ(RunOf(array, index), block_run::Run(0, static_cast<uint16_t>(DATA + index), 1));
        EXPECT_EQ(LogBlockOnDisk(BASE + 1 + index), pattern(DATA + index, 1, BLOCK_SIZE));
    }
    EXPECT_EQ(RunOf(array, 5), block_run::Empty());
}

TEST_F(JournalTest, AbortedTransactionLeavesNoChange)
{
    ASSERT_EQ(Commit(DATA, 1, 1), fssh::FSSH_OK);
    {
        wfs::Transaction transaction(&volume(), DATA);
        Change(transaction, DATA, 2);
        Change(transaction, DATA + 1, 2);
    }
    // The scope end without Done aborted: each block is back to its content from before, the
    // committed version 1 for DATA and zero for DATA + 1.
    EXPECT_EQ(Cached(DATA), pattern(DATA, 1, BLOCK_SIZE));
    EXPECT_EQ(Cached(DATA + 1), Bytes(BLOCK_SIZE, 0));
    // The earlier, unlogged transaction survives the abort.
    EXPECT_EQ(journal().UnwrittenTransactions(), 1);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    EXPECT_EQ(OnDisk(DATA), pattern(DATA, 1, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 1), Bytes(BLOCK_SIZE, 0));
}

TEST_F(JournalTest, AbortOfTheOnlyTransactionEmptiesTheCacheTransaction)
{
    {
        wfs::Transaction transaction(&volume(), DATA);
        Change(transaction, DATA, 2);
    }
    // Nothing else was pending, so the abort leaves no unwritten transaction, and a later commit
    // and sync still work.
    EXPECT_EQ(journal().UnwrittenTransactions(), 0);
    EXPECT_EQ(Cached(DATA), Bytes(BLOCK_SIZE, 0));
    ASSERT_EQ(Commit(DATA + 1, 1, 1), fssh::FSSH_OK);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    EXPECT_EQ(OnDisk(DATA), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(OnDisk(DATA + 1), pattern(DATA + 1, 1, BLOCK_SIZE));
}

TEST_F(JournalTest, NestedTransactionJoinsAndOnlyTheOuterEndCounts)
{
    std::vector<std::string> calls;
    RecordingObserver outer_observer(&calls, "outer");
    RecordingObserver inner_observer(&calls, "inner");
    {
        wfs::Transaction outer(&volume(), DATA);
        outer.AddObserver(&outer_observer);
        Change(outer, DATA, 1);
        {
            wfs::Transaction inner(&volume(), DATA + 1);
            ASSERT_TRUE(inner.IsStarted());
            // A transaction started while another runs on the same volume joins it and shares its
            // id.
            EXPECT_EQ(inner.ID(), outer.ID());
            inner.AddObserver(&inner_observer);
            Change(inner, DATA + 1, 1);
            // Done on the joined transaction only ends its part: no observer is told and nothing
            // goes to the journal.
            EXPECT_EQ(inner.Done(), fssh::FSSH_OK);
            EXPECT_FALSE(inner.IsStarted());
        }
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(journal().UnwrittenTransactions(), 0);
        // Leaving the scope aborts the outer transaction with the inner one.
    }
    // The outer abort tells the outer observer first, then the observers handed on by the inner
    // transaction, each hearing the outcome and then its removal.
    EXPECT_EQ(calls, (std::vector<std::string>{"outer aborted", "outer removed", "inner aborted",
                         "inner removed"}));
    EXPECT_EQ(Cached(DATA), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(Cached(DATA + 1), Bytes(BLOCK_SIZE, 0));

    calls.clear();
    {
        wfs::Transaction outer(&volume(), DATA);
        Change(outer, DATA, 3);
        {
            wfs::Transaction inner(&volume(), DATA);
            inner.AddObserver(&inner_observer);
            Change(inner, DATA + 1, 3);
            // An aborted inner transaction also just hands on its observers.
        }
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(outer.Done(), fssh::FSSH_OK);
    }
    // The inner scope ended without Done, yet its change survives and its observer hears the outer
    // commit as done.
    EXPECT_EQ(calls, (std::vector<std::string>{"inner done", "inner removed"}));
    EXPECT_EQ(Cached(DATA + 1), pattern(DATA + 1, 3, BLOCK_SIZE));
}

TEST_F(JournalTest, RemovedObserverHearsOnlyItsRemoval)
{
    std::vector<std::string> calls;
    RecordingObserver observer(&calls, "observer");
    wfs::Transaction transaction(&volume(), DATA);
    transaction.AddObserver(&observer);
    transaction.RemoveObserver(&observer);
    // Removal is reported at once; the later Done tells the removed observer nothing.
    EXPECT_EQ(calls, std::vector<std::string>{"observer removed"});
    EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(JournalTest, ObserversOfATransactionNotRunningEndTheProcess)
{
    std::vector<std::string> calls;
    RecordingObserver observer(&calls, "observer");
    wfs::Transaction transaction;
    // Each EXPECT_EXIT runs the call in a child process, which must exit with PANIC_EXIT_STATUS
    // after printing a message matching the pattern.
    EXPECT_EXIT(transaction.AddObserver(&observer), testing::ExitedWithCode(fssh::PANIC_EXIT_STATUS),
        "^Transaction is not running!");
    EXPECT_EXIT(transaction.RemoveObserver(&observer), testing::ExitedWithCode(fssh::PANIC_EXIT_STATUS),
        "^Transaction is not running!");
}

TEST_F(JournalTest, TransactionWithoutJournalDoesNotStart)
{
    // A volume that was never mounted has no journal to start a transaction on.
    wfs::Volume unmounted(nullptr, wfs::VOLUME_NODE_OPS);
    wfs::Transaction transaction;
    EXPECT_EQ(transaction.Start(&unmounted, 0), fssh::FSSH_ERROR);
    EXPECT_FALSE(transaction.IsStarted());
}

TEST_F(JournalTest, SmallTransactionsMergeIntoOneLogWrite)
{
    // Blocks DATA to DATA + 2, then DATA + 10 to DATA + 12: six distinct blocks, with DATA + 1
    // changed twice.
    ASSERT_EQ(Commit(DATA, 2, 1), fssh::FSSH_OK);
    ASSERT_EQ(Commit(DATA + 1, 2, 2), fssh::FSSH_OK);
    ASSERT_EQ(Commit(DATA + 10, 3, 3), fssh::FSSH_OK);
    EXPECT_EQ(journal().UnwrittenTransactions(), 3);
    EXPECT_EQ(image_.SuperBlock().log_end, BASE);

    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    // Six different blocks and one run array in a single entry.
    EXPECT_EQ(image_.SuperBlock().log_end, BASE + 7);
    Bytes array = LogBlockOnDisk(BASE);
    EXPECT_EQ(ArrayHeader(array).run_count, 6);
    // Runs are in block order, so position BASE + 2 holds DATA + 1, with the later version 2.
    EXPECT_EQ(LogBlockOnDisk(BASE + 2), pattern(DATA + 1, 2, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA), pattern(DATA, 1, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 1), pattern(DATA + 1, 2, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 12), pattern(DATA + 12, 3, BLOCK_SIZE));
}

TEST_F(JournalTest, LargeTransactionIsLoggedAtOnceButHomeBlocksWait)
{
    // 248 blocks and 2 arrays stay below the limit of 251.
    ASSERT_EQ(Commit(DATA, 248, 1), fssh::FSSH_OK);
    EXPECT_EQ(journal().UnwrittenTransactions(), 1);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    int64_t log_end = image_.SuperBlock().log_end;
    EXPECT_EQ(log_end, BASE + 250);

    // 249 blocks and 2 arrays make 251, reaching the limit: the entry goes to the log at once,
    // log_start stays at the older end, the volume is dirty and the home blocks still wait.
    ASSERT_EQ(Commit(DATA + 300, 249, 2), fssh::FSSH_OK);
    EXPECT_EQ(journal().UnwrittenTransactions(), 0);
    wfs::disk_super_block super_block = image_.SuperBlock();
    EXPECT_EQ(super_block.log_end, log_end + 251);
    EXPECT_EQ(super_block.log_start, log_end);
    EXPECT_EQ(super_block.flags, wfs::VOLUME_DIRTY);
    EXPECT_EQ(OnDisk(DATA + 300), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(journal().UsedLogBlocks(), 251u);
}

TEST_F(JournalTest, TransactionTooLargeForTheLogFailsAndIsAborted)
{
    Bytes before = image_.Contents();
    {
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA; block < DATA + 600; block++)
            Change(transaction, block, 1);
        testing::internal::CaptureStdout();
        // 600 blocks need 5 arrays: 605 log blocks cannot fit into 512. Done fails but leaves the
        // transaction started, so the scope end aborts it.
        EXPECT_EQ(transaction.Done(), fssh::FSSH_EOVERFLOW);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "transaction too large (605 blocks, log size 512)!\n");
        EXPECT_TRUE(transaction.IsStarted());
    }
    EXPECT_EQ(Cached(DATA), Bytes(BLOCK_SIZE, 0));
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    // The image is byte for byte as before the transaction.
    EXPECT_EQ(image_.Contents(), before);
}

TEST_F(JournalTest, LogAlwaysKeepsOneBlockFree)
{
    // 506 blocks and 5 arrays leave one of the 512 log blocks free.
    ASSERT_EQ(Commit(DATA, 506, 1), fssh::FSSH_OK);
    // 511 log blocks from position 4 end at (4 + 511) mod 512 = 3; being above the limit of 251,
    // the entry was logged at once.
    EXPECT_EQ(image_.SuperBlock().log_end, (BASE + 511) % LOG_SIZE);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    {
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA; block < DATA + 507; block++)
            Change(transaction, block, 2);
        testing::internal::CaptureStdout();
        // 507 blocks and 5 arrays make 512, the whole log: refused, since one block must stay
        // free.
        EXPECT_EQ(transaction.Done(), fssh::FSSH_EOVERFLOW);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "transaction too large (512 blocks, log size 512)!\n");
    }
    // The abort restores the logged version 1.
    EXPECT_EQ(Cached(DATA), pattern(DATA, 1, BLOCK_SIZE));
    EXPECT_EQ(Cached(DATA + 505), pattern(DATA + 505, 1, BLOCK_SIZE));
}

TEST_F(JournalTest, TooLargeTransactionAfterUnloggedOnesAbortsOnlyItself)
{
    ASSERT_EQ(Commit(DATA, 3, 1), fssh::FSSH_OK);
    {
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA + 1; block < DATA + 601; block++)
            Change(transaction, block, 2);
        testing::internal::CaptureStdout();
        // 600 blocks from DATA + 1 with 5 arrays make 605, too large on their own.
        EXPECT_EQ(transaction.Done(), fssh::FSSH_EOVERFLOW);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "transaction too large (605 blocks, log size 512)!\n");
    }
    // The finished transaction went to the log on its own.
    EXPECT_EQ(journal().UnwrittenTransactions(), 0);
    // One array and the 3 blocks of the finished transaction.
    EXPECT_EQ(image_.SuperBlock().log_end, BASE + 4);
    // The abort brings back the finished version of DATA + 1 and zero for DATA + 3, which only the
    // failed transaction touched.
    EXPECT_EQ(Cached(DATA + 1), pattern(DATA + 1, 1, BLOCK_SIZE));
    EXPECT_EQ(Cached(DATA + 3), Bytes(BLOCK_SIZE, 0));
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    for (int64_t block = DATA; block < DATA + 3; block++)
        EXPECT_EQ(OnDisk(block), pattern(block, 1, BLOCK_SIZE)) << block;
    EXPECT_EQ(OnDisk(DATA + 3), Bytes(BLOCK_SIZE, 0));
}

TEST_F(JournalTest, FailedLargeTransactionAfterUnloggedOnesLeavesTheLogUsable)
{
    // The undone blocks of a failed transaction stay in the cache transaction;
    // 200 finished and 420 more undone blocks could never be logged together.
    ASSERT_EQ(Commit(DATA, 200, 1), fssh::FSSH_OK);
    {
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA + 100; block < DATA + 520; block++)
            Change(transaction, block, 2);
    }
    EXPECT_EQ(Cached(DATA + 150), pattern(DATA + 150, 1, BLOCK_SIZE));
    EXPECT_EQ(Cached(DATA + 250), Bytes(BLOCK_SIZE, 0));
    // The 200 finished blocks and their 2 arrays were logged while the abort ran.
    EXPECT_EQ(image_.SuperBlock().log_end, BASE + 202);
    // The log still takes and commits new transactions.
    ASSERT_EQ(Commit(DATA + 1000, 1, 3), fssh::FSSH_OK);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    EXPECT_EQ(OnDisk(DATA + 199), pattern(DATA + 199, 1, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 250), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(OnDisk(DATA + 1000), pattern(DATA + 1000, 3, BLOCK_SIZE));
}

TEST_F(JournalTest, OversizedWholeIsSplitAfterTheFinishedTransactions)
{
    // 200 unlogged blocks, then a transaction of 400 more: together they pass
    // the log size, so the first part is logged alone and the second follows.
    ASSERT_EQ(Commit(DATA, 200, 1), fssh::FSSH_OK);
    ASSERT_EQ(journal().UnwrittenTransactions(), 1);
    // The 200 blocks with 2 arrays are logged alone; the 400 new ones need 4 arrays.
    ASSERT_EQ(Commit(DATA + 1000, 400, 2), fssh::FSSH_OK);
    wfs::disk_super_block super_block = image_.SuperBlock();
    EXPECT_EQ(super_block.log_end, BASE + 202);
    EXPECT_EQ(journal().UnwrittenTransactions(), 1);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    // The second entry of 404 blocks starts at BASE + 202 = 206 and ends at (206 + 404) mod 512 =
    // 98.
    EXPECT_EQ(image_.SuperBlock().log_end, (BASE + 202 + 404) % LOG_SIZE);
    EXPECT_EQ(OnDisk(DATA + 199), pattern(DATA + 199, 1, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 1399), pattern(DATA + 1399, 2, BLOCK_SIZE));
}

TEST_F(JournalTest, FinishedPartLoggedAloneCarriesItsOwnContent)
{
    // 200 unlogged blocks; the next transaction changes 50 of them again and
    // 350 more, so the finished part is logged alone. Its log entry must hold
    // its own content, not the running transaction's later changes.
    ASSERT_EQ(Commit(DATA, 200, 1), fssh::FSSH_OK);
    {
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA + 150; block < DATA + 200; block++)
            Change(transaction, block, 2);
        for (int64_t block = DATA + 1000; block < DATA + 1350; block++)
            Change(transaction, block, 2);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    ASSERT_EQ(image_.SuperBlock().log_end, BASE + 202);
    uint32_t position = BASE;
    int32_t logged = 0;
    // Walks the entry: each array block is followed by the contents of the blocks it names, in its
    // order. The finished part names only its own 200 blocks, each with version 1, not the running
    // transaction's version 2.
    while (position < BASE + 202) {
        Bytes array = LogBlockOnDisk(position++);
        for (int32_t index = 0; index < ArrayHeader(array).run_count; index++, logged++) {
            // Group 0, so start is the block number.
            int64_t block = RunOf(array, index).start;
            ASSERT_LT(block, DATA + 200);
            ASSERT_EQ(LogBlockOnDisk(position++), pattern(block, 1, BLOCK_SIZE)) << block;
        }
    }
    EXPECT_EQ(logged, 200);

    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    EXPECT_EQ(OnDisk(DATA + 149), pattern(DATA + 149, 1, BLOCK_SIZE));
    // After the sync, the second transaction's version wins on the blocks both changed.
    EXPECT_EQ(OnDisk(DATA + 150), pattern(DATA + 150, 2, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 1349), pattern(DATA + 1349, 2, BLOCK_SIZE));
}

TEST_F(JournalTest, ThreeHundredBlocksTakeThreeRunArrays)
{
    ASSERT_EQ(Commit(DATA, 300, 1), fssh::FSSH_OK);
    EXPECT_EQ(image_.SuperBlock().log_end, BASE + 303);
    EXPECT_EQ(journal().UsedLogBlocks(), 303u);
    uint32_t position = BASE;
    int32_t runs = 0;
    // Each array is followed by its runs' contents, so the next array sits 1 + run_count positions
    // on.
    for (int array = 0; array < 3; array++) {
        Bytes block = LogBlockOnDisk(position);
        wfs::run_array header = ArrayHeader(block);
        EXPECT_EQ(header.array_max, 127);
        EXPECT_LE(header.run_count, 126);
        for (int32_t index = 1; index < header.run_count; index++) {
            // Runs within an array ascend by block.
            EXPECT_LT(RunOf(block, index - 1).start, RunOf(block, index).start);
        }
        runs += header.run_count;
        position += 1 + header.run_count;
    }
    EXPECT_EQ(runs, 300);
}

TEST_F(JournalTest, EntryWrapsAroundTheEndOfTheLogArea)
{
    ASSERT_EQ(Commit(DATA, 249, 1), fssh::FSSH_OK);
    ASSERT_EQ(Commit(DATA + 249, 249, 1), fssh::FSSH_OK);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    // Two entries of 251 log blocks each fill positions 4 to 505; the sync retires them.
    ASSERT_EQ(image_.SuperBlock().log_end, BASE + 502);

    ASSERT_EQ(Commit(DATA + 2000, 249, 2), fssh::FSSH_OK);
    wfs::disk_super_block super_block = image_.SuperBlock();
    // 6 blocks up to the end of the log, the other 245 from position 0.
    EXPECT_EQ(super_block.log_start, BASE + 502);
    // 251 log blocks from position 506: six reach 511, the other 245 wrap to 0 through 244, so
    // log_end is 245.
    EXPECT_EQ(super_block.log_end, 251 - (LOG_SIZE - (BASE + 502)));
    Bytes array = LogBlockOnDisk(BASE + 502);
    EXPECT_EQ(ArrayHeader(array).run_count, 126);
    for (int32_t index = 0; index < 126; index++) {
        block_run run = RunOf(array, index);
        ASSERT_GE(run.start, DATA + 2000);
        // Content of run i follows the array at 506, wrapping past position 511.
        uint32_t position = (BASE + 503 + index) % LOG_SIZE;
        ASSERT_EQ(LogBlockOnDisk(position), pattern(run.start, 2, BLOCK_SIZE)) << index;
    }
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    super_block = image_.SuperBlock();
    EXPECT_EQ(super_block.log_start, super_block.log_end);
    EXPECT_EQ(OnDisk(DATA + 2248), pattern(DATA + 2248, 2, BLOCK_SIZE));
}

TEST_F(JournalTest, EntryEndingAtTheLogEndLeavesLogEndAtTheLogSize)
{
    ASSERT_EQ(Commit(DATA, 249, 1), fssh::FSSH_OK);  // positions 4 to 254
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    // 254 blocks and 3 arrays fill positions 255 to 511.
    ASSERT_EQ(Commit(DATA + 500, 254, 2), fssh::FSSH_OK);
    // The entry of 257 log blocks from position 255 ends exactly at 512; log_end is kept as 512,
    // not wrapped to 0.
    EXPECT_EQ(image_.SuperBlock().log_end, LOG_SIZE);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    ASSERT_EQ(Commit(DATA + 1000, 1, 3), fssh::FSSH_OK);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);
    // The next entry starts at 0: its array there and its one block at 1.
    EXPECT_EQ(image_.SuperBlock().log_end, 2);
    EXPECT_EQ(ArrayHeader(LogBlockOnDisk(0)).run_count, 1);
    EXPECT_EQ(LogBlockOnDisk(1), pattern(DATA + 1000, 3, BLOCK_SIZE));
}

TEST_F(JournalTest, LogStartFollowsEntriesAsTheirBlocksReachTheDevice)
{
    ASSERT_EQ(Commit(DATA, 249, 1), fssh::FSSH_OK);         // entry A: positions 4 to 254
    ASSERT_EQ(Commit(DATA + 1000, 249, 2), fssh::FSSH_OK);  // entry B: positions 255 to 505
    wfs::disk_super_block super_block = image_.SuperBlock();
    ASSERT_EQ(super_block.log_start, BASE);
    ASSERT_EQ(super_block.log_end, BASE + 502);
    // Two entries of 251 log blocks each: A at 4 to 254 and B at 255 to 505.
    EXPECT_EQ(journal().UsedLogBlocks(), 502u);

    // B's blocks first: it is not the oldest entry, so the start stays.
    ASSERT_EQ(fssh::block_cache_sync_etc(cache(), DATA + 1000, 249), fssh::FSSH_OK);
    EXPECT_EQ(image_.SuperBlock().log_start, BASE);
    // The used count drops by B's 251 even though log_start waits behind A.
    EXPECT_EQ(journal().UsedLogBlocks(), 251u);
    // Then A's: the log is empty and clean again.
    ASSERT_EQ(fssh::block_cache_sync_etc(cache(), DATA, 249), fssh::FSSH_OK);
    super_block = image_.SuperBlock();
    EXPECT_EQ(super_block.log_start, super_block.log_end);
    EXPECT_EQ(super_block.flags, wfs::VOLUME_CLEAN);
    EXPECT_EQ(volume().LogStart(), volume().LogEnd());
    EXPECT_EQ(journal().UsedLogBlocks(), 0u);
}

TEST_F(JournalTest, OldestEntryRetiringMovesTheStartToTheNextEntry)
{
    ASSERT_EQ(Commit(DATA, 249, 1), fssh::FSSH_OK);         // entry A at 4
    ASSERT_EQ(Commit(DATA + 1000, 249, 2), fssh::FSSH_OK);  // entry B at 255
    ASSERT_EQ(fssh::block_cache_sync_etc(cache(), DATA, 249), fssh::FSSH_OK);
    wfs::disk_super_block super_block = image_.SuperBlock();
    // A retired, so log_start moves to B's first position, 4 + 251 = 255; B is still there, so the
    // volume stays dirty.
    EXPECT_EQ(super_block.log_start, BASE + 251);
    EXPECT_EQ(super_block.flags, wfs::VOLUME_DIRTY);
    EXPECT_EQ(volume().LogStart(), BASE + 251);
}

TEST_F(JournalTest, RefusedLogWriteFailsTheCommitAndTurnsTheVolumeReadOnly)
{
    Bytes before = image_.Contents();
    {
        wfs::Transaction transaction(&volume(), DATA);
        // 249 blocks and 2 arrays reach the limit: the log is written at once.
        for (int64_t block = DATA; block < DATA + 249; block++)
            Change(transaction, block, 1);
        // Until the end of this scope, writes to the device fail.
        DeviceRefusingWrites refusing(volume().Device(), image_.path());
        testing::internal::CaptureStdout();
        EXPECT_EQ(transaction.Done(), REFUSED_WRITE);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find("wfs: could not write log area: "), std::string::npos) << output;
        // The failed commit leaves the transaction started; the scope end aborts it.
        EXPECT_TRUE(transaction.IsStarted());
    }
    // A failed log write turns the volume read-only.
    EXPECT_TRUE(volume().IsReadOnly());
    // Nothing of the transaction is left in memory to reach the device later.
    EXPECT_EQ(Cached(DATA + 248), Bytes(BLOCK_SIZE, 0));
    // Later syncs and commits return the same refused-write status, and the commit's block is not
    // kept in the cache.
    EXPECT_EQ(volume().Sync(), REFUSED_WRITE);
    EXPECT_EQ(Commit(DATA + 500, 1, 2), REFUSED_WRITE);
    EXPECT_EQ(Cached(DATA + 500), Bytes(BLOCK_SIZE, 0));
    volume_->Unmount();
    // Unmounting the read-only volume writes nothing: the image is unchanged.
    EXPECT_EQ(image_.Contents(), before);
}

TEST_F(JournalTest, LoggedEntryWaitingForItsHomeBlocksIsReplayedAfterTheLogFailed)
{
    ASSERT_EQ(Commit(DATA, 249, 1), fssh::FSSH_OK);  // logged at once, home blocks wait
    ASSERT_EQ(journal().UsedLogBlocks(), 251u);
    {
        DeviceRefusingWrites refusing(volume().Device(), image_.path());
        testing::internal::CaptureStdout();
        // This commit also reaches the limit and is logged at once, which the refused write fails.
        EXPECT_EQ(Commit(DATA + 500, 249, 2), REFUSED_WRITE);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(volume().IsReadOnly());
    // The read-only volume writes no home block: the first entry stays in
    // the log, and the next mount replays it.
    volume_->Unmount();
    // The first entry's home blocks never reached the device.
    EXPECT_EQ(OnDisk(DATA), Bytes(BLOCK_SIZE, 0));
    testing::internal::CaptureStdout();
    {
        MountedVolume remounted(image_.path());
        EXPECT_EQ(remounted.status(), fssh::FSSH_OK);
        EXPECT_FALSE(remounted->IsReadOnly());
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Replay log"), std::string::npos) << output;
    // The replay writes the first entry's blocks; the refused second commit left nothing.
    EXPECT_EQ(OnDisk(DATA + 248), pattern(DATA + 248, 1, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(DATA + 500), Bytes(BLOCK_SIZE, 0));
}

TEST_F(JournalTest, RefusedLogWriteDuringAnAbortDropsEveryUnloggedTransaction)
{
    // As in FailedLargeTransactionAfterUnloggedOnesLeavesTheLogUsable, the
    // abort first logs the 200 finished blocks on their own; here the device
    // refuses that log write, so they never become durable.
    Bytes before = image_.Contents();
    ASSERT_EQ(Commit(DATA, 200, 1), fssh::FSSH_OK);
    testing::internal::CaptureStdout();
    {
        DeviceRefusingWrites refusing(volume().Device(), image_.path());
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA + 100; block < DATA + 520; block++)
            Change(transaction, block, 2);
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("wfs: could not write log area: "), std::string::npos) << output;
    EXPECT_TRUE(volume().IsReadOnly());
    // Both the finished version 1 and the aborted version 2 are gone from the cache.
    EXPECT_EQ(Cached(DATA + 150), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(Cached(DATA + 250), Bytes(BLOCK_SIZE, 0));
    EXPECT_EQ(journal().UnwrittenTransactions(), 0);

    EXPECT_EQ(volume().Sync(), REFUSED_WRITE);
    volume_->Unmount();
    EXPECT_EQ(image_.Contents(), before);
}

// A commit after a failed log write has nothing left to commit: it fails
// again, and the observers hear the abort that really happened.
TEST_F(JournalTest, CommitRepeatedAfterAFailedLogWriteFailsAndObserversHearTheAbort)
{
    std::vector<std::string> calls;
    RecordingObserver observer(&calls, "inode");
    {
        wfs::Transaction transaction(&volume(), DATA);
        for (int64_t block = DATA; block < DATA + 249; block++)
            Change(transaction, block, 1);
        transaction.AddObserver(&observer);
        DeviceRefusingWrites refusing(volume().Device(), image_.path());
        testing::internal::CaptureStdout();
        // The second Done fails the same way: the failed log write already dropped the
        // transaction's blocks.
        EXPECT_EQ(transaction.Done(), REFUSED_WRITE);
        EXPECT_EQ(transaction.Done(), REFUSED_WRITE);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(transaction.IsStarted());
        // Observers hear nothing from a failed Done; they hear the abort when the scope ends.
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(Cached(DATA), Bytes(BLOCK_SIZE, 0));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"inode aborted", "inode removed"}));
}

// Which commit meets the full log: a small one that waits for the next log
// write, or a large one logged at once.
struct FullLogCase {
    const char* name;
    // Blocks the third commit changes: 20 stay below the limit of 251, 249 reach it.
    int64_t blocks;
};

// Lets gtest print the case by its name in failure messages.
void PrintTo(const FullLogCase& full_log, std::ostream* stream)
{
    *stream << full_log.name;
}

class FullLogTest : public JournalTest, public testing::WithParamInterface<FullLogCase> {};

INSTANTIATE_TEST_SUITE_P(Commits, FullLogTest,
    testing::Values(FullLogCase{"Small", 20}, FullLogCase{"Large", 249}),
    [](const testing::TestParamInfo<FullLogCase>& info) { return std::string(info.param.name); });

// The log is full of entries whose home blocks the device refuses: no log
// space can be freed, so the commit fails, the volume turns read-only, and
// the logged entries are replayed at the next mount.
TEST_P(FullLogTest, HomeBlocksTheDeviceRefusesFailTheCommitAndTurnTheVolumeReadOnly)
{
    constexpr int64_t SECOND = DATA + 300;
    constexpr int64_t THIRD = DATA + 600;
    ASSERT_EQ(Commit(DATA, 249, 1), fssh::FSSH_OK);
    ASSERT_EQ(Commit(SECOND, 249, 2), fssh::FSSH_OK);
    // The two entries leave 10 of the 512 log blocks, so the third commit needs 21 or 251 log
    // blocks that only written-back home blocks could free.
    ASSERT_EQ(journal().UsedLogBlocks(), 502u);

    {
        test_support::CrashRecorder recorder(image_.path());
        // From here the image refuses writes, so home blocks cannot be written back.
        recorder.InjectFault(test_support::DeviceFault::refuse_writes);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Commit(THIRD, GetParam().blocks, 3), fssh::FSSH_IO_ERROR);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find("wfs: writing back logged blocks failed: "), std::string::npos)
            << output;
        EXPECT_TRUE(volume().IsReadOnly());
        // The failed commit leaves no trace of THIRD in the cache.
        EXPECT_EQ(Cached(THIRD), Bytes(BLOCK_SIZE, 0));
        EXPECT_EQ(volume().Sync(), fssh::FSSH_IO_ERROR);
        volume_->Unmount();
    }

    testing::internal::CaptureStdout();
    {
        MountedVolume remounted(image_.path());
        EXPECT_EQ(remounted.status(), fssh::FSSH_OK);
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Replay log"), std::string::npos) << output;
    EXPECT_EQ(OnDisk(DATA + 248), pattern(DATA + 248, 1, BLOCK_SIZE));
    EXPECT_EQ(OnDisk(SECOND + 248), pattern(SECOND + 248, 2, BLOCK_SIZE));
    // The replay restores both logged entries; the third commit never reached the log.
    EXPECT_EQ(OnDisk(THIRD), Bytes(BLOCK_SIZE, 0));
}

TEST(ShortestLog, TakesOneBlockTransactionsLoggedAtOnce)
{
    VolumeImage image(BLOCK_SIZE, SIZE);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // With the shortest log, MaxTransactionSize is 1, so every one-block transaction is logged as
    // soon as it is done.
    image.UpdateSuperBlock(
        [](wfs::disk_super_block& super_block) { super_block.log_area.length = wfs::MIN_LOG_LENGTH; });
    testing::internal::CaptureStdout();
    {
        MountedVolume volume(image.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        EXPECT_EQ(volume->GetJournal()->MaxTransactionSize(), 1u);
        for (int64_t block = DATA; block < DATA + 20; block++) {
            wfs::Transaction transaction(&volume.volume(), block);
            fssh::CachedBlockHolder holder(volume->BlockCache());
            ASSERT_EQ(holder.SetToWritable(block, transaction.ID()), fssh::FSSH_OK);
            memcpy(holder.WritableData(), pattern(block, 1, BLOCK_SIZE).data(), BLOCK_SIZE);
            // The block is released before the transaction commits.
            holder.Unset();
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
            // Nothing waits in memory: each one-block entry went to the log at once.
            EXPECT_EQ(volume->GetJournal()->UnwrittenTransactions(), 0);
        }
    }
    testing::internal::GetCapturedStdout();
    // The unmount wrote every home block to the image.
    for (int64_t block = DATA; block < DATA + 20; block++)
        EXPECT_EQ(image.ReadBlock(block, BLOCK_SIZE), pattern(block, 1, BLOCK_SIZE)) << block;
}

// A block whose owner freed it and whose new owner writes it past the cache
// is discarded from the transaction; its stale content must never reach the
// log, where a replay would write it over the new owner's data.
struct DiscardCase {
    const char* name;
    // Discarded in a later transaction running as a sub-transaction whose
    // size makes the journal log the finished part alone (detach); otherwise
    // discarded in the only transaction.
    bool in_sub_transaction;
    // Another block is logged with it; otherwise it is the only one.
    bool with_other_block;
};

void PrintTo(const DiscardCase& discard, std::ostream* stream)
{
    *stream << discard.name;
}

class DiscardLoggingTest : public JournalTest, public testing::WithParamInterface<DiscardCase> {
protected:
    // The block every case discards; in the with_other_block cases DATA is changed and logged
    // along with it.
    static constexpr int64_t DISCARDED = DATA + 1;

    void ChangeAndDiscard(const DiscardCase& discard)
    {
        int64_t first = discard.with_other_block ? DATA : DISCARDED;
        if (!discard.in_sub_transaction) {
            wfs::Transaction transaction(&volume(), DATA);
            for (int64_t block = first; block <= DISCARDED; block++)
                Change(transaction, block, 1);
            // Discarded after the change but before Done, in the same transaction.
            fssh::block_cache_discard(cache(), DISCARDED, 1);
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
            return;
        }
        ASSERT_EQ(Commit(first, DISCARDED - first + 1, 1), fssh::FSSH_OK);
        wfs::Transaction transaction(&volume(), DATA);
        // The discard hits a block of the finished, unlogged part; the 505 blocks and 5 arrays
        // that follow, with that part, pass the 512-block log.
        fssh::block_cache_discard(cache(), DISCARDED, 1);
        // With the finished part the whole no longer fits into the log.
        for (int64_t block = DATA + 10; block < DATA + 10 + 505; block++)
            Change(transaction, block, 2);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
};

TEST_P(DiscardLoggingTest, DiscardedBlockStaysOutOfTheLogAndTheEntryRetires)
{
    const DiscardCase& discard = GetParam();
    ChangeAndDiscard(discard);
    // ASSERTs inside ChangeAndDiscard return only from it; stop here if one failed.
    if (HasFatalFailure())
        return;
    Bytes new_owner = pattern(DISCARDED, 7, BLOCK_SIZE);
    // The new owner writes the block straight to the image, past the cache.
    image_.WriteBlock(DISCARDED, new_owner);
    ASSERT_EQ(volume().Sync(), fssh::FSSH_OK);

    // No run array of the log names the discarded block.
    for (uint32_t position = BASE; position < image_.SuperBlock().log_end;) {
        Bytes array = LogBlockOnDisk(position);
        int32_t runs = ArrayHeader(array).run_count;
        ASSERT_GT(runs, 0);
        for (int32_t index = 0; index < runs; index++)
            EXPECT_NE(RunOf(array, index), volume().BlockToRun(DISCARDED));
        position += 1 + static_cast<uint32_t>(runs);
    }
    // The sync retired every entry: the log is empty and the volume clean.
    EXPECT_EQ(journal().UsedLogBlocks(), 0u);
    wfs::disk_super_block super_block = image_.SuperBlock();
    EXPECT_EQ(super_block.log_start, super_block.log_end);
    EXPECT_EQ(super_block.flags, wfs::VOLUME_CLEAN);

    // A crash now: the next mount replays nothing over the new owner.
    test_support::ScratchFolder folder;
    std::string crashed = folder / "crashed.img";
    // A copy of the image as it stands is mounted as if after a crash.
    test_support::CrashRecorder::WriteFile(crashed, image_.Contents());
    testing::internal::CaptureStdout();
    {
        MountedVolume remounted(crashed);
        EXPECT_EQ(remounted.status(), fssh::FSSH_OK);
    }
    std::string output = testing::internal::GetCapturedStdout();
    // No replay ran, and the new owner's content is intact.
    EXPECT_EQ(output.find("Replay"), std::string::npos) << output;
    EXPECT_EQ(wfs_test::ImageFile(crashed).ReadBlock(DISCARDED, BLOCK_SIZE), new_owner);
    if (discard.with_other_block) {
        // The block logged with the discarded one still reached its home.
        EXPECT_EQ(OnDisk(DATA), pattern(DATA, 1, BLOCK_SIZE));
    }
}

const DiscardCase discard_cases[] = {
    {"InTheOnlyTransaction", false, true},
    {"AloneInTheOnlyTransaction", false, false},
    {"FromTheFinishedPartWhenItIsLoggedAlone", true, true},
    {"AloneInTheFinishedPartWhenItIsLoggedAlone", true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiscardLoggingTest, testing::ValuesIn(discard_cases),
    [](const testing::TestParamInfo<DiscardCase>& info) { return std::string(info.param.name); });

}  // namespace
