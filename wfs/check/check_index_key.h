#pragma once

// The key a node must have in one index of its volume, as the check sees it:
// the rules the hooks follow when they keep the indices up to date, applied
// to a node at rest.

#include "kernel/status.h"
#include "wfs/inode/index.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class Inode;

struct index_key {
    uint8_t bytes[MAX_INDEX_KEY_LENGTH];
    size_t length = 0;  // 0: the node has no key in the index

    bool Equals(const uint8_t* other, size_t other_length) const;
};

// The key of `inode` in the index `index_name` whose tree holds keys of
// `data_type` (the tree header's): its name for "name" (none for a node without one), its size
// for "size" (plain files), its modification time for "last_modified" (plain
// files and symbolic links), else the first bytes of its attribute of that
// name when the value's type and size fit the index. Nodes that are
// attributes, attribute directories or indices have no keys. A failure to
// read the node is returned.
fssh::status_code node_index_key(Inode* inode, const char* index_name, uint32_t data_type,
                                 index_key* key);

}  // namespace wfs
