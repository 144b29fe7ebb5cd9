// Errors as the host sees them through a wfsmount mount of a fixture volume:
// each refused call gives its errno and leaves the tree as it was; a full
// volume keeps what was written readable, stays usable, and gets its space
// back when files are removed.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/host_tree.h"
#include "tests/wfs/open_and_close.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;
using wfs_test::open_and_close;

// One case of the parameterized test below: a call the mount must refuse, and the errno it must
// leave behind.
struct RefusedCall {
    const char* name;
    // Each lambda gets the mount's "myfs/" folder with a trailing slash and returns the raw result
    // of one system call, so errno is still the one that call set.
    std::function<int(const std::string& root)> call;  // 0 or -1 with errno
    int expected_errno;
};

class MountErrors : public testing::TestWithParam<RefusedCall> {};

// The same steps run for every case: build a small known tree, snapshot it, make the refused call,
// and compare the tree again before checking the unmounted image.
TEST_P(MountErrors, GivesItsErrnoAndChangesNothing)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Read from the image before mounting and handed to check_volume at the end, so the final
    // check is given what the fixture already holds.
    std::set<int64_t> stale_links = wfs_test::fixture_long_links(image.path());
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        // The cases need a directory that is not empty: "full" holding "file" makes rmdir and
        // rename onto it answer ENOTEMPTY, and unlink of it answer EISDIR.
        ASSERT_EQ(mkdir((root + "full").c_str(), 0755), 0);
        ASSERT_EQ(open_and_close(root + "full/file", O_CREAT | O_WRONLY), 0);
        // Taken after the setup, so the comparison below sees only what the refused call itself
        // might have changed.
        wfs_test::HostTree before = wfs_test::read_host_tree(root);

        // Cleared first, so a call that returns -1 without setting errno cannot pass on a value
        // left by an earlier call.
        errno = 0;
        EXPECT_EQ(GetParam().call(root), -1);
        EXPECT_EQ(errno, GetParam().expected_errno) << strerror(errno);
        EXPECT_EQ(wfs_test::read_host_tree(root), before);
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    // Runs after the harness scope closes, so the image is checked unmounted.
    wfs_test::check_volume(image.path(), stale_links);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MountErrors,
    testing::Values(
        RefusedCall{"OpenOfAMissingFile",
                    [](const std::string& root) {
                        return open_and_close(root + "missing", O_RDONLY);
                    },
                    ENOENT},
        RefusedCall{"RenameOfAMissingFile",
                    [](const std::string& root) {
                        return rename((root + "missing").c_str(), (root + "other").c_str());
                    },
                    ENOENT},
        RefusedCall{"DirectoryOverAnExistingName",
                    [](const std::string& root) { return mkdir((root + "hello.txt").c_str(), 0755); },
                    EEXIST},
        RefusedCall{"ExclusiveCreateOfAnExistingFile",
                    [](const std::string& root) {
                        return open_and_close(root + "hello.txt", O_CREAT | O_EXCL | O_WRONLY);
                    },
                    EEXIST},
        RefusedCall{"FileAsADirectory",
                    [](const std::string& root) {
                        // "hello.txt" is a regular file, so a path through it as a folder must
                        // fail with ENOTDIR.
                        return open_and_close(root + "hello.txt/x", O_CREAT | O_WRONLY);
                    },
                    ENOTDIR},
        RefusedCall{"RemoveDirectoryOfAFile",
                    [](const std::string& root) { return rmdir((root + "hello.txt").c_str()); },
                    ENOTDIR},
        RefusedCall{"DirectoryOverAFile",
                    [](const std::string& root) {
                        // A directory may not replace a file, and a file may not replace a
                        // directory (EISDIR below).
                        return rename((root + "full").c_str(), (root + "hello.txt").c_str());
                    },
                    ENOTDIR},
        RefusedCall{"WriteToADirectory",
                    [](const std::string& root) { return open_and_close(root + "sub", O_WRONLY); },
                    EISDIR},
        RefusedCall{"FileOverADirectory",
                    [](const std::string& root) {
                        return rename((root + "hello.txt").c_str(), (root + "full").c_str());
                    },
                    EISDIR},
        RefusedCall{"UnlinkOfADirectory",
                    [](const std::string& root) { return unlink((root + "full").c_str()); },
                    EISDIR},
        RefusedCall{"RemoveOfAFullDirectory",
                    [](const std::string& root) { return rmdir((root + "full").c_str()); },
                    ENOTEMPTY},
        RefusedCall{"DirectoryOverAFullDirectory",
                    [](const std::string& root) {
                        // Renaming onto a directory is only allowed when the target is empty;
                        // "full" holds "file".
                        return rename((root + "sub").c_str(), (root + "full").c_str());
                    },
                    ENOTEMPTY},
        RefusedCall{"NameOf256Bytes",
                    [](const std::string& root) {
                        // 256 bytes is one past the 255-byte name limit.
                        return open_and_close(root + std::string(256, 'n'), O_CREAT | O_WRONLY);
                    },
                    ENAMETOOLONG},
        RefusedCall{"DirectoryIntoItsOwnSubtree",
                    [](const std::string& root) {
                        return rename((root + "sub").c_str(), (root + "sub/inner").c_str());
                    },
                    EINVAL},
        // The format has no place for hard links.
        RefusedCall{"HardLink",
                    [](const std::string& root) {
                        return link((root + "hello.txt").c_str(), (root + "second").c_str());
                    },
                    EPERM}),
    [](const testing::TestParamInfo<RefusedCall>& info) { return info.param.name; });

