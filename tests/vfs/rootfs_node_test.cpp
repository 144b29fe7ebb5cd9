// The root file system's nodes through the kernel calls: symbolic links,
// status records and their times, status changes, opening, and the hooks the
// layer reaches only in unusual ways.

#include "tests/vfs/rootfs_test_volume.h"

#include "kernel/clock.h"
#include "kernel/debug.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "vfs/fs_info.h"
#include "vfs/permissions.h"
#include "vfs/rootfs/rootfs_node.h"
#include "vfs/stat_calls.h"
#include "vfs/vnode.h"
#include "vfs/vnode_services.h"
#include "vfs/write_stat_mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace rootfs_test {
namespace {

using namespace fssh;
using Names = std::vector<std::string>;

class RootfsNodeTest : public RootfsVolumeTest {
protected:
    // Reads the status with traverse false by default, so a link reports itself rather than its
    // target. A failed read adds a non-fatal failure naming the path and returns the zeroed
    // record, so the test goes on with it.
    kernel_stat stat_of(const std::string& relative, bool traverse = false)
    {
        kernel_stat stat{};
        EXPECT_EQ(kern_read_stat(-1, path(relative).c_str(), traverse, &stat, sizeof(stat)),
                  FSSH_OK)
            << relative;
        return stat;
    }

    // Traverse is false, so a change to a link applies to the link itself. The status is returned
    // rather than checked, so tests can expect refusals.
    status_code write_stat(const std::string& relative, const kernel_stat& stat, uint32_t mask)
    {
        return kern_write_stat(-1, path(relative).c_str(), false, &stat, sizeof(stat), mask);
    }

    // The vnode of a node of the test's volume, with a reference.
    vnode* vnode_of_path(const std::string& relative)
    {
        // The id comes from the status record, so a failed stat_of yields id 0 here. The tests
        // hand the returned pointer to VnodeReference, which holds the reference the lookup took.
        ino_t id = stat_of(relative).st_ino;
        vnode* node = nullptr;
        EXPECT_EQ(get_vnode_by_id(device_, id, &node, false), FSSH_OK);
        return node;
    }

    // The mount's fs_volume is the first argument every hook takes when the tests call the hooks
    // directly and bypass the layer.
    fs_volume* fs_volume_record() { return volume()->volume; }
};

// Compares both fields. The tests use it inside EXPECT_TRUE, since the times are checked for
// equality only.
bool operator==(const kernel_timespec& a, const kernel_timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Brings a time into the unit of wall_clock_usecs so a time can be bracketed by readings of that
// clock. For example, {2, 500000} gives 2 * 1000000 + 500000 / 1000 = 2000500.
int64_t usecs_of(const kernel_timespec& time)
{
    return time.tv_sec * 1000000 + time.tv_nsec / 1000;
}

TEST_F(RootfsNodeTest, SymlinkKeepsItsTextAndReportsItsLength)
{
    const std::string target = "some/target/text";
    // The permission bits 0751 are kept beside the link type, as the next check shows.
    ASSERT_EQ(kern_create_symlink(-1, path("link").c_str(), target.c_str(), 0751), FSSH_OK);
    kernel_stat stat = stat_of("link");
    EXPECT_EQ(stat.st_mode, FSSH_S_IFLNK | 0751);
    // The size of a link is the length of its text, 16 here, with no terminating zero counted.
    EXPECT_EQ(stat.st_size, static_cast<off_t>(target.size()));

    char buffer[64];
    // Each byte still holding '#' after the call was not written, which shows exactly how far the
    // copy reached.
    memset(buffer, '#', sizeof(buffer));
    size_t size = sizeof(buffer);
    ASSERT_EQ(kern_read_link(-1, path("link").c_str(), buffer, &size), FSSH_OK);
    EXPECT_EQ(size, target.size());
    EXPECT_EQ(std::string(buffer, size), target);
    EXPECT_EQ(buffer[size], '#');  // no terminating zero
}

TEST_F(RootfsNodeTest, ShortLinkBufferGetsOnlyItsSizeButTheFullLengthIsReported)
{
    ASSERT_EQ(kern_create_symlink(-1, path("link").c_str(), "abcdefgh", 0777), FSSH_OK);
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    // Only 3 of the 8 bytes fit. The copy stops there, leaving the fourth byte as '#', while size
    // comes back as 8 so the caller learns the full length.
    size_t size = 3;
    ASSERT_EQ(kern_read_link(-1, path("link").c_str(), buffer, &size), FSSH_OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::string(buffer, 4), "abc#");
}

TEST_F(RootfsNodeTest, ReadingADirectoryAsALinkIsInvalid)
{
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0755), FSSH_OK);
    char buffer[16];
    size_t size = sizeof(buffer);
    // Asking for a directory's link text is refused, not answered with an empty text.
    EXPECT_EQ(kern_read_link(-1, path("dir").c_str(), buffer, &size), FSSH_INVALID_ARGUMENT);
}

