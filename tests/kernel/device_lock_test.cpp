// Exclusive use of a device or image: a second claim is refused with
// FSSH_BUSY while the first holds it, and succeeds once it is given up.

#include "kernel/device_lock.h"

#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace fssh {
namespace {

enum class Medium { image_file, loop_device };

class DeviceClaim : public testing::TestWithParam<Medium> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(image_.created()) << image_.error();
        if (GetParam() == Medium::loop_device) {
            loop_ = std::make_unique<test_support::LoopDevice>(image_.path());
            REQUIRE_HOST_FACILITY(loop_->attached(), "loop device: " + loop_->error());
        }
    }

    const char* path() const { return (loop_ ? loop_->path() : image_.path()).c_str(); }

private:
    test_support::ScratchImage image_{1 << 20};
    std::unique_ptr<test_support::LoopDevice> loop_;
};

TEST_P(DeviceClaim, SecondClaimIsBusyUntilTheFirstIsClosed)
{
    int first = open_device_exclusively(path(), FSSH_O_RDWR);
    ASSERT_GE(first, 0);

    EXPECT_EQ(open_device_exclusively(path(), FSSH_O_RDWR), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_BUSY);
    EXPECT_EQ(open_device_exclusively(path(), FSSH_O_RDONLY), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_BUSY);
    int plain = fssh_open(path(), FSSH_O_RDWR, 0);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(lock_device(plain), FSSH_BUSY);

    EXPECT_EQ(fssh_close(first), FSSH_OK);
    EXPECT_EQ(lock_device(plain), FSSH_OK);
    EXPECT_EQ(open_device_exclusively(path(), FSSH_O_RDWR), -1);
    EXPECT_EQ(unlock_device(plain), FSSH_OK);
    int again = open_device_exclusively(path(), FSSH_O_RDWR);
    EXPECT_GE(again, 0);
    EXPECT_EQ(FSSH_OK, fssh_close(again));
    EXPECT_EQ(FSSH_OK, fssh_close(plain));
}

// A duplicate shares its open file's claim, so closing the duplicate alone
// does not end it; unlock_device does.
TEST_P(DeviceClaim, ClaimTakenThroughADuplicateLastsUntilGivenUp)
{
    int plain = fssh_open(path(), FSSH_O_RDWR, 0);
    ASSERT_GE(plain, 0);
    int duplicate = fssh_dup(plain);
    ASSERT_GE(duplicate, 0);
    ASSERT_EQ(lock_device(duplicate), FSSH_OK);
    ASSERT_EQ(FSSH_OK, fssh_close(duplicate));
    EXPECT_EQ(open_device_exclusively(path(), FSSH_O_RDWR), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_BUSY);

    EXPECT_EQ(unlock_device(plain), FSSH_OK);
    int claimed = open_device_exclusively(path(), FSSH_O_RDWR);
    EXPECT_GE(claimed, 0);
    EXPECT_EQ(FSSH_OK, fssh_close(claimed));
    EXPECT_EQ(FSSH_OK, fssh_close(plain));
}

// The host's FUSE mount of a block device claims it exclusively as a host
// mount does; a device claimed that way is busy for a volume too.
TEST(DeviceClaimOfBlockDevice, DeviceHeldExclusivelyByTheHostIsBusy)
{
    test_support::ScratchImage image(1 << 20);
    ASSERT_TRUE(image.created()) << image.error();
    test_support::LoopDevice loop(image.path());
    REQUIRE_HOST_FACILITY(loop.attached(), "loop device: " + loop.error());
    int held = open(loop.path().c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(held, 0);

    EXPECT_EQ(open_device_exclusively(loop.path().c_str(), FSSH_O_RDWR), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_BUSY);

    close(held);
    int claimed = open_device_exclusively(loop.path().c_str(), FSSH_O_RDWR);
    EXPECT_GE(claimed, 0);
    // The claim leaves the device free for the host's own exclusive user.
    int host_user = open(loop.path().c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(host_user, 0);
    close(host_user);
    EXPECT_EQ(FSSH_OK, fssh_close(claimed));
}

INSTANTIATE_TEST_SUITE_P(Media, DeviceClaim,
                         testing::Values(Medium::image_file, Medium::loop_device),
                         [](const testing::TestParamInfo<Medium>& info) {
                             return info.param == Medium::loop_device ? "LoopDevice"
                                                                      : "ImageFile";
                         });

}  // namespace
}  // namespace fssh
