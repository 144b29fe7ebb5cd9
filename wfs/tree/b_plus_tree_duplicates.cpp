// The values of one key in a tree with duplicates: a plain value, a fragment
// slot of 2..7 values, or a chain of duplicate nodes from the 8th value on,
// and the moves between these forms as values come and go.

#include "kernel/debug.h"
#include "wfs/format/duplicate_array.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/tree_node_handle.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/transaction.h"

#include <cstring>

namespace wfs {

namespace {

void* node_bytes(btree_node* node)
{
    return node;
}

// Whether a fragment node has a used slot besides `slot`.
bool has_other_used_slot(btree_node* node, uint32_t slot)
{
    for (uint32_t other = 0; other < FRAGMENT_SLOTS; other++) {
        if (other != slot && DuplicateArray::InFragment(node_bytes(node), other).Count() != 0)
            return true;
    }
    return false;
}

}  // namespace

// The key's current value decides the step: a plain value and the new one move together into a
// fragment slot, a fragment link gains the value in its slot (or outgrows it), and a
// duplicate-node link gains it somewhere in the chain. Only on success are iterators that are
// reading this key's values told to find their place again.
fssh::status_code BPlusTree::InsertDuplicate(Transaction& transaction,
    TreeNodeHandle& leaf_handle, int index, int64_t value)
{
    // Read before any change, since SetLeafValue below replaces this value with a link.
    int64_t old = NodeView(leaf_handle.Node()).Value(index);
    fssh::status_code status;
    switch (value_kind(old)) {
    case ValueKind::PLAIN: {
        // Declared here so that it keeps the fragment node writable until SetLeafValue has pointed
        // the leaf at the slot.
        TreeNodeHandle fragment_handle(this);
        int64_t offset;
        uint32_t slot;
        // A free slot in a fragment node this leaf already uses is taken first; only
        // FSSH_NOT_FOUND leads to a new node, and any other status is returned as it is.
        status = FindFreeFragment(transaction, leaf_handle.Node(), fragment_handle, &offset,
            &slot);
        if (status == fssh::FSSH_NOT_FOUND) {
            btree_node* node;
            status = fragment_handle.AllocateNode(transaction, &node, &offset);
            if (status != fssh::FSSH_OK)
                return status;
            // The new node is zeroed, so slot 0 is filled below and has_other_used_slot and
            // FindFreeFragment see its other slots as empty.
            memset(node, 0, BPLUSTREE_NODE_SIZE);
            slot = 0;
        } else if (status != fssh::FSSH_OK) {
            return status;
        }
        // The handle holds the node writable, either from FindFreeFragment's upgrade or from
        // AllocateNode, so writing through it is allowed.
        btree_node* fragment = const_cast<btree_node*>(fragment_handle.Node());
        DuplicateArray array = DuplicateArray::InFragment(fragment, slot);
        // Example: a plain value 5 plus a new 9 gives a slot holding 5 and 9, and the leaf's value
        // becomes a link to (offset, slot).
        array.Clear();
        array.Insert(old);
        array.Insert(value);
        // The leaf is pointed at the slot only after the slot holds both values.
        status = SetLeafValue(transaction, leaf_handle, index, make_fragment_link(offset, slot));
        break;
    }
    case ValueKind::FRAGMENT:
        status = InsertIntoFragment(transaction, leaf_handle, index, old, value);
        break;
    case ValueKind::DUPLICATE_NODE:
        // The link names the first node of the chain, where the walk for room starts.
        status = InsertIntoDuplicateChain(transaction, link_node_offset(old), value);
        break;
    // Any other kind of value, such as a link that decodes as corrupt, fails without a change.
    default:
        return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
    }
    if (status == fssh::FSSH_OK)
        MarkIteratorDuplicatesStale(leaf_handle.Offset(), index);
    return status;
}

// Looks for a free slot in the fragment nodes `leaf` already uses; the
// handle then holds the fragment node writable.
fssh::status_code BPlusTree::FindFreeFragment(Transaction& transaction, const btree_node* leaf,
    TreeNodeHandle& handle, int64_t* offset, uint32_t* slot)
{
    // Only the values of this leaf are scanned, so a fragment node is shared only among keys of
    // one leaf.
    NodeView view(leaf);
    for (int i = 0; i < leaf->key_count; i++) {
        int64_t link = view.Value(i);
        if (value_kind(link) != ValueKind::FRAGMENT)
            continue;
        const btree_node* fragment;
        // A fragment that cannot be read is skipped with a message rather than failing; the search
        // goes on with the other keys and may end in a new node.
        if (handle.SetTo(link_node_offset(link), false, &fragment) != fssh::FSSH_OK) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("Could not get duplicate fragment at %ld, inode %ld\n",
                static_cast<long>(link), static_cast<long>(stream_->ID()));
            continue;
        }
        // The first slot with a count of 0 is taken.
        for (uint32_t candidate = 0; candidate < FRAGMENT_SLOTS; candidate++) {
            void* bytes = const_cast<btree_node*>(fragment);
            if (DuplicateArray::InFragment(bytes, candidate).Count() != 0)
                continue;
            btree_node* writable;
            // Upgrading keeps the handle on the same node, now writable within `transaction`, so
            // the caller can fill the slot.
            if (handle.UpgradeToWritable(transaction, &writable) != fssh::FSSH_OK)
                return fssh::FSSH_IO_ERROR;
            *offset = link_node_offset(link);
            *slot = candidate;
            return fssh::FSSH_OK;
        }
    }
    // On FSSH_NOT_FOUND the handle holds nothing, so the caller can use it for AllocateNode.
    handle.Release();
    return fssh::FSSH_NOT_FOUND;
}

