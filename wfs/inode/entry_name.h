#pragma once

// The check every hook that takes an entry name makes before it touches a
// directory: "." and ".." name the directory itself and its parent, not an
// entry that can be created, removed or moved.

#include "kernel/status.h"

namespace wfs {

// Whether `name` is ".", ".." or empty.
bool is_reserved_entry_name(const char* name);

// FSSH_INVALID_ARGUMENT for a reserved name or one holding '/',
// FSSH_NAME_TOO_LONG for one of more than 255 bytes, else FSSH_OK.
fssh::status_code check_entry_name(const char* name);

}  // namespace wfs
