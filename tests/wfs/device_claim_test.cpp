// A volume's device belongs to one mount or format at a time: while a volume
// is mounted, another mount or a format of the same device, or of a loop
// device over it, is refused with FSSH_BUSY and changes nothing on it.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/wfs/volume_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wfs_test::Bytes;
using wfs_test::MountedVolume;
using wfs_test::VolumeImage;

TEST(DeviceClaim, MountedVolumeRefusesASecondMountAndAFormat)
{
    VolumeImage image(1024, 8 * wfs_test::MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    testing::internal::CaptureStdout();
    {
        MountedVolume first(image.path());
        ASSERT_EQ(first.status(), fssh::FSSH_OK);
        Bytes before = image.Contents();

        MountedVolume second(image.path());
        EXPECT_EQ(second.status(), fssh::FSSH_BUSY);
        MountedVolume read_only(image.path(), wfs::MOUNT_READ_ONLY);
        EXPECT_EQ(read_only.status(), fssh::FSSH_BUSY);

        int device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDWR, 0);
        ASSERT_GE(device, 0);
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        EXPECT_EQ(volume.Format(device, "other", 2048, wfs::FORMAT_NO_INDICES), fssh::FSSH_BUSY);
        EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);

        EXPECT_EQ(image.Contents(), before);
    }
    // Unmounted, the device is free again.
    MountedVolume after(image.path());
    EXPECT_EQ(after.status(), fssh::FSSH_OK);
    testing::internal::GetCapturedStdout();
}

}  // namespace

namespace {

// A loop device over an image that a running wfsmount serves is the same
// volume: mounting, formatting and repairing it are refused as busy, and the
// image is left as it was.
TEST(DeviceClaim, LoopDeviceOverAMountedImageIsRefusedToEveryCommand)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    VolumeImage image(1024, 8 * wfs_test::MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    test_support::LoopDevice loop(image.path());
    REQUIRE_HOST_FACILITY(loop.attached(), "loop device: " + loop.error());
    test_support::FuseMountHarness mounted(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(mounted.start()) << mounted.error() << mounted.program_stderr();
    Bytes before = image.Contents();

    struct RefusedCommand {
        std::vector<std::string> arguments;
        const char* message;
    };
    const RefusedCommand commands[] = {
        {{WFS_PROGRAM, "mkfs", loop.path(), "second"}, "in use by another process"},
        {{WFS_PROGRAM, "check", "-y", loop.path()}, "busy"},
    };
    for (const RefusedCommand& command : commands) {
        SCOPED_TRACE(command.arguments[1]);
        test_support::CommandResult result = test_support::run_program(command.arguments);
        EXPECT_NE(result.exit_status, 0);
        EXPECT_NE(result.error_output.find(command.message), std::string::npos)
            << result.error_output;
    }
    test_support::FuseMountHarness second(WFSMOUNT_PROGRAM, {"-f", loop.path()});
    EXPECT_FALSE(second.start());
    ASSERT_TRUE(second.wait_for_exit());
    EXPECT_NE(second.program_stderr().find("device is busy"), std::string::npos)
        << second.program_stderr();
    EXPECT_EQ(image.Contents(), before);
    ASSERT_TRUE(mounted.unmount()) << mounted.error();
}

}  // namespace
