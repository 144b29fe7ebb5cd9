#pragma once

// The permission check offered to file systems and the identity of the
// caller on whose behalf the kernel runs. In-process tools run as user 0,
// group 0; the FUSE front end sets the identity of each request's caller
// around the request and clears it afterwards.

#include "kernel/status.h"

#include <cstdint>

namespace fssh {

// Access mode bits.
constexpr uint32_t FSSH_R_OK = 4;
constexpr uint32_t FSSH_W_OK = 2;
constexpr uint32_t FSSH_X_OK = 1;

// Supplementary groups beyond this many are not looked at.
constexpr int MAX_CALLER_GROUPS = 64;

// Fills `groups` with up to `size` supplementary group ids of the caller and
// returns how many it stored; a negative result counts as none.
using caller_groups_loader = int (*)(int size, uint32_t* groups);

// Who a request runs for. The supplementary groups are costly to learn, so
// they are loaded through `load_groups` only when a check needs them.
struct caller_identity {
    uint32_t user_id;
    uint32_t group_id;
    caller_groups_loader load_groups;  // null: no supplementary groups
};

// Makes `identity` the current caller until clear_caller_identity.
void set_caller_identity(const caller_identity& identity);

// Back to user 0, group 0.
void clear_caller_identity();

// The current caller's user id and (primary) group id.
uint32_t get_current_user_id();
uint32_t get_current_group_id();

// Whether the current caller is in the group: its primary group or one of its
// supplementary groups. User 0 counts as a member of every group.
bool is_current_user_in_group(uint32_t group_id);

// FSSH_OK when every bit of `access_mode` is permitted for the current user on
// a node with this mode, group id and user id; FSSH_NOT_PERMITTED otherwise.
// User 0 may read and write anything, search directories, and execute files
// with any execute bit set; another user gets the owner, group or other
// triple of the mode, the group triple also through a supplementary group.
status_code check_permission_bits(uint32_t access_mode, uint32_t mode, uint32_t group_id,
                                  uint32_t user_id);

// Ownership changes: user 0 may give a node to anyone; its owner may only
// "change" the owner to itself.
bool may_set_owner(uint32_t owner_id, uint32_t new_owner_id);

// User 0 may set any group; the owner may keep the node's group or set one
// of its own groups.
bool may_set_group(uint32_t owner_id, uint32_t group_id, uint32_t new_group_id);

// Whether a caller may change a node's permission bits from `old_mode` to
// `new_mode` (type bits are ignored). `owner` is true for the node's owner
// and user 0, who may set any bits. Another caller who may write a regular
// file may only clear its set-user-id and set-group-id bits, as the host
// asks before such a caller writes or truncates the file; every other change
// is refused.
bool may_set_mode(bool owner, bool writable, uint32_t old_mode, uint32_t new_mode);

}  // namespace fssh
