#pragma once

// Where a symbolic link keeps its target: up to 143 bytes with a terminator
// in the inode where the data stream would be, longer targets in the data
// stream.

#include "kernel/status.h"

#include <cstddef>

namespace wfs {

class Inode;

// The longest target a link may have, as on Linux file systems: the path
// walk reads targets into a buffer of this many bytes plus a terminator.
constexpr size_t MAX_SYMLINK_TARGET_LENGTH = 4095;

// FSSH_INVALID_ARGUMENT for an empty target, FSSH_NAME_TOO_LONG for one
// longer than MAX_SYMLINK_TARGET_LENGTH.
fssh::status_code check_symlink_target(const char* path);

// The short-link area of `link`.
char* short_symlink_text(Inode* link);
// The length of a short link's target; a target without a terminator on
// disk ends at the area's end.
size_t short_symlink_length(Inode* link);

}  // namespace wfs
