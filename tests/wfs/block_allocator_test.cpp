/*
 * Tests the block allocator on a formatted image of 1024-byte blocks: the mount-time scan that
 * builds each allocation group's summary, where inode and data blocks are placed, minimum lengths,
 * which runs Free refuses, when a group's largest free range stays trusted, bit checks, trim, and
 * what aborted transactions leave behind. The fixture's helpers open one Transaction per call and
 * call Done only on success, so a refused call ends with the Transaction going out of scope
 * without Done. bitmap_of reads the bitmap through the block cache, and the random tests compare
 * it with a vector<bool> model before and after a remount.
 */
#include "wfs/volume/block_allocator.h"

#include "block_cache/cached_block_holder.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/inode_record.h"
#include "wfs/volume/allocation_group.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using wfs::block_run;
using wfs_test::Bytes;
using wfs_test::MountedVolume;
using wfs_test::VolumeImage;

using wfs_test::MIB;
// 24 MiB of 1024-byte blocks: 3 groups of 8192 blocks with one bitmap block
// each, and a 2048-block log at block 4, so blocks 0 to 2051 are reserved.
constexpr off_t THREE_GROUPS = 24 * MIB;
// Block 0, the three bitmap blocks 1 to 3 and the 2048 log blocks from block 4: 1 + 3 + 2048 =
// 2052 reserved blocks, all in group 0.
constexpr int64_t RESERVED = 2052;

constexpr int32_t FILE_MODE = 0x81a4;
constexpr int32_t DIRECTORY_MODE = 0x41ed;

// The bitmap as the block cache holds it, one entry per block.
std::vector<bool> bitmap_of(wfs::Volume& volume)
{
    // One entry per volume block, laid out group by group: each group's bits follow all earlier
    // groups' bits.
    std::vector<bool> bits(static_cast<size_t>(volume.NumBlocks()));
    const wfs::BlockAllocator& allocator = volume.Allocator();
    fssh::CachedBlockHolder block(volume.BlockCache());
    uint32_t bits_per_block = volume.BlockSize() * 8;
    int64_t number = 0;
    for (int32_t group = 0; group < allocator.GroupCount(); group++) {
        const wfs::AllocationGroup& summary = allocator.Group(group);
        for (int32_t bit = 0; bit < summary.Size(); bit++, number++) {
            // A group's bitmap holds BlockSize() * 8 bits per block, 8192 here, from block
            // summary.Start(); a new block is loaded each time the bit index crosses into the next
            // one.
            if (bit % bits_per_block == 0) {
                EXPECT_EQ(block.SetTo(summary.Start() + bit / bits_per_block), fssh::FSSH_OK);
            }
            uint32_t in_block = static_cast<uint32_t>(bit) % bits_per_block;
            // Bits run from the low bit of each byte: bit 808 of a bitmap block is bit 0 of byte
            // 101.
            bits[static_cast<size_t>(number)] = (block.Data()[in_block / 8] >> (in_block % 8) & 1) != 0;
        }
    }
    return bits;
}

// A minimal in-use inode with an empty data stream; tests fill in data runs where placement
// depends on them.
wfs::wfs_inode inode_record(block_run inode_run, int32_t mode)
{
    wfs::wfs_inode node;
    memset(&node, 0, sizeof(node));
    node.magic = wfs::INODE_MAGIC;
    node.inode_run = inode_run;
    node.mode = mode;
    node.flags = wfs::FLAG_IN_USE;
    return node;
}

class BlockAllocatorTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(image_.format_status(), fssh::FSSH_OK);
        // Every test starts on a freshly formatted, mounted image.
        Mount();
    }

    void Mount()
    {
        // Mount messages are captured and dropped so they do not mix into tests that read stdout.
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<MountedVolume>(image_.path());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
    }

    wfs::Volume& volume() { return volume_->volume(); }
    wfs::BlockAllocator& allocator() { return volume().Allocator(); }

    // Runs one allocation in its own transaction and calls Done only when it succeeds; a refused
    // one lets the Transaction end without Done.
    fssh::status_code AllocateData(const wfs::wfs_inode& node, int64_t wanted, block_run* run,
        uint16_t minimum = 1)
    {
        wfs::Transaction transaction(&volume(), 0);
        EXPECT_TRUE(transaction.IsStarted());
        fssh::status_code status = allocator().Allocate(transaction, node, wanted, *run, minimum);
        if (status == fssh::FSSH_OK) {
            EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
        }
        return status;
    }

    block_run AllocateInode(block_run parent, int32_t mode)
    {
        wfs::Transaction transaction(&volume(), 0);
        block_run run = block_run::Empty();
        EXPECT_EQ(allocator().AllocateInodeBlock(transaction, parent, mode, run), fssh::FSSH_OK);
        EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
        return run;
    }

    fssh::status_code Free(block_run run)
    {
        wfs::Transaction transaction(&volume(), 0);
        fssh::status_code status = allocator().Free(transaction, run);
        if (status == fssh::FSSH_OK) {
            EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
        }
        return status;
    }

    // Allocates every free block, in runs as long as the allocator gives.
    void FillVolume()
    {
        // Data for an empty file in group 0, asked for in runs of up to 65535 blocks until the
        // allocator refuses; the assertion proves nothing free is left.
        wfs::wfs_inode node = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
        block_run run;
        while (AllocateData(node, 65535, &run) == fssh::FSSH_OK) {
        }
        ASSERT_EQ(volume().UsedBlocks(), volume().NumBlocks());
    }

    // Member initialisation formats the image before SetUp checks format_status.
    VolumeImage image_{1024, THREE_GROUPS};
    std::unique_ptr<MountedVolume> volume_;
};

