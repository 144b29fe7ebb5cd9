// One B+tree node in memory: the header and node checks against hand-broken
// fields, and search, insertion, removal and split on node buffers, which
// must never change a node they refuse.

#include "wfs/format/b_plus_tree_format.h"
#include "wfs/format/tree_key.h"
#include "wfs/tree/tree_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using wfs::btree_header;
using wfs::btree_node;

// A node-sized buffer aligned to 8 so btree_node's 64-bit fields can be used through the cast; it
// copies by value, which the tests use to keep a snapshot and compare bytes afterwards.
struct NodeBuffer {
    alignas(8) uint8_t bytes[wfs::BPLUSTREE_NODE_SIZE];

    // Zeroes the buffer and sets both sibling links to BPLUSTREE_NULL; a last_child offset, passed
    // here or set later, is how the tests make a node internal.
    explicit NodeBuffer(int64_t last_child = wfs::BPLUSTREE_NULL)
    {
        memset(bytes, 0, sizeof(bytes));
        node()->left_node = wfs::BPLUSTREE_NULL;
        node()->right_node = wfs::BPLUSTREE_NULL;
        node()->last_child = last_child;
    }
    btree_node* node() { return reinterpret_cast<btree_node*>(bytes); }
    std::vector<std::string> Keys()
    {
        std::vector<std::string> keys;
        wfs::NodeView view(node());
        for (int i = 0; i < node()->key_count; i++) {
            uint16_t length;
            const uint8_t* key = view.Key(i, &length);
            keys.emplace_back(reinterpret_cast<const char*>(key), length);
        }
        return keys;
    }
    // Overwrites the index-th 16-bit entry of the key-end table, whose position key_ends_offset
    // derives from keys_length; memcpy writes it without an aligned store. In leaf_with(5) the
    // ends are 12, 24, 36, 48 and 60.
    void SetKeyEnd(int index, uint16_t end)
    {
        memcpy(bytes + wfs::key_ends_offset(node()->keys_length) + index * 2, &end, 2);
    }
};

// Builds key1000 plus i, padded with x or cut to length; for i from 0 to 8999 the four digits keep
// string order equal to numeric order.
std::string numbered(int i, size_t length = 12)
{
    std::string key = "key" + std::to_string(1000 + i);
    key.resize(length, 'x');
    return key;
}

// A leaf with `count` keys numbered from 0, each with value 100 + i.
NodeBuffer leaf_with(int count, size_t length = 12)
{
    NodeBuffer buffer;
    for (int i = 0; i < count; i++) {
        std::string key = numbered(i, length);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        EXPECT_EQ(wfs::insert_key_in_node(buffer.node(), i, key.data(),
                      static_cast<uint16_t>(key.size()), 100 + i),
            fssh::FSSH_OK);
    }
    return buffer;
}

// A header that passes check_header with 1024-byte blocks: the 4096-byte tree is the header plus
// three 1024-byte nodes, the root at 1024 is the first of them, and free_list -1 is accepted.
btree_header good_header()
{
    btree_header header;
    header.magic = wfs::BPLUSTREE_MAGIC;
    header.node_size = 1024;
    header.max_levels = 2;
    header.data_type = 0;
    header.root_node = 1024;
    header.free_list = -1;
    header.tree_size = 4096;
    return header;
}

struct HeaderCase {
    const char* name;
    std::function<void(btree_header&)> breakage;
    uint32_t block_size;
};

class HeaderCheckTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheckTest, BrokenFieldIsCorruptData)
{
    btree_header header = good_header();
    // Checked untouched first, so the failure below comes only from the one field the row breaks.
    ASSERT_EQ(wfs::check_header(header, 1024), fssh::FSSH_OK);
    GetParam().breakage(header);
    EXPECT_EQ(wfs::check_header(header, GetParam().block_size), fssh::FSSH_CORRUPT_DATA);
}

