/*
 * Checks a B+tree stream node by node and reports every fault found, counting each one. Run marks
 * the header node and the free list first, then walks the tree depth first from the root, left to
 * right. Each parent passes its children the key range they must hold and the sibling links they
 * must have. Three bitmaps hold the shared state: nodes seen, nodes used as fragments, and
 * fragment slots taken. Leaf values that link to duplicate storage are followed into their
 * duplicate chains or fragment slots.
 */
#include "wfs/tree/b_plus_tree_validator.h"

#include "kernel/debug.h"
#include "wfs/format/duplicate_array.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/tree_node_handle.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/volume.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace wfs {

namespace {

// Bit n is bit n % 8 of byte n / 8; for bit 10 that is byte 1, mask 1 << 2.
bool test_bit(const uint8_t* bitmap, int64_t bit)
{
    return (bitmap[bit / 8] & (1u << (bit % 8))) != 0;
}

void set_bit(uint8_t* bitmap, int64_t bit)
{
    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
}

// Rounds up to whole bytes, so 10 bits take 2 bytes, and always allocates at least one byte so
// that zero bits still gives a usable zeroed pointer. Returns null when memory runs out.
uint8_t* new_bitmap(int64_t bits)
{
    size_t size = static_cast<size_t>((bits + 7) / 8);
    uint8_t* bitmap = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (bitmap != nullptr)
        memset(bitmap, 0, size == 0 ? 1 : size);
    return bitmap;
}

}  // namespace

BPlusTreeValidator::BPlusTreeValidator(BPlusTree* tree) : tree_(tree)
{
    // Nodes of the stream, however the header's size field reads.
    int64_t stream_size = tree->Stream()->Size();
    // Counts whole nodes only; a partial node at the end of the stream is outside every bitmap.
    node_count_ = stream_size / BPLUSTREE_NODE_SIZE;
    level_limit_ = tree->Header().max_levels;
    // BPLUSTREE_NULL marks a level where no node has been seen yet.
    for (int64_t& previous : previous_at_level_)
        previous = BPLUSTREE_NULL;
}

BPlusTreeValidator::~BPlusTreeValidator()
{
    delete[] visited_;
    delete[] fragments_;
    delete[] fragment_slots_;
}

