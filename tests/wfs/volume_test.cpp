/*
 * Exercises the volume layer directly, without the kernel calls: formatting an image, mounting it
 * read-write or read-only, refusing broken or undersized devices, checking runs, probing, and
 * storing the superblock. Most tests build a VolumeImage, which formats a scratch image of a given
 * block size and byte size. They then either read its raw bytes or mount it through a
 * MountedVolume, which stays mounted until its scope ends. Diagnostics are checked by capturing
 * stdout around a mount, so the expected strings must match the printed lines exactly, "wfs: "
 * prefixes included.
 */
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/volume.h"

#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/wfs/volume_image.h"
#include "wfs/volume/allocation_group.h"
#include "wfs/volume/block_allocator.h"
#include "wfs/volume/journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using wfs::block_run;
using wfs_test::Bytes;
using wfs_test::MountedVolume;
using wfs_test::VolumeImage;

using wfs_test::MIB;

// The volume is mounted and unmounted inside the inner scope, so everything printed by both steps
// falls between the start and end of the capture. The status goes out through the pointer because
// the volume no longer exists when the output is returned.
std::string captured_mount(const std::string& path, uint32_t flags, fssh::status_code* status)
{
    testing::internal::CaptureStdout();
    {
        MountedVolume volume(path, flags);
        *status = volume.status();
    }
    return testing::internal::GetCapturedStdout();
}

TEST(VolumeFormat, WritesSuperBlockBitmapAndZeroAreas)
{
    VolumeImage image(2048, 12 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);

    // The reference superblock is computed from the same name, block size and byte size that
    // VolumeImage used, so the fields written by Format can be compared one by one.
    wfs::disk_super_block expected;
    wfs::initialize_super_block(&expected, "test volume", 2048, 12 * MIB);
    wfs::disk_super_block written = image.SuperBlock();
    EXPECT_STREQ(written.volume_name, "test volume");
    EXPECT_EQ(written.block_count, expected.block_count);
    EXPECT_EQ(written.group_shift, expected.group_shift);
    EXPECT_EQ(written.log_area, expected.log_area);
    EXPECT_EQ(written.flags, wfs::VOLUME_CLEAN);
    // An equal log start and end means the freshly formatted log holds no entries.
    EXPECT_EQ(written.log_start, written.log_end);
    EXPECT_EQ(written.used_block_count, image.ReservedBlocks());

    // Exactly the reserved area is marked in the bitmap.
    Bytes bitmap = image.ReadBlock(1, 2048);
    // The loop walks all 16384 bits of one 2048-byte bitmap block, least significant bit first:
    // bit n is at byte n / 8, position n % 8. A bit must be set exactly when n is below the
    // reserved block count.
    int64_t reserved = image.ReservedBlocks();
    for (int64_t bit = 0; bit < 2048 * 8; bit++)
        ASSERT_EQ((bitmap[bit / 8] >> (bit % 8) & 1) != 0, bit < reserved) << bit;
    // These are the 512 bytes before the superblock at offset 512 and the 512 bytes after it, both
    // of which must read as zeros.
    EXPECT_EQ(image.Read(0, 512), Bytes(512, 0));
    EXPECT_EQ(image.Read(1024, 512), Bytes(512, 0));
}