// Writes a file until the volume is full: the bytes written read back, other
// files can still be changed, and removing the file gives its blocks back.
TEST(MountFullVolume, KeepsWhatWasWrittenAndGivesTheSpaceBack)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::set<int64_t> stale_links = wfs_test::fixture_long_links(image.path());
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string root = harness.mount_point() + "/myfs/";
        // Taken before "filler" exists; the free count must return to this value once it is
        // removed.
        struct statvfs before;
        ASSERT_EQ(statvfs(root.c_str(), &before), 0);

        int fd = open((root + "filler").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> chunk(65536);
        std::vector<uint8_t> written;
        int error = 0;
        // Writes 64 KiB per round until a write fails, keeping only what each write accepted.
        for (int round = 0; error == 0; round++) {
            // Byte i of round r is (i*7 + r) mod 256; for example, byte 1 of round 2 is 9. Each
            // round therefore differs from its neighbours, so a chunk stored in the wrong place
            // changes the hash.
            for (size_t i = 0; i < chunk.size(); i++)
                chunk[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(round));
            // A write may accept fewer bytes than asked near the end of the space; only the count
            // it reports is appended, so "written" matches the file exactly.
            ssize_t count = write(fd, chunk.data(), chunk.size());
            if (count < 0)
                error = errno;
            else
                written.insert(written.end(), chunk.begin(), chunk.begin() + count);
            // Stops the test instead of looping forever if the mount never reports a full volume.
            ASSERT_LT(round, 100000) << "the volume never filled";
        }
        close(fd);
        EXPECT_EQ(error, ENOSPC);
        ASSERT_FALSE(written.empty());

        std::string unused;
        // The whole file is compared through its SHA-256 hash, not byte by byte.
        std::string expected = wfs_test::sha256_hex(written);
        EXPECT_EQ(wfs_test::read_host_file(root + "filler", &unused), expected);
        struct stat status;
        ASSERT_EQ(stat((root + "filler").c_str(), &status), 0);
        // The size must be exactly what the writes accepted: no partial write beyond a reported
        // count is kept.
        EXPECT_EQ(status.st_size, static_cast<off_t>(written.size()));
        // Still usable: an existing file can be rewritten in place.
        EXPECT_EQ(harness.run("printf changed > \"$MNT/myfs/hello.txt\" && cat \"$MNT/myfs/hello.txt\"")
                      .output,
                  "changed");

        ASSERT_EQ(unlink((root + "filler").c_str()), 0);
        struct statvfs after;
        ASSERT_EQ(statvfs(root.c_str(), &after), 0);
        // Removing "filler" must return every block it took. This runs after hello.txt was
        // rewritten, so that rewrite must not have left the free count changed either.
        EXPECT_EQ(after.f_bfree, before.f_bfree);
        // A new file can be created once the space is back.
        EXPECT_EQ(open_and_close(root + "again", O_CREAT | O_WRONLY), 0);
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    wfs_test::check_volume(image.path(), stale_links);
}

}  // namespace
