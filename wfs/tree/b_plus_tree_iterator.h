#pragma once

// Walks the leaf level of a B+tree in key order, forwards and backwards,
// returning each value of a key that carries several. An iterator stays
// registered with its tree, which moves its position along with every change
// to the leaf it is on, so that a listing neither repeats nor skips keys.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class BPlusTree;
class TreeNodeHandle;
struct LeafChange;
struct btree_node;

class BPlusTreeIterator {
public:
    explicit BPlusTreeIterator(BPlusTree* tree);
    ~BPlusTreeIterator();
    BPlusTreeIterator(const BPlusTreeIterator&) = delete;
    BPlusTreeIterator& operator=(const BPlusTreeIterator&) = delete;

    // Positions before the first key (`to` 0) or after the last key (1).
    fssh::status_code Goto(int to);

    // Steps one entry forward (direction 1) or backward (-1) and copies its
    // key (with a zero byte appended in a string tree) and value. *duplicate
    // is 0 for a key with one value, 1 for the first value of a key with
    // several and 2 for each later one. FSSH_NOT_FOUND at the end, with the
    // position unchanged; FSSH_EOVERFLOW when the key does not fit.
    fssh::status_code Traverse(int direction, void* key, uint16_t* key_length,
        uint16_t max_length, int64_t* value, uint16_t* duplicate);
    fssh::status_code GetNextEntry(void* key, uint16_t* key_length, uint16_t max_length,
        int64_t* value, uint16_t* duplicate)
    {
        return Traverse(1, key, key_length, max_length, value, duplicate);
    }
    fssh::status_code GetPreviousEntry(void* key, uint16_t* key_length, uint16_t max_length,
        int64_t* value, uint16_t* duplicate)
    {
        return Traverse(-1, key, key_length, max_length, value, duplicate);
    }

    // Positions so that the next forward step returns the first key not less
    // than `key` and the next backward step the last key less than it.
    // FSSH_OK when the key exists, FSSH_NOT_FOUND when not.
    fssh::status_code Find(const void* key, uint16_t key_length);

    // The next step moves on to the next key.
    void SkipDuplicates() { DropDuplicates(); }

    // Called by the tree.
    void Update(const LeafChange& change);
    void DuplicatesChanged(int64_t leaf, int index);
    void Stop() { tree_ = nullptr; }

    BPlusTreeIterator* Next() const { return next_; }
    BPlusTreeIterator** NextLink() { return &next_; }
    void SetNext(BPlusTreeIterator* next) { next_ = next; }

private:
    fssh::status_code NextDuplicate(int64_t* value, uint16_t* duplicate);
    fssh::status_code StartDuplicates(int64_t link, int64_t* value, uint16_t* duplicate);
    void ResumeDuplicates();
    void DropDuplicates()
    {
        duplicate_node_ = -1;
        duplicates_changed_ = false;
    }
    fssh::status_code StepToKey(TreeNodeHandle& handle, int direction, int* index);
    bool FollowsInLeaf(const btree_node* node, int index, int direction) const;
    fssh::status_code CopyKey(TreeNodeHandle& handle, int index, void* key,
        uint16_t* key_length, uint16_t max_length);

    BPlusTreeIterator* next_ = nullptr;
    BPlusTree* tree_;
    // The leaf and the key last returned (-1 before the first key, key_count
    // after the last); when `between_` is set the position is the gap just
    // before that key instead, as after the key itself was removed.
    int64_t current_node_ = -1;
    int current_key_ = -1;
    bool between_ = false;
    // The values of the current key still to return: the node holding them
    // (-1 when none), the fragment slot, the next index and the count.
    int64_t duplicate_node_ = -1;
    bool is_fragment_ = false;
    uint32_t fragment_slot_ = 0;
    int64_t duplicate_index_ = 0;
    int64_t duplicate_count_ = 0;
    int64_t chain_steps_ = 0;
    // The value last returned of the current key, and whether the key's
    // values changed since: the walk then goes on after that value.
    int64_t last_duplicate_ = 0;
    bool duplicates_changed_ = false;
};

}  // namespace wfs
