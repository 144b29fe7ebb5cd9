#pragma once

// The on-disk layout of a B+tree kept in an inode's data stream: the header at
// stream offset 0, the tree nodes behind it at every multiple of the node
// size, and the storage of several values under one key (fragment slots and
// duplicate nodes). Every check a field read from disk needs before it is used
// as an index, a size or an offset lives here.

#include "kernel/status.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wfs {

constexpr uint32_t BPLUSTREE_MAGIC = 0x69f6c2e8;
// The only node size trees have: the fragment and duplicate capacities below
// are computed for it.
constexpr uint32_t BPLUSTREE_NODE_SIZE = 1024;
// More levels than a tree of this many nodes could ever need.
constexpr uint32_t BPLUSTREE_MAX_LEVELS = 32;
constexpr uint16_t BPLUSTREE_MAX_KEY_LENGTH = 256;

// Link values stored in headers and nodes.
constexpr int64_t BPLUSTREE_NULL = -1;
constexpr int64_t BPLUSTREE_FREE = -2;

// Values of the leaves of a tree with duplicates: the top two bits tell plain
// values from links.
constexpr uint64_t LINK_TYPE_MASK = 0xc000000000000000ull;
constexpr uint64_t DUPLICATE_NODE_LINK = 0x8000000000000000ull;
constexpr uint64_t FRAGMENT_LINK = 0xc000000000000000ull;
constexpr uint64_t LINK_OFFSET_MASK = 0x3ffffffffffffc00ull;
constexpr uint64_t FRAGMENT_SLOT_MASK = 0x3ff;

constexpr uint32_t FRAGMENT_SLOT_SIZE = 64;
constexpr uint32_t FRAGMENT_SLOTS = BPLUSTREE_NODE_SIZE / FRAGMENT_SLOT_SIZE;
constexpr int64_t MAX_FRAGMENT_VALUES = 7;
constexpr int64_t MAX_DUPLICATE_NODE_VALUES = 125;
constexpr uint32_t DUPLICATE_ARRAY_OFFSET = 16;

struct __attribute__((packed)) btree_header {
    uint32_t magic;
    uint32_t node_size;
    uint32_t max_levels;
    uint32_t data_type;
    int64_t root_node;
    int64_t free_list;
    int64_t tree_size;
};

static_assert(sizeof(btree_header) == 40);
static_assert(offsetof(btree_header, magic) == 0);
static_assert(offsetof(btree_header, node_size) == 4);
static_assert(offsetof(btree_header, max_levels) == 8);
static_assert(offsetof(btree_header, data_type) == 12);
static_assert(offsetof(btree_header, root_node) == 16);
static_assert(offsetof(btree_header, free_list) == 24);
static_assert(offsetof(btree_header, tree_size) == 32);

struct __attribute__((packed)) btree_node {
    int64_t left_node;
    int64_t right_node;
    int64_t last_child;
    uint16_t key_count;
    uint16_t keys_length;
};

constexpr uint32_t NODE_KEYS_OFFSET = 28;

static_assert(sizeof(btree_node) == NODE_KEYS_OFFSET);
static_assert(offsetof(btree_node, left_node) == 0);
static_assert(offsetof(btree_node, right_node) == 8);
static_assert(offsetof(btree_node, last_child) == 16);
static_assert(offsetof(btree_node, key_count) == 24);
static_assert(offsetof(btree_node, keys_length) == 26);

// Offset of the key-end array from the node start for `keys_length` bytes of
// key data.
constexpr uint32_t key_ends_offset(uint32_t keys_length)
{
    return (keys_length + NODE_KEYS_OFFSET + 7) & ~7u;
}

// Bytes a node with these keys uses up to the end of its value array.
constexpr uint32_t node_used_bytes(uint32_t key_count, uint32_t keys_length)
{
    return key_ends_offset(keys_length) + key_count * 10;
}

// Read access to the parts of a node; the node must have passed
// check_node_keys (or have been built by this code) before keys are read.
class NodeView {
public:
    explicit NodeView(const btree_node* node) : node_(node) {}

