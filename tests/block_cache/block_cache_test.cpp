// Blocks, reading, writing back, eviction and discarding, checked against
// the bytes of a real image file.

#include "tests/block_cache/cache_on_image.h"

#include "block_cache/cached_block_holder.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace fssh::testing_block_cache {
namespace {

using BlockCache = CacheOnImage;

TEST_F(BlockCache, GetHandsOutTheDeviceContentAndOneBufferPerBlock)
{
    // Every get of a cached block returns the same buffer and adds a reference.
    const void* first = block_cache_get(cache_, 7);
    const void* second = block_cache_get(cache_, 7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(same_bytes(bytes_of(first, kBlockSize), pattern(7, 0, kBlockSize)));

    // Two gets need two puts before the block is idle.
    block_cache_put(cache_, 7);
    EXPECT_EQ(cached_state(cache_, 7)->ref_count, 1);
    EXPECT_EQ(cached_state(cache_, 7)->flags & BLOCK_UNUSED, 0);
    block_cache_put(cache_, 7);
    EXPECT_EQ(cached_state(cache_, 7)->ref_count, 0);
    // The last put makes the block idle: its count is zero and BLOCK_UNUSED is set, yet it stays
    // cached.
    EXPECT_NE(cached_state(cache_, 7)->flags & BLOCK_UNUSED, 0);
}

TEST_F(BlockCache, PutOfAnUncachedNumberChangesNothing)
{
    // A put for a block that was never got caches nothing and changes nothing.
    block_cache_put(cache_, 12);
    EXPECT_FALSE(IsCached(12));
    EXPECT_TRUE(CacheHolds(12, 0));
}

TEST_F(BlockCache, CachedContentIsNotReadAgainFromTheDevice)
{
    EXPECT_TRUE(CacheHolds(3, 0));
    WriteBehindCache(3, pattern(3, 9, kBlockSize));
    // The cache keeps handing out its own copy, version 0, without reading the device again.
    EXPECT_TRUE(CacheHolds(3, 0));
}

TEST_F(BlockCache, WritableBlockWithoutTransactionReachesTheDeviceOnSync)
{
    // A change outside a transaction dirties only the cached copy until a sync.
    Change(5, 1, NO_TRANSACTION);
    EXPECT_TRUE(DeviceHolds(5, 0));
    EXPECT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(5, 1));
    EXPECT_EQ(cached_state(cache_, 5)->flags & BLOCK_DIRTY, 0);

    // Clean now: a second sync writes nothing.
    WriteBehindCache(5, pattern(5, 2, kBlockSize));
    // The block is clean, so this sync leaves alone the version 2 written behind the cache.
    EXPECT_EQ(block_cache_sync(cache_), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(5, 2));
}

TEST_F(BlockCache, ZeroedBlockIsNotReadFromTheDevice)
{
    // Block kBlockCount lies past the end of the image: reading it would fail.
    CloseCache(false);
    // One block more than the image holds, so block kBlockCount is valid for the cache but cannot
    // be read from the device.
    OpenCache(kBlockCount + 1, false);
    // The zeroed get fills the buffer with zeros instead of reading the device.
    void* data = block_cache_get_zeroed(cache_, kBlockCount, NO_TRANSACTION);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(same_bytes(bytes_of(data, kBlockSize), Bytes(kBlockSize, 0)));
    block_cache_put(cache_, kBlockCount);

    void* cached = block_cache_get_zeroed(cache_, 4, NO_TRANSACTION);
    EXPECT_TRUE(same_bytes(bytes_of(cached, kBlockSize), Bytes(kBlockSize, 0)));
    block_cache_put(cache_, 4);
    // The zeroed block counts as changed: syncing block 4 alone writes its zeros over the device's
    // content.
    ASSERT_EQ(FSSH_OK, block_cache_sync_etc(cache_, 4, 1));
    EXPECT_TRUE(same_bytes(DeviceBlock(4), Bytes(kBlockSize, 0)));
}

TEST_F(BlockCache, MarkWritableKeepsNoReference)
{
    const void* data = block_cache_get(cache_, 9);
    // Marking adds no reference; the single get stays the only one, and one put balances it.
    ASSERT_EQ(block_cache_mark_writable(cache_, 9, NO_TRANSACTION), FSSH_OK);
    EXPECT_EQ(cached_state(cache_, 9)->ref_count, 1);
    Bytes bytes = pattern(9, 4, kBlockSize);
    std::memcpy(const_cast<void*>(data), bytes.data(), bytes.size());
    block_cache_put(cache_, 9);
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(9, 4));
}