TEST(VolumeFormat, RefusesBadNamesAndBlockSizesBeforeTouchingTheDevice)
{
    // Each test here that uses wfs::Volume without VolumeImage or MountedVolume makes this call
    // first.
    wfs_test::init_block_cache_once();
    test_support::ScratchImage scratch(4 * MIB);
    int device = fssh::fssh_open(scratch.path().c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0);
    wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
    // A slash in the name, a block size of 3072 and a block size of 512 are each refused with
    // INVALID_ARGUMENT.
    EXPECT_EQ(volume.Format(device, "a/b", 1024, 0), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(volume.Format(device, "name", 3072, 0), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(volume.Format(device, "name", 512, 0), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    // The file still equals 4 MiB of zeros, which shows that none of the refused calls wrote to
    // the device.
    EXPECT_EQ(wfs_test::ImageFile(scratch.path()).Contents(), Bytes(4 * MIB, 0));
}

// The smallest volume holds the superblock, one bitmap block, a log of 512
// blocks, and a root directory of an inode and two B+tree blocks: 517 blocks
// of 1024 bytes.
struct SmallDeviceCase {
    int64_t blocks;
    fssh::status_code expected;
};

class VolumeFormatSmallDevice : public testing::TestWithParam<SmallDeviceCase> {};

TEST_P(VolumeFormatSmallDevice, RefusesADeviceWithoutRoomForBitmapLogAndRootUntouched)
{
    wfs_test::init_block_cache_once();
    const SmallDeviceCase& test = GetParam();
    test_support::ScratchImage scratch(static_cast<uint64_t>(test.blocks) * 1024);
    // The image is filled with 0xa5 instead of zeros, so any byte a refused format writes shows up
    // in the comparison.
    Bytes before(static_cast<size_t>(test.blocks) * 1024, 0xa5);
    wfs_test::ImageFile(scratch.path()).Write(0, before.data(), before.size());
    int device = fssh::fssh_open(scratch.path().c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0);
    testing::internal::CaptureStdout();
    {
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        EXPECT_EQ(volume.Format(device, "small", 1024, wfs::FORMAT_NO_INDICES), test.expected);
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    // Only the refused sizes check the message and the unchanged contents; the accepted size must
    // format and then mount cleanly.
    if (test.expected == fssh::FSSH_NO_SPACE) {
        EXPECT_EQ(wfs_test::ImageFile(scratch.path()).Contents(), before);
        EXPECT_NE(output.find("device too small: " + std::to_string(test.blocks)
                              + " blocks of 1024 bytes, a volume needs at least 517"),
                  std::string::npos) << output;
        return;
    }
    wfs_test::MountedVolume volume(scratch.path());
    EXPECT_EQ(volume.status(), fssh::FSSH_OK);
}

// 300, 514 and 516 blocks lie below the minimum of 1 + 1 + 512 + 1 + 2 = 517 blocks stated above,
// and 517 is the boundary that formats.
INSTANTIATE_TEST_SUITE_P(Sizes, VolumeFormatSmallDevice,
    testing::Values(SmallDeviceCase{300, fssh::FSSH_NO_SPACE},
        SmallDeviceCase{514, fssh::FSSH_NO_SPACE}, SmallDeviceCase{516, fssh::FSSH_NO_SPACE},
        SmallDeviceCase{517, fssh::FSSH_OK}),
    [](const testing::TestParamInfo<SmallDeviceCase>& info) {
        // Names each case by its block count, such as Blocks517.
        return "Blocks" + std::to_string(info.param.blocks);
    });

TEST(VolumeMount, MountsAFormattedVolume)
{
    // 24 MiB at 1024-byte blocks is 24576 blocks. With a group shift of 13, each group covers 8192
    // blocks, which gives the 3 groups checked below.
    VolumeImage image(1024, 24 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    fssh::status_code status;
    std::string output = captured_mount(image.path(), 0, &status);
    EXPECT_EQ(status, fssh::FSSH_OK);
    // No index root: the mount says so and stays writable.
    EXPECT_EQ(output, "wfs: SIZE: 512\nwfs: wfs: volume doesn't have indices!\n");

    MountedVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    EXPECT_FALSE(volume->IsReadOnly());
    EXPECT_EQ(volume->BlockSize(), 1024u);
    EXPECT_EQ(volume->BlockShift(), 10u);
    EXPECT_EQ(volume->AllocationGroupShift(), 13u);
    EXPECT_EQ(volume->AllocationGroups(), 3);
    EXPECT_EQ(volume->UsedBlocks(), image.ReservedBlocks());
    EXPECT_NE(volume->GetJournal(), nullptr);
    EXPECT_NE(volume->BlockCache(), nullptr);
    EXPECT_EQ(volume->DeviceBlockSize(), 512u);
    EXPECT_EQ(volume->LogStart(), volume->LogEnd());
}

TEST(VolumeMount, ReadOnlyMountNeverWrites)
{
    VolumeImage image(1024, 8 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // A wrong used block count is corrected in memory only.
    image.UpdateSuperBlock([&](wfs::disk_super_block& super_block) { super_block.used_block_count = 3; });
    Bytes before = image.Contents();
    {
        // Through the read-only mount the used count shows the reserved count, yet the image
        // compared afterwards is unchanged, so the correction never reaches the disk.
        MountedVolume volume(image.path(), wfs::MOUNT_READ_ONLY);
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        EXPECT_TRUE(volume->IsReadOnly());
        EXPECT_EQ(volume->UsedBlocks(), image.ReservedBlocks());
    }
    EXPECT_EQ(image.Contents(), before);
}

// Makes an image file refuse to be opened for writing, even by root (through
// the immutable attribute when permissions do not stop the caller), and undoes
// it again on scope exit.
class UnwritableFile {
public:
    // chmod alone stops callers that are not root. If the file can still be opened for writing, as
    // root can, chattr +i is tried, and only its success is recorded, so the destructor undoes
    // exactly what was done.
    explicit UnwritableFile(const std::string& path) : path_(path)
    {
        chmod(path_.c_str(), 0444);
        if (!IsWritable())
            return;
        // Errors from chattr are discarded; the test finds out through IsWritable whether the file
        // really refuses writing.
        immutable_ = system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
    }
    // The immutable attribute is cleared before the mode is restored, because Linux refuses a
    // chmod on an immutable file.
    ~UnwritableFile()
    {
        if (immutable_) {
            EXPECT_EQ(system(("chattr -i '" + path_ + "'").c_str()), 0);
        }
        chmod(path_.c_str(), 0644);
    }
    // Checks by actually opening read-write, so the answer reflects root's override and the
    // immutable attribute, not just the mode bits.
    bool IsWritable() const
    {
        int fd = open(path_.c_str(), O_RDWR);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }

private:
    std::string path_;
    bool immutable_ = false;
};

TEST(VolumeMount, DeviceRefusingWritesIsMountedReadOnly)
{
    VolumeImage image(1024, 8 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    UnwritableFile unwritable(image.path());
    // The mount gets no read-only flag, so the read-only state checked below must come from the
    // volume noticing that the device refuses writing.
    REQUIRE_HOST_FACILITY(!unwritable.IsWritable(), "a file that refuses writing");
    Bytes before = image.Contents();
    {
        MountedVolume volume(image.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        EXPECT_TRUE(volume->IsReadOnly());
    }
    EXPECT_EQ(image.Contents(), before);
}

TEST(VolumeMount, ReadOnlyBlockDeviceIsMountedReadOnly)
{
    VolumeImage image(1024, 8 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    Bytes before = image.Contents();
    {
        // The loop device is attached read-only with 512-byte sectors, and the volume is mounted
        // through the device path instead of the image file.
        test_support::LoopDevice loop(image.path(), {.sector_size = 512, .read_only = true});
        REQUIRE_HOST_FACILITY(loop.attached(), loop.error());
        MountedVolume volume(loop.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        EXPECT_TRUE(volume->IsReadOnly());
    }
    EXPECT_EQ(image.Contents(), before);
}

// name becomes the test name, breakage damages the freshly formatted image, and output is the
// exact stdout of the refused mount.
struct RefusedMount {
    const char* name;
    std::function<void(VolumeImage&)> breakage;
    std::string output;
};

class RefusedMountTest : public testing::TestWithParam<RefusedMount> {};

TEST_P(RefusedMountTest, FailsWithInvalidArgumentAndTheExactLines)
{
    VolumeImage image(1024, 8 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    GetParam().breakage(image);
    fssh::status_code status;
    std::string output = captured_mount(image.path(), 0, &status);
    EXPECT_EQ(status, fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(output, GetParam().output);
}

// Cutting 1024 bytes from the 8 MiB image gives the 8387584 bytes in the message, against 8388608
// for the volume. A 1000-byte file ends inside the superblock at 512..1023, and its output has no
// SIZE line.
const RefusedMount refused_mounts[] = {
    {"DeviceSmallerThanTheVolume",
        [](VolumeImage& image) { ASSERT_EQ(truncate(image.path().c_str(), 8 * MIB - 1024), 0); },
        "wfs: SIZE: 512\nwfs: Disk size (8387584 bytes) < file system size (8388608 bytes)!\n"},
    {"InvalidSuperBlock",
        [](VolumeImage& image) {
            image.UpdateSuperBlock([](wfs::disk_super_block& super_block) { super_block.block_count = 9; });
        },
        "wfs: SIZE: 512\nwfs: invalid superblock at offset 512!\nwfs: invalid superblock!\n"},
    {"DeviceShorterThanTheSuperBlockArea",
        [](VolumeImage& image) { ASSERT_EQ(truncate(image.path().c_str(), 1000), 0); },
        "wfs: invalid superblock!\n"},
};

INSTANTIATE_TEST_SUITE_P(Volumes, RefusedMountTest, testing::ValuesIn(refused_mounts),
    [](const testing::TestParamInfo<RefusedMount>& info) { return info.param.name; });

TEST(VolumeMount, RefusesAMissingFile)
{
    wfs_test::init_block_cache_once();
    wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
    EXPECT_EQ(volume.Mount("/nonexistent/wfs-image", 0), fssh::FSSH_NOT_FOUND);
}

TEST(VolumeMount, RootOutsideTheVolumeIsRefused)
{
    // Each of the four roots is tried on a fresh image, so an edited superblock never carries over
    // into the next case.
    const block_run roots[] = {block_run::Empty(), block_run::Run(0, 100, 1),
        block_run::Run(3, 0, 1), block_run::Run(-1, 0, 1)};
    for (const block_run& root : roots) {
        VolumeImage image(1024, 24 * MIB);
        ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
        image.UpdateSuperBlock([&](wfs::disk_super_block& super_block) { super_block.root_inode = root; });
        fssh::status_code status;
        std::string output = captured_mount(image.path(), 0, &status);
        EXPECT_EQ(status, fssh::FSSH_INVALID_ARGUMENT);
        // The output is searched rather than compared, because other lines come before the
        // root-node message.
        EXPECT_NE(output.find("wfs: could not create root node!\n"), std::string::npos) << output;
    }
}

TEST(VolumeMount, IndexRootOutsideTheVolumeMakesItReadOnly)
{
    VolumeImage image(1024, 24 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // Group 5 lies past the 3 groups of this volume. The mount still succeeds but falls back to
    // read-only and prints the missing-indices line.
    image.UpdateSuperBlock([&](wfs::disk_super_block& super_block) { super_block.index_root = block_run::Run(5, 0, 1); });
    testing::internal::CaptureStdout();
    // The capture is ended right after construction, so the volume stays mounted for the checks
    // that follow.
    MountedVolume volume(image.path());
    std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    EXPECT_TRUE(volume->IsReadOnly());
    EXPECT_NE(output.find("wfs: wfs: volume doesn't have indices!\n"), std::string::npos);
}

struct RunCase {
    block_run run;
    bool valid;
};

TEST(VolumeCheckRun, AcceptsRunsInsideGroupsAndMarksOthersCorrupt)
{
    VolumeImage image(1024, 24 * MIB);  // 3 groups of 8192 blocks
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // Start 8191 with length 1 is the last block of a group. Length 65535 overruns a group of 8192
    // blocks, groups -1 and 4 are out of range, and length 0 is refused. Start 8190 with length 3
    // would end at 8193, past the end of group 1.
    const RunCase cases[] = {
        {block_run::Run(0, 0, 1), true},
        {block_run::Run(3, 0, 1), true},  // the group count itself passes
        {block_run::Run(2, 8191, 1), true},
        {block_run::Run(1, 0, 65535), false},
        {block_run::Run(-1, 0, 1), false},
        {block_run::Run(4, 0, 1), false},
        {block_run::Run(0, 0, 0), false},
        {block_run::Run(1, 8190, 3), false},
    };
    for (const RunCase& c : cases) {
        // Each case gets a fresh mount, because a refused run switches the volume to read-only,
        // which would spoil the cases after it.
        MountedVolume volume(image.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        testing::internal::CaptureStdout();
        fssh::status_code status = volume->CheckRun(c.run);
        std::string output = testing::internal::GetCapturedStdout();
        if (c.valid) {
            EXPECT_EQ(status, fssh::FSSH_OK);
            EXPECT_EQ(output, "");
            EXPECT_FALSE(volume->IsReadOnly());
            continue;
        }
        EXPECT_EQ(status, fssh::FSSH_CORRUPT_DATA);
        EXPECT_TRUE(volume->IsReadOnly());
        // The run is printed as group, start and length; for example, Run(1, 0, 65535) appears as
        // "invalid run(1,0,65535)".
        EXPECT_EQ(output, "wfs: Disk corrupted... switch to read-only mode!\nwfs: *** invalid run("
                + std::to_string(c.run.allocation_group) + "," + std::to_string(c.run.start) + ","
                + std::to_string(c.run.length) + ")\n");
    }
}

TEST(VolumeProbe, CopiesOutAValidSuperBlockOnly)
{
    VolumeImage image(4096, 16 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    int device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDONLY, 0);
    ASSERT_GE(device, 0);
    wfs::disk_super_block super_block;
    testing::internal::CaptureStdout();
    EXPECT_EQ(wfs::Volume::Probe(device, &super_block), fssh::FSSH_OK);
    testing::internal::GetCapturedStdout();
    // Even with 4096-byte blocks, the copied superblock equals bytes 512..1023 of the image.
    EXPECT_EQ(memcmp(&super_block, image.Read(512, 512).data(), 512), 0);
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);

    // Zeroing four bytes at offset 32 leaves Probe succeeding, while the same four bytes at 512 +
    // 32, inside the superblock, make it fail.
    image.Write(32, "\0\0\0\0", 4);  // the first magic
    device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDONLY, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wfs::Volume::Probe(device, &super_block), fssh::FSSH_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);

    image.Write(512 + 32, "\0\0\0\0", 4);
    device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDONLY, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wfs::Volume::Probe(device, &super_block), fssh::FSSH_INVALID_ARGUMENT);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);

    ASSERT_EQ(truncate(image.path().c_str(), 1000), 0);
    device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDONLY, 0);
    // A 1000-byte device cannot supply all of bytes 512..1023, and Probe reports IO_ERROR instead
    // of INVALID_ARGUMENT.
    EXPECT_EQ(wfs::Volume::Probe(device, &super_block), fssh::FSSH_IO_ERROR);
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
}

TEST(VolumeSuperBlock, StoreWritesTheInMemoryCopy)
{
    VolumeImage image(1024, 8 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    MountedVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    // Both fields are changed only in memory, and the image is read back while the volume is still
    // mounted, so the new values can only come from StoreSuperBlock.
    volume->SuperBlock().used_block_count = 4242;
    strcpy(volume->SuperBlock().volume_name, "renamed");
    EXPECT_EQ(volume->StoreSuperBlock(), fssh::FSSH_OK);
    EXPECT_EQ(image.SuperBlock().used_block_count, 4242);
    EXPECT_STREQ(image.SuperBlock().volume_name, "renamed");
}

TEST(VolumeSuperBlock, InodeBlockRangeLiesAfterTheLogEndValue)
{
    VolumeImage image(1024, 8 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    MountedVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    int64_t log_end = volume->SuperBlock().log_end;
    // Block log_end itself is outside the inode range; the range starts at log_end + 1 and ends at
    // the last block, NumBlocks() - 1.
    EXPECT_FALSE(volume->IsInodeBlockInRange(log_end));
    EXPECT_TRUE(volume->IsInodeBlockInRange(log_end + 1));
    EXPECT_TRUE(volume->IsInodeBlockInRange(volume->NumBlocks() - 1));
    EXPECT_FALSE(volume->IsInodeBlockInRange(volume->NumBlocks()));
}

}  // namespace
