// Permissions through a wfsmount mount of a fixture volume, for callers other
// than root: each case runs its call in a child process that takes on the
// caller's user, group and supplementary groups (the mount lets other users
// in), on nodes that root set up for it. The owner and root succeed where
// another user is refused with EACCES or EPERM; new nodes belong to their
// creator.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;

struct Caller {
    uid_t user_id;
    gid_t group_id;
    std::vector<gid_t> groups;
};

constexpr uid_t OWNER_ID = 2000;
constexpr uid_t OTHER_ID = 1000;
constexpr gid_t SHARED_GROUP = 3000;

const Caller ROOT{0, 0, {0}};
const Caller OWNER{OWNER_ID, OWNER_ID, {OWNER_ID}};
const Caller OWNER_IN_SHARED_GROUP{OWNER_ID, OWNER_ID, {OWNER_ID, SHARED_GROUP}};
const Caller OTHER{OTHER_ID, OTHER_ID, {OTHER_ID}};

// A call made by the caller in its case's folder: 0, or -1 with errno.
using Call = std::function<int()>;

int open_and_close(const char* path, int flags)
{
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Runs `call` in a child that starts in `folder` (so that no folder above
// it needs to let the caller through) and then takes on the caller's ids.
// Returns the errno the call ended with, 0 for success, or -1 when the child
// could not become the caller.
int errno_of_call_as(const Caller& caller, const std::string& folder, const Call& call)
{
    pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0 || setgroups(caller.groups.size(), caller.groups.data()) != 0
            || setresgid(caller.group_id, caller.group_id, caller.group_id) != 0
            || setresuid(caller.user_id, caller.user_id, caller.user_id) != 0)
            _exit(255);
        _exit(call() == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Root's set-up in each case's folder: a private and a readable file of
// the owner, a directory of the owner, and a sticky directory of root's that
// everyone may write, holding an entry of the owner's and one of the other
// user's.
void set_up_nodes(const std::string& folder)
{
    auto owned = [&](const std::string& name, mode_t mode, bool directory) {
        std::string path = folder + "/" + name;
        int made = directory ? mkdir(path.c_str(), 0700)
                             : open_and_close(path.c_str(), O_CREAT | O_WRONLY);
        ASSERT_EQ(made, 0) << path;
        ASSERT_EQ(chown(path.c_str(), OWNER_ID, OWNER_ID), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    owned("private", 0600, false);
    owned("shared", 0644, false);
    owned("directory", 0755, true);
    std::string sticky = folder + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    owned("sticky/owners", 0644, false);
    std::string others = sticky + "/others";
    ASSERT_EQ(open_and_close(others.c_str(), O_CREAT | O_WRONLY), 0);
    ASSERT_EQ(chown(others.c_str(), OTHER_ID, OTHER_ID), 0);
}

struct PermissionCase {
    const char* name;
    const Caller* caller;
    Call call;
    int expected_errno;
};

int read_private() { return open_and_close("private", O_RDONLY); }
int write_private() { return open_and_close("private", O_WRONLY); }
int create_in_directory() { return open_and_close("directory/new", O_CREAT | O_WRONLY); }
int remove_owners_entry() { return unlink("sticky/owners"); }
int rename_owners_entry() { return rename("sticky/owners", "sticky/moved"); }
int remove_own_entry() { return unlink("sticky/others"); }
int change_mode() { return chmod("shared", 0666); }
int give_to_other() { return chown("shared", OTHER_ID, static_cast<gid_t>(-1)); }
int set_shared_group() { return chown("shared", static_cast<uid_t>(-1), SHARED_GROUP); }

const PermissionCase permission_cases[] = {
    {"OtherReadsAPrivateFile", &OTHER, read_private, EACCES},
    {"OtherWritesAPrivateFile", &OTHER, write_private, EACCES},
    {"OwnerReadsItsPrivateFile", &OWNER, read_private, 0},
    {"RootReadsAPrivateFile", &ROOT, read_private, 0},
    {"OtherCreatesInADirectoryOfTheOwner", &OTHER, create_in_directory, EACCES},
    {"OwnerCreatesInItsDirectory", &OWNER, create_in_directory, 0},
    {"RootCreatesInADirectoryOfTheOwner", &ROOT, create_in_directory, 0},
    {"OtherRemovesFromAStickyDirectory", &OTHER, remove_owners_entry, EPERM},
    {"OtherRenamesInAStickyDirectory", &OTHER, rename_owners_entry, EPERM},
    {"OwnerRemovesItsEntryFromAStickyDirectory", &OWNER, remove_owners_entry, 0},
    {"OwnerRenamesItsEntryInAStickyDirectory", &OWNER, rename_owners_entry, 0},
    {"OtherRemovesItsOwnEntryFromAStickyDirectory", &OTHER, remove_own_entry, 0},
    {"RootRemovesFromAStickyDirectory", &ROOT, remove_owners_entry, 0},
    {"OtherChangesTheModeOfAFile", &OTHER, change_mode, EPERM},
    {"OwnerChangesTheModeOfItsFile", &OWNER, change_mode, 0},
    {"OtherTakesAFile", &OTHER, give_to_other, EPERM},
    {"OwnerGivesAFileAway", &OWNER, give_to_other, EPERM},
    {"RootGivesAFileAway", &ROOT, give_to_other, 0},
    {"OwnerSetsAGroupItIsIn", &OWNER_IN_SHARED_GROUP, set_shared_group, 0},
    {"OwnerSetsAGroupItIsNotIn", &OWNER, set_shared_group, EPERM},
    {"OtherSetsTheGroupOfAFile", &OTHER, set_shared_group, EPERM},
};

// One mount serves all cases of a test.
class MountPermissions : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(image_.unpacked());
        ASSERT_TRUE(harness_.start()) << harness_.error() << harness_.program_stderr();
    }
    void TearDown() override
    {
        if (!harness_.ended()) {
            EXPECT_TRUE(harness_.unmount()) << harness_.error();
        }
    }

    // A folder of the case's own below the volume's root.
    std::string Folder(const std::string& name) const
    {
        return harness_.mount_point() + "/myfs/" + name;
    }

private:
    wfs_test::FixtureImage image_{"tiny-1k"};
    FuseMountHarness harness_{WFSMOUNT_PROGRAM, {"-f", image_.path()}};
};

TEST_F(MountPermissions, RefuseOthersAndLetTheOwnerAndRootThrough)
{
    for (const PermissionCase& test : permission_cases) {
        SCOPED_TRACE(test.name);
        std::string folder = Folder(test.name);
        set_up_nodes(folder);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(errno_of_call_as(*test.caller, folder, test.call), test.expected_errno);
    }
}

// The nodes a caller makes belong to it: its user and its group.
TEST_F(MountPermissions, NewNodesBelongToTheirCreator)
{
    std::string folder = Folder("NewNodes");
    set_up_nodes(folder);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(errno_of_call_as(OTHER, folder,
                               [] {
                                   return open_and_close("sticky/file", O_CREAT | O_WRONLY)
                                       | mkdir("sticky/directory", 0755)
                                       | symlink("file", "sticky/link");
                               }),
              0);
    for (const char* name : {"sticky/file", "sticky/directory", "sticky/link"}) {
        struct stat status;
        ASSERT_EQ(lstat((folder + "/" + name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_uid, OTHER_ID) << name;
        EXPECT_EQ(status.st_gid, OTHER_ID) << name;
    }
}

}  // namespace