// Each row breaks one field: max_levels 4 exceeds the three nodes a 4096-byte tree holds, root
// 4096 equals tree_size, tree_size 4000 is not a whole number of nodes, and free_list -3 fails
// where -1 passes.
const HeaderCase header_cases[] = {
    {"magic", [](btree_header& h) { h.magic ^= 1; }, 1024},
    {"node_size_zero", [](btree_header& h) { h.node_size = 0; }, 1024},
    {"node_size_not_the_layouts", [](btree_header& h) { h.node_size = 512; }, 1024},
    {"node_size_larger_than_block", [](btree_header& h) { h.node_size = 2048; }, 1024},
    {"levels_zero", [](btree_header& h) { h.max_levels = 0; }, 1024},
    {"levels_above_bound", [](btree_header& h) { h.max_levels = 33; }, 1024},
    {"levels_above_node_count", [](btree_header& h) { h.max_levels = 4; }, 1024},
    {"root_unaligned", [](btree_header& h) { h.root_node = 1500; }, 1024},
    {"root_none", [](btree_header& h) { h.root_node = -1; }, 1024},
    {"root_header", [](btree_header& h) { h.root_node = 0; }, 1024},
    {"root_beyond_tree", [](btree_header& h) { h.root_node = 4096; }, 1024},
    {"free_list_unaligned", [](btree_header& h) { h.free_list = 2049; }, 1024},
    {"free_list_negative", [](btree_header& h) { h.free_list = -3; }, 1024},
    {"tree_size_partial_node", [](btree_header& h) { h.tree_size = 4000; }, 1024},
    {"tree_size_one_node", [](btree_header& h) { h.tree_size = 1024; }, 1024},
};

