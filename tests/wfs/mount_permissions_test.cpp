// Permissions through a wfsmount mount of a fixture volume, for callers other
// than root: each case runs its call in a child process that takes on the
// caller's user, group and supplementary groups (the mount lets other users
// in), on nodes that root set up for it. The owner and root succeed where
// another user is refused with EACCES or EPERM; new nodes belong to their
// creator; a write, truncation or change of group by a caller other than root
// clears the set-id bits of a file.

#include "tests/support/call_as.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/open_and_close.h"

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

using test_support::Caller;
using test_support::errno_of_call_as;
using test_support::FuseMountHarness;
using wfs_test::open_and_close;

constexpr uid_t OWNER_ID = 2000;
constexpr uid_t OTHER_ID = 1000;
constexpr gid_t SHARED_GROUP = 3000;

const Caller ROOT{0, 0, {0}};
const Caller OWNER{OWNER_ID, OWNER_ID, {OWNER_ID}};
const Caller OWNER_IN_SHARED_GROUP{OWNER_ID, OWNER_ID, {OWNER_ID, SHARED_GROUP}};
const Caller OTHER{OTHER_ID, OTHER_ID, {OTHER_ID}};
const Caller OTHER_IN_SHARED_GROUP{OTHER_ID, OTHER_ID, {OTHER_ID, SHARED_GROUP}};

// A call made by the caller in its case's folder: 0, or -1 with errno.
using Call = std::function<int()>;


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

// A file of root's making in a case's folder, given to its owner and group
// with its mode set last (a change of owner clears the set-id bits).
struct SetIdFile {
    uid_t owner;
    gid_t group;
    mode_t mode;
};

constexpr char SET_ID_CONTENTS[] = "hi\n";

void set_up_set_id_file(const std::string& folder, const SetIdFile& file)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    std::string path = folder + "/file";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    ssize_t written = write(fd, SET_ID_CONTENTS, sizeof(SET_ID_CONTENTS) - 1);
    close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(sizeof(SET_ID_CONTENTS) - 1));
    ASSERT_EQ(chown(path.c_str(), file.owner, file.group), 0);
    ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
}

int append_to_file()
{
    int fd = open("file", O_WRONLY | O_APPEND);
    if (fd < 0)
        return -1;
    constexpr char more[] = "more\n";
    ssize_t written = write(fd, more, sizeof(more) - 1);
    int saved = errno;
    close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(sizeof(more) - 1) ? 0 : -1;
}
int truncate_file() { return truncate("file", 1); }
int clear_set_id_bits() { return chmod("file", 0755); }
int set_set_id_bits() { return chmod("file", 06755); }
int set_shared_group_of_file() { return chown("file", static_cast<uid_t>(-1), SHARED_GROUP); }

struct SetIdCase {
    const char* name;
    SetIdFile file;
    const Caller* caller;
    Call call;
    int expected_errno;
    mode_t expected_mode;
    const char* expected_contents;
};

const SetIdFile ROOTS_SET_USER_ID{0, 0, 04777};
const SetIdFile ROOTS_SET_IDS{0, 0, 06777};
const SetIdFile ROOTS_SHARED_SET_GROUP_ID{0, SHARED_GROUP, 02775};
const SetIdFile ROOTS_SET_IDS_NOT_FOR_OTHERS{0, 0, 06755};

const SetIdCase set_id_cases[] = {
    {"OtherAppendsToASetUserIdFile", ROOTS_SET_USER_ID, &OTHER, append_to_file, 0, 0777,
     "hi\nmore\n"},
    {"OtherAppendsToASetUserAndGroupIdFile", ROOTS_SET_IDS, &OTHER, append_to_file, 0, 0777,
     "hi\nmore\n"},
    {"GroupMemberAppendsToASetGroupIdFile", ROOTS_SHARED_SET_GROUP_ID, &OTHER_IN_SHARED_GROUP,
     append_to_file, 0, 0775, "hi\nmore\n"},
    {"OtherTruncatesASetUserAndGroupIdFile", ROOTS_SET_IDS, &OTHER, truncate_file, 0, 0777, "h"},
    {"GroupMemberTruncatesASetGroupIdFile", ROOTS_SHARED_SET_GROUP_ID, &OTHER_IN_SHARED_GROUP,
     truncate_file, 0, 0775, "h"},
    {"OtherCannotWriteASetIdFileWithoutWriteAccess", ROOTS_SET_IDS_NOT_FOR_OTHERS, &OTHER,
     append_to_file, EACCES, 06755, "hi\n"},
    {"OtherCannotClearTheSetIdBitsOfAFileItCannotWrite", ROOTS_SET_IDS_NOT_FOR_OTHERS, &OTHER,
     clear_set_id_bits, EPERM, 06755, "hi\n"},
    {"RootAppendsAndKeepsTheSetIdBits", ROOTS_SET_IDS, &ROOT, append_to_file, 0, 06777,
     "hi\nmore\n"},
    {"OwnerAppendsToItsSetIdFile", {OWNER_ID, OWNER_ID, 06777}, &OWNER, append_to_file, 0, 0777,
     "hi\nmore\n"},
    {"OwnerSetsTheSetIdBitsOfItsFile", {OWNER_ID, OWNER_ID, 0755}, &OWNER, set_set_id_bits, 0,
     06755, "hi\n"},
    {"OwnerChangesTheGroupOfItsSetIdFile", {OWNER_ID, OWNER_ID, 06775}, &OWNER_IN_SHARED_GROUP,
     set_shared_group_of_file, 0, 0775, "hi\n"},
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

// Only a caller with the right to set them keeps the set-id bits of a file
// it changes: the host asks the file system to clear them, as the caller,
// before a write or truncation by any other caller.
TEST_F(MountPermissions, ChangingAFileClearsItsSetIdBitsUnlessRootChangesIt)
{
    for (const SetIdCase& test : set_id_cases) {
        SCOPED_TRACE(test.name);
        std::string folder = Folder(test.name);
        set_up_set_id_file(folder, test.file);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(errno_of_call_as(*test.caller, folder, test.call), test.expected_errno);
        struct stat status;
        ASSERT_EQ(stat((folder + "/file").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, test.expected_mode);
        EXPECT_EQ(test_support::read_file(folder + "/file"), test.expected_contents);
    }
}

}  // namespace