// Makes the fragment node that `link` names writable in `handle` and checks
// that its slot holds a value array of at least `minimum_count` values;
// `caller` names the operation in the report of a broken slot.
fssh::status_code BPlusTree::OpenFragmentSlot(Transaction& transaction, int64_t link,
    int64_t minimum_count, const char* caller, TreeNodeHandle& handle, btree_node** node)
{
    // Insertions pass 1 and removals pass 2 as `minimum_count`, because a slot left with one value
    // is turned back into a plain value by RemoveFromFragment.
    int64_t offset = link_node_offset(link);
    uint32_t slot = link_fragment_slot(link);
    fssh::status_code status = handle.SetToWritable(transaction, offset, false, node);
    if (status != fssh::FSSH_OK)
        return status;
    // The slot is range-checked before InFragment uses it, and the message below prints -1 instead
    // of reading an out-of-range slot.
    if (slot < FRAGMENT_SLOTS
        && DuplicateArray::InFragment(*node, slot).HasValidCount(minimum_count))
        return fssh::FSSH_OK;
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("%s: Invalid array[%d] size in fragment %ld == %d, inode %ld!\n", caller,
        static_cast<int>(slot), static_cast<long>(offset),
        slot < FRAGMENT_SLOTS ? static_cast<int>(DuplicateArray::InFragment(*node, slot).Count())
                              : -1,
        static_cast<long>(stream_->ID()));
    return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
}

fssh::status_code BPlusTree::InsertIntoFragment(Transaction& transaction,
    TreeNodeHandle& leaf_handle, int index, int64_t link, int64_t value)
{
    int64_t offset = link_node_offset(link);
    uint32_t slot = link_fragment_slot(link);
    TreeNodeHandle handle(this);
    btree_node* node;
    fssh::status_code status
        = OpenFragmentSlot(transaction, link, 1, "_InsertDuplicate", handle, &node);
    if (status != fssh::FSSH_OK)
        return status;
    DuplicateArray array = DuplicateArray::InFragment(node, slot);
    // With room in the slot the value goes in place, and the leaf keeps its link.
    if (!array.IsFull()) {
        array.Insert(value);
        return fssh::FSSH_OK;
    }
    // The key outgrows its slot and moves to a duplicate node of its own.
    int64_t duplicate_offset = offset;
    TreeNodeHandle duplicate_handle(this);
    // When other keys use this fragment node, the values move to a new duplicate node and this
    // slot is emptied. Otherwise the node itself becomes the duplicate node: the slot's bytes are
    // saved, the node is zeroed and given no siblings, and the saved values are written back at
    // DUPLICATE_ARRAY_OFFSET.
    if (has_other_used_slot(node, slot)) {
        btree_node* duplicate;
        status = duplicate_handle.AllocateNode(transaction, &duplicate, &duplicate_offset);
        if (status != fssh::FSSH_OK)
            return status;
        DuplicateArray moved = DuplicateArray::InDuplicateNode(duplicate);
        moved.CopyFrom(array);
        moved.Insert(value);
        array.Clear();
    } else {
        // The copy is needed because the memset below wipes the slot before its values are written
        // to their new place.
        uint8_t saved[FRAGMENT_SLOT_SIZE];
        memcpy(saved, reinterpret_cast<uint8_t*>(node) + slot * FRAGMENT_SLOT_SIZE, sizeof(saved));
        memset(node, 0, BPLUSTREE_NODE_SIZE);
        // Null sibling links make the node a chain of one.
        node->left_node = BPLUSTREE_NULL;
        node->right_node = BPLUSTREE_NULL;
        DuplicateArray moved = DuplicateArray::InDuplicateNode(node);
        memcpy(reinterpret_cast<uint8_t*>(node) + DUPLICATE_ARRAY_OFFSET, saved, sizeof(saved));
        moved.Insert(value);
    }
    // Both branches end here. `duplicate_offset` is either the new node or the fragment node
    // reused in place.
    return SetLeafValue(transaction, leaf_handle, index, make_duplicate_link(duplicate_offset));
}