TEST_F(BlockAllocatorTest, InitialScanSummarizesEveryGroup)
{
    ASSERT_EQ(allocator().GroupCount(), 3);
    const wfs::AllocationGroup& first = allocator().Group(0);
    EXPECT_EQ(first.Size(), 8192);
    EXPECT_EQ(first.Start(), 1);
    EXPECT_EQ(first.FirstFree(), RESERVED);
    // 8192 - 2052 = 6140 free blocks, all one range starting at block 2052.
    EXPECT_EQ(first.FreeBits(), 8192 - RESERVED);
    EXPECT_TRUE(first.IsLargestValid());
    EXPECT_EQ(first.LargestStart(), RESERVED);
    EXPECT_EQ(first.LargestLength(), 8192 - RESERVED);
    for (int32_t index : {1, 2}) {
        const wfs::AllocationGroup& group = allocator().Group(index);
        // Groups 1 and 2 keep their bitmaps at blocks 2 and 3 and are wholly free.
        EXPECT_EQ(group.Start(), 1 + index);
        EXPECT_EQ(group.FirstFree(), 0);
        EXPECT_EQ(group.FreeBits(), 8192);
        EXPECT_EQ(group.LargestLength(), 8192);
    }
    EXPECT_EQ(volume().UsedBlocks(), RESERVED);
}

TEST(BlockAllocatorScan, ShortLastGroupUsesOnlyItsBitmapBlocks)
{
    // 20 MiB: 20480 blocks, the last group 4096 blocks long; a 512-block log.
    VolumeImage image(1024, 20 * MIB);
    // 20 MiB of 1024-byte blocks is 20480 blocks: two groups of 8192 and a last group of 4096,
    // whose bitmap fits in one block.
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    MountedVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    const wfs::AllocationGroup& last = volume->Allocator().Group(2);
    EXPECT_EQ(last.Size(), 4096);
    EXPECT_EQ(last.BitmapBlocks(), 1u);
    EXPECT_EQ(last.FreeBits(), 4096);
    // Four blocks before the log plus the 512-block log.
    EXPECT_EQ(volume->UsedBlocks(), 4 + 512);
}

TEST(BlockAllocatorScan, WrongUsedBlockCountIsCorrected)
{
    VolumeImage image(1024, THREE_GROUPS);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // The stored count 77 is wrong; the scan counts 2052, reports the difference and uses its own
    // count.
    image.UpdateSuperBlock([&](wfs::disk_super_block& super_block) { super_block.used_block_count = 77; });
    testing::internal::CaptureStdout();
    MountedVolume volume(image.path());
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    EXPECT_NE(output.find("wfs: volume reports 77 used blocks, correct is 2052\n"), std::string::npos)
        << output;
    EXPECT_EQ(volume->UsedBlocks(), RESERVED);
}

TEST(BlockAllocatorScan, UnmarkedReservedAreaIsMarkedOnAWritableVolume)
{
    VolumeImage image(1024, THREE_GROUPS);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // Only the log area lost its bits.
    Bytes bitmap = image.ReadBlock(1, 1024);
    for (int64_t bit = 1000; bit < RESERVED; bit++)
        bitmap[bit / 8] &= static_cast<uint8_t>(~(1 << (bit % 8)));
    image.WriteBlock(1, bitmap);

    testing::internal::CaptureStdout();
    std::string output;
    {
        MountedVolume volume(image.path());
        output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        EXPECT_FALSE(volume->IsReadOnly());
        // A writable mount marks the area again: all 2052 reserved bits are set, and the count and
        // group summary agree.
        EXPECT_EQ(volume->Allocator().VerifyBits(0, RESERVED, true, nullptr), fssh::FSSH_OK);
        EXPECT_EQ(volume->UsedBlocks(), RESERVED);
        EXPECT_EQ(volume->Allocator().Group(0).FreeBits(), 8192 - RESERVED);
    }
    EXPECT_NE(output.find("wfs: Space for block bitmap or log area was not reserved!\n"),
        std::string::npos)
        << output;
    // Once the bits are marked again, the scanned count agrees with the stored 2052, so no count
    // message appears.
    EXPECT_EQ(output.find("volume reports"), std::string::npos) << output;
    // The marked bits reached the image itself.
    bitmap = image.ReadBlock(1, 1024);
    for (int64_t bit = 0; bit < RESERVED; bit++)
        ASSERT_TRUE(bitmap[bit / 8] >> (bit % 8) & 1) << bit;
}