TEST_F(RootfsNodeTest, RelativeAndAbsoluteLinksResolve)
{
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0755), FSSH_OK);
    ASSERT_EQ(kern_create_dir(-1, path("dir/inner").c_str(), 0755), FSSH_OK);
    ASSERT_EQ(kern_create_symlink(-1, path("relative").c_str(), "dir/inner", 0777), FSSH_OK);
    ASSERT_EQ(kern_create_symlink(-1, path("dir/absolute").c_str(), path("dir").c_str(), 0777),
              FSSH_OK);
    ino_t inner = stat_of("dir/inner").st_ino;
    // With traverse true, "relative" is followed, and its text resolves from the link's own
    // directory, the volume root, to dir/inner.
    EXPECT_EQ(stat_of("relative", true).st_ino, inner);
    // Traverse false only keeps the last component unfollowed. The absolute link in the middle of
    // the path is still resolved.
    EXPECT_EQ(stat_of("dir/absolute/inner").st_ino, inner);
    // "relative/.." is the parent of dir/inner, which is dir. Its listing shows "." and ".."
    // first, then the entries in name order.
    EXPECT_EQ(list_directory(path("relative/..")), (Names{".", "..", "absolute", "inner"}));
}

TEST_F(RootfsNodeTest, NewDirectoryStatusRecord)
{
    // The two clock readings bracket the creation, so the node's times must fall between them.
    int64_t before = wall_clock_usecs();
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0750), FSSH_OK);
    int64_t after = wall_clock_usecs();
    kernel_stat stat = stat_of("dir");
    EXPECT_EQ(stat.st_dev, device_);
    EXPECT_GT(stat.st_ino, ROOTFS_ROOT_ID);
    EXPECT_EQ(stat.st_mode, FSSH_S_IFDIR | 0750);
    EXPECT_EQ(stat.st_nlink, 1);
    EXPECT_EQ(stat.st_uid, 0u);
    EXPECT_EQ(stat.st_gid, 0u);
    EXPECT_EQ(stat.st_size, 0);
    EXPECT_EQ(stat.st_blksize, 65536);
    EXPECT_EQ(stat.st_blocks, 0);
    // A new node gets one timestamp for creation, change and modification alike.
    EXPECT_TRUE(stat.st_crtim == stat.st_mtim);
    EXPECT_TRUE(stat.st_ctim == stat.st_mtim);
    EXPECT_GE(usecs_of(stat.st_crtim), before);
    EXPECT_LE(usecs_of(stat.st_crtim), after);
    // The access time is "now" in whole seconds.
    EXPECT_EQ(stat.st_atim.tv_nsec, 0);
    // Dividing truncates to whole seconds. For example, before = 5300000 gives 5, matching an
    // access time of 5 seconds with 0 nanoseconds.
    EXPECT_GE(stat.st_atim.tv_sec, before / 1000000);
    EXPECT_LE(stat.st_atim.tv_sec, wall_clock_secs());
}

TEST_F(RootfsNodeTest, AddingOrRemovingAnEntryTouchesOnlyTheDirectoryModificationTime)
{
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0755), FSSH_OK);
    kernel_stat old_times{};
    // Setting an old modification time makes the touch by the next entry change visible as a jump
    // to at least `before`.
    old_times.st_mtim = {1000, 5};
    ASSERT_EQ(write_stat("dir", old_times, FSSH_STAT_MODIFICATION_TIME), FSSH_OK);
    kernel_timespec created = stat_of("dir").st_crtim;
    EXPECT_TRUE(stat_of("dir").st_mtim == (kernel_timespec{1000, 5}));

    int64_t before = wall_clock_usecs();
    ASSERT_EQ(kern_create_symlink(-1, path("dir/entry").c_str(), "x", 0777), FSSH_OK);
    EXPECT_GE(usecs_of(stat_of("dir").st_mtim), before);
    // The creation time stays as it was, so only the modification time moved.
    EXPECT_TRUE(stat_of("dir").st_crtim == created);

    // The old time is written again so the removal's touch is measured on its own.
    ASSERT_EQ(write_stat("dir", old_times, FSSH_STAT_MODIFICATION_TIME), FSSH_OK);
    before = wall_clock_usecs();
    ASSERT_EQ(kern_unlink(-1, path("dir/entry").c_str()), FSSH_OK);
    EXPECT_GE(usecs_of(stat_of("dir").st_mtim), before);
}