    bool IsLeaf() const { return node_->last_child == BPLUSTREE_NULL; }
    uint16_t KeyCount() const { return node_->key_count; }
    const uint8_t* KeyData() const { return Bytes() + NODE_KEYS_OFFSET; }
    uint16_t KeyEnd(int index) const
    {
        uint16_t end;
        memcpy(&end, Bytes() + key_ends_offset(node_->keys_length) + index * 2, sizeof(end));
        return end;
    }
    uint16_t KeyStart(int index) const { return index == 0 ? 0 : KeyEnd(index - 1); }
    const uint8_t* Key(int index, uint16_t* length) const
    {
        uint16_t start = KeyStart(index);
        *length = static_cast<uint16_t>(KeyEnd(index) - start);
        return KeyData() + start;
    }
    int64_t Value(int index) const
    {
        int64_t value;
        memcpy(&value, Bytes() + ValuesOffset() + index * 8, sizeof(value));
        return value;
    }

protected:
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(node_); }
    uint32_t ValuesOffset() const
    {
        return key_ends_offset(node_->keys_length) + node_->key_count * 2;
    }

private:
    const btree_node* node_;
};

// Whether `link` may name a node of a tree of `tree_size` bytes: -1, or a
// positive multiple of the node size inside the stream.
inline bool is_valid_node_link(int64_t link, int64_t tree_size)
{
    if (link == BPLUSTREE_NULL)
        return true;
    return link > 0 && link % BPLUSTREE_NODE_SIZE == 0
        && link <= tree_size - static_cast<int64_t>(BPLUSTREE_NODE_SIZE);
}

// Checks the fields of a header read from a stream of `stream_size` bytes on
// a volume with `block_size`-byte blocks: magic, node size, level count, root
// and free-list links. FSSH_CORRUPT_DATA when any is wrong.
fssh::status_code check_header(const btree_header& header, uint32_t block_size);

// Checks what a tree node must hold before it is read: sibling and child
// links inside the tree, key count and key data inside the node, every key 1
// to 256 bytes long with its end above the previous one and within the key
// data. A free node fails (its last_child is the free mark).
fssh::status_code check_node(const btree_node* node, int64_t tree_size);

// The link part of check_node alone.
fssh::status_code check_node_links(const btree_node* node, int64_t tree_size);

// The key-data part of check_node alone.
fssh::status_code check_node_keys(const btree_node* node);

// Kinds of leaf values.
enum class ValueKind { PLAIN, DUPLICATE_NODE, FRAGMENT, CORRUPT };

// One rule for every reader: a value with either of the top two bits set is a
// link; the kind 01 is never written and is corrupt.
inline ValueKind value_kind(int64_t value)
{
    switch (static_cast<uint64_t>(value) & LINK_TYPE_MASK) {
    case 0:
        return ValueKind::PLAIN;
    case DUPLICATE_NODE_LINK:
        return ValueKind::DUPLICATE_NODE;
    case FRAGMENT_LINK:
        return ValueKind::FRAGMENT;
    default:
        return ValueKind::CORRUPT;
    }
}

inline bool is_link(int64_t value)
{
    return value_kind(value) != ValueKind::PLAIN;
}

inline int64_t link_node_offset(int64_t link)
{
    return static_cast<int64_t>(static_cast<uint64_t>(link) & LINK_OFFSET_MASK);
}

inline uint32_t link_fragment_slot(int64_t link)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(link) & FRAGMENT_SLOT_MASK);
}

inline int64_t make_fragment_link(int64_t node_offset, uint32_t slot)
{
    return static_cast<int64_t>(FRAGMENT_LINK
        | (static_cast<uint64_t>(node_offset) & LINK_OFFSET_MASK) | (slot & FRAGMENT_SLOT_MASK));
}

inline int64_t make_duplicate_link(int64_t node_offset)
{
    return static_cast<int64_t>(
        DUPLICATE_NODE_LINK | (static_cast<uint64_t>(node_offset) & LINK_OFFSET_MASK));
}

}  // namespace wfs
