/*
 * Walks one B+tree's leaves in key order, in either direction, returning each key and then each
 * value of a key that has several. The position is a leaf offset, a key index, and `between_`:
 * when set, the position is the gap before that index; otherwise it is on the key itself. Traverse
 * starts the walk with Goto when no position is set, then moves with StepToKey, copies the key
 * with CopyKey, and reads the values through StartDuplicates and NextDuplicate, keeping its place
 * among them across calls. The tree calls Update and DuplicatesChanged on every registered
 * iterator, so the position follows its changes. Walks are bounded by the tree's node count and by
 * key order, so damaged links give FSSH_CORRUPT_DATA instead of looping.
 */
#include "wfs/tree/b_plus_tree_iterator.h"

#include "kernel/debug.h"
#include "wfs/format/duplicate_array.h"
#include "wfs/format/tree_key.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/tree_node.h"
#include "wfs/tree/tree_node_handle.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

// A key index beyond every node: with `between_` set, the gap after the last
// key of whatever the node holds by the next step.
constexpr int AFTER_LAST_KEY = 0x10000;

}  // namespace

// An iterator built without a tree registers nowhere, and its operations fail.
BPlusTreeIterator::BPlusTreeIterator(BPlusTree* tree) : tree_(tree)
{
    if (tree_ != nullptr)
        tree_->AddIterator(this);
}

BPlusTreeIterator::~BPlusTreeIterator()
{
    if (tree_ != nullptr)
        tree_->RemoveIterator(this);
}