TEST(BlockAllocatorScan, UnmarkedReservedAreaStaysOnAReadOnlyVolume)
{
    VolumeImage image(1024, THREE_GROUPS);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // The whole bitmap of group 0 is zeroed; a read-only mount only reports it and writes nothing
    // back.
    image.WriteBlock(1, Bytes(1024, 0));
    testing::internal::CaptureStdout();
    MountedVolume volume(image.path(), wfs::MOUNT_READ_ONLY);
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    EXPECT_NE(output.find("wfs: Space for block bitmap or log area is not reserved (volume is "
                          "mounted read-only)!\n"),
        std::string::npos)
        << output;
    EXPECT_EQ(image.ReadBlock(1, 1024), Bytes(1024, 0));
}

TEST_F(BlockAllocatorTest, InodesArePlacedNearTheirParent)
{
    // A directory's inode goes 8 groups past its parent's, counted over the 3 groups: (0 + 8) % 3
    // = 2. Attribute and index directories stay with their parent.
    const struct {
        const char* what;
        block_run parent;
        int32_t mode;
        int32_t group;
    } cases[] = {
        {"file in group 1", block_run::Run(1, 100, 1), FILE_MODE, 1},
        {"directory 8 groups on", block_run::Run(0, 100, 1), DIRECTORY_MODE, 2},
        {"attribute directory stays", block_run::Run(0, 100, 1), wfs::ATTRIBUTE_DIRECTORY_MODE, 0},
        {"index directory stays", block_run::Run(2, 100, 1), wfs::INDEX_ROOT_MODE, 2},
    };
    // The first free block of group 0 lies behind the reserved area.
    EXPECT_EQ(AllocateInode(block_run::Run(0, 0, 1), FILE_MODE), block_run::Run(0, RESERVED, 1));
    // Inode blocks come one at a time and must be marked used.
    for (const auto& c : cases) {
        block_run run = AllocateInode(c.parent, c.mode);
        EXPECT_EQ(run.allocation_group, c.group) << c.what;
        EXPECT_EQ(run.length, 1) << c.what;
        EXPECT_EQ(allocator().VerifyRun(run, true), fssh::FSSH_OK) << c.what;
    }
}

TEST_F(BlockAllocatorTest, DataIsPlacedByTheShapeOfTheStream)
{
    block_run inode = AllocateInode(block_run::Run(1, 0, 1), FILE_MODE);
    // Group 1 is empty, so the first inode there takes its block 0.
    ASSERT_EQ(inode, block_run::Run(1, 0, 1));
    block_run run;

    // An empty file starts in the next group.
    ASSERT_EQ(AllocateData(inode_record(inode, FILE_MODE), 10, &run), fssh::FSSH_OK);
    // The group after the inode's group 1.
    EXPECT_EQ(run, block_run::Run(2, 0, 10));

    // An empty directory or link starts right after its inode block.
    ASSERT_EQ(AllocateData(inode_record(inode, DIRECTORY_MODE), 4, &run), fssh::FSSH_OK);
    // Blocks 1 to 4 directly behind the inode at block 0; the link then gets block 5.
    EXPECT_EQ(run, block_run::Run(1, 1, 4));
    ASSERT_EQ(AllocateData(inode_record(inode, 0xa1ff), 1, &run), fssh::FSSH_OK);
    EXPECT_EQ(run, block_run::Run(1, 5, 1));

    // A stream of direct runs continues after its last run.
    wfs::wfs_inode file = inode_record(inode, FILE_MODE);
    file.data.direct[0] = block_run::Run(2, 0, 10);
    file.data.direct[1] = block_run::Run(1, 300, 5);
    file.data.size = 15 * 1024;
    ASSERT_EQ(AllocateData(file, 3, &run), fssh::FSSH_OK);
    // The last run (1, 300, 5) ends at block 304, so the new run starts at 305. Blocks 300 to 304
    // were never allocated; only this inode record names them.
    EXPECT_EQ(run, block_run::Run(1, 305, 3));

    // A stream with an indirect level starts at the inode's group.
    file.data.indirect = block_run::Run(2, 10, 1);
    ASSERT_EQ(AllocateData(file, 2, &run), fssh::FSSH_OK);
    // Group 1's first free block is 6, behind the inode, directory and link blocks.
    EXPECT_EQ(run, block_run::Run(1, 6, 2));

    // Wanting more than a group holds gives the longest free range: group 1
    // has lost its summary and is scanned (297 and 7884 blocks free), group 2
    // still knows its largest range behind the first file.
    ASSERT_EQ(AllocateData(inode_record(block_run::Run(0, 0, 1), FILE_MODE), 100000, &run),
        fssh::FSSH_OK);
    // 8182 = 8192 - 10, the range behind the first file's 10 blocks.
    EXPECT_EQ(run, block_run::Run(2, 10, 8182));
    // Wanting no blocks at all is an error, not lack of space.
    EXPECT_EQ(AllocateData(file, 0, &run), fssh::FSSH_ERROR);
}

