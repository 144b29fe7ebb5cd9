#pragma once

// One B+tree kept in the data stream of an inode: a directory (names to inode
// numbers), an attribute directory or an index (keys that may carry several
// values). It finds keys, inserts and removes them inside the caller's
// transaction, and keeps the positions of the iterators open on it in step
// with every change. Nothing read from the stream is trusted: a corrupt node,
// link or count gives FSSH_CORRUPT_DATA, and a failed change returns its real
// status so that the caller's transaction undoes it.

#include "kernel/lock.h"
#include "kernel/status.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/volume/transaction_observer.h"

#include <cstdint>

namespace wfs {

class BPlusTreeIterator;
class Transaction;
class TreeNodeHandle;
class TreeStream;
class Volume;

// The descent from the root to a leaf: node offsets and the key index taken
// in each node, root first.
struct TreePathEntry {
    int64_t offset;
    int index;
};

struct TreePath {
    TreePathEntry entries[BPLUSTREE_MAX_LEVELS];
    int count = 0;
};

// How a change moved the keys of one leaf; iterators on that leaf follow it
// once the whole change has succeeded. CLEARED concerns every iterator.
struct LeafChange {
    enum Kind { NONE, INSERTED, SPLIT, REMOVED, FREED, CLEARED } kind = NONE;
    int64_t leaf = -1;
    int index = 0;
    // SPLIT: the new lower node and how many keys it took.
    int64_t other = -1;
    int other_key_count = 0;
    // FREED: the leaf's siblings.
    int64_t left = -1;
    int64_t right = -1;
};

class BPlusTree : public TransactionObserver {
public:
    // A tree without a stream (InitCheck() is FSSH_NOT_INITIALIZED) until
    // SetTo gives it one.
    BPlusTree();
    // Opens the tree in `stream`; InitCheck() tells whether it is usable.
    explicit BPlusTree(TreeStream* stream);
    // Creates an empty tree in the (empty) `stream` inside `transaction`.
    BPlusTree(Transaction& transaction, TreeStream* stream);
    ~BPlusTree() override;
    BPlusTree(const BPlusTree&) = delete;
    BPlusTree& operator=(const BPlusTree&) = delete;

    fssh::status_code InitCheck() const { return status_; }

    // Opens, or creates, the tree of `stream` as the constructors do; the
    // result is also InitCheck()'s.
    fssh::status_code SetTo(TreeStream* stream);
    fssh::status_code SetTo(Transaction& transaction, TreeStream* stream);

    // Exact lookup in a tree without duplicates. FSSH_NOT_FOUND when absent,
    // FSSH_WRONG_TYPE for a tree with duplicates.
    fssh::status_code Find(const void* key, uint16_t key_length, int64_t* value);

    // Adds key -> value. FSSH_DUPLICATE_NAME when a tree without duplicates
    // has the key already.
    fssh::status_code Insert(Transaction& transaction, const void* key, uint16_t key_length,
        int64_t value);

    // Removes the pair key -> value; FSSH_NOT_FOUND when the key does not
    // carry that value.
    fssh::status_code Remove(Transaction& transaction, const void* key, uint16_t key_length,
        int64_t value);

    // Stores a new value for an existing key of a tree without duplicates.
    fssh::status_code Replace(Transaction& transaction, const void* key, uint16_t key_length,
        int64_t value);

    // Empties the tree in transactions of its own, putting every node but
    // the root on the free list; the free list is whole at every commit.
    fssh::status_code Clear();

    // Walks the whole tree and reports each fault it finds; changes nothing.
    // *faults_found is set to true when there were any.
    fssh::status_code Validate(bool repair, bool* faults_found);

    // The descent to the leaf that holds (or would hold) `key`.
    fssh::status_code SeekDown(TreePath* path, const void* key, uint16_t key_length);

    int CompareKeys(const void* key1, int length1, const void* key2, int length2) const;

    TreeStream* Stream() const { return stream_; }
    Volume* GetVolume() const;
    const btree_header& Header() const { return header_; }
    bool AllowsDuplicates() const { return allow_duplicates_; }
    bool IsStringTree() const;
    // The number of nodes the stream holds (header included): the bound of
    // every walk along links.
    int64_t NodeCount() const;

