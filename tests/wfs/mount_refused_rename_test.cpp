// Renames that would strand a directory or give one a second name, through
// a wfsmount mount of a new volume: a directory moved into its own subtree,
// at any depth, and renames from or onto "." and "..". Each is refused with
// its errno and leaves the tree as it was; after unmounting, the volume is
// consistent on disk. The host's own path walk already refuses these before
// they reach the mount (the volume's hooks refuse them as well, which the
// hook tests show in-process); this pins what a program on the mount sees.
// All cases share one mount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/host_tree.h"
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

struct RefusedRename {
    const char* label;
    const char* from;
    const char* to;
    int expected_errno;
};

const RefusedRename refused_renames[] = {
    {"DirectoryIntoItsChild", "a", "a/b/moved", EINVAL},
    {"DirectoryThreeLevelsDown", "a", "a/b/c/d/moved", EINVAL},
    {"MiddleDirectoryIntoItsChild", "a/b", "a/b/c/moved", EINVAL},
    {"DirectoryOntoItsOwnChild", "a/b", "a/b/c", EINVAL},
    {"DotOfADirectory", "a/.", "moved", EBUSY},
    {"DotDotOfADirectory", "a/b/..", "moved", EBUSY},
    {"OntoDot", "f", "a/.", EBUSY},
    {"OntoDotDot", "f", "a/b/..", EBUSY},
    {"DotDotIntoItsOwnChild", "a/b/..", "a/b/c/moved", EBUSY},
};

TEST(MountRefusedRenames, GiveTheirErrnoAndLeaveTheTreeAsItWas)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image = folder / "volume.img";
    test_support::CommandResult made
        = test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "16M", image, "renames"});
    ASSERT_EQ(made.exit_status, 0) << made.error_output;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        ASSERT_EQ(harness.run("mkdir -p \"$MNT/myfs/a/b/c/d\" && echo file > \"$MNT/myfs/f\"")
                      .exit_status,
                  0);
        wfs_test::HostTree before = wfs_test::read_host_tree(root);
        for (const RefusedRename& rename_case : refused_renames) {
            SCOPED_TRACE(rename_case.label);
            errno = 0;
            EXPECT_EQ(rename((root + rename_case.from).c_str(), (root + rename_case.to).c_str()),
                      -1);
            EXPECT_EQ(errno, rename_case.expected_errno) << strerror(errno);
            EXPECT_EQ(wfs_test::read_host_tree(root), before);
        }
        // The same directories still move where they may.
        EXPECT_EQ(rename((root + "a/b/c").c_str(), (root + "c").c_str()), 0);
        EXPECT_EQ(rename((root + "c").c_str(), (root + "a/b/c").c_str()), 0);
        EXPECT_EQ(wfs_test::read_host_tree(root), before);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    wfs_test::check_volume(image);
}

}  // namespace
