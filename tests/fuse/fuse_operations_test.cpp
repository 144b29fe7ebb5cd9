/*
 * Drives the FUSE front end's operation functions directly, with no host mount, against a test
 * kernel whose root file system has the memory volume mounted at "/myfs". Tests call the
 * frontend_* functions either by path or through a fuse_file_info that carries a descriptor from
 * open, opendir or create, then check the negative errno returned, the stat or statvfs record
 * filled in, and what the memory volume recorded (last open mode, file contents, sync count,
 * access mode). The FuseOperations fixture resets the volume state and debug mode before each test
 * and compares the global I/O context's descriptor count afterwards, so any operation that leaks a
 * descriptor fails its test. A listing record with a filler callback stands in for libfuse's
 * readdir buffer. Stdout and stderr capture checks debug-mode trace lines, and a final test checks
 * that fill_operations installs exactly the front end's table.
 */
#include "fuse/fuse_operations.h"

#include "fuse/open_file_operations.h"
#include "fuse/xattr_operations.h"
#include "kernel/open_mode.h"
#include "kernel_start/debug_mode.h"
#include "tests/fuse/memory_volume.h"
#include "tests/fuse/test_kernel.h"
#include "vfs/io_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace wfsmount {
namespace {

using fuse_test::bring_up_test_kernel;
using fuse_test::memory_volume_device;
using fuse_test::ROOT_FILE_SYSTEM_DEVICE;
using testing::ElementsAre;
using testing::IsEmpty;

// What a readdir delivered.
struct listing {
    // Entries in the order the filler received them; stats runs parallel to names, so the same
    // index describes the same entry.
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    size_t capacity = SIZE_MAX;  // entries the filler accepts before it is full
};

// Filler with libfuse's signature. Returning 1 signals a full buffer, which
// ReaddirStopsWhenTheFillerIsFull relies on to end the listing. Offset and flags must be 0, so the
// front end has to deliver the whole directory in one pass without offsets. With the default
// capacity of SIZE_MAX it never reports full.
int collect_entry(void* buffer, const char* name, const struct stat* stat, off_t offset,
                  fuse_fill_dir_flags flags)
{
    listing* collected = static_cast<listing*>(buffer);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(flags, 0);
    if (collected->names.size() == collected->capacity)
        return 1;
    collected->names.push_back(name);
    collected->stats.push_back(*stat);
    return 0;
}

// Path-based listing: offset 0 and no file info, so the front end has to resolve the path itself
// instead of using an open directory handle.
int readdir(const char* path, listing* collected)
{
    return frontend_readdir(path, collected, collect_entry, 0, nullptr,
                            static_cast<fuse_readdir_flags>(0));
}

// A null file info makes the front end look the node up by path.
int getattr(const char* path, struct stat* stat)
{
    return frontend_getattr(path, stat, nullptr);
}

// Any failure counts as absent, ENAMETOOLONG included, so tests can check both "not created" and
// "not found" with it.
bool exists(const char* path)
{
    struct stat stat;
    return getattr(path, &stat) == 0;
}

// Number of descriptors in use in the kernel's global I/O context; the fixture compares it before
// and after each test to catch descriptors left open.
uint32_t open_descriptor_count()
{
    return fssh::get_global_io_context()->used_count;
}

// Every test starts with the memory volume in its initial state and checks
// at the end that no operation left a descriptor open. Tests remove what
// they create in the root file system.
class FuseOperations : public testing::Test {
protected:
    // The kernel comes up first. Assigning a default volume_state then puts back the initial
    // contents, modes, flags and counters, so settings such as read_only or failing_read_dir_entry
    // never carry over from one test to the next. The baseline count is taken only after this
    // reset.
    void SetUp() override
    {
        bring_up_test_kernel();
        set_debug_mode(false);
        memory_volume::state() = memory_volume::volume_state{};
        descriptors_before_ = open_descriptor_count();
    }

