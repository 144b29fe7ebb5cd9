#pragma once

// A stack object that holds one node (or the header) of a B+tree pinned in the
// block cache, read-only or writable in a transaction, and gives it back when
// it lets go. Every load either yields a node or fails with a status; there is
// no "success without a node".

#include "kernel/status.h"
#include "wfs/format/b_plus_tree_format.h"

#include <cstdint>

namespace wfs {

class BPlusTree;
class Transaction;

class TreeNodeHandle {
public:
    explicit TreeNodeHandle(BPlusTree* tree) : tree_(tree) {}
    ~TreeNodeHandle() { Release(); }
    TreeNodeHandle(const TreeNodeHandle&) = delete;
    TreeNodeHandle& operator=(const TreeNodeHandle&) = delete;

    // Read-only load of the node at `offset`. FSSH_CORRUPT_DATA for an offset
    // that is not a node of the tree, or (with `check`) a node that fails the
    // node check; the block cache's failure when the block cannot be had.
    fssh::status_code SetTo(int64_t offset, bool check, const btree_node** node);

    // The same, writable in `transaction`.
    fssh::status_code SetToWritable(Transaction& transaction, int64_t offset, bool check,
        btree_node** node);

    // Read-only or writable load of the header; a writable header registers
    // the tree with the transaction, and the tree's copy of the header is
    // updated from it on release.
    fssh::status_code SetToHeader(const btree_header** header);
    fssh::status_code SetToWritableHeader(Transaction& transaction, btree_header** header);

    // Makes the held block writable in `transaction`.
    fssh::status_code UpgradeToWritable(Transaction& transaction, btree_node** node);

    // Takes a node off the free list, or grows the stream by one node, and
    // holds it writable and initialised as an empty leaf. On failure the tree
    // has not changed (the caller's transaction undoes a grown stream).
    fssh::status_code AllocateNode(Transaction& transaction, btree_node** node, int64_t* offset);

    // Puts the node the handle holds writable (at `offset`) on the free list.
    fssh::status_code FreeNode(Transaction& transaction, int64_t offset);

    void Release();

    int64_t Offset() const { return offset_; }
    const btree_node* Node() const { return static_cast<const btree_node*>(node_); }

private:
    fssh::status_code Map(Transaction* transaction, int64_t offset);
    fssh::status_code CheckOffset(int64_t offset) const;
    fssh::status_code CheckLoaded(bool check);

    BPlusTree* tree_;
    void* node_ = nullptr;
    int64_t offset_ = -1;
    int64_t block_number_ = -1;
    bool writable_ = false;
};

}  // namespace wfs