// make_dirty_first changes the block before the call, cached only matters when it is not set, and
// dirty is the state asked for.
struct SetDirtyCase {
    const char* name;
    bool make_dirty_first;
    bool cached;
    bool dirty;
    status_code expected;
};

void PrintTo(const SetDirtyCase& test, std::ostream* out)
{
    *out << test.name;
}

class SetDirty : public CacheOnImage, public ::testing::WithParamInterface<SetDirtyCase> {};

TEST_P(SetDirty, NeverChangesTheBlock)
{
    const SetDirtyCase& test = GetParam();
    if (test.make_dirty_first)
        Change(2, 1, NO_TRANSACTION);
    else if (test.cached)
        CachedContent(2);
    EXPECT_EQ(block_cache_set_dirty(cache_, 2, test.dirty, NO_TRANSACTION), test.expected);
    if (test.cached) {
        // The dirty flag stays as the earlier change left it, whatever was asked; DirtyToClean
        // keeps it set, and its sync writes version 1.
        EXPECT_EQ((cached_state(cache_, 2)->flags & BLOCK_DIRTY) != 0, test.make_dirty_first);
    }
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(2, test.make_dirty_first ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetDirty,
    ::testing::Values(SetDirtyCase{"UncachedBlock", false, false, true, FSSH_INVALID_ARGUMENT},
                      SetDirtyCase{"CleanToClean", false, true, false, FSSH_OK},
                      SetDirtyCase{"DirtyToClean", true, true, false, FSSH_OK},
                      SetDirtyCase{"DirtyToDirty", true, true, true, FSSH_OK}),
    [](const ::testing::TestParamInfo<SetDirtyCase>& info) { return info.param.name; });

TEST_F(BlockCache, EvictsTheLeastRecentlyReleasedBlocksAndWritesTheChangedOnes)
{
    // The cache fills to the limit, every third block changed, and the blocks
    // are released in a shuffled order.
    std::vector<int64_t> release_order(CACHED_BLOCK_LIMIT);
    std::iota(release_order.begin(), release_order.end(), 0);
    for (int64_t number : release_order) {
        // Every third block is changed and kept referenced and the rest are only got, so no block
        // is idle before the puts.
        if (number % 3 == 0)
            ChangeAndHold(number, 1, NO_TRANSACTION);
        else
            block_cache_get(cache_, number);
    }
    // A fixed seed gives the same order on every run.
    std::mt19937 random(20240607);
    std::shuffle(release_order.begin(), release_order.end(), random);
    // The idle order becomes release_order.
    for (int64_t number : release_order)
        block_cache_put(cache_, number);
    EXPECT_EQ(cache_->allocated_block_count, CACHED_BLOCK_LIMIT);

    // Taking a released block again makes it the most recently released one.
    CachedContent(release_order[0]);

    constexpr int kNewBlocks = 10;
    // Each of the ten new blocks evicts the oldest idle block.
    for (int64_t number = CACHED_BLOCK_LIMIT; number < CACHED_BLOCK_LIMIT + kNewBlocks; number++)
        CachedContent(number);
    EXPECT_EQ(cache_->allocated_block_count, CACHED_BLOCK_LIMIT);

    // release_order[0] was taken again, so the ten oldest idle blocks are positions 1 to 10.
    std::vector<int64_t> evicted(release_order.begin() + 1, release_order.begin() + 1 + kNewBlocks);
    for (int64_t number : release_order) {
        bool was_evicted = std::find(evicted.begin(), evicted.end(), number) != evicted.end();
        EXPECT_EQ(IsCached(number), !was_evicted) << "block " << number;
        // Only the evicted changed blocks reached the device.
        uint32_t device_version = was_evicted && number % 3 == 0 ? 1 : 0;
        EXPECT_TRUE(DeviceHolds(number, device_version)) << "block " << number;
    }
}

TEST_F(BlockCache, PutAboveTheLimitFreesEachBlockItMakesIdleUntilTheLimit)
{
    constexpr int kHeld = CACHED_BLOCK_LIMIT + 6;
    // All limit + 6 blocks are changed and referenced, so none can go and the cache holds six
    // above its limit.
    for (int64_t number = 0; number < kHeld; number++)
        ChangeAndHold(number, 1, NO_TRANSACTION);
    EXPECT_EQ(cache_->allocated_block_count, kHeld);

    // Each of the first six puts frees the block it made idle, written first.
    for (int64_t number = 0; number < 10; number++)
        block_cache_put(cache_, number);
    EXPECT_EQ(cache_->allocated_block_count, CACHED_BLOCK_LIMIT);
    for (int64_t number = 0; number < 10; number++) {
        // Blocks 0 to 5 were written and freed; blocks 6 to 9 stay cached, dirty and unwritten,
        // because the count is back at the limit.
        EXPECT_EQ(IsCached(number), number >= 6) << number;
        EXPECT_TRUE(DeviceHolds(number, number < 6 ? 1 : 0)) << number;
    }
    for (int64_t number = 10; number < kHeld; number++)
        block_cache_put(cache_, number);
    EXPECT_EQ(cache_->allocated_block_count, CACHED_BLOCK_LIMIT);
}

TEST_F(BlockCache, AnyPutTrimsIdleBlocksAboveTheLimitOldestFirst)
{
    // Write-back makes blocks idle without trimming: 1030 idle blocks, which
    // became idle in the order of the transaction's block list (most
    // recently joined first, so from the highest number down).
    constexpr int kBlocks = CACHED_BLOCK_LIMIT + 6;
    int32_t id = cache_start_transaction(cache_);
    for (int64_t number = 0; number < kBlocks; number++)
        Change(number, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);
    // Write-back writes and releases every block but frees none.
    ASSERT_EQ(cache_write_back_transactions(cache_, id), FSSH_OK);
    EXPECT_EQ(cache_->allocated_block_count, kBlocks);

    // The next put, from reading block 500, trims the idle blocks back to the limit.
    CachedContent(500);
    EXPECT_EQ(cache_->allocated_block_count, CACHED_BLOCK_LIMIT);
    for (int64_t number = 0; number < kBlocks; number++) {
        // The oldest idle blocks are the highest numbers, so limit to limit + 5 go and 0 to limit
        // - 1 stay.
        EXPECT_EQ(IsCached(number), number < CACHED_BLOCK_LIMIT) << number;
        EXPECT_TRUE(DeviceHolds(number, 1)) << number;
    }
}

// A cache created after the default limit changed holds that many blocks:
// fewer than the kernel's default, or more (up to the whole test image).
class BlockLimit : public CacheOnImage, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override
    {
        // Set before the fixture creates the cache, which takes the default at that point.
        block_cache_set_default_limit(GetParam());
        CacheOnImage::SetUp();
    }
    void TearDown() override
    {
        CacheOnImage::TearDown();
        block_cache_set_default_limit(CACHED_BLOCK_LIMIT);
    }
};

