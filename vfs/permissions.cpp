/*
 * Keeps the identity of the current caller in one file-level record and answers permission
 * questions from it. set_caller_identity replaces the record and defers the supplementary groups.
 * in_supplementary_groups loads them through the caller's loader on the first group check that
 * needs them, and later checks reuse the stored list until the identity changes again.
 * check_permission_bits and the may_set_* rules read the identity through get_current_user_id and
 * is_current_user_in_group.
 */
#include "vfs/permissions.h"

#include "kernel/kernel_stat.h"

namespace fssh {

namespace {

// The caller of the running request. The process is single-threaded, so one
// record serves every request.
struct current_caller {
    caller_identity identity;
    bool groups_loaded;
    int group_count;
    uint32_t groups[MAX_CALLER_GROUPS];
};

// Starts as user 0, group 0, with no loader and the groups marked loaded, so no load is tried
// before an identity is set.
current_caller caller = {{0, 0, nullptr}, true, 0, {}};

bool in_supplementary_groups(uint32_t group_id)
{
    // Loads at most once per identity; set_caller_identity resets the flag.
    if (!caller.groups_loaded) {
        int count = caller.identity.load_groups(MAX_CALLER_GROUPS, caller.groups);
        if (count < 0)
            count = 0;
        // Clamped so the loop below never reads past the array, even if the loader reports more
        // than it was allowed to store.
        caller.group_count = count > MAX_CALLER_GROUPS ? MAX_CALLER_GROUPS : count;
        caller.groups_loaded = true;
    }
    for (int index = 0; index < caller.group_count; index++) {
        if (caller.groups[index] == group_id)
            return true;
    }
    return false;
}

// The access bits (rwx) the current user has on a node.
uint32_t permitted_bits(uint32_t mode, uint32_t group_id, uint32_t user_id)
{
    // Picks one triple of the mode; e.g. mode 0754 gives the owner 7, a group member 5 and anyone
    // else 4.
    uint32_t current_user = get_current_user_id();
    if (current_user == 0) {
        if (FSSH_S_ISDIR(mode))
            return FSSH_R_OK | FSSH_W_OK | FSSH_X_OK;
        constexpr uint32_t any_execute_bit = 0111;
        return FSSH_R_OK | FSSH_W_OK | ((mode & any_execute_bit) != 0 ? FSSH_X_OK : 0);
    }
    if (current_user == user_id)
        return (mode >> 6) & 7;
    // Tested only when the caller does not own the node, so an owner gets the owner triple even
    // where the group triple grants more.
    if (is_current_user_in_group(group_id))
        return (mode >> 3) & 7;
    return mode & 7;
}

}  // namespace

void set_caller_identity(const caller_identity& identity)
{
    caller.identity = identity;
    // Without a loader there is nothing to fetch, so the list counts as loaded and empty.
    caller.groups_loaded = identity.load_groups == nullptr;
    caller.group_count = 0;
}

void clear_caller_identity()
{
    set_caller_identity({0, 0, nullptr});
}

uint32_t get_current_user_id()
{
    return caller.identity.user_id;
}

uint32_t get_current_group_id()
{
    return caller.identity.group_id;
}

bool is_current_user_in_group(uint32_t group_id)
{
    // The cheap tests come first, so the groups are loaded only when neither user 0 nor the
    // primary group decides.
    return get_current_user_id() == 0 || get_current_group_id() == group_id
        || in_supplementary_groups(group_id);
}

status_code check_permission_bits(uint32_t access_mode, uint32_t mode, uint32_t group_id,
                                  uint32_t user_id)
{
    // Any requested bit outside the permitted ones refuses; e.g. asking 6 (read and write) with 5
    // permitted leaves 2, so FSSH_NOT_PERMITTED.
    if ((access_mode & ~permitted_bits(mode, group_id, user_id)) != 0)
        return FSSH_NOT_PERMITTED;
    return FSSH_OK;
}

bool may_set_owner(uint32_t owner_id, uint32_t new_owner_id)
{
    uint32_t user = get_current_user_id();
    return user == 0 || (user == owner_id && new_owner_id == owner_id);
}

bool may_set_group(uint32_t owner_id, uint32_t group_id, uint32_t new_group_id)
{
    uint32_t user = get_current_user_id();
    if (user == 0)
        return true;
    return user == owner_id && (new_group_id == group_id || is_current_user_in_group(new_group_id));
}

bool may_set_mode(bool owner, bool writable, uint32_t old_mode, uint32_t new_mode)
{
    if (owner)
        return true;
    if (!writable || !FSSH_S_ISREG(old_mode))
        return false;
    constexpr uint32_t permission_bits = 07777;
    constexpr uint32_t set_id_bits = FSSH_S_ISUID | FSSH_S_ISGID;
    uint32_t old_bits = old_mode & permission_bits;
    uint32_t new_bits = new_mode & permission_bits;
    uint32_t cleared = old_bits & ~new_bits;
    // E.g. 04755 to 0755 clears only 04000 and passes; 0755 to 0644 clears execute bits and is
    // refused, as is any change that adds a bit or changes nothing.
    bool only_clears_set_id_bits = (new_bits & ~old_bits) == 0 && cleared != 0
        && (cleared & ~set_id_bits) == 0;
    return only_clears_set_id_bits;
}

}  // namespace fssh