    // Iterator registration, under the iterator lock.
    void AddIterator(BPlusTreeIterator* iterator);
    void RemoveIterator(BPlusTreeIterator* iterator);
    void UpdateIterators(const LeafChange& change);
    void MarkIteratorDuplicatesStale(int64_t leaf, int index);

    // Registers the tree with `transaction` on the first change of its header.
    void JoinTransaction(Transaction& transaction);

    void OnTransactionDone(bool success) override;
    void OnRemovedFromTransaction() override;

private:
    // Handles copy a header they changed back into the tree.
    friend class TreeNodeHandle;
    btree_header& MutableHeader() { return header_; }

    fssh::status_code Open();
    fssh::status_code Create(Transaction& transaction);
    // Descends to the leaf of a tree without duplicates that would hold
    // `key`, leaves it in `handle` and finds the key there (*index).
    fssh::status_code FindUniqueKey(const void* key, uint16_t key_length, TreeNodeHandle& handle,
                                    const btree_node** leaf, int* index);
    fssh::status_code FindLeafKey(TreeNodeHandle& handle, const void* key, uint16_t key_length,
        int* index);
    fssh::status_code ReportCorrupt(fssh::status_code status);
    fssh::status_code InsertIntoPath(Transaction& transaction, TreePath& path, uint8_t* key,
        uint16_t key_length, int64_t value, LeafChange* change);
    fssh::status_code SplitAndInsert(Transaction& transaction, TreeNodeHandle& handle,
        btree_node* node, int index, uint8_t* key, uint16_t* key_length, int64_t* value,
        bool* done, LeafChange* change);
    fssh::status_code RemoveFromPath(Transaction& transaction, TreePath& path, int index,
        LeafChange* change);
    fssh::status_code TakeOutEmptyNode(Transaction& transaction, TreeNodeHandle& handle,
        btree_node* node, LeafChange* change);
    fssh::status_code MakeRootEmptyLeaf(Transaction& transaction, btree_node* root);
    fssh::status_code SetSiblingLink(Transaction& transaction, int64_t sibling, bool right_link,
        int64_t link);
    fssh::status_code ClearChunk(Transaction& transaction, int64_t* offset, int64_t size);

    // Values of one key (duplicate storage).
    fssh::status_code InsertDuplicate(Transaction& transaction, TreeNodeHandle& leaf_handle,
        int index, int64_t value);
    fssh::status_code RemoveDuplicate(Transaction& transaction, TreeNodeHandle& leaf_handle,
        int index, int64_t value);
    fssh::status_code SetLeafValue(Transaction& transaction, TreeNodeHandle& leaf_handle,
        int index, int64_t value);
    fssh::status_code FindFreeFragment(Transaction& transaction, const btree_node* leaf,
        TreeNodeHandle& handle, int64_t* offset, uint32_t* slot);
    fssh::status_code OpenFragmentSlot(Transaction& transaction, int64_t link,
        int64_t minimum_count, const char* caller, TreeNodeHandle& handle, btree_node** node);
    fssh::status_code InsertIntoFragment(Transaction& transaction, TreeNodeHandle& leaf_handle,
        int index, int64_t link, int64_t value);
    fssh::status_code InsertIntoDuplicateChain(Transaction& transaction, int64_t first,
        int64_t value);
    fssh::status_code RemoveFromFragment(Transaction& transaction, TreeNodeHandle& leaf_handle,
        int index, int64_t link, int64_t value);
    fssh::status_code RemoveFromDuplicateChain(Transaction& transaction,
        TreeNodeHandle& leaf_handle, int index, int64_t first, int64_t value);
    fssh::status_code ShrinkDuplicateChain(Transaction& transaction, TreeNodeHandle& leaf_handle,
        int index, TreeNodeHandle& chain_handle, int64_t node_offset);

    TreeStream* stream_ = nullptr;
    btree_header header_ = {};
    bool allow_duplicates_ = true;
    bool in_transaction_ = false;
    fssh::status_code status_ = fssh::FSSH_NOT_INITIALIZED;
    fssh::mutex iterator_lock_;
    BPlusTreeIterator* iterators_ = nullptr;
};

}  // namespace wfs