TEST_P(BlockLimit, CacheKeepsTheDefaultLimitItWasCreatedWithAndWritesWhatItEvicts)
{
    const int32_t limit = GetParam();
    // A later change of the default leaves this cache's limit alone.
    block_cache_set_default_limit(CACHED_BLOCK_LIMIT);
    for (int64_t number = 0; number < kBlockCount; number++) {
        if (number % 2 == 0)
            Change(number, 1, NO_TRANSACTION);
        else
            CachedContent(number);
    }
    EXPECT_EQ(cache_->allocated_block_count, std::min<int64_t>(limit, kBlockCount));
    // The oldest blocks went first; the changed ones among them were written.
    for (int64_t number = 0; number < kBlockCount; number++) {
        // The first kBlockCount - limit blocks went: with a limit of 16, all but the last 16; with
        // kBlockCount + 1 the bound is negative and none go.
        bool evicted = number < kBlockCount - limit;
        EXPECT_EQ(IsCached(number), !evicted) << number;
        // Only evicted even blocks were written; the cached even blocks are still dirty in the
        // cache.
        EXPECT_TRUE(DeviceHolds(number, evicted && number % 2 == 0 ? 1 : 0)) << number;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, BlockLimit,
                         ::testing::Values(16, CACHED_BLOCK_LIMIT + 300, kBlockCount + 1));

TEST_F(BlockCache, DiscardFreesAnIdleBlockWithoutWritingIt)
{
    Change(4, 1, NO_TRANSACTION);
    // The idle dirty block is freed and its change dropped.
    block_cache_discard(cache_, 4, 1);
    EXPECT_FALSE(IsCached(4));
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(4, 0));
    EXPECT_TRUE(CacheHolds(4, 0));
}

TEST_F(BlockCache, DiscardOfUncachedNumbersDoesNothing)
{
    CachedContent(1);
    block_cache_discard(cache_, 100, 50);
    EXPECT_TRUE(IsCached(1));
    EXPECT_FALSE(IsCached(100));
}

