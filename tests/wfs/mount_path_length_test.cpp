// Paths of Linux's lengths through a wfsmount mount of a new volume: an entry
// whose path in the mount's name space ("/myfs/..." as the program sees it)
// is 4095 bytes long is made, written, read and removed; one of 4096 bytes
// answers ENAMETOOLONG; a rename that would push an entry past the limit is
// refused and changes nothing. A tree hundreds of levels deep is renamed.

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
#include <vector>

namespace {

using test_support::FuseMountHarness;

// The mount's name space puts the volume under this folder.
constexpr size_t VOLUME_PREFIX_LENGTH = sizeof("/myfs") - 1;
constexpr size_t LEVEL_NAME_LENGTH = 200;
constexpr int LEVELS = 20;

std::string level_name(int level)
{
    return std::string(LEVEL_NAME_LENGTH, static_cast<char>('a' + level));
}

// Opens the folder `levels` levels down from `top`, one level at a time
// (so that no host path is longer than a name).
int open_deep_folder(int top, int levels)
{
    int folder = dup(top);
    for (int level = 0; level < levels && folder >= 0; level++) {
        int below = openat(folder, level_name(level).c_str(), O_RDONLY | O_DIRECTORY);
        close(folder);
        folder = below;
    }
    return folder;
}

class MountPathLength : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(folder_.created());
        image_ = folder_ / "volume.img";
        test_support::CommandResult made
            = test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "32M", image_, "paths"});
        ASSERT_EQ(made.exit_status, 0) << made.error_output;
    }

    test_support::ScratchFolder folder_;
    std::string image_;
};

TEST_F(MountPathLength, AnEntryOf4095BytesIsMadeAndRemovedAnd4096Refused)
{
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image_});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs";
        int top = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(top, 0) << strerror(errno);
        int folder = dup(top);
        for (int level = 0; level < LEVELS; level++) {
            ASSERT_EQ(mkdirat(folder, level_name(level).c_str(), 0755), 0)
                << level << ": " << strerror(errno);
            int below = openat(folder, level_name(level).c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(below, 0) << strerror(errno);
            close(folder);
            folder = below;
        }
        size_t folder_length = VOLUME_PREFIX_LENGTH + LEVELS * (1 + LEVEL_NAME_LENGTH);
        std::string fits(4095 - folder_length - 1, 'f');
        std::string too_long = fits + "f";

        int file = openat(folder, fits.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(file, 0) << strerror(errno);
        EXPECT_EQ(write(file, "deep", 4), 4);
        close(file);
        char buffer[8] = {};
        file = openat(folder, fits.c_str(), O_RDONLY);
        ASSERT_GE(file, 0) << strerror(errno);
        EXPECT_EQ(read(file, buffer, sizeof(buffer)), 4);
        EXPECT_STREQ(buffer, "deep");
        close(file);

        for (int flags : {O_RDONLY, O_CREAT | O_WRONLY}) {
            errno = 0;
            EXPECT_EQ(openat(folder, too_long.c_str(), flags, 0644), -1) << flags;
            EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
        }
        errno = 0;
        EXPECT_EQ(mkdirat(folder, too_long.c_str(), 0755), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
        struct stat status;
        errno = 0;
        EXPECT_EQ(fstatat(folder, too_long.c_str(), &status, 0), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);

        // One byte more at the top would strand the deepest entry.
        std::string longer_top = level_name(0) + "x";
        errno = 0;
        EXPECT_EQ(renameat(top, level_name(0).c_str(), top, longer_top.c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
        EXPECT_EQ(fstatat(top, longer_top.c_str(), &status, 0), -1);
        int reopened = open_deep_folder(top, LEVELS);
        ASSERT_GE(reopened, 0) << strerror(errno);
        EXPECT_EQ(fstatat(reopened, fits.c_str(), &status, 0), 0) << strerror(errno);
        close(reopened);
        std::string shorter_top = level_name(0).substr(1);
        EXPECT_EQ(renameat(top, level_name(0).c_str(), top, shorter_top.c_str()), 0)
            << strerror(errno);
        EXPECT_EQ(renameat(top, shorter_top.c_str(), top, level_name(0).c_str()), 0)
            << strerror(errno);

        EXPECT_EQ(unlinkat(folder, fits.c_str(), 0), 0) << strerror(errno);
        EXPECT_EQ(mkdirat(folder, fits.c_str(), 0755), 0) << strerror(errno);
        EXPECT_EQ(unlinkat(folder, fits.c_str(), AT_REMOVEDIR), 0) << strerror(errno);
        close(folder);
        for (int level = LEVELS - 1; level >= 0; level--) {
            int parent = open_deep_folder(top, level);
            ASSERT_GE(parent, 0);
            EXPECT_EQ(unlinkat(parent, level_name(level).c_str(), AT_REMOVEDIR), 0)
                << level << ": " << strerror(errno);
            close(parent);
        }
        close(top);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    wfs_test::check_volume(image_);
}

// The rename checks every entry below a directory; it holds one directory
// open at a time, so depth is no limit.
TEST_F(MountPathLength, ATreeHundredsOfLevelsDeepIsRenamed)
{
    constexpr int DEEP_LEVELS = 300;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image_});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs";
        int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(folder, 0);
        for (int level = 0; level < DEEP_LEVELS; level++) {
            ASSERT_EQ(mkdirat(folder, "d", 0755), 0) << level << ": " << strerror(errno);
            int below = openat(folder, "d", O_RDONLY | O_DIRECTORY);
            ASSERT_GE(below, 0) << strerror(errno);
            close(folder);
            folder = below;
        }
        close(folder);
        EXPECT_EQ(rename((root + "/d").c_str(), (root + "/moved").c_str()), 0) << strerror(errno);
        std::string deepest = "moved";
        for (int level = 1; level < DEEP_LEVELS; level++)
            deepest += "/d";
        EXPECT_EQ(harness.run("cd \"$MNT/myfs\" && test -d " + deepest).exit_status, 0);
        EXPECT_EQ(harness.run("rm -rf \"$MNT/myfs/moved\"").exit_status, 0);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    wfs_test::check_volume(image_);
}

}  // namespace
