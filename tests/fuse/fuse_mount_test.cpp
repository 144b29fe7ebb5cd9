// wfsmount served for real through the host's FUSE, with the memory volume
// mounted in its kernel: the host sees the kernel's root file system.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount_expectations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace wfsmount {
namespace {

using test_support::CommandResult;
using test_support::FuseMountHarness;

// Sets an environment variable, which programs started by the test inherit,
// for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name)
    {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
};

class RealFuseMount : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(image_.created()) << image_.error();
        ASSERT_TRUE(harness_.start()) << harness_.error();
    }

    // Runs a host command line; a failure fails the test with its output.
    std::string run(const std::string& command_line)
    {
        return test_support::run_successfully(harness_, command_line);
    }

    test_support::ScratchImage image_{1 << 20};
    FuseMountHarness harness_{WFSMOUNT_MEMORY_VOLUME_PROGRAM, {"-f", image_.path()}};
};

TEST_F(RealFuseMount, HostCommandsWorkInTheRootFileSystemAndUnmountEndsTheProgram)
{
    EXPECT_EQ(run("ls -a \"$MNT\""), ".\n..\nmyfs\n");
    run("mkdir \"$MNT/dir\"");
    EXPECT_EQ(run("ls \"$MNT\""), "dir\nmyfs\n");
    run("ln -s some/target \"$MNT/link\"");
    EXPECT_EQ(run("readlink \"$MNT/link\""), "some/target\n");
    run("mv \"$MNT/dir\" \"$MNT/moved\"");
    EXPECT_EQ(run("ls \"$MNT\""), "link\nmoved\nmyfs\n");
    run("rmdir \"$MNT/moved\"");
    run("rm \"$MNT/link\"");
    EXPECT_EQ(run("ls -a \"$MNT\""), ".\n..\nmyfs\n");
    EXPECT_EQ(run("ls \"$MNT/myfs\""), "file\n");

    ASSERT_TRUE(harness_.unmount()) << harness_.error();
    EXPECT_EQ(harness_.exit_status(), 0);
    EXPECT_EQ(harness_.program_stderr(), "");
}

TEST_F(RealFuseMount, HostSeesValidErrorsForRefusedRequests)
{
    run("mkdir \"$MNT/boot\" \"$MNT/full\" \"$MNT/full/child\" \"$MNT/empty\"");
    CommandResult result = harness_.run("mv \"$MNT/boot\" \"$MNT/elsewhere\"");
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.error_output.find("Operation not permitted"), std::string::npos)
        << result.error_output;

    // The root file system answers a rename onto a directory that has
    // entries with a code the host has no number for.
    result = harness_.run("mv -T \"$MNT/empty\" \"$MNT/full\"");
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.error_output.find("Directory not empty"), std::string::npos)
        << result.error_output;

    result = harness_.run("mkfifo \"$MNT/fifo\"");
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.error_output.find("Operation not permitted"), std::string::npos)
        << result.error_output;

    ASSERT_TRUE(harness_.unmount()) << harness_.error();
    EXPECT_EQ(harness_.exit_status(), 0);
}

// stat -f (and pathconf's name limit) read the longest name and the file
// counts of the mounted volume.
TEST_F(RealFuseMount, StatfsShowsTheNameLimitAndFileCounts)
{
    EXPECT_EQ(run("stat -f -c '%l %c %d' \"$MNT/myfs\""), "255 30 26\n");
    EXPECT_EQ(run("getconf NAME_MAX \"$MNT/myfs\""), "255\n");
    ASSERT_TRUE(harness_.unmount()) << harness_.error();
}

// Paths through the mount: one of 4096 bytes or more is "File name too
// long", and a directory cannot be renamed so that an entry below it passes
// that limit; the tree stays listable and removable with rm -rf. The shell
// walks down one level at a time, since the host's own paths include the
// mount point.
TEST_F(RealFuseMount, LongPathsAreNameTooLongAndNoRenameStrandsEntries)
{
    // "/deep" and sixteen levels of 240 bytes: 3861 bytes.
    const std::string names =
        "A=$(printf '%0240d' 0 | tr 0 a); L=$(printf '%0240d' 0 | tr 0 r); ";
    const std::string down = "cd \"$MNT/deep\" && for i in $(seq 16); do cd $A; done && ";
    run(names + "mkdir \"$MNT/deep\" && cd \"$MNT/deep\" && "
                "for i in $(seq 16); do mkdir $A && cd $A; done");

    CommandResult result = harness_.run(names + down + "stat $A");
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.error_output.find("File name too long"), std::string::npos)
        << result.error_output;

    // "/" and 240 bytes at the top would make the deepest path 4097 bytes.
    result = harness_.run(names + "mv \"$MNT/deep\" \"$MNT/$L\"");
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.error_output.find("File name too long"), std::string::npos)
        << result.error_output;

    EXPECT_EQ(run(names + "cd \"$MNT/deep\" && for i in $(seq 15); do cd $A; done && ls | wc -c"),
              "241\n");
    run("rm -rf \"$MNT/deep\"");
    EXPECT_EQ(run("ls \"$MNT\""), "myfs\n");

    ASSERT_TRUE(harness_.unmount()) << harness_.error();
    EXPECT_EQ(harness_.exit_status(), 0);
}

struct BlockDeviceMount {
    uint32_t sector_size;
    int32_t volume_block_size;
};

class RealFuseMountOfBlockDevice : public testing::TestWithParam<BlockDeviceMount> {};

// As root on a block device the program asks the host for a "blkdev" mount
// with a block size; for every volume block size on 512- and 4096-byte
// sectors the host takes it, and files read and write through it.
TEST_P(RealFuseMountOfBlockDevice, ComesUpAndServesReadsAndWrites)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    if (geteuid() != 0)
        GTEST_SKIP() << "block device mounts are made by root only";
    // Not a whole number of 64 x 16-sector cylinders.
    test_support::ScratchImage image(20548 * 1024);
    ASSERT_TRUE(image.created()) << image.error();
    test_support::LoopDevice loop(image.path(), {.sector_size = GetParam().sector_size});
    REQUIRE_HOST_FACILITY(loop.attached(), "loop device: " + loop.error());
    ScopedEnvironment block_size("MEMORY_VOLUME_BLOCK_SIZE",
                                 std::to_string(GetParam().volume_block_size));
    FuseMountHarness harness(WFSMOUNT_MEMORY_VOLUME_PROGRAM, {"-f", loop.path()});

    ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();

    CommandResult result = harness.run("printf hello > \"$MNT/myfs/file\" && cat \"$MNT/myfs/file\"");
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.output, "hello");
    ASSERT_TRUE(harness.unmount()) << harness.error();
    EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
}

INSTANTIATE_TEST_SUITE_P(
    SectorAndBlockSizes, RealFuseMountOfBlockDevice,
    testing::Values(BlockDeviceMount{512, 1024}, BlockDeviceMount{512, 2048},
                    BlockDeviceMount{512, 4096}, BlockDeviceMount{512, 8192},
                    BlockDeviceMount{4096, 1024}, BlockDeviceMount{4096, 2048},
                    BlockDeviceMount{4096, 4096}, BlockDeviceMount{4096, 8192}),
    [](const testing::TestParamInfo<BlockDeviceMount>& info) {
        return "Sectors" + std::to_string(info.param.sector_size) + "_Blocks" +
               std::to_string(info.param.volume_block_size);
    });

}  // namespace
}  // namespace wfsmount
