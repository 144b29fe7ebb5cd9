#pragma once

// Making the entries a benchmark's volume starts with, one transaction each.

#include "tests/wfs/kernel_volume.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"

#include <string>

namespace wfs_bench {

// Creates `name` of `mode` in `parent` in a transaction of its own; *id is the
// new entry's. False when the creation or the commit fails.
inline bool create_entry(wfs_test::KernelVolume& volume, wfs::Inode* parent,
    const std::string& name, int32_t mode, fssh::ino_t* id)
{
    wfs::Transaction transaction(&volume.volume(), parent->ID());
    wfs::Inode* inode;
    if (wfs::Inode::Create(transaction, {.parent = parent, .name = name.c_str(), .mode = mode},
                           nullptr, id, &inode)
        != fssh::FSSH_OK) {
        return false;
    }
    volume.Put(*id);
    return transaction.Done() == fssh::FSSH_OK;
}

}  // namespace wfs_bench