void BPlusTreeValidator::Fault(const char* format, ...)
{
    // Longer messages are cut off at the buffer size. The fault is counted even then.
    char message[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    fssh::debug_printf("%s", message);
    fault_count_++;
}

bool BPlusTreeValidator::IsVisited(int64_t offset) const
{
    // Offsets outside the stream read as not visited.
    int64_t bit = offset / BPLUSTREE_NODE_SIZE;
    return bit >= 0 && bit < node_count_ && test_bit(visited_, bit);
}

// Marks the node visited; false when it already was.
bool BPlusTreeValidator::Visit(int64_t offset)
{
    int64_t bit = offset / BPLUSTREE_NODE_SIZE;
    // Offsets outside the stream are neither marked nor counted, and they report true, so they
    // never show up as a second visit.
    if (bit < 0 || bit >= node_count_)
        return true;
    if (test_bit(visited_, bit))
        return false;
    set_bit(visited_, bit);
    visited_count_++;
    return true;
}

// Loads a tree node whose links must be sound; its keys are checked by
// CheckNode, which reports them in detail.
fssh::status_code BPlusTreeValidator::LoadNode(TreeNodeHandle& handle, int64_t offset,
    const btree_node** node)
{
    // The link check compares the node against the header's tree size, not the stream size.
    fssh::status_code status = handle.SetTo(offset, false, node);
    if (status == fssh::FSSH_OK)
        status = check_node_links(*node, tree_->Header().tree_size);
    // Releases the handle on failure, so a caller that gets an error holds no node.
    if (status != fssh::FSSH_OK)
        handle.Release();
    return status;
}

fssh::status_code BPlusTreeValidator::Run()
{
    visited_ = new_bitmap(node_count_);
    fragments_ = new_bitmap(node_count_);
    // Reserves FRAGMENT_SLOTS bits for each node, so every slot of every node has its own bit.
    fragment_slots_ = new_bitmap(node_count_ * FRAGMENT_SLOTS);
    if (visited_ == nullptr || fragments_ == nullptr || fragment_slots_ == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // Offset 0 is the header. Marking it first makes any link that points back to it show up as an
    // already visited node.
    Visit(0);
    // Runs before the tree walk, so a node that is on the free list and also reachable from the
    // tree is reported as already visited.
    CheckFreeList();

    const btree_header& header = tree_->Header();
    TreeNodeHandle handle(tree_);
    const btree_node* root;
    fssh::status_code status = LoadNode(handle, header.root_node, &root);
    if (status != fssh::FSSH_OK)
        return status;
    long id = static_cast<long>(tree_->Stream()->ID());
    if (root->left_node != BPLUSTREE_NULL) {
        Fault("inode %ld: node at %ld has wrong left link %ld, expected %ld!\n", id,
            static_cast<long>(header.root_node), static_cast<long>(root->left_node), -1L);
    }
    if (root->right_node != BPLUSTREE_NULL) {
        Fault("inode %ld: node at %ld has wrong right link %ld, expected %ld!\n", id,
            static_cast<long>(header.root_node), static_cast<long>(root->right_node), -1L);
    }
    // The root gets no bounds, because a null key in KeyBound turns off both range checks.
    CheckNode(0, header.root_node, root, KeyBound(), KeyBound());
    handle.Release();
    // Right links of the last node on each level can only be checked after the whole walk, because
    // only then is that node known to be last.
    CheckLevelEnds();

    // This mismatch, and the visited count below, are printed but not added to the fault count.
    if (static_cast<uint32_t>(deepest_level_ + 1) != header.max_levels) {
        fssh::debug_printf("inode %ld: found %u max levels, declared %u!\n", id,
            static_cast<unsigned>(deepest_level_ + 1), static_cast<unsigned>(header.max_levels));
    }
    if (visited_count_ != header.tree_size / BPLUSTREE_NODE_SIZE) {
        fssh::debug_printf("inode %ld: visited %lu from %ld nodes.\n", id,
            static_cast<unsigned long>(visited_count_),
            static_cast<long>(header.tree_size / BPLUSTREE_NODE_SIZE));
    }
    return fssh::FSSH_OK;
}

void BPlusTreeValidator::CheckFreeList()
{
    long id = static_cast<long>(tree_->Stream()->ID());
    TreeNodeHandle handle(tree_);
    int64_t offset = tree_->Header().free_list;
    // Free nodes are chained through left_node. A zero or negative offset ends the list.
    while (offset > 0) {
        const btree_node* node;
        fssh::status_code status = handle.SetTo(offset, false, &node);
        if (status != fssh::FSSH_OK) {
            Fault("inode %ld: free node at %ld could not be read: %s\n", id,
                static_cast<long>(offset), fssh::status_text(status));
            return;
        }
        // A node met twice means the list loops back on itself; the walk stops there.
        if (!Visit(offset)) {
            Fault("inode %ld: free node at %ld circular!\n", id, static_cast<long>(offset));
            return;
        }
        // A missing free mark is printed but not counted as a fault.
        if (node->last_child != BPLUSTREE_FREE) {
            fssh::debug_printf("inode %ld: free node at %ld misses free mark!\n", id,
                static_cast<long>(offset));
        }
        offset = node->left_node;
    }
}

// The last node of each level has no right sibling.
void BPlusTreeValidator::CheckLevelEnds()
{
    for (int64_t last : previous_at_level_) {
        if (last != BPLUSTREE_NULL)
            CheckRightLink(last, BPLUSTREE_NULL);
    }
}

void BPlusTreeValidator::CheckRightLink(int64_t offset, int64_t expected)
{
    TreeNodeHandle handle(tree_);
    const btree_node* node;
    long id = static_cast<long>(tree_->Stream()->ID());
    fssh::status_code status = LoadNode(handle, offset, &node);
    if (status != fssh::FSSH_OK) {
        Fault("inode %ld: node at %ld could not be read: %s\n", id, static_cast<long>(offset),
            fssh::status_text(status));
        return;
    }
    if (node->right_node != expected) {
        Fault("inode %ld: node at %ld has wrong right link %ld, expected %ld!\n", id,
            static_cast<long>(offset), static_cast<long>(node->right_node),
            static_cast<long>(expected));
    }
}

bool BPlusTreeValidator::CheckNodeIntegrity(const btree_node* node, int64_t offset)
{
    long id = static_cast<long>(tree_->Stream()->ID());
    // Key ends are only read once the declared key count and key length fit in one node; otherwise
    // the first key already fails.
    NodeView view(node);
    bool fits = node_used_bytes(node->key_count, node->keys_length) <= BPLUSTREE_NODE_SIZE;
    uint16_t previous_end = 0;
    for (int i = 0; i < node->key_count; i++) {
        uint16_t end = fits ? view.KeyEnd(i) : 0;
        // End offsets must rise strictly, so no key is empty; no key may be longer than the
        // maximum; and none may end past keys_length.
        if (!fits || end <= previous_end || end - previous_end > BPLUSTREE_MAX_KEY_LENGTH
            || end > node->keys_length) {
            fssh::debug_printf("invalid node %p, key %d: keys corrupted\n", node, i);
            Fault("inode %ld: node %ld integrity check failed!\n", id, static_cast<long>(offset));
            return false;
        }
        previous_end = end;
        if (view.Value(i) == BPLUSTREE_NULL) {
            fssh::debug_printf("invalid node %p, value %d: %ld: values corrupted\n", node, i,
                static_cast<long>(view.Value(i)));
            Fault("inode %ld: node %ld integrity check failed!\n", id, static_cast<long>(offset));
            return false;
        }
    }
    return true;
}

void BPlusTreeValidator::CheckKeyOrder(const btree_node* node, int64_t offset, int index,
    KeyBound lower, KeyBound upper)
{
    long id = static_cast<long>(tree_->Stream()->ID());
    NodeView view(node);
    uint16_t length;
    const uint8_t* key = view.Key(index, &length);
    if (index > 0) {
        uint16_t previous_length;
        const uint8_t* previous = view.Key(index - 1, &previous_length);
        // Keys in one node must rise strictly; equal neighbours are a fault.
        if (tree_->CompareKeys(previous, previous_length, key, length) >= 0) {
            Fault("inode %ld: node %ld key %u out of order!\n", id, static_cast<long>(offset),
                static_cast<unsigned>(index));
        }
    } else if (lower.key != nullptr && tree_->CompareKeys(key, length, lower.key, lower.length) <= 0) {
        Fault("inode %ld: node %ld key %u smaller than it should!\n", id,
            static_cast<long>(offset), static_cast<unsigned>(index));
    }
    if (upper.key != nullptr) {
        int order = tree_->CompareKeys(key, length, upper.key, upper.length);
        // The parent key above is inclusive, but only the node's last key may equal it. In the
        // example, only the last key of the middle child may be "d".
        if (order > 0 || (order == 0 && index != node->key_count - 1)) {
            Fault("inode %ld: node %ld key %u larger than it should!\n", id,
                static_cast<long>(offset), static_cast<unsigned>(index));
        }
    }
}

void BPlusTreeValidator::CheckNode(int level, int64_t offset, const btree_node* node,
    KeyBound lower, KeyBound upper)
{
    long id = static_cast<long>(tree_->Stream()->ID());
    // A node with broken keys is not marked visited and its children are not walked, since nothing
    // inside it can be trusted.
    if (!CheckNodeIntegrity(node, offset))
        return;
    // Stops descending when the depth reaches the header's max_levels. This also bounds the
    // recursion when the links form a cycle.
    if (static_cast<uint32_t>(level) >= level_limit_) {
        Fault("inode %ld: maximum level surpassed at %ld!\n", id, static_cast<long>(offset));
        return;
    }
    if (level > deepest_level_)
        deepest_level_ = level;
    if (!Visit(offset)) {
        Fault("inode %ld: node %ld already visited!\n", id, static_cast<long>(offset));
        return;
    }
    NodeView view(node);
    bool leaf = node->last_child == BPLUSTREE_NULL;
    // Holds the rightmost child already seen at this level from nodes further left: the left
    // neighbour of this node's first child.
    int64_t previous = previous_at_level_[level];
    for (int i = 0; i < node->key_count; i++) {
        CheckKeyOrder(node, offset, i, lower, upper);
        int64_t value = view.Value(i);
        if (leaf) {
            if (is_link(value))
                CheckDuplicates(value, offset);
            else if (!tree_->GetVolume()->IsInodeBlockInRange(value))
                Fault("inode %ld: node at %ld contains invalid block %ld at %d!\n", id,
                    static_cast<long>(offset), static_cast<long>(value), i);
            continue;
        }
        // Links across parents: the previous parent's last child must point right to this node's
        // first child.
        if (i == 0 && previous != BPLUSTREE_NULL)
            CheckRightLink(previous, value);
        // Child i holds keys up to key i, and the next child is its right sibling. The last child
        // comes after all keys.
        int64_t right = i + 1 < node->key_count ? view.Value(i + 1) : node->last_child;
        KeyBound child_lower = lower;
        if (i > 0)
            child_lower.key = view.Key(i - 1, &child_lower.length);
        KeyBound child_upper;
        child_upper.key = view.Key(i, &child_upper.length);
        CheckChild(level, value, previous, right, child_lower, child_upper);
        previous = value;
    }
    if (leaf)
        return;
    // With no keys, the only child is last_child, so the link from the previous parent's last
    // child is checked here instead.
    if (node->key_count == 0 && previous != BPLUSTREE_NULL)
        CheckRightLink(previous, node->last_child);
    KeyBound child_lower = lower;
    if (node->key_count > 0)
        child_lower.key = view.Key(node->key_count - 1, &child_lower.length);
    // A right link of 0 skips the check, because the last child's right neighbour belongs to the
    // next parent. That neighbour is checked from there or by CheckLevelEnds.
    CheckChild(level, node->last_child, previous, 0, child_lower, upper);
    // Passes this node's last child on as the left neighbour for the next node at this level.
    previous_at_level_[level] = node->last_child;
}

void BPlusTreeValidator::CheckChild(int level, int64_t child, int64_t expected_left,
    int64_t expected_right, KeyBound lower, KeyBound upper)
{
    long id = static_cast<long>(tree_->Stream()->ID());
    TreeNodeHandle handle(tree_);
    const btree_node* node;
    fssh::status_code status = LoadNode(handle, child, &node);
    if (status != fssh::FSSH_OK) {
        Fault("inode %ld: node at %ld could not be read: %s\n", id, static_cast<long>(child),
            fssh::status_text(status));
        return;
    }
    if (node->left_node != expected_left) {
        Fault("inode %ld: node at %ld has wrong left link %ld, expected %ld!\n", id,
            static_cast<long>(child), static_cast<long>(node->left_node),
            static_cast<long>(expected_left));
    }
    if (expected_right != 0 && node->right_node != expected_right) {
        Fault("inode %ld: node at %ld has wrong right link %ld, expected %ld!\n", id,
            static_cast<long>(child), static_cast<long>(node->right_node),
            static_cast<long>(expected_right));
    }
    // Recursion brings the depth up to level + 1, which CheckNode limits with level_limit_.
    CheckNode(level + 1, child, node, lower, upper);
}

void BPlusTreeValidator::CheckDuplicates(int64_t link, int64_t referrer)
{
    long id = static_cast<long>(tree_->Stream()->ID());
    ValueKind kind = value_kind(link);
    if (kind == ValueKind::CORRUPT) {
        Fault("inode %ld: node at %ld contains invalid block %ld at %d!\n", id,
            static_cast<long>(referrer), static_cast<long>(link), -1);
        return;
    }
    bool fragment = kind == ValueKind::FRAGMENT;
    int64_t expected_left = BPLUSTREE_NULL;
    int64_t offset = link_node_offset(link);
    TreeNodeHandle handle(tree_);
    // A fragment link names a single node. A duplicate link starts a chain that follows right_node
    // until BPLUSTREE_NULL.
    for (int64_t steps = 0; offset != BPLUSTREE_NULL; steps++) {
        const btree_node* node;
        fssh::status_code status = handle.SetTo(offset, false, &node);
        // A chain longer than the stream's node count cannot be sound, so the walk ends there with
        // a fault.
        if (status != fssh::FSSH_OK || steps > node_count_) {
            Fault("inode %ld: duplicate node at %ld could not be read: %s\n", id,
                static_cast<long>(offset), fssh::status_text(status));
            return;
        }
        int64_t bit = offset / BPLUSTREE_NODE_SIZE;
        // A fragment node is shared by several keys, so reaching it again is fine once it is known
        // as a fragment. Separate slot bits keep each slot to one key.
        bool known_fragment = fragment && test_bit(fragments_, bit);
        if (!known_fragment && IsVisited(offset)) {
            Fault("inode %ld: %s node at %ld already visited, referenced from %ld!\n", id,
                fragment ? "fragment" : "duplicate", static_cast<long>(offset),
                static_cast<long>(referrer));
            return;
        }
        Visit(offset);
        if (fragment)
            set_bit(fragments_, bit);
        // For a fragment the walk always ends after its array. For a chain, it ends early only
        // when the array check says so.
        if (!CheckDuplicateArray(node, offset, link, fragment) || fragment)
            return;
        if (node->left_node != expected_left) {
            Fault("inode %ld: duplicate at %ld has wrong left link %ld, expected %ld!\n", id,
                static_cast<long>(offset), static_cast<long>(node->left_node),
                static_cast<long>(expected_left));
        }
        // Each chain node must point left to the one before it. The first must point to
        // BPLUSTREE_NULL.
        expected_left = offset;
        offset = node->right_node;
    }
}

// Count, values and order of one value array; false when the walk along
// the chain cannot go on.
bool BPlusTreeValidator::CheckDuplicateArray(const btree_node* node, int64_t offset,
    int64_t link, bool fragment)
{
    long id = static_cast<long>(tree_->Stream()->ID());
    void* bytes = const_cast<btree_node*>(node);
    uint32_t slot = link_fragment_slot(link);
    if (fragment) {
        if (slot >= FRAGMENT_SLOTS) {
            Fault("inode %ld: duplicate at %ld has invalid array size %d!\n", id,
                static_cast<long>(offset), -1);
            return false;
        }
        // Bit of slot s in the node at offset n * BPLUSTREE_NODE_SIZE is n * FRAGMENT_SLOTS + s.
        // For example, node 3 slot 2 uses bit 3 * FRAGMENT_SLOTS + 2.
        int64_t slot_bit = offset / BPLUSTREE_NODE_SIZE * FRAGMENT_SLOTS + slot;
        if (test_bit(fragment_slots_, slot_bit)) {
            Fault("inode %ld: fragment at %ld slot %u shared by two keys!\n", id,
                static_cast<long>(offset), static_cast<unsigned>(slot));
            return false;
        }
        // Claims the slot so that a second key linking to it is reported.
        set_bit(fragment_slots_, slot_bit);
    }
    DuplicateArray array = fragment ? DuplicateArray::InFragment(bytes, slot)
                                    : DuplicateArray::InDuplicateNode(bytes);
    if (!array.HasValidCount(fragment ? 2 : 1)) {
        Fault("inode %ld: duplicate at %ld has invalid array size %d!\n", id,
            static_cast<long>(offset), static_cast<int>(array.Count()));
        // Count and value faults return true, so a duplicate chain still walks on to its next
        // node. Only slot faults return false.
        return true;
    }
    for (int64_t i = 0; i < array.Count(); i++) {
        if (!tree_->GetVolume()->IsInodeBlockInRange(array.ValueAt(i))) {
            Fault("inode %ld: duplicate at %ld contains invalid block %ld at %d!\n", id,
                static_cast<long>(offset), static_cast<long>(array.ValueAt(i)),
                static_cast<int>(i));
            // Stops at the first value out of range. The sort check is then skipped for this
            // array.
            return true;
        }
    }
    if (!array.IsSorted())
        Fault("inode %ld: duplicate at %ld is not sorted!\n", id, static_cast<long>(offset));
    return true;
}

}  // namespace wfs