TEST_F(RootfsNodeTest, WriteStatChangesTheFieldsItsMaskSelects)
{
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0755), FSSH_OK);
    kernel_stat change{};
    change.st_mode = FSSH_S_IFLNK | 01700;  // only the permission bits count
    change.st_uid = 5;
    change.st_gid = 6;
    change.st_mtim = {2000, 7};
    change.st_crtim = {1000, 3};
    // The mask has no size bit, so this value is ignored and the size stays 0.
    change.st_size = 99;
    ASSERT_EQ(write_stat("dir", change,
                         FSSH_STAT_MODE | FSSH_STAT_UID | FSSH_STAT_GID
                             | FSSH_STAT_MODIFICATION_TIME | FSSH_STAT_CREATION_TIME),
              FSSH_OK);
    kernel_stat stat = stat_of("dir");
    EXPECT_EQ(stat.st_mode, FSSH_S_IFDIR | 01700);
    EXPECT_EQ(stat.st_uid, 5u);
    EXPECT_EQ(stat.st_gid, 6u);
    EXPECT_TRUE(stat.st_mtim == (kernel_timespec{2000, 7}));
    EXPECT_TRUE(stat.st_crtim == (kernel_timespec{1000, 3}));
    EXPECT_EQ(stat.st_size, 0);

    // A new entry takes its directory's group.
    ASSERT_EQ(kern_create_dir(-1, path("dir/child").c_str(), 0755), FSSH_OK);
    EXPECT_EQ(stat_of("dir/child").st_gid, 6u);
    // The owner is not inherited: the child keeps the creator's id 0, although dir now belongs to
    // 5.
    EXPECT_EQ(stat_of("dir/child").st_uid, 0u);
}

TEST_F(RootfsNodeTest, SizeCannotBeWrittenAndNothingElseChangesWithIt)
{
    ASSERT_EQ(kern_create_symlink(-1, path("link").c_str(), "abc", 0777), FSSH_OK);
    kernel_stat change{};
    change.st_mode = 0700;
    change.st_size = 1;
    // The size bit makes the whole request fail, so the mode change asked beside it is not applied
    // either.
    EXPECT_EQ(write_stat("link", change, FSSH_STAT_MODE | FSSH_STAT_SIZE),
              FSSH_INVALID_ARGUMENT);
    kernel_stat stat = stat_of("link");
    EXPECT_EQ(stat.st_mode, FSSH_S_IFLNK | 0777);
    EXPECT_EQ(stat.st_size, 3);
}

TEST_F(RootfsNodeTest, SuperUserKeepsEveryAccessToADirectoryWithoutPermissions)
{
    // Mode 0 leaves no permission bits at all. Without an identity set, the calls still succeed,
    // as the test name says, for the super user.
    ASSERT_EQ(kern_create_dir(-1, path("locked").c_str(), 0), FSSH_OK);
    ASSERT_EQ(kern_create_dir(-1, path("locked/inside").c_str(), 0), FSSH_OK);
    EXPECT_EQ(list_directory(path("locked")), (Names{".", "..", "inside"}));
    EXPECT_EQ(kern_access(path("locked/inside").c_str(), FSSH_R_OK | FSSH_W_OK | FSSH_X_OK),
              FSSH_OK);
    EXPECT_EQ(kern_rename(-1, path("locked/inside").c_str(), -1, path("moved").c_str()),
              FSSH_OK);
    EXPECT_EQ(kern_remove_dir(-1, path("moved").c_str()), FSSH_OK);
}