// The walk goes right until it reaches a node that is not full, or the last node. The value goes
// into that node, or into a new node appended after a full last node. Values are thus sorted only
// within each node, not along the chain.
fssh::status_code BPlusTree::InsertIntoDuplicateChain(Transaction& transaction, int64_t first,
    int64_t value)
{
    TreeNodeHandle handle(this);
    int64_t offset = first;
    const btree_node* read_node;
    for (int64_t steps = 0;; steps++) {
        fssh::status_code status = handle.SetTo(offset, false, &read_node);
        if (status != fssh::FSSH_OK)
            return status;
        DuplicateArray array = DuplicateArray::InDuplicateNode(const_cast<btree_node*>(read_node));
        // More steps than the stream has nodes means the right links form a cycle, and the walk
        // stops as corrupt.
        if (!array.HasValidCount(1) || steps > NodeCount()) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("_InsertDuplicate: Invalid array size in duplicate %ld == %d, "
                               "inode %ld!\n",
                static_cast<long>(offset), static_cast<int>(array.Count()),
                static_cast<long>(stream_->ID()));
            return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
        }
        if (!array.IsFull() || read_node->right_node == BPLUSTREE_NULL)
            break;
        offset = read_node->right_node;
    }
    btree_node* node;
    // The handle still holds the node where the walk stopped.
    if (handle.UpgradeToWritable(transaction, &node) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    DuplicateArray array = DuplicateArray::InDuplicateNode(node);
    if (!array.IsFull()) {
        array.Insert(value);
        return fssh::FSSH_OK;
    }
    // The last node is full, so a new node is linked in both directions after it.
    TreeNodeHandle new_handle(this);
    btree_node* appended;
    int64_t appended_offset;
    fssh::status_code status = new_handle.AllocateNode(transaction, &appended, &appended_offset);
    if (status != fssh::FSSH_OK)
        return status;
    node->right_node = appended_offset;
    appended->left_node = offset;
    appended->right_node = BPLUSTREE_NULL;
    DuplicateArray appended_array = DuplicateArray::InDuplicateNode(appended);
    // The new node's array is cleared before its first value, since AllocateNode is not shown to
    // zero it.
    appended_array.Clear();
    appended_array.Insert(value);
    return fssh::FSSH_OK;
}

// Only fragment and duplicate-node links are handled. A key that holds a plain value is reported
// corrupt here, and iterators are marked only after a successful removal.
fssh::status_code BPlusTree::RemoveDuplicate(Transaction& transaction,
    TreeNodeHandle& leaf_handle, int index, int64_t value)
{
    int64_t old = NodeView(leaf_handle.Node()).Value(index);
    fssh::status_code status;
    switch (value_kind(old)) {
    case ValueKind::FRAGMENT:
        status = RemoveFromFragment(transaction, leaf_handle, index, old, value);
        break;
    case ValueKind::DUPLICATE_NODE:
        status = RemoveFromDuplicateChain(transaction, leaf_handle, index, link_node_offset(old),
            value);
        break;
    default:
        return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
    }
    if (status == fssh::FSSH_OK)
        MarkIteratorDuplicatesStale(leaf_handle.Offset(), index);
    return status;
}

