// The permission check and the ownership rules for the caller a request runs
// for: user 0 by default, another user once the front end names one.

#include "vfs/permissions.h"

#include "kernel/kernel_stat.h"

#include <gtest/gtest.h>

#include <vector>

namespace fssh {
namespace {

// The node's owner and group (2000) differ from the caller's (1000), so owner and group bits apply
// only in the cases that pick them.
constexpr uint32_t OWNER = 2000;
constexpr uint32_t OWNER_GROUP = 2000;
constexpr uint32_t CALLER = 1000;
constexpr uint32_t CALLER_GROUP = 1000;
constexpr uint32_t SUPPLEMENTARY_GROUP = 3000;

// Counts calls to the supplementary group loader; SetUp resets it before each test.
int group_loads = 0;

// Fills at most size entries and returns the number written. It returns 0 without writing when
// there is no room.
int load_supplementary_group(int size, uint32_t* groups)
{
    group_loads++;
    if (size < 1)
        return 0;
    groups[0] = SUPPLEMENTARY_GROUP;
    return 1;
}

class CallerIdentity : public testing::Test {
protected:
    void SetUp() override { group_loads = 0; }
    // Clearing the identity makes each test start as user 0.
    void TearDown() override { clear_caller_identity(); }

    static void BecomeCaller(uint32_t user, uint32_t group)
    {
        // The loader is passed with the identity and is only called when group membership must be
        // decided.
        set_caller_identity({user, group, load_supplementary_group});
    }
};

struct BitsCase {
    const char* name;
    uint32_t user;
    uint32_t access;
    uint32_t mode;
    // The node's group; every case's node is owned by OWNER.
    uint32_t node_group;
    status_code expected;
};

class PermissionBits : public CallerIdentity, public testing::WithParamInterface<BitsCase> {};

TEST_P(PermissionBits, FollowTheCallersTriple)
{
    const BitsCase& test = GetParam();
    // Root runs with group 0; any other user runs with CALLER_GROUP.
    BecomeCaller(test.user, test.user == 0 ? 0 : CALLER_GROUP);
    EXPECT_EQ(check_permission_bits(test.access, test.mode, test.node_group, OWNER),
              test.expected);
}

constexpr uint32_t FILE_MODE = FSSH_S_IFREG;
constexpr uint32_t DIRECTORY_MODE = FSSH_S_IFDIR;

// Owner bits apply to the owner alone: mode 0077 denies the owner a read. Group bits apply to
// group members alone: mode 0604 denies a member of the node's group even though others may read.
// Root passes read, write and directory search checks regardless of the bits, but may execute a
// file only if some execute bit is set.
INSTANTIATE_TEST_SUITE_P(
    Callers, PermissionBits,
    testing::Values(
        BitsCase{"OtherReadsAPrivateFile", CALLER, FSSH_R_OK, FILE_MODE | 0600, OWNER_GROUP,
                 FSSH_NOT_PERMITTED},
        BitsCase{"OtherReadsAReadableFile", CALLER, FSSH_R_OK, FILE_MODE | 0604, OWNER_GROUP,
                 FSSH_OK},
        BitsCase{"OtherWritesADirectory", CALLER, FSSH_W_OK, DIRECTORY_MODE | 0755, OWNER_GROUP,
                 FSSH_NOT_PERMITTED},
        BitsCase{"OwnerWritesItsFile", OWNER, FSSH_W_OK, FILE_MODE | 0600, OWNER_GROUP, FSSH_OK},
        BitsCase{"OwnerBitsCountForTheOwnerAlone", OWNER, FSSH_R_OK, FILE_MODE | 0077,
                 OWNER_GROUP, FSSH_NOT_PERMITTED},
        BitsCase{"PrimaryGroupGetsTheGroupBits", CALLER, FSSH_W_OK, FILE_MODE | 0660,
                 CALLER_GROUP, FSSH_OK},
        BitsCase{"SupplementaryGroupGetsTheGroupBits", CALLER, FSSH_W_OK, FILE_MODE | 0660,
                 SUPPLEMENTARY_GROUP, FSSH_OK},
        BitsCase{"GroupBitsCountForTheGroupAlone", CALLER, FSSH_R_OK, FILE_MODE | 0604,
                 SUPPLEMENTARY_GROUP, FSSH_NOT_PERMITTED},
        BitsCase{"RootReadsAPrivateFile", 0, FSSH_R_OK | FSSH_W_OK, FILE_MODE, OWNER_GROUP,
                 FSSH_OK},
        BitsCase{"RootSearchesAnyDirectory", 0, FSSH_X_OK, DIRECTORY_MODE, OWNER_GROUP, FSSH_OK},
        BitsCase{"RootExecutesNoFileWithoutExecuteBits", 0, FSSH_X_OK, FILE_MODE | 0666,
                 OWNER_GROUP, FSSH_NOT_PERMITTED}),
    [](const testing::TestParamInfo<BitsCase>& info) { return info.param.name; });

TEST_F(CallerIdentity, IsUserZeroUntilNamedAndAfterItIsCleared)
{
    EXPECT_EQ(get_current_user_id(), 0u);
    BecomeCaller(CALLER, CALLER_GROUP);
    EXPECT_EQ(get_current_user_id(), CALLER);
    EXPECT_EQ(get_current_group_id(), CALLER_GROUP);
    clear_caller_identity();
    EXPECT_EQ(get_current_user_id(), 0u);
    EXPECT_EQ(get_current_group_id(), 0u);
    // Back as user 0, a file with no permission bits can still be read.
    EXPECT_EQ(check_permission_bits(FSSH_R_OK, FILE_MODE, OWNER_GROUP, OWNER), FSSH_OK);
}

TEST_F(CallerIdentity, LoadsSupplementaryGroupsOnlyWhenACheckNeedsThemAndOncePerRequest)
{
    BecomeCaller(CALLER, CALLER_GROUP);
    // The owner bits decide this check, so no group list is needed.
    EXPECT_EQ(check_permission_bits(FSSH_R_OK, FILE_MODE | 0400, CALLER_GROUP, CALLER), FSSH_OK);
    EXPECT_TRUE(is_current_user_in_group(CALLER_GROUP));
    // Membership in the primary group is answered without loading any list.
    EXPECT_EQ(group_loads, 0);
    EXPECT_TRUE(is_current_user_in_group(SUPPLEMENTARY_GROUP));
    EXPECT_FALSE(is_current_user_in_group(OWNER_GROUP));
    // The loaded list answers both later questions, so the loader ran only once.
    EXPECT_EQ(group_loads, 1);
    // The next request asks again.
    BecomeCaller(CALLER, CALLER_GROUP);
    EXPECT_TRUE(is_current_user_in_group(SUPPLEMENTARY_GROUP));
    EXPECT_EQ(group_loads, 2);
}

struct OwnershipCase {
    const char* name;
    uint32_t user;
    // The node's owner is OWNER; setting it to that same value is allowed to the owner.
    uint32_t new_owner;  // the node's owner is OWNER
    uint32_t new_group;  // the node's group is OWNER_GROUP
    bool owner_allowed;
    bool group_allowed;
};

class Ownership : public CallerIdentity, public testing::WithParamInterface<OwnershipCase> {};

TEST_P(Ownership, OnlyRootGivesNodesAwayAndOwnersPickTheirOwnGroups)
{
    const OwnershipCase& test = GetParam();
    BecomeCaller(test.user, test.user == 0 ? 0 : CALLER_GROUP);
    EXPECT_EQ(may_set_owner(OWNER, test.new_owner), test.owner_allowed);
    EXPECT_EQ(may_set_group(OWNER, OWNER_GROUP, test.new_group), test.group_allowed);
}

// The owner may set the group only to its own primary or supplementary group, such as 1000 or
// 3000, and never to another group such as 4000. Only root may give a node to another user.
INSTANTIATE_TEST_SUITE_P(
    Callers, Ownership,
    testing::Values(OwnershipCase{"RootGivesAwayAndSetsAnyGroup", 0, CALLER, 4000, true, true},
                    OwnershipCase{"OwnerKeepsItsOwnership", OWNER, OWNER, OWNER_GROUP, true,
                                  true},
                    OwnershipCase{"OwnerCannotGiveAway", OWNER, CALLER, 4000, false, false},
                    OwnershipCase{"OwnerSetsItsPrimaryGroup", OWNER, CALLER, CALLER_GROUP, false,
                                  true},
                    OwnershipCase{"OwnerSetsItsSupplementaryGroup", OWNER, CALLER,
                                  SUPPLEMENTARY_GROUP, false, true},
                    OwnershipCase{"OtherChangesNothing", CALLER, CALLER, CALLER_GROUP, false,
                                  false}),
    [](const testing::TestParamInfo<OwnershipCase>& info) { return info.param.name; });

struct ModeCase {
    const char* name;
    // owner means the caller owns the node; writable means the caller may write it.
    bool owner;
    bool writable;
    uint32_t old_mode;
    uint32_t new_mode;
    bool allowed;
};

class ModeChange : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeChange, OwnerSetsAnyBitsAndAWriterOnlyClearsTheSetIdBitsOfAFile)
{
    const ModeCase& test = GetParam();
    EXPECT_EQ(may_set_mode(test.owner, test.writable, test.old_mode, test.new_mode),
              test.allowed);
}

// A non-owner who may write a regular file is allowed only a change that clears one or both set-id
// bits and leaves every other bit alone. Swapping one set-id bit for the other, clearing the
// sticky bit, changing other bits, keeping the mode unchanged, or doing this on a directory is
// refused. The type bits of the new mode are ignored.
INSTANTIATE_TEST_SUITE_P(
    Callers, ModeChange,
    testing::Values(
        ModeCase{"OwnerSetsTheSetIdBits", true, false, FILE_MODE | 0755, 06755, true},
        ModeCase{"OwnerChangesAnyBits", true, true, FILE_MODE | 06777, 01000, true},
        ModeCase{"OwnerClearsTheSetIdBitsOfADirectory", true, false, DIRECTORY_MODE | 02775,
                 0775, true},
        ModeCase{"WriterClearsSetUserId", false, true, FILE_MODE | 04777, 0777, true},
        ModeCase{"WriterClearsSetGroupId", false, true, FILE_MODE | 02775, 0775, true},
        ModeCase{"WriterClearsBothSetIdBits", false, true, FILE_MODE | 06777, 0777, true},
        ModeCase{"WriterClearsOneOfBothSetIdBits", false, true, FILE_MODE | 06777, 02777, true},
        ModeCase{"TypeBitsOfTheNewModeDoNotCount", false, true, FILE_MODE | 06777,
                 DIRECTORY_MODE | 0777, true},
        ModeCase{"WriterAddsSetUserId", false, true, FILE_MODE | 0777, 04777, false},
        ModeCase{"WriterSwapsOneSetIdBitForTheOther", false, true, FILE_MODE | 04777, 02777,
                 false},
        ModeCase{"WriterClearsSetIdAndAnotherBit", false, true, FILE_MODE | 06777, 0775, false},
        ModeCase{"WriterClearsAnotherBitOnly", false, true, FILE_MODE | 0777, 0775, false},
        ModeCase{"WriterClearsTheStickyBit", false, true, FILE_MODE | 01777, 0777, false},
        ModeCase{"WriterKeepsTheModeAsItIs", false, true, FILE_MODE | 06777, 06777, false},
        ModeCase{"WriterClearsSetGroupIdOfADirectory", false, true, DIRECTORY_MODE | 02777,
                 0777, false},
        ModeCase{"NonWriterClearsSetUserId", false, false, FILE_MODE | 04755, 0755, false},
        ModeCase{"NonWriterClearsBothSetIdBits", false, false, FILE_MODE | 06755, 0755,
                 false}),
    [](const testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace fssh