// Only the owner changes a directory's mode: write access lets another user
// clear the set-id bits of a file, never of a directory, whose set-group-id
// bit decides the group of the entries made in it.
TEST_F(RootfsNodeTest, OnlyTheOwnerClearsTheSetGroupIdBitOfADirectory)
{
    ASSERT_EQ(kern_create_dir(-1, path("shared").c_str(), 0777), FSSH_OK);
    kernel_stat change{};
    // As super user the set-group-id bit is set, which the later clear then has to undo.
    change.st_mode = 02777;
    ASSERT_EQ(write_stat("shared", change, FSSH_STAT_MODE), FSSH_OK);
    change.st_mode = 0777;
    // User 1000 is not the owner, but the 0777 mode gives it write access. It is still refused.
    set_caller_identity({1000, 1000, nullptr});
    status_code writer_status = write_stat("shared", change, FSSH_STAT_MODE);
    // The identity is dropped right after the call, so the checks and the next change run as the
    // super user again.
    clear_caller_identity();
    EXPECT_EQ(writer_status, FSSH_NOT_PERMITTED);
    EXPECT_EQ(stat_of("shared").st_mode, FSSH_S_IFDIR | 02777);
    EXPECT_EQ(write_stat("shared", change, FSSH_STAT_MODE), FSSH_OK);
    EXPECT_EQ(stat_of("shared").st_mode, FSSH_S_IFDIR | 0777);
}

// A request with one refused change makes none of the others: the owner of
// a directory who may change its mode and times but not give it away.
TEST_F(RootfsNodeTest, RefusedStatusChangeChangesNothing)
{
    constexpr uint32_t owner = 1000;
    ASSERT_EQ(kern_create_dir(-1, path("owned").c_str(), 0755), FSSH_OK);
    kernel_stat change{};
    change.st_uid = owner;
    change.st_gid = owner;
    // The super user hands the directory to 1000, so the caller below acts as its owner.
    ASSERT_EQ(write_stat("owned", change, FSSH_STAT_UID | FSSH_STAT_GID), FSSH_OK);
    const kernel_stat before = stat_of("owned");

    struct RefusedCase {
        const char* name;
        uint32_t mask;
    };
    // Each case pairs a change the owner may make alone with an owner or group change it may not
    // make.
    const RefusedCase cases[] = {
        {"ModeAndOwner", FSSH_STAT_MODE | FSSH_STAT_UID},
        {"ModeAndGroup", FSSH_STAT_MODE | FSSH_STAT_GID},
        {"TimesAndOwner", FSSH_STAT_MODIFICATION_TIME | FSSH_STAT_CREATION_TIME | FSSH_STAT_UID},
    };
    change.st_mode = 0700;
    change.st_uid = 2000;  // another user
    change.st_gid = 2000;  // a group the owner is not in
    change.st_mtim = {2000, 7};
    change.st_crtim = {1000, 3};
    for (const RefusedCase& test : cases) {
        SCOPED_TRACE(test.name);
        set_caller_identity({owner, owner, nullptr});
        status_code status = write_stat("owned", change, test.mask);
        clear_caller_identity();
        EXPECT_EQ(status, FSSH_NOT_PERMITTED);
        kernel_stat after = stat_of("owned");
        // Even the parts the owner could change alone, mode and times, are left as before the
        // refused request.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, owner);
        EXPECT_EQ(after.st_gid, owner);
        EXPECT_TRUE(after.st_mtim == before.st_mtim);
        EXPECT_TRUE(after.st_crtim == before.st_crtim);
    }
}

// A case names a path below the volume root and an open mode. An expected FSSH_OK means a
// descriptor must open; any other value is the code kern_open must return in place of a
// descriptor.
struct OpenCase {
    const char* description;
    const char* name;
    uint32_t open_mode;
    status_code expected;
};

class RootfsOpenTest : public RootfsNodeTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(RootfsOpenTest, ChecksTheOpenModeAgainstTheNode)
{
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0755), FSSH_OK);
    ASSERT_EQ(kern_create_symlink(-1, path("link").c_str(), "dir", 0777), FSSH_OK);
    const OpenCase& c = GetParam();
    int fd = kern_open(-1, path(c.name).c_str(), c.open_mode, 0644);
    // On failure, kern_open's result is the status itself, so it is compared with the expected
    // code directly.
    if (c.expected != FSSH_OK) {
        EXPECT_EQ(fd, c.expected);
        return;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

// A directory opens only read-only. A link is followed unless FSSH_O_NOTRAVERSE is given, and then
// FSSH_O_DIRECTORY fails because the node opened is the link. Creating a regular file is refused.
// Each description becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootfsOpenTest,
    ::testing::Values(
        OpenCase{"DirectoryForReading", "dir", FSSH_O_RDONLY, FSSH_OK},
        OpenCase{"DirectoryForWriting", "dir", FSSH_O_WRONLY, FSSH_IS_A_DIRECTORY},
        OpenCase{"DirectoryForBoth", "dir", FSSH_O_RDWR, FSSH_IS_A_DIRECTORY},
        OpenCase{"DirectoryAsDirectory", "dir", FSSH_O_RDONLY | FSSH_O_DIRECTORY, FSSH_OK},
        OpenCase{"LinkFollowedToDirectory", "link", FSSH_O_RDONLY | FSSH_O_DIRECTORY, FSSH_OK},
        OpenCase{"LinkItself", "link", FSSH_O_RDWR | FSSH_O_NOTRAVERSE, FSSH_OK},
        OpenCase{"LinkItselfAsDirectory", "link",
                 FSSH_O_RDONLY | FSSH_O_NOTRAVERSE | FSSH_O_DIRECTORY, FSSH_NOT_A_DIRECTORY},
        OpenCase{"NewRegularFile", "file", FSSH_O_RDWR | FSSH_O_CREAT, FSSH_INVALID_ARGUMENT},
        OpenCase{"Missing", "file", FSSH_O_RDONLY, FSSH_NOT_FOUND}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.description; });

