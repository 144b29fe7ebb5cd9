// A volume never reaches beyond the end of its block device: Format sizes it
// from the medium (not from the disk geometry, whose cylinders are rounded
// up), and a mount refuses a volume that claims more blocks than the device
// holds.

#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/wfs/volume_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using wfs_test::Bytes;
using wfs_test::ImageFile;
using wfs_test::MountedVolume;

constexpr off_t KIB = 1024;

struct DeviceSize {
    uint32_t sector_size;
    off_t size;  // none is a whole number of 64 x 16-sector cylinders
};

// 20544 KiB is 40.125 cylinders of 512-byte sectors and 5.02 of 4096-byte
// sectors; the others are not even whole blocks of every block size.
const DeviceSize DEVICE_SIZES[] = {
    {512, 20544 * KIB}, {512, 20545 * KIB}, {4096, 20544 * KIB}, {4096, 20548 * KIB}};

using FormatParameters = std::tuple<DeviceSize, uint32_t>;

class FormatOnLoopDevice : public testing::TestWithParam<FormatParameters> {
protected:
    const DeviceSize& device() const { return std::get<0>(GetParam()); }
    uint32_t block_size() const { return std::get<1>(GetParam()); }
};

fssh::status_code format(const std::string& device_path, uint32_t block_size)
{
    wfs_test::init_block_cache_once();
    int device = fssh::fssh_open(device_path.c_str(), fssh::FSSH_O_RDWR, 0);
    EXPECT_GE(device, 0);
    fssh::status_code status;
    {
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        status = volume.Format(device, "sized", block_size, wfs::FORMAT_NO_INDICES);
    }
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    return status;
}

TEST_P(FormatOnLoopDevice, MakesAVolumeThatFillsTheDeviceWithoutPassingItsEnd)
{
    test_support::ScratchImage image(static_cast<uint64_t>(device().size));
    ASSERT_TRUE(image.created()) << image.error();
    test_support::LoopDevice loop(image.path(), {.sector_size = device().sector_size});
    REQUIRE_HOST_FACILITY(loop.attached(), loop.error());

    ASSERT_EQ(format(loop.path(), block_size()), fssh::FSSH_OK);

    ImageFile medium(loop.path());
    wfs::disk_super_block super_block = medium.SuperBlock();
    EXPECT_EQ(super_block.block_count, device().size / block_size());
    EXPECT_LE(super_block.block_count * block_size(), device().size);

    // The volume's last block lies on the device.
    Bytes last_block(block_size(), 0x5a);
    off_t last_position = (super_block.block_count - 1) * block_size();
    medium.Write(last_position, last_block.data(), last_block.size());
    EXPECT_EQ(medium.Read(last_position, block_size()), last_block);

    testing::internal::CaptureStdout();
    {
        MountedVolume volume(loop.path());
        EXPECT_EQ(volume.status(), fssh::FSSH_OK);
    }
    testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(
    SectorAndBlockSizes, FormatOnLoopDevice,
    testing::Combine(testing::ValuesIn(DEVICE_SIZES), testing::Values(1024u, 2048u, 4096u, 8192u)),
    [](const testing::TestParamInfo<FormatParameters>& info) {
        const DeviceSize& device = std::get<0>(info.param);
        return "Sectors" + std::to_string(device.sector_size) + "_" +
               std::to_string(device.size / KIB) + "KiB_Blocks" +
               std::to_string(std::get<1>(info.param));
    });

// A volume written for a larger device (as the geometry's rounding used to
// make them) is refused rather than mounted with blocks that can never be
// written back.
TEST(MountOnLoopDevice, RefusesAVolumeLargerThanTheDevice)
{
    test_support::ScratchImage image(24 * 1024 * KIB);
    ASSERT_TRUE(image.created()) << image.error();
    ASSERT_EQ(format(image.path(), 4096), fssh::FSSH_OK);
    ASSERT_EQ(truncate(image.path().c_str(), 20544 * KIB), 0);
    test_support::LoopDevice loop(image.path(), {.sector_size = 4096});
    REQUIRE_HOST_FACILITY(loop.attached(), loop.error());
    Bytes before = ImageFile(image.path()).Contents();

    testing::internal::CaptureStdout();
    fssh::status_code status;
    {
        MountedVolume volume(loop.path());
        status = volume.status();
    }
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_NE(output.find("Disk size (21037056 bytes) < file system size (25165824 bytes)!"),
              std::string::npos)
        << output;
    EXPECT_EQ(ImageFile(image.path()).Contents(), before);
}

}  // namespace