TEST_F(BlockAllocatorTest, MinimumRoundsDownOrFailsOnAFragmentedVolume)
{
    FillVolume();
    // Only two holes are left: 7 blocks at (2, 100) and 3 at (1, 50).
    ASSERT_EQ(Free(block_run::Run(2, 100, 7)), fssh::FSSH_OK);
    ASSERT_EQ(Free(block_run::Run(1, 50, 3)), fssh::FSSH_OK);
    wfs::wfs_inode node = inode_record(block_run::Run(0, 0, 1), FILE_MODE);

    block_run run;
    // Minimum 4 fits only the 7-block hole; the run is cut to 4, a multiple of the minimum,
    // leaving 3 blocks at (2, 104).
    ASSERT_EQ(AllocateData(node, 16, &run, 4), fssh::FSSH_OK);
    EXPECT_EQ(run, block_run::Run(2, 100, 4));
    // 3 blocks at (1, 50) and at (2, 104) are left.
    EXPECT_EQ(AllocateData(node, 16, &run, 4), fssh::FSSH_NO_SPACE);
    // With minimum 2 a 3-block hole yields 2; minimum 1 then takes the other hole whole, 3 blocks.
    ASSERT_EQ(AllocateData(node, 16, &run, 2), fssh::FSSH_OK);
    EXPECT_EQ(run.length, 2);
    ASSERT_EQ(AllocateData(node, 16, &run, 1), fssh::FSSH_OK);
    EXPECT_EQ(run.length, 3);
}

TEST_F(BlockAllocatorTest, FullVolumeRefusesAndChangesNothing)
{
    FillVolume();
    std::vector<bool> before = bitmap_of(volume());
    int64_t used = volume().UsedBlocks();
    // run starts with values no allocation here would give, so the check below proves a refusal
    // leaves the output untouched.
    block_run run = block_run::Run(7, 7, 7);
    EXPECT_EQ(AllocateData(inode_record(block_run::Run(0, 0, 1), FILE_MODE), 1, &run),
        fssh::FSSH_NO_SPACE);
    // This transaction ends without Done.
    wfs::Transaction transaction(&volume(), 0);
    EXPECT_EQ(allocator().AllocateInodeBlock(transaction, block_run::Run(0, 0, 1), FILE_MODE, run),
        fssh::FSSH_NO_SPACE);
    EXPECT_EQ(run, block_run::Run(7, 7, 7));
    EXPECT_EQ(bitmap_of(volume()), before);
    EXPECT_EQ(volume().UsedBlocks(), used);
}

TEST_F(BlockAllocatorTest, FreedBlocksCanBeAllocatedAgain)
{
    block_run run;
    ASSERT_EQ(AllocateData(inode_record(block_run::Run(0, 0, 1), FILE_MODE), 100, &run),
        fssh::FSSH_OK);
    // An empty file with its inode in group 0 starts at the front of group 1.
    EXPECT_EQ(run, block_run::Run(1, 0, 100));
    EXPECT_EQ(volume().UsedBlocks(), RESERVED + 100);
    ASSERT_EQ(Free(block_run::Run(1, 10, 20)), fssh::FSSH_OK);
    // 20 blocks freed from the middle: 2152 - 20 = 2132 used, and group 1's first free block moves
    // back to 10.
    EXPECT_EQ(volume().UsedBlocks(), RESERVED + 80);
    EXPECT_EQ(allocator().VerifyRun(block_run::Run(1, 10, 20), false), fssh::FSSH_OK);
    EXPECT_EQ(allocator().VerifyRun(block_run::Run(1, 0, 10), true), fssh::FSSH_OK);
    EXPECT_EQ(allocator().VerifyRun(block_run::Run(1, 30, 70), true), fssh::FSSH_OK);
    EXPECT_EQ(allocator().Group(1).FirstFree(), 10);

    // A longer range elsewhere is preferred while the group's summary knows
    // it; on a full volume the freed range is found by scanning.
    wfs::wfs_inode file = inode_record(block_run::Run(0, 5000, 1), FILE_MODE);
    ASSERT_EQ(AllocateData(file, 20, &run), fssh::FSSH_OK);
    EXPECT_EQ(run, block_run::Run(1, 100, 20));
    // After filling, freeing the same hole leaves it as the only free range, and scanning finds
    // it.
    FillVolume();
    ASSERT_EQ(Free(block_run::Run(1, 10, 20)), fssh::FSSH_OK);
    ASSERT_EQ(AllocateData(file, 20, &run), fssh::FSSH_OK);
    EXPECT_EQ(run, block_run::Run(1, 10, 20));
}

