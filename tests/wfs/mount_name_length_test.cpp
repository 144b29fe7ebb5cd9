// Names longer than a directory can hold, through a wfsmount mount of a new
// volume: every call that looks such a name up, as the last component or on
// the way, answers ENAMETOOLONG (not ENOENT) and changes nothing, while a
// name of 255 bytes is made, found and removed. All cases share one mount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/open_and_close.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

using test_support::FuseMountHarness;
using wfs_test::open_and_close;

// One row of the table below: label names the call in the failure trace, and call gets the path
// under test plus the path of an existing file, which only the rename rows use. Each call answers
// 0 on success or -1 with errno set.
struct LongNameCall {
    const char* label;
    std::function<int(const std::string& path, const std::string& existing)> call;
};

// opendir gives a pointer rather than a number, so its result is folded into the table's 0 or -1;
// on failure errno is left as opendir set it.
int open_directory_and_close(const std::string& path)
{
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return -1;
    closedir(directory);
    return 0;
}

// 18 calls, each tried on 4 paths, so 72 checks. Calls whose result is a length, such as readlink
// and getxattr, are folded to -1 or 0 so that only failure counts.
const LongNameCall long_name_calls[] = {
    {"Stat", [](const std::string& path, const std::string&) {
         struct stat status;
         return stat(path.c_str(), &status);
     }},
    {"Lstat", [](const std::string& path, const std::string&) {
         struct stat status;
         return lstat(path.c_str(), &status);
     }},
    {"Access", [](const std::string& path, const std::string&) {
         return access(path.c_str(), F_OK);
     }},
    {"Open", [](const std::string& path, const std::string&) {
         return open_and_close(path, O_RDONLY);
     }},
    {"Create", [](const std::string& path, const std::string&) {
         return open_and_close(path, O_CREAT | O_WRONLY);
     }},
    {"OpenDirectory", [](const std::string& path, const std::string&) {
         return open_directory_and_close(path);
     }},
    {"MakeDirectory", [](const std::string& path, const std::string&) {
         return mkdir(path.c_str(), 0755);
     }},
    {"Unlink", [](const std::string& path, const std::string&) { return unlink(path.c_str()); }},
    {"RemoveDirectory",
     [](const std::string& path, const std::string&) { return rmdir(path.c_str()); }},
    {"RenameFrom", [](const std::string& path, const std::string& existing) {
         // The long path is the source and the target is a short name beside the existing file, so
         // only the source can give ENAMETOOLONG.
         return rename(path.c_str(), (existing + ".moved").c_str());
     }},
    {"RenameTo", [](const std::string& path, const std::string& existing) {
         // The source is the existing file, so a refusal must come from the long target; a success
         // would move the file away and change the tree compared after the loop.
         return rename(existing.c_str(), path.c_str());
     }},
    {"Chmod", [](const std::string& path, const std::string&) { return chmod(path.c_str(), 0600); }},
    {"Chown", [](const std::string& path, const std::string&) { return chown(path.c_str(), 1, 1); }},
    {"Truncate",
     [](const std::string& path, const std::string&) { return truncate(path.c_str(), 0); }},
    {"ReadLink", [](const std::string& path, const std::string&) {
         char buffer[64];
         return readlink(path.c_str(), buffer, sizeof(buffer)) < 0 ? -1 : 0;
     }},
    {"Symlink", [](const std::string& path, const std::string&) {
         // The link's target is short; only the name being made is too long.
         return symlink("target", path.c_str());
     }},
    {"SetTimes", [](const std::string& path, const std::string&) {
         return utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
     }},
    {"GetAttribute", [](const std::string& path, const std::string&) {
         char buffer[16];
         return getxattr(path.c_str(), "user.x", buffer, sizeof(buffer)) < 0 ? -1 : 0;
     }},
};

TEST(MountLongNames, EveryLookupAnswersNameTooLongAndChangesNothing)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string image = folder / "volume.img";
    test_support::CommandResult made
        = test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "16M", image, "names"});
    ASSERT_EQ(made.exit_status, 0) << made.error_output;
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        ASSERT_EQ(mkdir((root + "dir").c_str(), 0755), 0);
        ASSERT_EQ(open_and_close(root + "file", O_CREAT | O_WRONLY), 0);
        // A 255-byte name is made before the snapshot, so the snapshot holds it and the end of the
        // test can find and remove it.
        std::string longest_name(255, 'n');
        ASSERT_EQ(open_and_close(root + "dir/" + longest_name, O_CREAT | O_WRONLY), 0);
        // Snapshot of the whole tree before any failing call, compared once every call has been
        // tried.
        wfs_test::HostTree before = wfs_test::read_host_tree(root);

        std::string too_long(256, 'n');
        // The too-long name is tried as the last component at the root and in dir, and as a
        // component on the way (followed by /inner) at both places.
        const std::string paths[] = {root + too_long, root + "dir/" + too_long,
                                     root + too_long + "/inner",
                                     root + "dir/" + too_long + "/inner"};
        for (const LongNameCall& call : long_name_calls) {
            for (const std::string& path : paths) {
                // The trace shows the label, the first 12 bytes of the path below root and the
                // length below root; the four paths give 256, 260, 262 and 266.
                SCOPED_TRACE(std::string(call.label) + " " + path.substr(root.size(), 12) + "... "
                             + std::to_string(path.size() - root.size()));
                // Cleared first so that a stale ENAMETOOLONG from the previous call cannot pass
                // for this one.
                errno = 0;
                EXPECT_EQ(call.call(path, root + "file"), -1);
                EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
            }
        }
        // Create, MakeDirectory, Symlink and RenameTo would each add or move an entry if they had
        // wrongly succeeded; an equal tree shows none did.
        EXPECT_EQ(wfs_test::read_host_tree(root), before);

        // The longest name a directory holds is found and removed.
        struct stat status;
        EXPECT_EQ(stat((root + "dir/" + longest_name).c_str(), &status), 0);
        EXPECT_EQ(unlink((root + "dir/" + longest_name).c_str()), 0);
        errno = 0;
        // errno is cleared before the stat so that ENOENT must come from this lookup.
        EXPECT_EQ(stat((root + "dir/" + longest_name).c_str(), &status), -1);
        EXPECT_EQ(errno, ENOENT);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    // Runs after the harness has gone out of scope, on the image file alone.
    wfs_test::check_volume(image);
}

}  // namespace
