// wfsmount with "-o volume_root" served for real: the host mount point is the
// volume itself, every kind of request reaches the volume with its paths
// (a link's text untouched), and the kernel's own directories are out of
// reach. A path is refused once the kernel mount point in front of it would
// pass the kernel's limit.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/mount_expectations.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::CommandResult;
using test_support::FuseMountHarness;

class VolumeRootMount : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(image_.unpacked());
        ASSERT_TRUE(harness_.start()) << harness_.error() << harness_.program_stderr();
    }
    void TearDown() override { test_support::expect_clean_unmount(harness_); }

    std::string run(const std::string& command_line)
    {
        return test_support::run_successfully(harness_, command_line);
    }
    // Runs a command line that must fail, and returns its error output.
    std::string refused(const std::string& command_line)
    {
        CommandResult result = harness_.run(command_line);
        EXPECT_NE(result.exit_status, 0) << command_line;
        return result.error_output;
    }

    wfs_test::FixtureImage image_{"tiny-1k"};
    FuseMountHarness harness_{WFSMOUNT_PROGRAM, {"-f", "-o", "volume_root", image_.path()}};
};

TEST_F(VolumeRootMount, MountPointIsTheVolumeForEveryKindOfRequest)
{
    std::string top = run("ls -a \"$MNT\"");
    EXPECT_NE(top.find("\nattrs\n"), std::string::npos) << top;
    EXPECT_EQ(top.find("myfs"), std::string::npos) << top;
    EXPECT_EQ(run("stat -f -c '%S %l' \"$MNT\""), "1024 255\n");

    run("mkdir \"$MNT/dir\" && echo text > \"$MNT/dir/file\"");
    run("ln -s ../attrs \"$MNT/dir/link\"");
    EXPECT_EQ(run("readlink \"$MNT/dir/link\""), "../attrs\n");
    run("mv \"$MNT/dir/file\" \"$MNT/dir/renamed\" && chmod 600 \"$MNT/dir/renamed\"");
    EXPECT_EQ(run("stat -c '%a %s' \"$MNT/dir/renamed\" && cat \"$MNT/dir/renamed\""),
              "600 5\ntext\n");
    run("setfattr -n user.view -v 1 \"$MNT/dir\" && touch -m -d @1500000000 \"$MNT/dir\"");
    EXPECT_EQ(run("getfattr --only-values -n user.view \"$MNT/dir\"; echo; stat -c %Y \"$MNT/dir\""),
              "1\n1500000000\n");
    run("truncate -s 2 \"$MNT/dir/renamed\" && rm \"$MNT/dir/renamed\" \"$MNT/dir/link\"");
    run("rmdir \"$MNT/dir\"");
    EXPECT_EQ(run("ls -a \"$MNT\""), top);
}

TEST_F(VolumeRootMount, PathsAreRefusedWhereTheKernelMountPointWouldPassTheLimit)
{
    // Sixteen directories of 240 characters make a path of 3856 bytes; below
    // them a name of 233 characters gives a path of 4090 bytes, which the
    // kernel takes as "/myfs" and 4090 bytes, and one of 234 characters one
    // byte too many. The shell walks down one level at a time, since the
    // host's own paths include the mount point.
    const std::string names = "A=$(printf '%0240d' 0 | tr 0 a); "
                              "F=$(printf '%0233d' 0 | tr 0 f); ";
    const std::string down = "cd \"$MNT\" && for i in $(seq 16); do cd $A; done && ";
    run(names + "cd \"$MNT\" && for i in $(seq 16); do mkdir $A && cd $A; done && "
                "touch $F && test -f $F");
    std::string error = refused(names + down + "touch ${F}g");
    EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
    error = refused(names + down + "mv $F ${F}g");
    EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
    run(names + "rm -r \"$MNT/$A\"");
}

}  // namespace
