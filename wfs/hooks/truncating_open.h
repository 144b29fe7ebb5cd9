#pragma once

// The rules of an open that truncates (create of an existing file, open):
// only regular files are emptied, only with write access, and emptying a
// file marks it modified and changed.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class Inode;
class Transaction;

// FSSH_NOT_PERMITTED for a truncating open mode without write access (read
// only, or the access mode 3, which means neither); else FSSH_OK.
fssh::status_code check_truncation(uint32_t open_mode);

// Sets the modification and change time of a truncated file to now, moves
// it in the size and modification time indices, and writes the inode in the
// transaction.
fssh::status_code mark_truncated(Transaction& transaction, Inode* inode);

}  // namespace wfs
