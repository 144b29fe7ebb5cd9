// A volume's device belongs to one mount or format at a time: while a volume
// is mounted, another mount or a format of the same device is refused with
// FSSH_BUSY and changes nothing on it.

#include "tests/wfs/volume_image.h"

#include <gtest/gtest.h>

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
