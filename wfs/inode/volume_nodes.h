#pragma once

// The inodes at the base of a volume: its root directory, its index root and
// the nodes a new volume starts with. VOLUME_NODE_OPS hands the volume the
// steps of mounting, unmounting and formatting that need them.

#include "kernel/status.h"
#include "wfs/volume/volume_node_ops.h"

namespace wfs {

class Transaction;
class Volume;

// The node operations every Volume is made with.
extern const volume_node_ops VOLUME_NODE_OPS;

// Creates the index root directory in the transaction and makes it the
// volume's indices node; the superblock names it only once the transaction
// commits, and an abort leaves the volume without it.
fssh::status_code create_index_root(Volume& volume, Transaction& transaction);

// Writes a new random id into the root directory's VOLUME_ID_ATTRIBUTE (an
// unsigned 64-bit value) in the transaction.
fssh::status_code create_volume_id(Volume& volume, Transaction& transaction);

}  // namespace wfs
