#pragma once

// How the hooks keep the built-in indices in step when they change a size,
// a modification time or a name. A volume without indices has nothing to
// update; what the inode remembers as indexed follows all the same.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class Inode;
class Transaction;

// Moves a regular file from its old size to its size in the "size" index.
fssh::status_code index_size_change(Transaction& transaction, Inode* inode);

// Sets the modification time (now for -1); regular files and symbolic links
// that are not deleted move in the "last_modified" index with it.
fssh::status_code set_modified_time(Transaction& transaction, Inode* inode, int64_t time = -1);

// Moves an inode from `old_name` to `new_name` in the "name" index.
fssh::status_code index_name_change(Transaction& transaction, Inode* inode, const char* old_name,
                                    const char* new_name);

}  // namespace wfs