// Goto(0) places the iterator before the first key of the leftmost leaf (key -1, so the next
// forward step is key 0). Any other value places it after the last key of the rightmost leaf. The
// descent takes each inner node's first child or its last_child, for at most max_levels levels.
fssh::status_code BPlusTreeIterator::Goto(int to)
{
    if (tree_ == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    TreeNodeHandle handle(tree_);
    int64_t offset = tree_->Header().root_node;
    for (uint32_t level = 0; level < tree_->Header().max_levels; level++) {
        const btree_node* node;
        fssh::status_code status = handle.SetTo(offset, true, &node);
        if (status != fssh::FSSH_OK)
            return status;
        // A null last_child marks a leaf.
        if (node->last_child == BPLUSTREE_NULL) {
            current_node_ = offset;
            current_key_ = to == 0 ? -1 : node->key_count;
            between_ = false;
            DropDuplicates();
            return fssh::FSSH_OK;
        }
        // An inner node without keys has only last_child to follow.
        offset = to == 1 || node->key_count == 0 ? node->last_child : NodeView(node).Value(0);
    }
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("%s fails\n", "Goto");
    // Descending max_levels levels without reaching a leaf means the tree is corrupt.
    return fssh::FSSH_CORRUPT_DATA;
}

// The iterator ends up in the gap before the key's index, or before the index where the key would
// be, so the next forward Traverse returns that key or the next one after it. A status such as
// FSSH_NOT_FOUND is returned with the position still set.
fssh::status_code BPlusTreeIterator::Find(const void* key, uint16_t key_length)
{
    if (tree_ == nullptr)
        return fssh::FSSH_INTERRUPTED;
    if (key == nullptr || key_length == 0 || key_length > BPLUSTREE_MAX_KEY_LENGTH)
        return fssh::FSSH_INVALID_ARGUMENT;
    TreePath path;
    fssh::status_code status = tree_->SeekDown(&path, key, key_length);
    if (status != fssh::FSSH_OK)
        return status;
    TreeNodeHandle handle(tree_);
    const btree_node* leaf;
    int64_t offset = path.entries[path.count - 1].offset;
    status = handle.SetTo(offset, true, &leaf);
    if (status != fssh::FSSH_OK)
        return status;
    int index;
    int64_t next;
    status = find_key_in_node(leaf, type_code_of_data_type(tree_->Header().data_type), key,
        key_length, &index, &next);
    // A corrupt leaf marks the volume, and the position stays where it was.
    if (status == fssh::FSSH_CORRUPT_DATA) {
        tree_->GetVolume()->MarkCorrupt();
        return status;
    }
    current_node_ = offset;
    current_key_ = index;
    between_ = true;
    DropDuplicates();
    return status;
}

// Moves from the current position to the next key in `direction`, crossing
// to sibling leaves as needed; the handle then holds the leaf. Every key a
// step reaches must lie beyond the key before it, in its own leaf or at the
// end of the leaf before: keys can only grow (or shrink) so often, so a walk
// along damaged sibling links or unsorted keys ends instead of running round.
fssh::status_code BPlusTreeIterator::StepToKey(TreeNodeHandle& handle, int direction, int* index)
{
    const btree_node* node;
    fssh::status_code status = handle.SetTo(current_node_, true, &node);
    if (status != fssh::FSSH_OK)
        return status;
    int key = current_key_;
    // In a gap, a forward step takes the index itself and a backward step the index before it. The
    // index is first clamped to the key count, so AFTER_LAST_KEY becomes the count. Example: a gap
    // at index 3 steps to key 3 forward or key 2 backward.
    if (between_)
        key = (key > node->key_count ? node->key_count : key) - (direction > 0 ? 0 : 1);
    else
        key += direction;
    int64_t offset = current_node_;
    uint8_t boundary[BPLUSTREE_MAX_KEY_LENGTH];
    uint16_t boundary_length = 0;
    int64_t steps = 0;
    // Each pass leaves a node whose keys are used up, remembering the key at its far end. Empty
    // leaves keep the boundary of the last leaf that had keys.
    while (key < 0 || key >= node->key_count) {
        if (node->key_count > 0) {
            const uint8_t* bytes = NodeView(node).Key(direction > 0 ? node->key_count - 1 : 0,
                &boundary_length);
            memcpy(boundary, bytes, boundary_length);
        }
        int64_t sibling = direction > 0 ? node->right_node : node->left_node;
        if (sibling == BPLUSTREE_NULL)
            return fssh::FSSH_NOT_FOUND;
        if (++steps > tree_->NodeCount())
            return fssh::FSSH_CORRUPT_DATA;
        status = handle.SetTo(sibling, true, &node);
        if (status != fssh::FSSH_OK)
            return status;
        offset = sibling;
        // An empty sibling leaves `key` out of range (0 of 0, or -1), so the loop moves on again.
        key = direction > 0 ? 0 : node->key_count - 1;
        if (node->key_count > 0 && boundary_length > 0) {
            uint16_t length;
            const uint8_t* bytes = NodeView(node).Key(key, &length);
            int order = tree_->CompareKeys(bytes, length, boundary, boundary_length);
            // The first key reached in the sibling must lie beyond the boundary in the walking
            // direction.
            if (order * direction <= 0)
                return fssh::FSSH_CORRUPT_DATA;
        }
    }
    // Within the starting leaf, a step from a key must reach a larger key (or a smaller one going
    // back). The position changes only once every check has passed.
    if (offset == current_node_ && !between_ && !FollowsInLeaf(node, key, direction))
        return fssh::FSSH_CORRUPT_DATA;
    current_node_ = offset;
    current_key_ = key;
    between_ = false;
    *index = key;
    return fssh::FSSH_OK;
}

// Whether key `index` of `node` lies beyond the key before it in `direction`
// (the first key reached in a leaf has none before it there).
bool BPlusTreeIterator::FollowsInLeaf(const btree_node* node, int index, int direction) const
{
    int previous = index - direction;
    // An out-of-range previous index means the key is the first one reached in the leaf.
    if (previous < 0 || previous >= node->key_count)
        return true;
    uint16_t length;
    const uint8_t* bytes = NodeView(node).Key(index, &length);
    uint16_t previous_length;
    const uint8_t* previous_bytes = NodeView(node).Key(previous, &previous_length);
    return tree_->CompareKeys(bytes, length, previous_bytes, previous_length) * direction > 0;
}

// String trees get a terminating zero, so they need one byte more than the key. A buffer that is
// too small fails, except that a string tree with a buffer of at least BPLUSTREE_MAX_KEY_LENGTH
// gets the key cut to max_length - 1 bytes.
fssh::status_code BPlusTreeIterator::CopyKey(TreeNodeHandle& handle, int index, void* key,
    uint16_t* key_length, uint16_t max_length)
{
    uint16_t length;
    const uint8_t* bytes = NodeView(handle.Node()).Key(index, &length);
    bool string = tree_->IsStringTree();
    uint32_t needed = length + (string ? 1u : 0u);
    if (needed > max_length) {
        if (!string || max_length < BPLUSTREE_MAX_KEY_LENGTH)
            return fssh::FSSH_EOVERFLOW;
        length = static_cast<uint16_t>(max_length - 1);
    }
    memcpy(key, bytes, length);
    if (string)
        static_cast<uint8_t*>(key)[length] = 0;
    *key_length = length;
    return fssh::FSSH_OK;
}

fssh::status_code BPlusTreeIterator::Traverse(int direction, void* key, uint16_t* key_length,
    uint16_t max_length, int64_t* value, uint16_t* duplicate)
{
    if (tree_ == nullptr)
        return fssh::FSSH_INTERRUPTED;
    // With no position set, a forward walk starts before the first key and a backward walk starts
    // after the last.
    if (current_node_ == -1) {
        fssh::status_code status = Goto(direction > 0 ? 0 : 1);
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (duplicates_changed_)
        ResumeDuplicates();
    // While values of the current key remain, they are returned before the walk moves on.
    // FSSH_NOT_FOUND means all of them have been returned.
    if (duplicate_node_ != -1) {
        fssh::status_code status = NextDuplicate(value, duplicate);
        if (status != fssh::FSSH_NOT_FOUND)
            return status;
    }
    // CopyKey can fail after StepToKey has moved the position, so the old position is restored and
    // a failed call leaves the iterator where it was.
    int64_t saved_node = current_node_;
    int saved_key = current_key_;
    bool saved_between = between_;
    TreeNodeHandle handle(tree_);
    int index;
    fssh::status_code status = StepToKey(handle, direction, &index);
    if (status == fssh::FSSH_OK)
        status = CopyKey(handle, index, key, key_length, max_length);
    if (status != fssh::FSSH_OK) {
        current_node_ = saved_node;
        current_key_ = saved_key;
        between_ = saved_between;
        return status;
    }
    int64_t stored = NodeView(handle.Node()).Value(index);
    // The leaf is released first, since reading the values goes through handles of its own.
    handle.Release();
    // `*duplicate` is 0 for a plain value, 1 for the first value of several and 2 for each later
    // one.
    if (!is_link(stored)) {
        *value = stored;
        if (duplicate != nullptr)
            *duplicate = 0;
        return fssh::FSSH_OK;
    }
    return StartDuplicates(stored, value, duplicate);
}

// Reads the first value of a key whose value is `link`.
fssh::status_code BPlusTreeIterator::StartDuplicates(int64_t link, int64_t* value,
    uint16_t* duplicate)
{
    // A link that fails these checks is rejected before any walk state is stored.
    ValueKind kind = value_kind(link);
    if (kind == ValueKind::CORRUPT
        || (kind == ValueKind::FRAGMENT && link_fragment_slot(link) >= FRAGMENT_SLOTS))
        return fssh::FSSH_CORRUPT_DATA;
    duplicate_node_ = link_node_offset(link);
    is_fragment_ = kind == ValueKind::FRAGMENT;
    fragment_slot_ = link_fragment_slot(link);
    duplicate_index_ = 0;
    // A count of -1 makes NextDuplicate read the count when it first reaches a node.
    duplicate_count_ = -1;
    chain_steps_ = 0;
    duplicates_changed_ = false;
    fssh::status_code status = NextDuplicate(value, duplicate);
    // A key whose link leads to no value at all is corrupt.
    if (status == fssh::FSSH_NOT_FOUND)
        status = fssh::FSSH_CORRUPT_DATA;
    // On failure the value walk is dropped, so the next Traverse steps to the next key.
    if (status != fssh::FSSH_OK)
        duplicate_node_ = -1;
    else if (duplicate != nullptr)
        *duplicate = 1;
    return status;
}

// The next value of the current key; FSSH_NOT_FOUND when all are returned.
fssh::status_code BPlusTreeIterator::NextDuplicate(int64_t* value, uint16_t* duplicate)
{
    TreeNodeHandle handle(tree_);
    while (duplicate_node_ != -1) {
        const btree_node* node;
        fssh::status_code status = handle.SetTo(duplicate_node_, false, &node);
        if (status != fssh::FSSH_OK) {
            duplicate_node_ = -1;
            return status;
        }
        void* bytes = const_cast<btree_node*>(node);
        DuplicateArray array = is_fragment_ ? DuplicateArray::InFragment(bytes, fragment_slot_)
                                            : DuplicateArray::InDuplicateNode(bytes);
        if (!array.HasValidCount(1)) {
            duplicate_node_ = -1;
            return fssh::FSSH_CORRUPT_DATA;
        }
        if (duplicate_count_ == -1)
            duplicate_count_ = array.Count();
        // The count is fixed when the node is first read. Taking the smaller of it and the current
        // count stops the walk at the array's end if values were removed since then.
        int64_t count = array.Count() < duplicate_count_ ? array.Count() : duplicate_count_;
        if (duplicate_index_ < count) {
            *value = array.ValueAt(duplicate_index_++);
            // The value is kept so that ResumeDuplicates can find the place after it.
            last_duplicate_ = *value;
            if (duplicate != nullptr)
                *duplicate = 2;
            return fssh::FSSH_OK;
        }
        // A fragment slot is a single array, so its values end here.
        if (is_fragment_) {
            duplicate_node_ = -1;
            break;
        }
        int64_t next = node->right_node;
        // `chain_steps_` counts across calls and bounds the walk along right links by the tree's
        // node count.
        if (next != BPLUSTREE_NULL && ++chain_steps_ > tree_->NodeCount()) {
            duplicate_node_ = -1;
            return fssh::FSSH_CORRUPT_DATA;
        }
        duplicate_node_ = next;
        duplicate_index_ = 0;
        duplicate_count_ = -1;
    }
    return fssh::FSSH_NOT_FOUND;
}

void BPlusTreeIterator::Update(const LeafChange& change)
{
    // Only iterators on the changed leaf follow a change, except for CLEARED, which moves every
    // iterator.
    if (current_node_ != change.leaf && change.kind != LeafChange::CLEARED)
        return;
    int key = current_key_;
    switch (change.kind) {
    case LeafChange::INSERTED:
        // Example: an iterator on key 4 moves to key 5 when a key is inserted at 4. In the gap
        // before 4 it stays put, so the new key is returned next.
        if (key > change.index || (key == change.index && !between_))
            current_key_++;
        break;
    case LeafChange::SPLIT: {
        // The position in the keys as they are with the new one counted in.
        int combined = key > change.index || (key == change.index && !between_) ? key + 1 : key;
        // The first `other_key_count` keys of the combined order went to the new lower node, and
        // the rest stay in the leaf, shifted down. Example: a count of 5 and a combined index of 7
        // leave the iterator at key 2 of the leaf.
        if (combined < change.other_key_count) {
            current_node_ = change.other;
            current_key_ = combined;
        } else {
            current_key_ = combined - change.other_key_count;
        }
        break;
    }
    case LeafChange::REMOVED:
        if (key > change.index)
            current_key_--;
        else if (key == change.index && !between_) {
            between_ = true;
            DropDuplicates();
        }
        break;
    case LeafChange::FREED:
        // The walk goes on at the neighbours of the freed leaf, in both
        // directions.
        DropDuplicates();
        between_ = true;
        if (change.right != BPLUSTREE_NULL) {
            current_node_ = change.right;
            current_key_ = 0;
        } else {
            current_node_ = change.left;
            // With no right neighbour, the walk continues after the left neighbour's last key;
            // StepToKey clamps AFTER_LAST_KEY to that leaf's count.
            current_key_ = AFTER_LAST_KEY;
        }
        break;
    case LeafChange::CLEARED:
        // -1 makes the next Traverse start over with Goto.
        current_node_ = -1;
        DropDuplicates();
        break;
    case LeafChange::NONE:
        break;
    }
}

void BPlusTreeIterator::DuplicatesChanged(int64_t leaf, int index)
{
    // Only an iterator that is inside this key's values at this moment needs to find its place
    // again.
    if (current_node_ == leaf && current_key_ == index && !between_ && duplicate_node_ != -1)
        duplicates_changed_ = true;
}

// Finds the values of the current key again after they changed: in a
// fragment or a lone duplicate node (both sorted) the walk goes on after the
// value last returned; a key now holding one value, or a chain of several
// nodes (sorted only within each node), ends the walk through this key.
void BPlusTreeIterator::ResumeDuplicates()
{
    // The walk state is reset first, so any early return below ends the values of this key, and
    // the next Traverse moves to the next key.
    duplicates_changed_ = false;
    duplicate_node_ = -1;
    TreeNodeHandle handle(tree_);
    const btree_node* leaf;
    if (handle.SetTo(current_node_, true, &leaf) != fssh::FSSH_OK || current_key_ < 0
        || current_key_ >= leaf->key_count)
        return;
    int64_t link = NodeView(leaf).Value(current_key_);
    ValueKind kind = value_kind(link);
    if (kind != ValueKind::FRAGMENT && kind != ValueKind::DUPLICATE_NODE)
        return;
    uint32_t slot = link_fragment_slot(link);
    const btree_node* node;
    if ((kind == ValueKind::FRAGMENT && slot >= FRAGMENT_SLOTS)
        || handle.SetTo(link_node_offset(link), false, &node) != fssh::FSSH_OK)
        return;
    void* bytes = const_cast<btree_node*>(node);
    bool fragment = kind == ValueKind::FRAGMENT;
    // A chain of more than one node is sorted only within each node, so no place can be found
    // again.
    if (!fragment && node->right_node != BPLUSTREE_NULL)
        return;
    DuplicateArray array = fragment ? DuplicateArray::InFragment(bytes, slot)
                                    : DuplicateArray::InDuplicateNode(bytes);
    if (!array.HasValidCount(1))
        return;
    duplicate_node_ = link_node_offset(link);
    is_fragment_ = fragment;
    fragment_slot_ = slot;
    // The walk resumes at the first value above the one last returned. Example: 7 was returned
    // from 3, 7, 9; after 5 is inserted, UpperBound(7) is 3, and the next value returned is 9.
    duplicate_index_ = array.UpperBound(last_duplicate_);
    duplicate_count_ = -1;
}

}  // namespace wfs