// Blocks 0 and 2051 are both reserved; a zero length, a missing group 3 or -1, and 3 blocks from
// 8190 that overrun an 8192-block group are invalid.
TEST_F(BlockAllocatorTest, ReservedAndInvalidRunsAreNotFreed)
{
    const struct {
        block_run run;
        const char* message;
    } cases[] = {
        {block_run::Run(0, 0, 1), "wfs: tried to free a reserved block_run (0, 0, 1)\n"},
        {block_run::Run(0, 2051, 1), "wfs: tried to free a reserved block_run (0, 2051, 1)\n"},
        {block_run::Run(0, 100, 0), "wfs: tried to free an invalid block_run (0, 100, 0)\n"},
        {block_run::Run(3, 0, 1), "wfs: tried to free an invalid block_run (3, 0, 1)\n"},
        {block_run::Run(-1, 0, 1), "wfs: tried to free an invalid block_run (-1, 0, 1)\n"},
        {block_run::Run(1, 8190, 3), "wfs: tried to free an invalid block_run (1, 8190, 3)\n"},
    };
    std::vector<bool> before = bitmap_of(volume());
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Free(c.run), fssh::FSSH_INVALID_ARGUMENT);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
    // The refused frees left the bitmap and the count untouched.
    EXPECT_EQ(bitmap_of(volume()), before);
    EXPECT_EQ(volume().UsedBlocks(), RESERVED);
}

TEST_F(BlockAllocatorTest, LargestRangeStaysTrustedOnlyWhileNoOtherCanBeLonger)
{
    wfs::wfs_inode node = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
    block_run run;
    ASSERT_EQ(AllocateData(node, 100, &run), fssh::FSSH_OK);
    ASSERT_EQ(run, block_run::Run(1, 0, 100));
    EXPECT_TRUE(allocator().Group(1).IsLargestValid());
    EXPECT_EQ(allocator().Group(1).LargestStart(), 100);
    // 8192 - 100 = 8092 blocks from block 100.
    EXPECT_EQ(allocator().Group(1).LargestLength(), 8092);

    wfs::wfs_inode file = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
    file.data.direct[0] = run;
    file.data.size = 100 * 1024;
    // The file's last run ends at block 99, so the next 8000 blocks follow from 100, leaving 8100
    // to 8191 free.
    ASSERT_EQ(AllocateData(file, 8000, &run), fssh::FSSH_OK);
    ASSERT_EQ(run, block_run::Run(1, 100, 8000));
    // 8100 used blocks before the remaining 92: another range might be longer.
    EXPECT_FALSE(allocator().Group(1).IsLargestValid());

    // Freeing next to a trusted range makes it untrusted as well.
    EXPECT_TRUE(allocator().Group(2).IsLargestValid());
    // An inode in group 1 sends the data to the front of group 2; taking the start of its largest
    // range keeps the summary trusted.
    ASSERT_EQ(AllocateData(inode_record(block_run::Run(1, 0, 1), FILE_MODE), 10, &run),
        fssh::FSSH_OK);
    ASSERT_EQ(run, block_run::Run(2, 0, 10));
    EXPECT_TRUE(allocator().Group(2).IsLargestValid());
    // Blocks 5 to 9 sit right before the trusted range, which starts at 10.
    ASSERT_EQ(Free(block_run::Run(2, 5, 5)), fssh::FSSH_OK);
    EXPECT_FALSE(allocator().Group(2).IsLargestValid());
}

