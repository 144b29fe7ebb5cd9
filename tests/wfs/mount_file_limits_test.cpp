// What a file through a wfsmount mount of a new volume shows of the format's
// limits: a size beyond the largest file the format holds answers EFBIG, a
// size it holds but the volume has no room for answers ENOSPC, and neither
// changes the file; the access time stat shows is the modification time, the
// same on every read.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using test_support::FuseMountHarness;

struct SizeCase {
    const char* label;
    off_t size;
    int expected_errno;
};

// The volume has 16 MiB; with 1 KiB blocks no stream reaches 1 TiB.
const SizeCase refused_sizes[] = {
    {"BeyondTheFormat", 999999999999999, EFBIG},
    {"JustBeyondWhatAnyStreamHolds", off_t{1} << 40, EFBIG},
    {"WithinTheFormatBeyondTheVolume", off_t{1} << 30, ENOSPC},
};

class MountFileLimits : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(folder_.created());
        image_ = folder_ / "volume.img";
        test_support::CommandResult made = test_support::run_program(
            {WFS_PROGRAM, "mkfs", "-b", "1024", "-s", "16M", image_, "limits"});
        ASSERT_EQ(made.exit_status, 0) << made.error_output;
    }

    test_support::ScratchFolder folder_;
    std::string image_;
};

TEST_F(MountFileLimits, SizesBeyondTheFormatAreTooBigAndBeyondTheVolumeNoSpace)
{
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image_});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string file = harness.mount_point() + "/myfs/file";
        ASSERT_EQ(harness.run("printf content > \"$MNT/myfs/file\"").exit_status, 0);
        for (const SizeCase& size_case : refused_sizes) {
            SCOPED_TRACE(size_case.label);
            errno = 0;
            EXPECT_EQ(truncate(file.c_str(), size_case.size), -1);
            EXPECT_EQ(errno, size_case.expected_errno) << strerror(errno);
            struct stat status;
            ASSERT_EQ(stat(file.c_str(), &status), 0);
            EXPECT_EQ(status.st_size, 7);
        }
        // A write that would end beyond the format is refused as well.
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(pwrite(fd, "x", 1, 999999999999999), -1);
        EXPECT_EQ(errno, EFBIG) << strerror(errno);
        close(fd);
        EXPECT_EQ(harness.run("cat \"$MNT/myfs/file\"").output, "content");
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    wfs_test::check_volume(image_);
}

TEST_F(MountFileLimits, AccessTimeIsTheModificationTimeOnEveryRead)
{
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image_});
    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    std::string file = harness.mount_point() + "/myfs/file";
    ASSERT_EQ(harness.run("printf content > \"$MNT/myfs/file\" && "
                          "touch -m -d @1500000000 \"$MNT/myfs/file\"")
                  .exit_status,
              0);
    struct stat first;
    ASSERT_EQ(stat(file.c_str(), &first), 0);
    EXPECT_EQ(first.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(first.st_atim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(first.st_atim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(harness.run("cat \"$MNT/myfs/file\"").output, "content");
    // Past the host's attribute cache, so that the mount is asked again.
    sleep(2);
    struct stat second;
    ASSERT_EQ(stat(file.c_str(), &second), 0);
    EXPECT_EQ(second.st_atim.tv_sec, first.st_atim.tv_sec);
    EXPECT_EQ(second.st_atim.tv_nsec, first.st_atim.tv_nsec);
    ASSERT_TRUE(harness.unmount()) << harness.error();
}

}  // namespace
