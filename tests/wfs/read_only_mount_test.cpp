// Read-only mounts ("-o ro") through wfsmount: reading everything and trying
// every kind of change (each refused with EROFS) leave the image byte for
// byte as it was, clean flag and log included; a volume whose log needs
// replaying is refused, since the replay would have to write.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/open_and_close.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace {

using test_support::FuseMountHarness;
using wfs_test::open_and_close;

// A change tried on the mounted volume (root: its "myfs" folder; file and
// folder: an existing regular file and directory): 0, or -1 with errno.
struct Change {
    // Each call gets the volume's "myfs" folder, an existing file and an existing directory. It
    // returns 0, or -1 with errno set.
    const char* name;
    std::function<int(const std::string& root, const std::string& file,
                      const std::string& folder)>
        call;
};

// Every change is expected to fail with EROFS. The entries that create something use "new" under
// the root.
const Change changes[] = {
    {"create",
     [](auto& root, auto&, auto&) { return open_and_close(root + "/new", O_CREAT | O_WRONLY); }},
    {"open for writing", [](auto&, auto& file, auto&) { return open_and_close(file, O_WRONLY); }},
    {"truncate", [](auto&, auto& file, auto&) { return truncate(file.c_str(), 0); }},
    {"mkdir", [](auto& root, auto&, auto&) { return mkdir((root + "/new").c_str(), 0755); }},
    {"symlink", [](auto& root, auto&, auto&) { return symlink("x", (root + "/new").c_str()); }},
    {"unlink", [](auto&, auto& file, auto&) { return unlink(file.c_str()); }},
    {"rmdir", [](auto&, auto&, auto& folder) { return rmdir(folder.c_str()); }},
    {"rename",
     [](auto& root, auto& file, auto&) { return rename(file.c_str(), (root + "/new").c_str()); }},
    {"chmod", [](auto&, auto& file, auto&) { return chmod(file.c_str(), 0600); }},
    {"chown", [](auto&, auto& file, auto&) { return chown(file.c_str(), 1, 1); }},
};

// The first regular file and the last directory the tree lists.
void pick_targets(const wfs_test::HostTree& tree, const std::string& root, std::string* file,
                  std::string* folder)
{
    // The file is set only once, so it is the first regular file. The folder is overwritten for
    // each directory, so it ends as the last one.
    for (const auto& [path, entry] : tree) {
        if (entry.kind == "file" && file->empty())
            *file = root + "/" + path;
        if (entry.kind == "dir")
            *folder = root + "/" + path;
    }
}

class ReadOnlyMount : public testing::TestWithParam<const char*> {};

TEST_P(ReadOnlyMount, LeavesTheImageByteForByteAndRefusesEveryChange)
{
    // Skips the test where /dev/fuse cannot be opened.
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image(GetParam());
    ASSERT_TRUE(image.unpacked());
    // Snapshot of the whole image before mounting, compared byte for byte at the end.
    std::vector<uint8_t> before = image.Contents();
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", "-o", "ro", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs";
        wfs_test::HostTree tree = wfs_test::read_host_tree(root);
        // Reading the whole tree must succeed for every entry.
        for (const auto& [path, entry] : tree)
            EXPECT_EQ(entry.error, "") << path;
        std::string file;
        std::string folder;
        pick_targets(tree, root, &file, &folder);
        ASSERT_FALSE(file.empty());
        ASSERT_FALSE(folder.empty());
        for (const Change& change : changes) {
            // errno is cleared first so a leftover EROFS from the previous change cannot pass.
            errno = 0;
            EXPECT_EQ(change.call(root, file, folder), -1) << change.name;
            EXPECT_EQ(errno, EROFS) << change.name;
        }
        struct statvfs status;
        ASSERT_EQ(statvfs(root.c_str(), &status), 0);
        // The mount itself must report itself read-only.
        EXPECT_NE(status.f_flag & ST_RDONLY, 0u);
        // After all the refused changes, the tree must read exactly as before.
        EXPECT_EQ(wfs_test::read_host_tree(root), tree);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        // Unmounting must make the program exit with status 0.
        EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    EXPECT_TRUE(image.Contents() == before);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadOnlyMount,
                         testing::Values("tiny-1k", "dirs-4k", "noindex-8k"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Dashes become underscores so the fixture name works as a gtest
                             // parameter name.
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-')
                                     c = '_';
                             }
                             return name;
                         });

TEST(ReadOnlyMountOfACrashedVolume, IsRefusedAndLeavesTheLogUnreplayed)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    // This fixture's log needs replaying, which a read-only mount cannot do.
    wfs_test::FixtureImage image("tiny-1k-dirty");
    ASSERT_TRUE(image.unpacked());
    std::vector<uint8_t> before = image.Contents();
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", "-o", "ro", image.path()});
    // The mount must fail to start. The program then exits on its own with status 1.
    EXPECT_FALSE(harness.start());
    ASSERT_TRUE(harness.wait_for_exit());
    EXPECT_EQ(harness.exit_status(), 1);
    EXPECT_NE(harness.program_stdout().find(
                  "wfs: The volume's log needs to be replayed, which a read-only mount cannot "
                  "do: mount it writable once.\n"),
              std::string::npos)
        << harness.program_stdout();
    EXPECT_NE(harness.program_stderr().find("Error: Mounting FS failed: Read-only file system\n"),
              std::string::npos)
        << harness.program_stderr();
    // Even the refused mount must not touch the image, so the log is still there to replay.
    EXPECT_TRUE(image.Contents() == before);
}

}  // namespace