    // Debug mode is switched off again so a tracing test cannot make later tests write trace
    // lines.
    void TearDown() override
    {
        set_debug_mode(false);
        EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "a descriptor was left open";
    }

private:
    uint32_t descriptors_before_ = 0;
};

// The bare "/" resolves to the root file system's root node: inode 1 on the root file system's
// device, a 0755 directory.
TEST_F(FuseOperations, GetattrOfRootReportsTheRootFileSystemsRoot)
{
    struct stat stat;
    ASSERT_EQ(getattr("/", &stat), 0);
    EXPECT_EQ(stat.st_ino, 1u);
    EXPECT_EQ(stat.st_dev, static_cast<dev_t>(ROOT_FILE_SYSTEM_DEVICE));
    EXPECT_EQ(stat.st_mode, S_IFDIR | 0755u);
    EXPECT_EQ(stat.st_nlink, 1u);
    EXPECT_EQ(stat.st_blksize, 65536);
}

// The mount point resolves to the mounted volume's root, not to the directory it covers, so both
// the inode and the device are the volume's.
TEST_F(FuseOperations, GetattrOfMountPointReportsTheMountedVolumesRoot)
{
    struct stat stat;
    ASSERT_EQ(getattr("/myfs", &stat), 0);
    EXPECT_EQ(stat.st_ino, static_cast<ino_t>(memory_volume::ROOT_ID));
    EXPECT_EQ(stat.st_dev, static_cast<dev_t>(memory_volume_device()));
    EXPECT_NE(stat.st_dev, static_cast<dev_t>(ROOT_FILE_SYSTEM_DEVICE));
}

// The record is filled with 0xab first. Zeros after a failure show that the front end clears the
// record before converting it, even when the lookup fails.
TEST_F(FuseOperations, GetattrFailureStillConvertsTheZeroedRecord)
{
    struct stat stat;
    memset(&stat, 0xab, sizeof(stat));
    EXPECT_EQ(getattr("/missing", &stat), -ENOENT);
    EXPECT_EQ(stat.st_ino, 0u);
    EXPECT_EQ(stat.st_mode, 0u);
}

// Parameterized over FIFO, character, block and socket nodes. Each type is tried in the root file
// system and inside the volume, and both must answer EPERM and leave no entry behind.
class MknodOfOtherTypes : public FuseOperations, public testing::WithParamInterface<mode_t> {};

TEST_P(MknodOfOtherTypes, IsNotPermittedAndCreatesNothing)
{
    for (const char* path : {"/node", "/myfs/node"}) {
        EXPECT_EQ(frontend_mknod(path, GetParam() | 0644, 0), -EPERM) << path;
        EXPECT_FALSE(exists(path)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(NodeTypes, MknodOfOtherTypes,
                         testing::Values(S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK));

// The root file system refuses a plain file from mknod with EINVAL, and nothing is left behind.
TEST_F(FuseOperations, MknodOfRegularFileInRootFileSystemIsInvalid)
{
    EXPECT_EQ(frontend_mknod("/regular", S_IFREG | 0644, 0), -EINVAL);
    EXPECT_FALSE(exists("/regular"));
}

// On the volume, mknod creates by opening write-only with create and exclusive bits. "/myfs/file"
// exists in the initial volume state, so the second refusal comes from the exclusive bit. The
// failed call must not change the mode of the file it hit.
TEST_F(FuseOperations, MknodOfRegularFileInVolumeCreatesExclusively)
{
    ASSERT_EQ(frontend_mknod("/myfs/created", S_IFREG | 0640, 0), 0);
    EXPECT_EQ(memory_volume::state().last_open_mode,
              fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT | fssh::FSSH_O_EXCL);
    struct stat stat;
    ASSERT_EQ(getattr("/myfs/created", &stat), 0);
    EXPECT_EQ(stat.st_mode, S_IFREG | 0640u);

    // The exclusive-create bit makes an existing file an error.
    EXPECT_EQ(frontend_mknod("/myfs/created", S_IFREG | 0600, 0), -EEXIST);
    EXPECT_EQ(frontend_mknod("/myfs/file", S_IFREG | 0600, 0), -EEXIST);
    ASSERT_EQ(getattr("/myfs/created", &stat), 0);
    EXPECT_EQ(stat.st_mode, S_IFREG | 0640u);
}

// Runs a whole lifecycle in the root file system. A symlink always shows mode 0777, unlink of a
// directory is EISDIR, rmdir of a link is ENOTDIR, and a second rmdir of the same name is ENOENT.
TEST_F(FuseOperations, DirectoriesAndLinksAreMadeRenamedAndRemoved)
{
    ASSERT_EQ(frontend_mkdir("/dir", 0750), 0);
    struct stat stat;
    ASSERT_EQ(getattr("/dir", &stat), 0);
    EXPECT_EQ(stat.st_mode, S_IFDIR | 0750u);
    EXPECT_EQ(frontend_mkdir("/dir", 0750), -EEXIST);

    ASSERT_EQ(frontend_symlink("dir", "/link"), 0);
    ASSERT_EQ(getattr("/link", &stat), 0);
    EXPECT_EQ(stat.st_mode, S_IFLNK | 0777u);

    ASSERT_EQ(frontend_rename("/dir", "/renamed", 0), 0);
    EXPECT_FALSE(exists("/dir"));
    EXPECT_TRUE(exists("/renamed"));

    EXPECT_EQ(frontend_unlink("/renamed"), -EISDIR);
    EXPECT_EQ(frontend_rmdir("/link"), -ENOTDIR);
    EXPECT_EQ(frontend_unlink("/link"), 0);
    EXPECT_EQ(frontend_rmdir("/renamed"), 0);
    EXPECT_FALSE(exists("/renamed"));
    EXPECT_EQ(frontend_rmdir("/renamed"), -ENOENT);
}

// buffer_size is the size handed to readlink. expected is the NUL-terminated text it should leave
// in the buffer.
struct readlink_case {
    size_t buffer_size;
    const char* expected;
};

class ReadlinkIntoBuffer : public FuseOperations,
                           public testing::WithParamInterface<readlink_case> {};

// The buffer is one byte larger than the size passed and filled with '#', so the last byte acts as
// a guard. For the 8-byte target "abcdefgh", a size of 4 yields "abc" (3 bytes plus NUL), a size
// of 8 yields 7 characters, a size of 9 holds all 8 plus NUL, and a size of 1 leaves only the NUL.
TEST_P(ReadlinkIntoBuffer, CutsTheTextAtTheBuffersLastByte)
{
    ASSERT_EQ(frontend_symlink("abcdefgh", "/eight"), 0);
    std::vector<char> buffer(GetParam().buffer_size + 1, '#');
    EXPECT_EQ(frontend_readlink("/eight", buffer.data(), GetParam().buffer_size), 0);
    EXPECT_STREQ(buffer.data(), GetParam().expected);
    EXPECT_EQ(buffer.back(), '#') << "written past the buffer";
    EXPECT_EQ(frontend_unlink("/eight"), 0);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, ReadlinkIntoBuffer,
                         testing::Values(readlink_case{1, ""}, readlink_case{4, "abc"},
                                         readlink_case{8, "abcdefg"},
                                         readlink_case{9, "abcdefgh"},
                                         readlink_case{64, "abcdefgh"}));

// A directory is not a link (EINVAL), and a missing name is ENOENT.
TEST_F(FuseOperations, ReadlinkOfDirectoryIsInvalid)
{
    char buffer[16];
    EXPECT_EQ(frontend_readlink("/myfs", buffer, sizeof(buffer)), -EINVAL);
    EXPECT_EQ(frontend_readlink("/missing", buffer, sizeof(buffer)), -ENOENT);
}

// The root file system refuses to rename a directory named "boot", and both the old and the new
// name stay as they were.
TEST_F(FuseOperations, RenameOfBootIsNotPermitted)
{
    ASSERT_EQ(frontend_mkdir("/boot", 0755), 0);
    EXPECT_EQ(frontend_rename("/boot", "/elsewhere", 0), -EPERM);
    EXPECT_TRUE(exists("/boot"));
    EXPECT_FALSE(exists("/elsewhere"));
    EXPECT_EQ(frontend_rmdir("/boot"), 0);
}

// The refused rename must leave both directories and the child in place. The test removes them
// afterwards because the fixture does not clean up the root file system.
TEST_F(FuseOperations, RenameOntoNonEmptyDirectoryIsNotEmpty)
{
    ASSERT_EQ(frontend_mkdir("/source", 0755), 0);
    ASSERT_EQ(frontend_mkdir("/target", 0755), 0);
    ASSERT_EQ(frontend_mkdir("/target/child", 0755), 0);
    EXPECT_EQ(frontend_rename("/source", "/target", 0), -ENOTEMPTY);
    EXPECT_TRUE(exists("/source"));
    EXPECT_TRUE(exists("/target/child"));
    EXPECT_EQ(frontend_rmdir("/target/child"), 0);
    EXPECT_EQ(frontend_rmdir("/target"), 0);
    EXPECT_EQ(frontend_rmdir("/source"), 0);
}

// A path of 4096 bytes or more does not fit the kernel's path buffer; every
// operation answers ENAMETOOLONG ("File name too long") for it, not the
// kernel's EOVERFLOW.
TEST_F(FuseOperations, OverLongPathIsNameTooLongForEveryOperation)
{
    std::string longest = "/";  // 4095 bytes of names that fit: still fits
    // Two-byte names keep every component well under the name limit, so only the total length
    // matters. Starting from 1 byte, 1364 appends of "aa/" reach 4093 bytes, and the next would
    // pass 4095. The resize pads to 4095 bytes, and too_long is 4096.
    while (longest.size() + 3 <= 4095)
        longest += "aa/";
    longest.resize(4095, 'a');
    std::string too_long = longest + "a";
    const char* path = too_long.c_str();
    struct stat stat;
    char buffer[16];
    struct statvfs statvfs = {};
    listing collected;
    // The 4095-byte path fits and is simply not there (ENOENT); one byte more is ENAMETOOLONG.
    // This shows that the limit, not the lookup, produces the error.
    EXPECT_EQ(getattr(longest.c_str(), &stat), -ENOENT);
    EXPECT_EQ(getattr(path, &stat), -ENAMETOOLONG);
    EXPECT_EQ(frontend_readlink(path, buffer, sizeof(buffer)), -ENAMETOOLONG);
    EXPECT_EQ(frontend_mknod(path, S_IFREG | 0644, 0), -ENAMETOOLONG);
    EXPECT_EQ(frontend_mkdir(path, 0755), -ENAMETOOLONG);
    EXPECT_EQ(frontend_unlink(path), -ENAMETOOLONG);
    EXPECT_EQ(frontend_rmdir(path), -ENAMETOOLONG);
    EXPECT_EQ(frontend_symlink("target", path), -ENAMETOOLONG);
    EXPECT_EQ(frontend_rename(path, "/x", 0), -ENAMETOOLONG);
    EXPECT_EQ(frontend_rename("/myfs/file", path, 0), -ENAMETOOLONG);
    EXPECT_EQ(frontend_link(path, "/x"), -ENAMETOOLONG);
    EXPECT_EQ(frontend_link("/myfs/file", path), -ENAMETOOLONG);
    EXPECT_EQ(frontend_chmod(path, 0644, nullptr), -ENAMETOOLONG);
    EXPECT_EQ(frontend_chown(path, 0, 0, nullptr), -ENAMETOOLONG);
    EXPECT_EQ(frontend_truncate(path, 0, nullptr), -ENAMETOOLONG);
    fuse_file_info info = {};
    EXPECT_EQ(frontend_open(path, &info), -ENAMETOOLONG);
    EXPECT_EQ(frontend_read(path, buffer, sizeof(buffer), 0, nullptr), -ENAMETOOLONG);
    EXPECT_EQ(frontend_write(path, "x", 1, 0, nullptr), -ENAMETOOLONG);
    EXPECT_EQ(readdir(path, &collected), -ENAMETOOLONG);
    EXPECT_EQ(frontend_access(path, 0), -ENAMETOOLONG);
    // statfs reports the mounted volume whatever the path, so even an over-long path succeeds.
    EXPECT_EQ(frontend_statfs(path, &statvfs), 0);
}

// "/deep" with sixteen directories of 240-byte names below it: its deepest
// entry has a path of 3861 bytes.
class DeepTree : public FuseOperations {
protected:
    // Builds the tree from the overview comment above. Each level adds "/" plus 240 bytes, so the
    // deepest path is 5 + 16 × 241 = 3861 bytes. Each level uses its own letter, 'a' through 'p'.
    // Every level's full path is stored for deepest() and remove_tree.
    void SetUp() override
    {
        FuseOperations::SetUp();
        std::string path = "/deep";
        ASSERT_EQ(frontend_mkdir(path.c_str(), 0755), 0);
        for (int level = 0; level < 16; level++) {
            path += "/" + std::string(240, static_cast<char>('a' + level));
            ASSERT_EQ(frontend_mkdir(path.c_str(), 0755), 0) << path.size();
            levels_.push_back(path);
        }
    }

    // Removes the tree, wherever it now stands, deepest first.
    void remove_tree(const std::string& top)
    {
        // Each stored path keeps its part below "/deep" and gets the current top prefixed, so the
        // tree can be removed after a rename. Removal goes deepest first because rmdir needs empty
        // directories.
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level)
            EXPECT_EQ(frontend_rmdir((top + level->substr(strlen("/deep"))).c_str()), 0);
        EXPECT_EQ(frontend_rmdir(top.c_str()), 0);
    }

    std::string deepest() const { return levels_.back(); }

private:
    std::vector<std::string> levels_;
};

// Renaming the top directory to a name 235 bytes longer would give the
// deepest entry a path of 4096 bytes, which could never be listed or removed
// again: the rename is refused and the tree stays where it was.
TEST_F(DeepTree, RenameThatWouldPushEntriesPastTheLimitIsRefused)
{
    // "/" plus 239 bytes replaces the 5 bytes of "/deep", a gain of 235, so the deepest entry
    // would become 3861 + 235 = 4096 bytes, one past the limit.
    std::string too_long = "/" + std::string(4 + 235, 'r');
    EXPECT_EQ(frontend_rename("/deep", too_long.c_str(), 0), -ENAMETOOLONG);
    EXPECT_TRUE(exists(deepest().c_str()));
    EXPECT_FALSE(exists(too_long.c_str()));
    remove_tree("/deep");
}

TEST_F(DeepTree, RenameThatKeepsEntriesWithinTheLimitGoesAhead)
{
    // 239 bytes replace "/deep", a gain of 234: 3861 + 234 = 4095, still within the limit.
    std::string longest = "/" + std::string(4 + 234, 'r');  // the deepest path: 4095 bytes
    ASSERT_EQ(frontend_rename("/deep", longest.c_str(), 0), 0);
    std::string moved = longest + deepest().substr(strlen("/deep"));
    EXPECT_EQ(moved.size(), 4095u);
    EXPECT_TRUE(exists(moved.c_str()));
    listing collected;
    // The deepest entry must still be listable at exactly 4095 bytes, not only visible to getattr.
    EXPECT_EQ(readdir(moved.c_str(), &collected), 0);
    remove_tree(longest);
}

// Any rename flag is refused with EINVAL. The target "/second" exists as a link, so a flag that
// did take effect would change something visible, and the checks that follow would catch it.
class RenameWithFlags : public FuseOperations,
                        public testing::WithParamInterface<unsigned int> {};

TEST_P(RenameWithFlags, IsRefusedAndChangesNothing)
{
    ASSERT_EQ(frontend_mkdir("/first", 0755), 0);
    ASSERT_EQ(frontend_symlink("first", "/second"), 0);
    EXPECT_EQ(frontend_rename("/first", "/second", GetParam()), -EINVAL);
    struct stat stat;
    ASSERT_EQ(getattr("/first", &stat), 0);
    EXPECT_TRUE(S_ISDIR(stat.st_mode));
    ASSERT_EQ(getattr("/second", &stat), 0);
    EXPECT_TRUE(S_ISLNK(stat.st_mode));
    EXPECT_EQ(frontend_unlink("/second"), 0);
    EXPECT_EQ(frontend_rmdir("/first"), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, RenameWithFlags,
                         testing::Values(RENAME_NOREPLACE, RENAME_EXCHANGE, RENAME_WHITEOUT));

TEST_F(FuseOperations, LinkNamesTheNewEntrySecond)
{
    // The existing node comes first: a link from the root file system into the
    // volume crosses mounts, while swapped arguments would not find
    // "/newlink" at all.
    EXPECT_EQ(frontend_link("/myfs/file", "/newlink"), -EXDEV);
    // Both names lie in the root file system, so the call reaches it. It answers EROFS for a hard
    // link to a directory.
    ASSERT_EQ(frontend_mkdir("/linked", 0755), 0);
    EXPECT_EQ(frontend_link("/linked", "/newlink"), -EROFS);
    EXPECT_EQ(frontend_rmdir("/linked"), 0);
}

// A uid or gid of -1 leaves that id unchanged. The directory starts owned by uid 0, and each call
// changes only the other id.
TEST_F(FuseOperations, ChownWithMinusOneLeavesThatIdAlone)
{
    ASSERT_EQ(frontend_mkdir("/owned", 0755), 0);
    struct stat stat;
    ASSERT_EQ(frontend_chown("/owned", static_cast<uid_t>(-1), 7, nullptr), 0);
    ASSERT_EQ(getattr("/owned", &stat), 0);
    EXPECT_EQ(stat.st_uid, 0u);
    EXPECT_EQ(stat.st_gid, 7u);

    ASSERT_EQ(frontend_chown("/owned", 5, static_cast<gid_t>(-1), nullptr), 0);
    ASSERT_EQ(getattr("/owned", &stat), 0);
    EXPECT_EQ(stat.st_uid, 5u);
    EXPECT_EQ(stat.st_gid, 7u);
    EXPECT_EQ(frontend_rmdir("/owned"), 0);
}

// Truncate goes through the link to the volume's file ("abcdef" becomes "ab"). Chmod changes the
// link's own mode and leaves the file at 0644.
TEST_F(FuseOperations, ChmodAndChownApplyToTheLinkAndTruncateFollowsIt)
{
    memory_volume::state().file_contents = "abcdef";
    ASSERT_EQ(frontend_symlink("/myfs/file", "/to-file"), 0);

    EXPECT_EQ(frontend_truncate("/to-file", 2, nullptr), 0);
    EXPECT_EQ(memory_volume::state().file_contents, "ab");

    EXPECT_EQ(frontend_chmod("/to-file", 0600, nullptr), 0);
    struct stat stat;
    ASSERT_EQ(getattr("/to-file", &stat), 0);
    EXPECT_EQ(stat.st_mode, S_IFLNK | 0600u);
    EXPECT_EQ(memory_volume::state().file_mode, S_IFREG | 0644u);

    // The memory volume keeps no owners: only the link can show new ones.
    EXPECT_EQ(frontend_chown("/to-file", 5, 6, nullptr), 0);
    ASSERT_EQ(getattr("/to-file", &stat), 0);
    EXPECT_EQ(stat.st_uid, 5u);
    EXPECT_EQ(stat.st_gid, 6u);

    EXPECT_EQ(frontend_unlink("/to-file"), 0);
}

// A root file system node cannot be truncated; the answer is EINVAL.
TEST_F(FuseOperations, TruncateOfRootFileSystemNodeIsInvalid)
{
    EXPECT_EQ(frontend_truncate("/", 0, nullptr), -EINVAL);
}

// host_flags goes into info.flags. kernel_open_mode is the mode the volume should record.
// contents_after shows whether the open emptied the file.
struct open_case {
    int host_flags;
    uint32_t kernel_open_mode;
    const char* contents_after;
};

class OpenOfFile : public FuseOperations, public testing::WithParamInterface<open_case> {};

TEST_P(OpenOfFile, HandsTheKernelItsOwnOpenModeBits)
{
    memory_volume::state().file_contents = "kept";
    fuse_file_info info = {};
    info.flags = GetParam().host_flags;
    EXPECT_EQ(frontend_open("/myfs/file", &info), 0);
    EXPECT_EQ(memory_volume::state().last_open_mode, GetParam().kernel_open_mode);
    EXPECT_EQ(memory_volume::state().file_contents, GetParam().contents_after);
    EXPECT_EQ(frontend_release("/myfs/file", &info), 0);
}

// Only O_TRUNC empties the file. In the last case the extra host bit beside O_RDWR does not show
// up in the kernel's open mode.
INSTANTIATE_TEST_SUITE_P(
    HostFlags, OpenOfFile,
    testing::Values(open_case{O_RDONLY, fssh::FSSH_O_RDONLY, "kept"},
                    open_case{O_WRONLY | O_APPEND, fssh::FSSH_O_WRONLY | fssh::FSSH_O_APPEND,
                              "kept"},
                    open_case{O_WRONLY | O_TRUNC, fssh::FSSH_O_WRONLY | fssh::FSSH_O_TRUNC, ""},
                    open_case{O_RDWR | 0100000, fssh::FSSH_O_RDWR, "kept"}));

// A missing file is ENOENT, and a directory opened for writing is EISDIR.
TEST_F(FuseOperations, OpenFailuresAreReported)
{
    fuse_file_info info = {};
    info.flags = O_RDONLY;
    EXPECT_EQ(frontend_open("/myfs/missing", &info), -ENOENT);
    info.flags = O_WRONLY;
    EXPECT_EQ(frontend_open("/myfs", &info), -EISDIR);
}

// Path-based read and write each open their own descriptor, write-only for a write and read-only
// for a read, as last_open_mode shows. The fixture's count check proves each one is closed again.
// Reading at offset 11 of an 11-byte file returns 0 bytes.
TEST_F(FuseOperations, ReadAndWriteTransferAtTheOffset)
{
    memory_volume::state().file_contents = "hello world";
    EXPECT_EQ(frontend_write("/myfs/file", "XY", 2, 6, nullptr), 2);
    EXPECT_EQ(memory_volume::state().file_contents, "hello XYrld");
    EXPECT_EQ(memory_volume::state().last_open_mode, fssh::FSSH_O_WRONLY);

    char buffer[16] = {};
    EXPECT_EQ(frontend_read("/myfs/file", buffer, 5, 6, nullptr), 5);
    EXPECT_STREQ(buffer, "XYrld");
    EXPECT_EQ(frontend_read("/myfs/file", buffer, sizeof(buffer), 11, nullptr), 0);
    EXPECT_EQ(memory_volume::state().last_open_mode, fssh::FSSH_O_RDONLY);
}

TEST_F(FuseOperations, ReadAndWriteFailuresAreReported)
{
    char buffer[4];
    EXPECT_EQ(frontend_read("/myfs/missing", buffer, sizeof(buffer), 0, nullptr), -ENOENT);
    // A root file system directory answers EINVAL to a read but EISDIR to a write.
    EXPECT_EQ(frontend_read("/", buffer, sizeof(buffer), 0, nullptr), -EINVAL);
    EXPECT_EQ(frontend_write("/", "x", 1, 0, nullptr), -EISDIR);
}

// Asked about "/", statfs still fills in the memory volume's figures: 2048-byte blocks, its block
// and node counts, and a name limit of 255.
TEST_F(FuseOperations, StatfsReportsTheMountedVolumeWhateverThePath)
{
    struct statvfs statvfs;
    memset(&statvfs, 0, sizeof(statvfs));
    ASSERT_EQ(frontend_statfs("/", &statvfs), 0);
    EXPECT_EQ(statvfs.f_bsize, 2048u);
    EXPECT_EQ(statvfs.f_frsize, 2048u);
    EXPECT_EQ(statvfs.f_blocks, static_cast<fsblkcnt_t>(memory_volume::TOTAL_BLOCKS));
    EXPECT_EQ(statvfs.f_bfree, static_cast<fsblkcnt_t>(memory_volume::FREE_BLOCKS));
    EXPECT_EQ(statvfs.f_bavail, static_cast<fsblkcnt_t>(memory_volume::FREE_BLOCKS));
    EXPECT_EQ(statvfs.f_files, static_cast<fsfilcnt_t>(memory_volume::TOTAL_NODES));
    EXPECT_EQ(statvfs.f_ffree, static_cast<fsfilcnt_t>(memory_volume::FREE_NODES));
    EXPECT_EQ(statvfs.f_favail, static_cast<fsfilcnt_t>(memory_volume::FREE_NODES));
    EXPECT_EQ(statvfs.f_namemax, 255u);
    EXPECT_EQ(statvfs.f_flag & ST_RDONLY, 0u);
}

TEST_F(FuseOperations, StatfsMarksAVolumeThatTakesNoChangesReadOnly)
{
    memory_volume::state().read_only = true;
    struct statvfs statvfs = {};
    ASSERT_EQ(frontend_statfs("/", &statvfs), 0);
    EXPECT_NE(statvfs.f_flag & ST_RDONLY, 0u);
}

// Whether a close reports lost writes: only for a writer, and only once the
// volume takes no changes any more.
struct flush_case {
    const char* name;
    int host_flags;
    bool volume_turns_read_only;
    int expected;
};

class FlushOfAnOpenFile : public FuseOperations, public testing::WithParamInterface<flush_case> {};

// The volume turns read-only only after the open succeeded, so flush is the first call to see the
// change. -EIO is expected for descriptors opened for writing, and 0 for a read-only one.
TEST_P(FlushOfAnOpenFile, ReportsLostWritesOnlyForAWriterOfAVolumeTurnedReadOnly)
{
    fuse_file_info info = {};
    info.flags = GetParam().host_flags;
    ASSERT_EQ(frontend_open("/myfs/file", &info), 0);
    memory_volume::state().read_only = GetParam().volume_turns_read_only;
    EXPECT_EQ(frontend_flush("/myfs/file", &info), GetParam().expected);
    EXPECT_EQ(frontend_release("/myfs/file", &info), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushOfAnOpenFile,
    testing::Values(flush_case{"WriterOfAWritableVolume", O_WRONLY, false, 0},
                    flush_case{"ReaderAndWriterOfAVolumeTurnedReadOnly", O_RDWR, true, -EIO},
                    flush_case{"WriterOfAVolumeTurnedReadOnly", O_WRONLY, true, -EIO},
                    flush_case{"ReaderOfAVolumeTurnedReadOnly", O_RDONLY, true, 0}),
    [](const testing::TestParamInfo<flush_case>& info) { return info.param.name; });

// An open file works through its own descriptor until release: reads,
// writes, status and size changes need no path, and the release closes it.
TEST_F(FuseOperations, AnOpenFileWorksThroughItsDescriptorUntilRelease)
{
    memory_volume::state().file_contents = "hello world";
    fuse_file_info info = {};
    info.flags = O_RDWR;
    ASSERT_EQ(frontend_open("/myfs/file", &info), 0);
    // Count taken right after the open. None of the calls that follow may open another descriptor.
    uint32_t open_count = open_descriptor_count();
    EXPECT_EQ(frontend_write(nullptr, "XY", 2, 6, &info), 2);
    char buffer[16] = {};
    EXPECT_EQ(frontend_read(nullptr, buffer, 5, 6, &info), 5);
    EXPECT_STREQ(buffer, "XYrld");
    struct stat stat;
    EXPECT_EQ(frontend_getattr(nullptr, &stat, &info), 0);
    EXPECT_EQ(stat.st_size, 11);
    EXPECT_EQ(frontend_truncate(nullptr, 5, &info), 0);
    EXPECT_EQ(memory_volume::state().file_contents, "hello");
    EXPECT_EQ(frontend_fsync(nullptr, 0, &info), 0);
    EXPECT_EQ(memory_volume::state().sync_count, 1);
    // Every call used the one descriptor the open made.
    EXPECT_EQ(open_descriptor_count(), open_count);
    EXPECT_EQ(memory_volume::state().last_open_mode, fssh::FSSH_O_RDWR);
    EXPECT_EQ(frontend_release(nullptr, &info), 0);
    // The first release closes the descriptor in info. A second release with the same handle finds
    // nothing and gets EBADF.
    EXPECT_EQ(frontend_release(nullptr, &info), -EBADF);
}

// Two readdir calls through the same open directory must each deliver the full listing, so the
// front end starts reading from the beginning every time.
TEST_F(FuseOperations, AnOpenDirectoryListsFromItsStartEachTime)
{
    fuse_file_info info = {};
    ASSERT_EQ(frontend_opendir("/myfs", &info), 0);
    for (int pass = 0; pass < 2; pass++) {
        listing collected;
        EXPECT_EQ(frontend_readdir(nullptr, &collected, collect_entry, 0, &info,
                                   static_cast<fuse_readdir_flags>(0)),
                  0);
        EXPECT_THAT(collected.names, ElementsAre(".", "..", "file")) << "pass " << pass;
    }
    EXPECT_EQ(frontend_releasedir(nullptr, &info), 0);
}

// create leaves its descriptor in info, and release through info closes it. The file then exists,
// so a second exclusive create is EEXIST.
TEST_F(FuseOperations, CreateKeepsTheNewFilesDescriptor)
{
    fuse_file_info info = {};
    info.flags = O_WRONLY | O_CREAT | O_EXCL;
    ASSERT_EQ(frontend_create("/myfs/created", S_IFREG | 0640, &info), 0);
    EXPECT_TRUE(memory_volume::state().created);
    EXPECT_EQ(memory_volume::state().created_mode, static_cast<uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(memory_volume::state().last_open_mode,
              fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT | fssh::FSSH_O_EXCL);
    EXPECT_EQ(frontend_release(nullptr, &info), 0);
    EXPECT_EQ(frontend_create("/myfs/created", S_IFREG | 0640, &info), -EEXIST);
}

// A volume that keeps no node counts makes each node from a free block.
TEST_F(FuseOperations, StatfsCountsFilesByBlocksWhenTheVolumeCountsNoNodes)
{
    // With report_nodes off, the file totals equal the block totals: every free block counts as a
    // possible node.
    memory_volume::state().report_nodes = false;
    struct statvfs statvfs = {};
    ASSERT_EQ(frontend_statfs("/myfs", &statvfs), 0);
    EXPECT_EQ(statvfs.f_files, static_cast<fsfilcnt_t>(memory_volume::TOTAL_BLOCKS));
    EXPECT_EQ(statvfs.f_ffree, static_cast<fsfilcnt_t>(memory_volume::FREE_BLOCKS));
    EXPECT_EQ(statvfs.f_namemax, 255u);
}

TEST_F(FuseOperations, StatfsFailsWhenTheVolumeInformationCannotBeRead)
{
    // A failing volume-information read reaches the host as EIO.
    memory_volume::state().fail_fs_info = true;
    struct statvfs statvfs = {};
    EXPECT_EQ(frontend_statfs("/myfs", &statvfs), -EIO);
}

TEST_F(FuseOperations, ReaddirLeavesOutEntryWhoseStatFails)
{
    // The file's size and inode come through in the listing's stat records, not only its name.
    memory_volume::state().file_contents = "12345";
    listing collected;
    ASSERT_EQ(readdir("/myfs", &collected), 0);
    EXPECT_THAT(collected.names, ElementsAre(".", "..", "file"));
    EXPECT_EQ(collected.stats[2].st_size, 5);
    EXPECT_EQ(collected.stats[2].st_ino, static_cast<ino_t>(memory_volume::FILE_ID));
    // ".." of the volume's root is the root file system's root.
    EXPECT_EQ(collected.stats[1].st_dev, static_cast<dev_t>(ROOT_FILE_SYSTEM_DEVICE));
}

// A directory that cannot be read to its end is an error, not a short
// listing: a listing that looks complete would make "rm -r" try to remove a
// directory that still has entries.
TEST_F(FuseOperations, ReaddirReportsAReadErrorWhereverItHappens)
{
    // Entries 0 to 2 are ".", ".." and "file", and 3 is the read after the last entry. A failure
    // at any of these points, including at the end, must make the whole readdir fail with EIO.
    for (int failing_entry : {0, 1, 2, 3}) {
        SCOPED_TRACE(failing_entry);
        memory_volume::state().failing_read_dir_entry = failing_entry;
        listing collected;
        EXPECT_EQ(readdir("/myfs", &collected), -EIO);
    }
}

TEST_F(FuseOperations, ReaddirOfRootShowsTheMountedVolume)
{
    listing collected;
    // The mount point appears with the volume's device and as a directory, so the listing reports
    // the mounted root, not the covered node.
    ASSERT_EQ(readdir("/", &collected), 0);
    ASSERT_THAT(collected.names, ElementsAre(".", "..", "myfs"));
    EXPECT_EQ(collected.stats[2].st_dev, static_cast<dev_t>(memory_volume_device()));
    EXPECT_TRUE(S_ISDIR(collected.stats[2].st_mode));
}

// Links are reported as links (mode 0777 on the root file system's device) and are not followed,
// whether their target is missing or is the volume's mount point.
TEST_F(FuseOperations, ReaddirReportsLinksAsLinks)
{
    ASSERT_EQ(frontend_symlink("myfs", "/to-volume"), 0);
    ASSERT_EQ(frontend_symlink("nowhere", "/dangling"), 0);
    listing collected;
    ASSERT_EQ(readdir("/", &collected), 0);
    ASSERT_THAT(collected.names, ElementsAre(".", "..", "dangling", "myfs", "to-volume"));
    EXPECT_EQ(collected.stats[2].st_mode, S_IFLNK | 0777u);
    EXPECT_EQ(collected.stats[4].st_mode, S_IFLNK | 0777u);
    EXPECT_EQ(collected.stats[4].st_dev, static_cast<dev_t>(ROOT_FILE_SYSTEM_DEVICE));
    EXPECT_EQ(frontend_unlink("/dangling"), 0);
    EXPECT_EQ(frontend_unlink("/to-volume"), 0);
}

// With room for only two entries, the listing stops after "..", and the call still returns 0.
TEST_F(FuseOperations, ReaddirStopsWhenTheFillerIsFull)
{
    listing collected;
    collected.capacity = 2;
    EXPECT_EQ(readdir("/myfs", &collected), 0);
    EXPECT_THAT(collected.names, ElementsAre(".", ".."));
}

// A file given as a directory is ENOTDIR, and nothing reaches the filler.
TEST_F(FuseOperations, ReaddirFailuresAreReported)
{
    listing collected;
    EXPECT_EQ(readdir("/missing", &collected), -ENOENT);
    EXPECT_EQ(readdir("/myfs/file", &collected), -ENOTDIR);
    EXPECT_THAT(collected.names, IsEmpty());
}

// The access mode is passed to the volume unchanged; last_access_mode records exactly W_OK | X_OK.
TEST_F(FuseOperations, AccessIsCheckedByTheKernel)
{
    EXPECT_EQ(frontend_access("/", R_OK | W_OK | X_OK), 0);
    EXPECT_EQ(frontend_access("/myfs/file", W_OK | X_OK), 0);
    EXPECT_EQ(memory_volume::state().last_access_mode, static_cast<uint32_t>(W_OK | X_OK));
    EXPECT_EQ(frontend_access("/missing", F_OK), -ENOENT);
}

// One operation call with its trace line.
struct traced_operation {
    const char* trace;
    std::function<void()> call;
};

// Every call uses arguments that fail or change nothing: missing paths, a FIFO the kernel refuses,
// a directory under a regular file, a handle no open file has. This way the loop leaves no entry
// or descriptor behind for the fixture to flag.
void trace_with_every_operation(const std::function<void(const traced_operation&)>& check)
{
    char buffer[64];
    struct stat stat;
    struct statvfs statvfs;
    fuse_file_info info = {};
    // A handle that no open file has.
    fuse_file_info closed = {};
    closed.fh = 4000;
    listing collected;
    const traced_operation operations[] = {
        {"##getattr\n", [&] { getattr("/", &stat); }},
        {"##access\n", [] { frontend_access("/", R_OK); }},
        {"##readlink\n", [&] { frontend_readlink("/missing", buffer, sizeof(buffer)); }},
        {"##readdir\n", [&] { readdir("/missing", &collected); }},
        {"##mknod\n", [] { frontend_mknod("/fifo", S_IFIFO | 0644, 0); }},
        {"##mkdir\n", [] { frontend_mkdir("/myfs/file/x", 0755); }},
        {"##symlink\n", [] { frontend_symlink("x", "/myfs/file/x"); }},
        {"##unlink\n", [] { frontend_unlink("/missing"); }},
        {"##rmdir\n", [] { frontend_rmdir("/missing"); }},
        {"##rename\n", [] { frontend_rename("/missing", "/other", 0); }},
        {"##link\n", [] { frontend_link("/missing", "/other"); }},
        {"##chmod\n", [] { frontend_chmod("/missing", 0644, nullptr); }},
        {"##chown\n", [] { frontend_chown("/missing", 0, 0, nullptr); }},
        {"##truncate\n", [] { frontend_truncate("/missing", 0, nullptr); }},
        {"##open\n", [&] { frontend_open("/missing", &info); }},
        {"##read\n", [&] { frontend_read("/missing", buffer, sizeof(buffer), 0, nullptr); }},
        {"##write\n", [] { frontend_write("/missing", "x", 1, 0, nullptr); }},
        {"##statfs\n", [&] { frontend_statfs("/", &statvfs); }},
        {"##create\n", [&] { frontend_create("/missing/x", 0644, &info); }},
        {"##opendir\n", [&] { frontend_opendir("/missing", &info); }},
        {"##release\n", [&] { frontend_release("/missing", &closed); }},
        {"##releasedir\n", [&] { frontend_releasedir("/missing", &closed); }},
        {"##flush\n", [&] { frontend_flush("/missing", &closed); }},
        {"##fsync\n", [&] { frontend_fsync("/missing", 0, &closed); }},
        {"##fsyncdir\n", [&] { frontend_fsyncdir("/missing", 0, &closed); }},
    };
    for (const traced_operation& operation : operations)
        check(operation);
}

TEST_F(FuseOperations, DebugModeWritesEachOperationsTraceLine)
{
    set_debug_mode(true);
    trace_with_every_operation([](const traced_operation& operation) {
        // Stdout is captured and thrown away, because some operations such as getattr also print
        // their raw status there in debug mode. Only stderr is compared.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        operation.call();
        // Flushes pending stdout before the capture ends, so nothing buffered leaks into later
        // output.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), operation.trace);
        testing::internal::GetCapturedStdout();
    });
}

TEST_F(FuseOperations, WithoutDebugModeNothingIsTraced)
{
    // Without debug mode, no operation may write anything to stderr.
    trace_with_every_operation([](const traced_operation& operation) {
        testing::internal::CaptureStderr();
        operation.call();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << operation.trace;
    });
}

TEST_F(FuseOperations, DebugGetattrAlsoPrintsTheRawStatus)
{
    set_debug_mode(true);
    struct stat stat;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A found node prints status 0. The missing one prints the kernel's raw FSSH_NOT_FOUND value,
    // not the converted errno.
    getattr("/", &stat);
    getattr("/missing", &stat);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "##getattr\n##getattr\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GETATTR returned: 0\nGETATTR returned: " +
                  std::to_string(fssh::FSSH_NOT_FOUND) + "\n");
}

TEST_F(FuseOperations, DestroySyncsWithoutATraceLine)
{
    set_debug_mode(true);
    testing::internal::CaptureStderr();
    // destroy syncs the volume once. It is the one operation that writes no trace line, even in
    // debug mode.
    frontend_destroy(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(memory_volume::state().sync_count, 1);
}

TEST(FuseOperationTable, HoldsExactlyTheFrontEndsOperations)
{
    // Zero-initialized, so any member the front end does not set must stay null for the byte
    // comparison to match.
    fuse_operations expected = {};
    expected.getattr = frontend_getattr;
    expected.readlink = frontend_readlink;
    expected.mknod = frontend_mknod;
    expected.mkdir = frontend_mkdir;
    expected.unlink = frontend_unlink;
    expected.rmdir = frontend_rmdir;
    expected.symlink = frontend_symlink;
    expected.rename = frontend_rename;
    expected.link = frontend_link;
    expected.chmod = frontend_chmod;
    expected.chown = frontend_chown;
    expected.truncate = frontend_truncate;
    expected.open = frontend_open;
    expected.read = frontend_read;
    expected.write = frontend_write;
    expected.statfs = frontend_statfs;
    expected.readdir = frontend_readdir;
    expected.destroy = frontend_destroy;
    expected.access = frontend_access;
    expected.setxattr = frontend_setxattr;
    expected.getxattr = frontend_getxattr;
    expected.listxattr = frontend_listxattr;
    expected.removexattr = frontend_removexattr;
    expected.utimens = frontend_utimens;
    expected.create = frontend_create;
    expected.release = frontend_release;
    expected.flush = frontend_flush;
    expected.fsync = frontend_fsync;
    expected.opendir = frontend_opendir;
    expected.releasedir = frontend_releasedir;
    expected.fsyncdir = frontend_fsyncdir;
    expected.init = frontend_init;

    fuse_operations filled = {};
    // A placeholder utimens is set first. The comparison then passes only if fill_operations
    // overwrites it with the front end's own function.
    filled.utimens = [](const char*, const timespec*, fuse_file_info*) { return 0; };
    fill_operations(&filled);
    EXPECT_EQ(memcmp(&filled, &expected, sizeof(filled)), 0);
}

}  // namespace
}  // namespace wfsmount
