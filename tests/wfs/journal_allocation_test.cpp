// Allocations that fail while the journal logs transactions: whichever one
// fails, the journal and the block cache stay in step, no acknowledged
// transaction is lost, and the volume unmounts and mounts again to what the
// committed transactions explain.

#include "block_cache/cached_block_holder.h"
#include "tests/support/allocation_failure.h"
#include "tests/wfs/volume_image.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using wfs_test::Bytes;
using wfs_test::ImageFile;
using wfs_test::MountedVolume;
using wfs_test::pattern;
using wfs_test::VolumeImage;

using namespace wfs_test::small_volume;
constexpr int64_t DATA = 1000;
constexpr int64_t FIRST_BLOCKS = 200;
// With the first transaction the whole no longer fits into the log: the
// finished part is logged alone (detached) when the second one ends.
constexpr int64_t SECOND_FIRST = DATA + 150;
constexpr int64_t SECOND_BLOCKS = 400;
// Enough to reach every nothrow allocation of the commit and the sync.
constexpr int64_t MAX_ALLOCATIONS = 64;

void change_blocks(wfs::Volume& volume, wfs::Transaction& transaction, int64_t first,
    int64_t count, uint32_t version)
{
    for (int64_t block = first; block < first + count; block++) {
        fssh::CachedBlockHolder holder(volume.BlockCache());
        ASSERT_EQ(holder.SetToWritable(block, transaction.ID()), fssh::FSSH_OK);
        memcpy(holder.WritableData(), pattern(block, version, BLOCK_SIZE).data(), BLOCK_SIZE);
    }
}

// Content of the changed blocks once the first, or both, transactions are
// committed.
Bytes expected_blocks(int version)
{
    Bytes blocks;
    for (int64_t block = DATA; block < SECOND_FIRST + SECOND_BLOCKS; block++) {
        bool second = version == 2 && block >= SECOND_FIRST;
        Bytes content = second ? pattern(block, 2, BLOCK_SIZE)
            : block < DATA + FIRST_BLOCKS ? pattern(block, 1, BLOCK_SIZE)
                                          : Bytes(BLOCK_SIZE, 0);
        blocks.insert(blocks.end(), content.begin(), content.end());
    }
    return blocks;
}

int version_shown(const ImageFile& image)
{
    Bytes blocks = image.Read(DATA * BLOCK_SIZE, (SECOND_FIRST + SECOND_BLOCKS - DATA) * BLOCK_SIZE);
    for (int version = 2; version >= 1; version--) {
        if (blocks == expected_blocks(version))
            return version;
    }
    return -1;
}

TEST(JournalAllocationFailure, EveryFailingAllocationLeavesJournalAndCacheInStep)
{
    bool refused = true;
    for (int64_t spared = 0; refused && spared < MAX_ALLOCATIONS; spared++) {
        SCOPED_TRACE("allocations spared: " + std::to_string(spared));
        VolumeImage image(BLOCK_SIZE, SIZE);
        ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
        bool second_committed = false;
        testing::internal::CaptureStdout();
        {
            MountedVolume volume(image.path());
            ASSERT_EQ(volume.status(), fssh::FSSH_OK);
            {
                wfs::Transaction first(&volume.volume(), DATA);
                change_blocks(volume.volume(), first, DATA, FIRST_BLOCKS, 1);
                ASSERT_EQ(first.Done(), fssh::FSSH_OK);
            }
            {
                wfs::Transaction second(&volume.volume(), DATA);
                change_blocks(volume.volume(), second, SECOND_FIRST, SECOND_BLOCKS, 2);
                test_support::NothrowAllocationFailure failure(spared);
                second_committed = second.Done() == fssh::FSSH_OK;
                // A refused allocation may fail the sync as well: what the
                // image holds is judged after the remount below.
                (void)volume->Sync();
                refused = failure.Refused();
            }
            // A later transaction either commits or is refused cleanly.
            {
                wfs::Transaction third(&volume.volume(), DATA);
                change_blocks(volume.volume(), third, DATA + 2000, 1, 3);
            }
        }
        testing::internal::GetCapturedStdout();

        // The first transaction was acknowledged: it survives, and the
        // volume mounts cleanly to a committed state.
        testing::internal::CaptureStdout();
        bool clean;
        {
            MountedVolume volume(image.path());
            clean = volume.status() == fssh::FSSH_OK && !volume->IsReadOnly();
        }
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(clean) << output;
        int shown = version_shown(ImageFile(image.path()));
        EXPECT_GE(shown, 1);
        if (second_committed) {
            EXPECT_EQ(shown, 2);
        }
    }
    EXPECT_FALSE(refused) << "more allocations than expected";
    
}

}  // namespace
