#pragma once

// The steps of mounting, unmounting and formatting a volume that work on its
// inodes (the root directory, the index root and the default indices). Inodes
// live in the layer above the volume: that layer fills this table, and every
// Volume is made with it (wfs/inode/volume_nodes.h), so that the volume keeps
// the order of its steps without calling up.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class Inode;
class Volume;

struct volume_node_ops {
    // Mount, after the bitmap scan: loads and checks the root directory and,
    // with a kernel record, publishes it as the volume's root vnode; then
    // loads the index root (a corrupt one makes the volume read-only). A
    // failure leaves no root directory loaded.
    fssh::status_code (*load_root_nodes)(Volume& volume);

    // Deletes an inode the volume holds without a vnode (the index root, or
    // the root directory of a volume without a kernel record).
    void (*delete_node)(Inode* node);

    // Format, before anything is written: the blocks the directories of a new
    // volume with blocks of `block_size` bytes take at least.
    int64_t (*new_volume_blocks)(uint32_t block_size, uint32_t format_flags);

    // Format, in one transaction it starts and commits: a fresh bitmap, the
    // root directory, the default indices (unless FORMAT_NO_INDICES) and the
    // volume id. The first failure is returned and the transaction aborted.
    fssh::status_code (*write_new_volume)(Volume& volume, uint32_t format_flags);
};

}  // namespace wfs