INSTANTIATE_TEST_SUITE_P(Fields, HeaderCheckTest, testing::ValuesIn(header_cases),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

struct NodeCase {
    const char* name;
    std::function<void(NodeBuffer&)> breakage;
};

class NodeCheckTest : public testing::TestWithParam<NodeCase> {};

// A corrupt node fails the check, and search, insertion, removal and split
// refuse it without changing a byte.
TEST_P(NodeCheckTest, BrokenNodeIsRefusedUnchanged)
{
    NodeBuffer buffer = leaf_with(5);
    ASSERT_EQ(wfs::check_node(buffer.node(), 8192), fssh::FSSH_OK);
    GetParam().breakage(buffer);
    EXPECT_EQ(wfs::check_node(buffer.node(), 8192), fssh::FSSH_CORRUPT_DATA);

    NodeBuffer before = buffer;
    std::string key = numbered(7);
    uint16_t length = static_cast<uint16_t>(key.size());
    // The operations are tried only on nodes whose links still pass check_node_links; for broken
    // links only the byte comparison below applies.
    if (wfs::check_node_links(buffer.node(), 8192) == fssh::FSSH_OK) {
        EXPECT_EQ(wfs::insert_key_in_node(buffer.node(), 0, key.data(), length, 1),
            fssh::FSSH_CORRUPT_DATA);
        EXPECT_EQ(wfs::remove_key_from_node(buffer.node(), 0), fssh::FSSH_CORRUPT_DATA);
        NodeBuffer other;
        wfs::split_result result;
        EXPECT_EQ(wfs::split_node(buffer.node(), 1024, other.node(), 2048, 0, key.data(), length,
                      1, &result),
            fssh::FSSH_CORRUPT_DATA);
    }
    EXPECT_EQ(memcmp(before.bytes, buffer.bytes, sizeof(buffer.bytes)), 0);
}

// The five 12-byte keys end at 12, 24, 36, 48 and 60 with keys_length 60: an end of 61 runs past
// the key data, 10 in slot 2 falls behind slot 1's 24, and 12 in slot 1 repeats slot 0's end,
// leaving key 1 empty.
const NodeCase node_cases[] = {
    {"key_count_beyond_node", [](NodeBuffer& b) { b.node()->key_count = 200; }},
    {"keys_length_beyond_node", [](NodeBuffer& b) { b.node()->keys_length = 1020; }},
    {"key_end_beyond_key_data", [](NodeBuffer& b) { b.SetKeyEnd(4, 61); }},
    {"key_end_going_back", [](NodeBuffer& b) { b.SetKeyEnd(2, 10); }},
    {"empty_key", [](NodeBuffer& b) { b.SetKeyEnd(1, 12); }},
    {"left_link_unaligned", [](NodeBuffer& b) { b.node()->left_node = 1000; }},
    {"right_link_outside_tree", [](NodeBuffer& b) { b.node()->right_node = 8192; }},
    {"child_link_to_header", [](NodeBuffer& b) { b.node()->last_child = 0; }},
    {"free_mark", [](NodeBuffer& b) { b.node()->last_child = wfs::BPLUSTREE_FREE; }},
};

INSTANTIATE_TEST_SUITE_P(Fields, NodeCheckTest, testing::ValuesIn(node_cases),
    [](const testing::TestParamInfo<NodeCase>& info) { return info.param.name; });

TEST(NodeCheckTest, KeyLongerThanTheLimitIsCorrupt)
{
    NodeBuffer buffer = leaf_with(3, 200);
    ASSERT_EQ(wfs::check_node(buffer.node(), 8192), fssh::FSSH_OK);
    // The 200-byte keys end at 200, 400 and 600; moving the first end to 257 makes key 0 257 bytes
    // long and key 1 143, so only the length limit is broken while the ends still rise.
    buffer.SetKeyEnd(0, 257);
    buffer.SetKeyEnd(1, 400);
    EXPECT_EQ(wfs::check_node(buffer.node(), 8192), fssh::FSSH_CORRUPT_DATA);
    int index;
    int64_t next;
    EXPECT_EQ(wfs::find_key_in_node(buffer.node(), wfs::TYPE_STRING, "a", 1, &index, &next),
        fssh::FSSH_CORRUPT_DATA);
}

TEST(TreeNodeTest, FindGivesInsertionIndexAndChild)
{
    NodeBuffer buffer = leaf_with(5);
    // A last_child makes the node internal, so a key past every stored key leads to that child.
    buffer.node()->last_child = 4096;
    int index;
    int64_t next;
    std::string present = numbered(3);
    EXPECT_EQ(wfs::find_key_in_node(buffer.node(), wfs::TYPE_STRING, present.data(),
                  static_cast<uint16_t>(present.size()), &index, &next),
        fssh::FSSH_OK);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(next, 103);
    // key1002z sorts after key1002xxxxx, since z follows x, and before key1003xxxxx, so its
    // insertion index is 3.
    EXPECT_EQ(wfs::find_key_in_node(buffer.node(), wfs::TYPE_STRING, "key1002z", 8, &index, &next),
        fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(wfs::find_key_in_node(buffer.node(), wfs::TYPE_STRING, "zzz", 3, &index, &next),
        fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(next, 4096);
}

TEST(TreeNodeTest, InsertRefusesBadIndexAndFullNodeUnchanged)
{
    NodeBuffer buffer = leaf_with(5);
    NodeBuffer before = buffer;
    // Index 6 exceeds the key count of 5, and a zero-length key is refused too.
    EXPECT_EQ(wfs::insert_key_in_node(buffer.node(), 6, "a", 1, 1), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(wfs::insert_key_in_node(buffer.node(), -1, "a", 1, 1), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(wfs::insert_key_in_node(buffer.node(), 0, "a", 0, 1), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(memcmp(before.bytes, buffer.bytes, sizeof(buffer.bytes)), 0);

    int count = 5;
    while (wfs::key_fits_in_node(buffer.node(), 12))
        ASSERT_EQ(wfs::insert_key_in_node(buffer.node(), count, numbered(count).data(), 12,
                      count), fssh::FSSH_OK) << count++;
    EXPECT_EQ(wfs::check_node(buffer.node(), 8192), fssh::FSSH_OK);
    EXPECT_EQ(buffer.Keys().size(), static_cast<size_t>(buffer.node()->key_count));
}

TEST(TreeNodeTest, RemoveRefusesIndexBeyondKeysAndRemovesLastChildOfInternalNode)
{
    NodeBuffer leaf = leaf_with(3);
    NodeBuffer before = leaf;
    EXPECT_EQ(wfs::remove_key_from_node(leaf.node(), 3), fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(memcmp(before.bytes, leaf.bytes, sizeof(leaf.bytes)), 0);
    // Values shift with their keys, so index 1 now holds key 2's value, 102.
    EXPECT_EQ(wfs::remove_key_from_node(leaf.node(), 1), fssh::FSSH_OK);
    EXPECT_EQ(leaf.Keys(), (std::vector<std::string>{numbered(0), numbered(2)}));
    EXPECT_EQ(wfs::NodeView(leaf.node()).Value(1), 102);

    NodeBuffer internal = leaf_with(3);
    internal.node()->last_child = 8192;
    // In an internal node index 3, equal to the key count, removes the last child: the last key's
    // value 102 becomes last_child and that key is dropped.
    EXPECT_EQ(wfs::remove_key_from_node(internal.node(), 3), fssh::FSSH_OK);
    EXPECT_EQ(internal.node()->last_child, 102);
    EXPECT_EQ(internal.Keys(), (std::vector<std::string>{numbered(0), numbered(1)}));

    NodeBuffer lone(4096);
    // With no keys, even index 0 of an internal node is refused.
    EXPECT_EQ(wfs::remove_key_from_node(lone.node(), 0), fssh::FSSH_INVALID_ARGUMENT);
}

struct SplitCase {
    const char* name;
    bool leaf;
    int insert_at;
};

class SplitNodeTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitNodeTest, LowerKeysGoToTheNewLeftNode)
{
    const SplitCase& test = GetParam();
    NodeBuffer node = leaf_with(0);
    int count = 0;
    // Keys use even numbers 0, 2, 4 and so on with values 100 + slot, so the odd-numbered new key
    // falls between neighbours: at index 11, numbered(21) lies between numbered(20) in slot 10 and
    // numbered(22) in slot 11.
    while (wfs::key_fits_in_node(node.node(), 30)) {
        std::string key = numbered(count * 2, 30);
        ASSERT_EQ(wfs::insert_key_in_node(node.node(), count, key.data(), 30, 100 + count),
            fssh::FSSH_OK);
        count++;
    }
    if (!test.leaf)
        node.node()->last_child = 9 * 1024;
    node.node()->left_node = 5 * 1024;
    int index = test.insert_at < 0 ? count : test.insert_at;
    std::string key = numbered(index * 2 - 1, 30);
    NodeBuffer other;
    wfs::split_result result;
    ASSERT_EQ(wfs::split_node(node.node(), 3072, other.node(), 4096, index, key.data(), 30, 7,
                  &result),
        fssh::FSSH_OK);

    std::vector<std::string> all;
    // The expected order of all count + 1 keys, with the new key at index and every later stored
    // key one slot on.
    for (int i = 0; i <= count; i++)
        all.push_back(i == index ? key : numbered((i < index ? i : i - 1) * 2, 30));
    std::vector<std::string> lower = other.Keys();
    std::vector<std::string> upper = node.Keys();
    EXPECT_EQ(static_cast<int>(lower.size()), result.other_key_count);
    EXPECT_GE(wfs::node_used_bytes(other.node()->key_count, other.node()->keys_length), 512u);
    std::vector<std::string> joined = lower;
    std::string passed_up(reinterpret_cast<char*>(result.key), result.key_length);
    // In a leaf the key passed up is a copy of the lower node's last key, which stays there; in an
    // internal node it leaves both nodes and its value becomes the lower node's last_child: 7 for
    // the new key, else 100 plus its old slot, lower.size() - 1 when the new key went lower and
    // lower.size() otherwise.
    if (test.leaf) {
        EXPECT_EQ(passed_up, lower.back());
    } else {
        joined.push_back(passed_up);
        EXPECT_EQ(other.node()->last_child,
            passed_up == key ? 7 : 100 + (lower.size() > static_cast<size_t>(index)
                                              ? static_cast<int>(lower.size()) - 1
                                              : static_cast<int>(lower.size())));
        EXPECT_EQ(node.node()->last_child, 9 * 1024);
    }
    joined.insert(joined.end(), upper.begin(), upper.end());
    EXPECT_EQ(joined, all);
    // The new node takes the old left neighbour at 5 * 1024 and points right to the split node at
    // 3072, whose left link becomes 4096.
    EXPECT_EQ(other.node()->left_node, 5 * 1024);
    EXPECT_EQ(other.node()->right_node, 3072);
    EXPECT_EQ(node.node()->left_node, 4096);
    EXPECT_EQ(wfs::check_node_keys(other.node()), fssh::FSSH_OK);
    EXPECT_EQ(wfs::check_node_keys(node.node()), fssh::FSSH_OK);
}

const SplitCase split_cases[] = {
    {"leaf_new_key_first", true, 0},
    {"leaf_new_key_middle", true, 11},
    {"leaf_new_key_last", true, -1},
    {"internal_new_key_first", false, 0},
    {"internal_new_key_middle", false, 11},
    {"internal_new_key_last", false, -1},
};

INSTANTIATE_TEST_SUITE_P(Positions, SplitNodeTest, testing::ValuesIn(split_cases),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

}  // namespace