fssh::status_code BPlusTree::RemoveFromFragment(Transaction& transaction,
    TreeNodeHandle& leaf_handle, int index, int64_t link, int64_t value)
{
    int64_t offset = link_node_offset(link);
    uint32_t slot = link_fragment_slot(link);
    TreeNodeHandle handle(this);
    btree_node* node;
    fssh::status_code status
        = OpenFragmentSlot(transaction, link, 2, "_RemoveDuplicate", handle, &node);
    if (status != fssh::FSSH_OK)
        return status;
    DuplicateArray array = DuplicateArray::InFragment(node, slot);
    // A value that is not in the slot gives FSSH_NOT_FOUND, and the slot is left as it was.
    if (!array.Remove(value)) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("Oh no, value %ld not found in fragments of node %ld..., inode %ld\n",
            static_cast<long>(value), static_cast<long>(offset),
            static_cast<long>(stream_->ID()));
        return fssh::FSSH_NOT_FOUND;
    }
    // Two or more values left keep the slot.
    if (array.Count() > 1)
        return fssh::FSSH_OK;
    // One value left: the key holds it plainly again.
    status = SetLeafValue(transaction, leaf_handle, index, array.ValueAt(0));
    if (status != fssh::FSSH_OK)
        return status;
    // The fragment node is freed only when this was its last used slot.
    if (has_other_used_slot(node, slot)) {
        array.Clear();
        return fssh::FSSH_OK;
    }
    return handle.FreeNode(transaction, offset);
}

fssh::status_code BPlusTree::RemoveFromDuplicateChain(Transaction& transaction,
    TreeNodeHandle& leaf_handle, int index, int64_t first, int64_t value)
{
    TreeNodeHandle handle(this);
    const btree_node* node;
    fssh::status_code status = handle.SetTo(first, false, &node);
    if (status != fssh::FSSH_OK)
        return status;
    // The chain must be entered at its head; a head with a left link is corrupt.
    if (node->left_node != BPLUSTREE_NULL) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("invalid duplicate node: first left link points to %ld, inode %ld!\n",
            static_cast<long>(node->left_node), static_cast<long>(stream_->ID()));
        return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
    }
    int64_t offset = first;
    for (int64_t steps = 0;; steps++) {
        DuplicateArray array = DuplicateArray::InDuplicateNode(const_cast<btree_node*>(node));
        if (!array.HasValidCount(1) || steps > NodeCount()) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("_RemoveDuplicate: Invalid array size in duplicate %ld == %d, "
                               "inode %ld!\n",
                static_cast<long>(offset), static_cast<int>(array.Count()),
                static_cast<long>(stream_->ID()));
            return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
        }
        // Each node is sorted, so UpperBound minus one is the last value not above `value`.
        // Example: values 3, 7, 9 and value 7 give UpperBound 2, so position 1 holds 7 and
        // matches.
        int64_t position = array.UpperBound(value) - 1;
        if (position >= 0 && array.ValueAt(position) == value)
            break;
        // The end of the chain without a match leaves everything unchanged.
        if (node->right_node == BPLUSTREE_NULL)
            return fssh::FSSH_NOT_FOUND;
        offset = node->right_node;
        status = handle.SetTo(offset, false, &node);
        if (status != fssh::FSSH_OK)
            return status;
    }
    btree_node* writable;
    if (handle.UpgradeToWritable(transaction, &writable) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    DuplicateArray::InDuplicateNode(writable).Remove(value);
    // The handle still holds the node that lost the value, now writable, which
    // ShrinkDuplicateChain expects.
    return ShrinkDuplicateChain(transaction, leaf_handle, index, handle, offset);
}