TEST_F(RootfsNodeTest, OpenNodesHaveNoContentsAndNoControlRequests)
{
    ASSERT_EQ(kern_create_symlink(-1, path("link").c_str(), "abc", 0777), FSSH_OK);
    // FSSH_O_NOTRAVERSE opens the link node itself, read-write.
    int fd = kern_open(-1, path("link").c_str(), FSSH_O_RDWR | FSSH_O_NOTRAVERSE, 0);
    ASSERT_GE(fd, 0);
    char buffer[8] = {};
    // Reading, writing and control requests each have their own refusal: invalid argument, not
    // permitted and invalid argument.
    EXPECT_EQ(kern_read(fd, 0, buffer, sizeof(buffer)), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_write(fd, 0, buffer, sizeof(buffer)), FSSH_NOT_PERMITTED);
    EXPECT_EQ(kern_ioctl(fd, 1, buffer, sizeof(buffer)), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    // The listing is unchanged, so the refused write created nothing.
    EXPECT_EQ(list_directory(path()), (Names{".", "..", "link"}));
}

TEST_F(RootfsNodeTest, VolumeInformationCarriesOnlyTheLayersFields)
{
    fs_info info;
    // The 0x5a filler shows that the call writes the zeroes and the empty name itself, rather than
    // leaving those fields untouched.
    memset(&info, 0x5a, sizeof(info));
    ASSERT_EQ(kern_read_fs_info(device_, &info), FSSH_OK);
    EXPECT_EQ(info.dev, device_);
    EXPECT_EQ(info.root, ROOTFS_ROOT_ID);
    EXPECT_STREQ(info.fsh_name, "rootfs");
    EXPECT_EQ(info.block_size, 0);
    EXPECT_EQ(info.total_nodes, 0);
    EXPECT_STREQ(info.volume_name, "");
}

TEST_F(RootfsNodeTest, RemoveDirHookRefusesDotAndDotDot)
{
    // The layer turns a final "." into the entry it names and refuses "..";
    // the hook itself must not remove the directory or its parent either.
    VnodeReference root(vnode_of_path(""));
    ASSERT_NE(root.Get(), nullptr);
    for (const char* name : {".", ".."}) {
        // Calling the hook directly skips the layer's own handling of "." and "..", so the hook's
        // checks are the only ones at work.
        EXPECT_EQ(root->fs.ops->remove_dir(fs_volume_record(), &root->fs, name),
                  FSSH_INVALID_ARGUMENT)
            << name;
    }
    ASSERT_EQ(kern_create_dir(-1, path("dir").c_str(), 0755), FSSH_OK);
    VnodeReference dir(vnode_of_path("dir"));
    EXPECT_EQ(dir->fs.ops->remove_dir(fs_volume_record(), &dir->fs, "."), FSSH_INVALID_ARGUMENT);
    // Here ".." names the root, which holds dir. The refusal comes as not empty rather than as an
    // invalid name.
    EXPECT_EQ(dir->fs.ops->remove_dir(fs_volume_record(), &dir->fs, ".."),
              FSSH_DIRECTORY_NOT_EMPTY);
    // Neither directory was removed.
    EXPECT_EQ(list_directory(path()), (Names{".", "..", "dir"}));
}

TEST_F(RootfsNodeTest, EntryHooksRefuseANonDirectoryAsTheDirectory)
{
    ASSERT_EQ(kern_create_symlink(-1, path("link").c_str(), "x", 0777), FSSH_OK);
    VnodeReference link(vnode_of_path("link"));
    ASSERT_NE(link.Get(), nullptr);
    // Every hook below is given the link as its directory, and each must refuse with not a
    // directory before anything else happens.
    const vnode_ops* ops = link->fs.ops;
    fs_volume* fs_volume = fs_volume_record();
    EXPECT_EQ(ops->create_dir(fs_volume, &link->fs, "d", 0755), FSSH_NOT_A_DIRECTORY);
    EXPECT_EQ(ops->create_symlink(fs_volume, &link->fs, "s", "x", 0777), FSSH_NOT_A_DIRECTORY);
    EXPECT_EQ(ops->unlink(fs_volume, &link->fs, "."), FSSH_NOT_A_DIRECTORY);
    EXPECT_EQ(ops->remove_dir(fs_volume, &link->fs, "."), FSSH_NOT_A_DIRECTORY);
    EXPECT_EQ(ops->rename(fs_volume, &link->fs, ".", &link->fs, "y"), FSSH_NOT_A_DIRECTORY);
    // None of the refused calls created or removed an entry.
    EXPECT_EQ(list_directory(path()), (Names{".", "..", "link"}));
}

TEST_F(RootfsNodeTest, MakeNodePublishesANamedOrNamelessNode)
{
    VnodeReference root(vnode_of_path(""));
    ASSERT_NE(root.Get(), nullptr);
    ino_t named = 0;
    ASSERT_EQ(root->fs.ops->make_node(fs_volume_record(), &root->fs, "made", nullptr,
                                      FSSH_S_IFDIR | 0700, 0, nullptr, &named),
              FSSH_OK);
    // make_node leaves the new node referenced, and the test drops that reference once it has the
    // id.
    EXPECT_EQ(put_vnode(fs_volume_record(), named), FSSH_OK);
    EXPECT_EQ(stat_of("made").st_ino, named);
    EXPECT_EQ(stat_of("made").st_mode, FSSH_S_IFDIR | 0700);
    // A second node under a taken name is refused with file exists.
    EXPECT_EQ(root->fs.ops->make_node(fs_volume_record(), &root->fs, "made", nullptr,
                                      FSSH_S_IFDIR | 0700, 0, nullptr, &named),
              FSSH_FILE_EXISTS);

    fs_vnode super{};
    ino_t nameless = 0;
    // A null name makes a node with no entry. make_node fills `super` with the node's private data
    // and the same ops table the root uses.
    ASSERT_EQ(root->fs.ops->make_node(fs_volume_record(), &root->fs, nullptr, nullptr,
                                      FSSH_S_IFLNK | 0777, 0, &super, &nameless),
              FSSH_OK);
    EXPECT_NE(super.private_node, nullptr);
    EXPECT_EQ(super.ops, root->fs.ops);
    // The nameless node shows up in no listing.
    EXPECT_EQ(list_directory(path()), (Names{".", "..", "made"}));
    uint32_t nodes = volume()->nodes.node_count;
    // Marking the node removed and then dropping the only reference frees it, so the volume's
    // count falls by one.
    EXPECT_EQ(remove_vnode(fs_volume_record(), nameless), FSSH_OK);
    EXPECT_EQ(put_vnode(fs_volume_record(), nameless), FSSH_OK);
    EXPECT_EQ(volume()->nodes.node_count, nodes - 1);
}

using RootfsNodeDeathTest = RootfsNodeTest;

TEST_F(RootfsNodeDeathTest, RemovingANodeThatIsStillAnEntryEndsTheProcess)
{
    ASSERT_EQ(kern_create_dir(-1, path("a").c_str(), 0755), FSSH_OK);
    ASSERT_EQ(kern_create_dir(-1, path("z").c_str(), 0755), FSSH_OK);
    // "a" is followed by "z" in its directory and "z" is last, so both unlink paths are covered.
    for (const char* name : {"a", "z"}) {  // with and without a next sibling
        VnodeReference node(vnode_of_path(name));
        ASSERT_NE(node.Get(), nullptr);
        // EXPECT_EXIT runs the call in a child process, so the panic ends only the child. The
        // parent's tree stays intact for TearDown.
        EXPECT_EXIT((void)node->fs.ops->remove_vnode(fs_volume_record(), &node->fs, false),
                    ::testing::ExitedWithCode(PANIC_EXIT_STATUS),
                    "rootfs_remove_vnode: vnode 0x[0-9a-f]+ asked to be removed is present "
                    "in dir")
            << name;
    }
}

}  // namespace
}  // namespace rootfs_test