TEST_F(BlockAllocatorTest, VerifyBitsCrossesGroupsAndReportsTheFirstWrongBlock)
{
    block_run run;
    wfs::wfs_inode file = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
    // The file's last run ends at block 8189 of group 0, so two more blocks take 8190 and 8191,
    // the end of the group.
    file.data.direct[0] = block_run::Run(0, 8000, 190);
    file.data.size = 1;
    ASSERT_EQ(AllocateData(file, 2, &run), fssh::FSSH_OK);
    ASSERT_EQ(run, block_run::Run(0, 8190, 2));
    ASSERT_EQ(AllocateData(inode_record(block_run::Run(0, 0, 1), FILE_MODE), 2, &run),
        fssh::FSSH_OK);
    ASSERT_EQ(run, block_run::Run(1, 0, 2));

    int64_t wrong = -1;
    // Volume blocks 8190 to 8193 span the end of group 0 and the first two blocks of group 1, all
    // used; a fifth block reaches free block 8194, which is reported.
    EXPECT_EQ(allocator().VerifyBits(8190, 4, true, &wrong), fssh::FSSH_OK);
    EXPECT_EQ(allocator().VerifyBits(8190, 5, true, &wrong), fssh::FSSH_CORRUPT_DATA);
    EXPECT_EQ(wrong, 8194);
    EXPECT_EQ(allocator().VerifyBits(8192 + 2, 100, false, &wrong), fssh::FSSH_OK);
    // Block 2051 is the last reserved block and used, so a check for free blocks starting there
    // fails at it.
    EXPECT_EQ(allocator().VerifyBits(RESERVED - 1, 2, false, &wrong), fssh::FSSH_CORRUPT_DATA);
    EXPECT_EQ(wrong, RESERVED - 1);
    // A negative start and a range past the last block are refused as arguments rather than
    // reported as wrong bits.
    EXPECT_EQ(allocator().VerifyBits(-1, 2, true, nullptr), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(allocator().VerifyBits(volume().NumBlocks() - 1, 2, false, nullptr),
        fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(allocator().VerifyRun(block_run::Run(3, 0, 1), true), fssh::FSSH_CORRUPT_DATA);
    EXPECT_FALSE(allocator().IsValidRun(block_run::Run(3, 0, 1)));
    // 8000 + 193 overruns the 8192 blocks of a group; 8000 + 192 ends exactly at its end.
    EXPECT_FALSE(allocator().IsValidRun(block_run::Run(0, 8000, 193)));
    EXPECT_TRUE(allocator().IsValidRun(block_run::Run(2, 8000, 192)));
}

TEST_F(BlockAllocatorTest, TrimOfPartOfTheVolumeIsUnsupported)
{
    uint64_t trimmed = 99;
    testing::internal::CaptureStdout();
    // A range starting after 0 or ending before the volume's size is refused with a message each
    // time, and trimmed is left alone.
    EXPECT_EQ(allocator().Trim(1024, THREE_GROUPS, &trimmed), fssh::FSSH_UNSUPPORTED);
    EXPECT_EQ(allocator().Trim(0, THREE_GROUPS - 1, &trimmed), fssh::FSSH_UNSUPPORTED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "wfs: WFS Trim: Ranges smaller than the file system size are not supported yet.\n"
        "wfs: WFS Trim: Ranges smaller than the file system size are not supported yet.\n");
    EXPECT_EQ(trimmed, 99u);
}

TEST_F(BlockAllocatorTest, TrimOfTheWholeVolumeReportsTheDeviceRefusal)
{
    // The device layer refuses trim requests and records FSSH_INVALID_ARGUMENT.
    uint64_t trimmed = 99;
    // trimmed is set to 0 even when the device refuses.
    EXPECT_EQ(allocator().Trim(0, THREE_GROUPS, &trimmed), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(trimmed, 0u);
}

// Allocations and frees against a model of the bitmap, kept across a remount.
TEST_F(BlockAllocatorTest, RandomAllocationsAndFreesMatchAModel)
{
    // A fixed seed replays the same steps.
    std::mt19937 random(20260);
    std::vector<bool> model = bitmap_of(volume());
    std::vector<block_run> owned;
    for (int step = 0; step < 400; step++) {
        // Two steps in three allocate; an empty owned list forces an allocation.
        bool allocate = owned.empty() || random() % 3 != 0;
        if (allocate) {
            // A random parent anywhere in the three groups, one inode in four a directory.
            block_run parent = block_run::Run(static_cast<int32_t>(random() % 3),
                static_cast<uint16_t>(random() % 8192), 1);
            wfs::wfs_inode node = inode_record(parent, random() % 4 == 0 ? DIRECTORY_MODE : FILE_MODE);
            // minimum is 1, 2 or 4, and wanted a multiple of it up to 75 times.
            uint16_t minimum = static_cast<uint16_t>(1 << (random() % 3));
            int64_t wanted = minimum * (1 + random() % 75);
            block_run run;
            fssh::status_code status = AllocateData(node, wanted, &run, minimum);
            // Refusals are allowed here and change nothing.
            if (status == fssh::FSSH_NO_SPACE)
                continue;
            ASSERT_EQ(status, fssh::FSSH_OK) << step;
            ASSERT_TRUE(allocator().IsValidRun(run)) << step;
            ASSERT_LE(run.length, wanted);
            ASSERT_EQ(run.length % minimum, 0) << step;
            // RunToBlock turns (group, start) into the volume block number that indexes the model.
            int64_t first = volume().RunToBlock(run);
            for (int64_t block = first; block < first + run.length; block++) {
                ASSERT_FALSE(model[block]) << "block " << block << " handed out twice";
                model[block] = true;
            }
            owned.push_back(run);
        } else {
            size_t index = random() % owned.size();
            block_run run = owned[index];
            // Free all of it, or a piece from its start.
            uint16_t length = static_cast<uint16_t>(1 + random() % run.length);
            ASSERT_EQ(Free(block_run::Run(run.allocation_group, run.start, length)), fssh::FSSH_OK);
            int64_t first = volume().RunToBlock(run);
            for (int64_t block = first; block < first + length; block++)
                model[block] = false;
            if (length == run.length) {
                owned.erase(owned.begin() + static_cast<long>(index));
            } else {
                owned[index].start = static_cast<uint16_t>(run.start + length);
                owned[index].length = static_cast<uint16_t>(run.length - length);
            }
        }
        if (step % 50 == 0) {
            ASSERT_EQ(bitmap_of(volume()), model) << step;
        }
    }
    int64_t used = 0;
    for (bool bit : model)
        used += bit ? 1 : 0;
    // The allocator's count must match the model's set bits.
    EXPECT_EQ(volume().UsedBlocks(), used);
    ASSERT_EQ(bitmap_of(volume()), model);

    // Remounting makes the scan rebuild summaries and count from the bitmap on disk.
    volume_.reset();
    Mount();
    EXPECT_EQ(bitmap_of(volume()), model);
    EXPECT_EQ(volume().UsedBlocks(), used);
}

// Aborted transactions: the block cache restores the bitmap, and the
// allocator's summaries and used block count must follow it.
class BlockAllocatorAbortTest : public BlockAllocatorTest {
protected:
    // Allocates every free block inside `transaction`; returns how many.
    int64_t AllocateEverything(wfs::Transaction& transaction)
    {
        // The same owner as FillVolume, but every allocation stays in the caller's transaction,
        // which the caller commits or lets abort.
        wfs::wfs_inode node = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
        int64_t total = 0;
        block_run run;
        while (allocator().Allocate(transaction, node, 65535, run, 1) == fssh::FSSH_OK)
            total += run.length;
        return total;
    }

    // Blocks not counted as used.
    int64_t FreeBlocks() { return volume().NumBlocks() - volume().UsedBlocks(); }
};

TEST_F(BlockAllocatorAbortTest, AbortedFillLeavesEveryBlockToBeFoundAgain)
{
    int64_t free_blocks = FreeBlocks();
    std::vector<bool> before = bitmap_of(volume());
    {
        // The transaction ends in scope without Done, so its changes are rolled back.
        wfs::Transaction transaction(&volume(), 0);
        ASSERT_TRUE(transaction.IsStarted());
        ASSERT_EQ(AllocateEverything(transaction), free_blocks);
        EXPECT_EQ(volume().UsedBlocks(), volume().NumBlocks());
    }
    EXPECT_EQ(bitmap_of(volume()), before);
    EXPECT_EQ(FreeBlocks(), free_blocks);
    for (int32_t group = 0; group < allocator().GroupCount(); group++) {
        // The summaries are back to their fresh counts: 8192 - 2052 = 6140 free in group 0 and
        // 8192 in the others.
        EXPECT_EQ(allocator().Group(group).FreeBits(), 8192 - (group == 0 ? RESERVED : 0));
    }

    // The same blocks can all be taken again, this time committed.
    wfs::Transaction transaction(&volume(), 0);
    EXPECT_EQ(AllocateEverything(transaction), free_blocks);
    EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
    EXPECT_EQ(volume().UsedBlocks(), volume().NumBlocks());
}

TEST_F(BlockAllocatorAbortTest, AbortedFreeKeepsTheRunUsedAndTheCountExact)
{
    block_run run;
    ASSERT_EQ(AllocateData(inode_record(block_run::Run(0, 0, 1), FILE_MODE), 100, &run),
        fssh::FSSH_OK);
    ASSERT_EQ(run, block_run::Run(1, 0, 100));
    {
        wfs::Transaction transaction(&volume(), 0);
        ASSERT_EQ(allocator().Free(transaction, block_run::Run(1, 10, 20)), fssh::FSSH_OK);
        // Inside the transaction the count drops by 20 at once; the abort must raise it again.
        EXPECT_EQ(volume().UsedBlocks(), RESERVED + 80);
    }
    EXPECT_EQ(volume().UsedBlocks(), RESERVED + 100);
    EXPECT_EQ(allocator().VerifyRun(block_run::Run(1, 0, 100), true), fssh::FSSH_OK);
    // The summary keeps nothing of the aborted free: group 1's first free block stays 100, not 10.
    EXPECT_EQ(allocator().Group(1).FirstFree(), 100);
    EXPECT_EQ(allocator().Group(1).FreeBits(), 8092);

    // The aborted free does not hand the still used blocks out again.
    wfs::wfs_inode file = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
    ASSERT_EQ(AllocateData(file, 8092, &run), fssh::FSSH_OK);
    // The 8092 free blocks from 100 are handed out, none of the still used blocks 10 to 29.
    EXPECT_EQ(run, block_run::Run(1, 100, 8092));
}

// A transaction that fails while an earlier one is finished but not yet
// logged undoes only its own changes; the earlier allocation stays counted.
TEST_F(BlockAllocatorAbortTest, FailedTransactionAfterAFinishedOneUndoesOnlyItsOwnChanges)
{
    wfs::wfs_inode node = inode_record(block_run::Run(0, 0, 1), FILE_MODE);
    block_run first;
    ASSERT_EQ(AllocateData(node, 50, &first), fssh::FSSH_OK);
    std::vector<bool> after_first = bitmap_of(volume());
    block_run failed;
    {
        wfs::Transaction transaction(&volume(), 0);
        // Allocates 30 blocks and frees 10 of the first run in one transaction that then aborts.
        ASSERT_EQ(allocator().Allocate(transaction, node, 30, failed, 1), fssh::FSSH_OK);
        ASSERT_EQ(allocator().Free(transaction, block_run::Run(first.allocation_group, first.start, 10)),
            fssh::FSSH_OK);
    }
    EXPECT_EQ(bitmap_of(volume()), after_first);
    EXPECT_EQ(volume().UsedBlocks(), RESERVED + 50);
    block_run again;
    ASSERT_EQ(AllocateData(node, 30, &again), fssh::FSSH_OK);
    // The aborted allocation's blocks are free again, so the same 30 blocks come back.
    EXPECT_EQ(again, failed);

    // Both survive a remount with the counts found by the scan.
    volume_.reset();
    Mount();
    // 2052 + 50 + 30 = 2132 after the remount.
    EXPECT_EQ(volume().UsedBlocks(), RESERVED + 80);
    EXPECT_EQ(allocator().VerifyRun(first, true), fssh::FSSH_OK);
    EXPECT_EQ(allocator().VerifyRun(again, true), fssh::FSSH_OK);
}

// Transactions of allocations and frees that commit or abort, against a model
// of the bitmap: the allocator never hands out a used block, refuses only when
// no free range of the minimum length exists, and counts the used blocks
// exactly.
TEST_F(BlockAllocatorAbortTest, RandomTransactionsThatCommitOrAbortMatchAModel)
{
    std::mt19937 random(31337);
    std::vector<bool> model = bitmap_of(volume());
    std::vector<block_run> owned;
    // Longest run of free blocks in the model, per group; bit b of group g is model index g * 8192
    // + b, which holds because every group here has 8192 blocks.
    auto longest_free_range = [&]() {
        int64_t longest = 0;
        for (int32_t group = 0; group < allocator().GroupCount(); group++) {
            int64_t run = 0;
            for (int64_t bit = 0; bit < allocator().Group(group).Size(); bit++) {
                run = model[static_cast<size_t>(group * 8192 + bit)] ? 0 : run + 1;
                longest = std::max(longest, run);
            }
        }
        return longest;
    };

    for (int step = 0; step < 150; step++) {
        // State before this transaction, restored if it aborts.
        std::vector<bool> committed_model = model;
        std::vector<block_run> committed_owned = owned;
        // One transaction in three aborts.
        bool commit = random() % 3 != 0;
        {
            wfs::Transaction transaction(&volume(), 0);
            ASSERT_TRUE(transaction.IsStarted());
            int operations = 1 + static_cast<int>(random() % 4);
            for (int operation = 0; operation < operations; operation++) {
                if (owned.empty() || random() % 3 != 0) {
                    wfs::wfs_inode node = inode_record(block_run::Run(static_cast<int32_t>(random() % 3),
                        static_cast<uint16_t>(random() % 8192), 1), FILE_MODE);
                    uint16_t minimum = static_cast<uint16_t>(1 << (random() % 3));
                    // Up to 1500 times the minimum, so requests can exceed the free ranges.
                    int64_t wanted = minimum * (1 + static_cast<int64_t>(random() % 1500));
                    block_run run;
                    fssh::status_code status
                        = allocator().Allocate(transaction, node, wanted, run, minimum);
                    if (status == fssh::FSSH_NO_SPACE) {
                        // A refusal is right only if no free range of the minimum length exists.
                        ASSERT_LT(longest_free_range(), minimum) << step;
                        continue;
                    }
                    ASSERT_EQ(status, fssh::FSSH_OK) << step;
                    int64_t first = volume().RunToBlock(run);
                    for (int64_t block = first; block < first + run.length; block++) {
                        ASSERT_FALSE(model[block]) << "block " << block << " handed out twice";
                        model[block] = true;
                    }
                    owned.push_back(run);
                } else {
                    size_t index = random() % owned.size();
                    block_run run = owned[index];
                    // Whole runs are freed here, so owned keeps runs exactly as they were handed
                    // out.
                    ASSERT_EQ(allocator().Free(transaction, run), fssh::FSSH_OK) << step;
                    int64_t first = volume().RunToBlock(run);
                    for (int64_t block = first; block < first + run.length; block++)
                        model[block] = false;
                    owned.erase(owned.begin() + static_cast<long>(index));
                }
            }
            // Left without Done, the transaction aborts at the end of this block.
            if (commit) {
                ASSERT_EQ(transaction.Done(), fssh::FSSH_OK) << step;
            }
        }
        // The model rolls back with the abort, to what the volume must have restored.
        if (!commit) {
            model = committed_model;
            owned = committed_owned;
        }
        int64_t used = std::count(model.begin(), model.end(), true);
        // Count and summaries are checked after every transaction: used blocks plus the groups'
        // free bits make up the whole volume.
        ASSERT_EQ(volume().UsedBlocks(), used) << step;
        int64_t free_in_groups = 0;
        for (int32_t group = 0; group < allocator().GroupCount(); group++)
            free_in_groups += allocator().Group(group).FreeBits();
        ASSERT_EQ(free_in_groups, volume().NumBlocks() - used) << step;
        if (step % 10 == 0) {
            ASSERT_EQ(bitmap_of(volume()), model) << step;
        }
    }
    ASSERT_EQ(bitmap_of(volume()), model);
    int64_t used = volume().UsedBlocks();
    // The remount must rebuild the same bitmap and count from disk.
    volume_.reset();
    Mount();
    EXPECT_EQ(bitmap_of(volume()), model);
    EXPECT_EQ(volume().UsedBlocks(), used);
}

}  // namespace
