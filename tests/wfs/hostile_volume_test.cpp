// Volumes changed by hand or by a fuzzer, and mounts that fail half-way: each
// mounts with a clear error or mounts and unmounts cleanly, and the teardown
// of a failed mount never ends the process, whatever the block cache holds.

#include "block_cache/cached_block_holder.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/volume_image.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

using wfs_test::Bytes;
using wfs_test::ImageFile;
using wfs_test::MountedVolume;
using wfs_test::pattern;
using wfs_test::VolumeImage;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

struct HostileImage {
    const char* name;  // under hostile/ in the test data
    // FSSH_OK: mounts (read-only when `read_only`) and unmounts; otherwise
    // the mount's result.
    fssh::status_code mount_result;
    bool read_only;
    const char* expected_line;
};

void PrintTo(const HostileImage& image, std::ostream* stream)
{
    *stream << image.name;
}

class HostileVolumeTest : public testing::TestWithParam<HostileImage> {};

TEST_P(HostileVolumeTest, MountsWithAClearErrorOrMountsAndUnmountsCleanly)
{
    const HostileImage& hostile = GetParam();
    wfs_test::FixtureImage image(std::string("hostile/") + hostile.name);
    ASSERT_TRUE(image.unpacked());
    testing::internal::CaptureStdout();
    fssh::status_code status;
    bool read_only = false;
    {
        MountedVolume volume(image.path());
        status = volume.status();
        if (status == fssh::FSSH_OK)
            read_only = volume->IsReadOnly();
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, hostile.mount_result) << output;
    EXPECT_EQ(read_only, hostile.read_only) << output;
    EXPECT_TRUE(contains(output, hostile.expected_line)) << output;
}

const HostileImage hostile_images[] = {
    // Log areas too short for any transaction are refused by the superblock
    // check, before the bitmap repair could make a transaction the log can
    // never hold.
    {"panic-log-length-1-reserved-unmarked", fssh::FSSH_INVALID_ARGUMENT, false,
        "wfs: invalid superblock!\n"},
    {"panic-unmount-dirs-4k-log-length-2-bitmap-zeroed", fssh::FSSH_INVALID_ARGUMENT, false,
        "wfs: invalid superblock!\n"},
    {"panic-in-mount-log-length-3-in-group-2", fssh::FSSH_INVALID_ARGUMENT, false,
        "wfs: invalid superblock!\n"},
    // The broken entry is refused with its header in the diagnostic; the
    // volume mounts read-only.
    {"ubsan-array-max-intmin", fssh::FSSH_OK, true,
        "run count: 15, array max: 2147483647, max runs: 126\nwfs: Log entry has broken header!\n"},
};

INSTANTIATE_TEST_SUITE_P(Images, HostileVolumeTest, testing::ValuesIn(hostile_images),
    [](const testing::TestParamInfo<HostileImage>& info) {
        return wfs_test::fixture_test_name(info.param.name);
    });

using namespace wfs_test::small_volume;
constexpr int64_t DATA = 1000;
constexpr int64_t LARGE_BLOCKS = 249;  // logged as soon as it is done

// A volume whose mount fails after the log replay and the bitmap scan: its
// root directory lies outside the volume.
void break_root(const ImageFile& image)
{
    image.UpdateSuperBlock([](wfs::disk_super_block& super_block) {
        super_block.root_inode = wfs::block_run::Run(0, 1, 1);
    });
}

class FailedMountTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(image_.format_status(), fssh::FSSH_OK); }

    std::string MountFailing(const std::string& path)
    {
        testing::internal::CaptureStdout();
        {
            MountedVolume volume(path);
            EXPECT_EQ(volume.status(), fssh::FSSH_INVALID_ARGUMENT);
        }
        return testing::internal::GetCapturedStdout();
    }

    VolumeImage image_{BLOCK_SIZE, SIZE};
};

TEST_F(FailedMountTest, BitmapRepairOfAFailedMountIsDroppedWithoutAPanic)
{
    // The reserved area unmarked: the bitmap scan repairs it in a
    // transaction that is still open in the cache when the mount fails.
    image_.WriteBlock(1, Bytes(BLOCK_SIZE, 0));
    break_root(image_);
    Bytes before = image_.Contents();
    std::string output = MountFailing(image_.path());
    EXPECT_TRUE(contains(output, "Space for block bitmap or log area was not reserved!\n")) << output;
    EXPECT_TRUE(contains(output, "wfs: could not create root node!\n")) << output;
    EXPECT_TRUE(image_.Contents() == before);
}

TEST_F(FailedMountTest, FailedMountKeepsTheCompletedReplay)
{
    // A crash after a large transaction was logged, before its home blocks
    // were written.
    test_support::ScratchFolder folder;
    std::string crashed = folder / "crashed.img";
    testing::internal::CaptureStdout();
    {
        MountedVolume volume(image_.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        wfs::Transaction transaction(&volume.volume(), DATA);
        for (int64_t block = DATA; block < DATA + LARGE_BLOCKS; block++) {
            fssh::CachedBlockHolder holder(volume->BlockCache());
            ASSERT_EQ(holder.SetToWritable(block, transaction.ID()), fssh::FSSH_OK);
            memcpy(holder.WritableData(), pattern(block, 1, BLOCK_SIZE).data(), BLOCK_SIZE);
        }
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        test_support::CrashRecorder::WriteFile(crashed, image_.Contents());
    }
    testing::internal::GetCapturedStdout();
    ImageFile image(crashed);
    ASSERT_NE(image.SuperBlock().log_start, image.SuperBlock().log_end);
    ASSERT_EQ(image.ReadBlock(DATA, BLOCK_SIZE), Bytes(BLOCK_SIZE, 0));
    break_root(image);

    std::string output = MountFailing(crashed);
    EXPECT_TRUE(contains(output, "wfs: Replay log, disk was not correctly unmounted...\n"))
        << output;
    // The replay is complete and recorded as such: the volume is consistent.
    for (int64_t block = DATA; block < DATA + LARGE_BLOCKS; block++)
        ASSERT_EQ(image.ReadBlock(block, BLOCK_SIZE), pattern(block, 1, BLOCK_SIZE)) << block;
    wfs::disk_super_block super_block = image.SuperBlock();
    EXPECT_EQ(super_block.log_start, super_block.log_end);
    EXPECT_EQ(super_block.flags, wfs::VOLUME_CLEAN);
}

}  // namespace