// Tidies the chain after the node the handle holds (writable, at
// `node_offset`) lost a value: an empty node leaves the chain, and a lone
// node with few values goes back to a fragment slot or a plain value.
fssh::status_code BPlusTree::ShrinkDuplicateChain(Transaction& transaction,
    TreeNodeHandle& leaf_handle, int index, TreeNodeHandle& chain_handle, int64_t node_offset)
{
    btree_node* node = const_cast<btree_node*>(chain_handle.Node());
    DuplicateArray array = DuplicateArray::InDuplicateNode(node);
    int64_t count = array.Count();
    int64_t left = node->left_node;
    int64_t right = node->right_node;
    bool alone = left == BPLUSTREE_NULL && right == BPLUSTREE_NULL;
    fssh::status_code status;
    // Two cases unlink the node: it is now empty, or it is the only node and holds one value. A
    // lone node that this removal emptied is reported corrupt instead.
    if (count == 0 || (alone && count == 1)) {
        if (alone && count == 0)
            return ReportCorrupt(fssh::FSSH_CORRUPT_DATA);
        // When the node is the head, the leaf takes either the single value left or a link to the
        // right neighbour, which becomes the new head. Example: in a chain A to B, emptying A
        // makes the leaf point at B.
        if (left == BPLUSTREE_NULL) {
            status = SetLeafValue(transaction, leaf_handle, index,
                count == 1 ? array.ValueAt(0) : make_duplicate_link(right));
            if (status != fssh::FSSH_OK)
                return status;
        }
        // The handle is released after the free so it can be reused for the neighbours.
        status = chain_handle.FreeNode(transaction, node_offset);
        if (status != fssh::FSSH_OK)
            return status;
        chain_handle.Release();
        btree_node* neighbour;
        if (left != BPLUSTREE_NULL) {
            status = chain_handle.SetToWritable(transaction, left, false, &neighbour);
            if (status != fssh::FSSH_OK)
                return status;
            // If the left neighbour is now the only node and holds MAX_FRAGMENT_VALUES or fewer,
            // it is shrunk in turn. Returning here skips no link update, because `right` is null
            // in that case.
            neighbour->right_node = right;
            if (right == BPLUSTREE_NULL && neighbour->left_node == BPLUSTREE_NULL
                && DuplicateArray::InDuplicateNode(neighbour).Count() <= MAX_FRAGMENT_VALUES)
                return ShrinkDuplicateChain(transaction, leaf_handle, index, chain_handle, left);
        }
        if (right != BPLUSTREE_NULL) {
            status = chain_handle.SetToWritable(transaction, right, false, &neighbour);
            if (status != fssh::FSSH_OK)
                return status;
            neighbour->left_node = left;
            if (left == BPLUSTREE_NULL && neighbour->right_node == BPLUSTREE_NULL
                && DuplicateArray::InDuplicateNode(neighbour).Count() <= MAX_FRAGMENT_VALUES)
                return ShrinkDuplicateChain(transaction, leaf_handle, index, chain_handle, right);
        }
        return fssh::FSSH_OK;
    }
    // A node that still has neighbours, or that holds more than MAX_FRAGMENT_VALUES, stays as it
    // is.
    if (!alone || count > MAX_FRAGMENT_VALUES)
        return fssh::FSSH_OK;

    // A lone node of 2..7 values: back to a fragment slot.
    TreeNodeHandle fragment_handle(this);
    int64_t fragment_offset;
    uint32_t slot;
    status = FindFreeFragment(transaction, leaf_handle.Node(), fragment_handle, &fragment_offset,
        &slot);
    if (status == fssh::FSSH_OK) {
        btree_node* fragment = const_cast<btree_node*>(fragment_handle.Node());
        DuplicateArray::InFragment(fragment, slot).CopyFrom(array);
        status = chain_handle.FreeNode(transaction, node_offset);
    } else if (status == fssh::FSSH_NOT_FOUND) {
        // The values lie at DUPLICATE_ARRAY_OFFSET but must go to the start of the node. The copy
        // keeps them safe across the memset in between.
        uint8_t saved[FRAGMENT_SLOT_SIZE];
        memcpy(saved, reinterpret_cast<uint8_t*>(node) + DUPLICATE_ARRAY_OFFSET, sizeof(saved));
        memset(node, 0, BPLUSTREE_NODE_SIZE);
        memcpy(node, saved, sizeof(saved));
        fragment_offset = node_offset;
        slot = 0;
        status = fssh::FSSH_OK;
    }
    if (status != fssh::FSSH_OK)
        return status;
    // The leaf now names the fragment slot in place of the chain.
    return SetLeafValue(transaction, leaf_handle, index, make_fragment_link(fragment_offset, slot));
}

}  // namespace wfs
