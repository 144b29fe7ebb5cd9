#pragma once

// What every hook that makes a new entry in a directory checks first.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class Inode;

// The permission bits of a new entry's mode.
constexpr uint32_t PERMISSION_BITS = 0xfff;

// FSSH_READ_ONLY_FILE_SYSTEM on a read-only volume, FSSH_WRONG_TYPE when
// `directory` is not a plain directory, else the answer of check_entry_name.
fssh::status_code check_new_entry(Inode* directory, const char* name);

// check_new_entry, then the caller's write access to `directory`.
fssh::status_code check_new_entry_writable(Inode* directory, const char* name);

}  // namespace wfs