TEST_F(BlockCache, DiscardedReferencedBlockIsFreedOnItsLastPutAndNeverWritten)
{
    void* data = block_cache_get_writable(cache_, 6, NO_TRANSACTION);
    Bytes bytes = pattern(6, 1, kBlockSize);
    std::memcpy(data, bytes.data(), bytes.size());
    // Two references now: the writable get and this get.
    block_cache_get(cache_, 6);

    // A referenced block is only marked: it stays cached, and the sync skips it.
    block_cache_discard(cache_, 6, 1);
    EXPECT_TRUE(IsCached(6));
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(6, 0));
    block_cache_put(cache_, 6);
    EXPECT_TRUE(IsCached(6));
    // The last put frees the marked block without writing it.
    block_cache_put(cache_, 6);
    EXPECT_FALSE(IsCached(6));
    EXPECT_TRUE(DeviceHolds(6, 0));
}

TEST_F(BlockCache, WritableGetClearsTheDiscardMark)
{
    block_cache_get(cache_, 8);
    block_cache_discard(cache_, 8, 1);
    // The writable get inside Change clears the mark.
    Change(8, 2, NO_TRANSACTION);
    block_cache_put(cache_, 8);
    EXPECT_TRUE(IsCached(8));
    ASSERT_EQ(FSSH_OK, block_cache_sync(cache_));
    EXPECT_TRUE(DeviceHolds(8, 2));
}

TEST_F(BlockCache, SyncEtcWritesOnlyItsRangeAndSkipsNumbersPastTheEnd)
{
    for (int64_t number : {kBlockCount - 3, kBlockCount - 2, kBlockCount - 1, int64_t{10}})
        Change(number, 1, NO_TRANSACTION);
    // The range runs past the end: blocks kBlockCount - 2 and kBlockCount - 1 are written, and the
    // rest is skipped without a panic.
    EXPECT_EQ(block_cache_sync_etc(cache_, kBlockCount - 2, 10), FSSH_OK);
    EXPECT_TRUE(DeviceHolds(kBlockCount - 3, 0));
    EXPECT_TRUE(DeviceHolds(kBlockCount - 2, 1));
    EXPECT_TRUE(DeviceHolds(kBlockCount - 1, 1));
    EXPECT_TRUE(DeviceHolds(10, 0));
}

TEST_F(BlockCache, DeleteWritesBackOnlyWhenAllowed)
{
    Change(11, 1, NO_TRANSACTION);
    int32_t id = cache_start_transaction(cache_);
    Change(12, 1, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, nullptr, nullptr), FSSH_OK);

    // Without write-back, both the plain change and the ended transaction's change are dropped.
    block_cache_delete(cache_, false);
    cache_ = block_cache_create(device_, kBlockCount, kBlockSize, false);
    EXPECT_TRUE(DeviceHolds(11, 0));
    EXPECT_TRUE(DeviceHolds(12, 0));

    Change(11, 2, NO_TRANSACTION);
    id = cache_start_transaction(cache_);
    Change(12, 2, id);
    ASSERT_EQ(cache_end_transaction(cache_, id, record_hook, this), FSSH_OK);
    // With write-back both blocks are written, and the hook reports the transaction as written
    // once.
    block_cache_delete(cache_, true);
    // The deleted cache must not be reached through cache_ again.
    cache_ = nullptr;
    EXPECT_TRUE(DeviceHolds(11, 2));
    EXPECT_TRUE(DeviceHolds(12, 2));
    EXPECT_EQ(hook_calls(), (std::vector<HookCall>{{id, CACHE_EVENT_WRITTEN, this}}));
}

TEST_F(BlockCache, HolderPutsItsBlockBackOnEveryPath)
{
    {
        CachedBlockHolder holder(cache_);
        ASSERT_EQ(holder.SetTo(3), FSSH_OK);
        EXPECT_TRUE(same_bytes(bytes_of(holder.Data(), kBlockSize), pattern(3, 0, kBlockSize)));
        // Moving the holder to another block puts block 3 back first.
        ASSERT_EQ(holder.SetToWritable(4, NO_TRANSACTION), FSSH_OK);
        EXPECT_EQ(cached_state(cache_, 3)->ref_count, 0);
        holder.WritableData()[0] ^= 0xff;
    }
    // The end of the holder put block 4 back.
    EXPECT_EQ(cached_state(cache_, 4)->ref_count, 0);

    CachedBlockHolder holder(cache_);
    ASSERT_EQ(holder.SetTo(5), FSSH_OK);
    // Detach hands the reference to the caller, so Unset puts nothing and the caller's own put
    // balances it.
    holder.Detach();
    holder.Unset();
    EXPECT_EQ(cached_state(cache_, 5)->ref_count, 1);
    block_cache_put(cache_, 5);
}

}  // namespace
}  // namespace fssh::testing_block_cache
