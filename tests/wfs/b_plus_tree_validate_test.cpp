// Validate on hand-changed trees: each fault comes with its message and sets
// the fault flag; the notes that are no fault (missing free mark, fewer
// levels than declared, nodes outside tree and free list) print without it.

#include "tests/wfs/tree_on_volume.h"
#include "wfs/format/duplicate_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using wfs_test::tree_key;
using wfs_test::TREE_DIRECTORY;
using wfs_test::TREE_INDEX;
using wfs_test::TreeOnVolume;


// Edits one node, or the header when offset is 0, through a writable handle inside a Change
// transaction; the lambda gets the raw bytes, and the test fails if the node cannot be had.
void change_node(TreeOnVolume& tree, int64_t offset, const std::function<void(uint8_t*)>& change)
{
    ASSERT_EQ(tree.Change([&](wfs::Transaction& transaction) {
        wfs::TreeNodeHandle handle(&tree.tree());
        wfs::btree_node* node = nullptr;
        wfs::btree_header* header = nullptr;
        fssh::status_code status = offset == 0
            ? handle.SetToWritableHeader(transaction, &header)
            : handle.SetToWritable(transaction, offset, false, &node);
        if (status == fssh::FSSH_OK)
            change(offset == 0 ? reinterpret_cast<uint8_t*>(header)
                               : reinterpret_cast<uint8_t*>(node));
        return status;
    }),
        fssh::FSSH_OK);
}

uint8_t* value_at(uint8_t* bytes, int index)
{
    auto* node = reinterpret_cast<wfs::btree_node*>(bytes);
    // Values start past key_ends_offset(keys_length) and the key ends, two bytes per key; each
    // value is 8 bytes. With 3 keys, value 1 lies 3 * 2 + 8 = 14 bytes past key_ends_offset.
    return bytes + wfs::key_ends_offset(node->keys_length) + node->key_count * 2 + index * 8;
}

int64_t read_value(uint8_t* bytes, int index)
{
    int64_t value;
    // memcpy reads the 8 bytes without assuming the node's bytes are aligned for int64_t.
    memcpy(&value, value_at(bytes, index), sizeof(value));
    return value;
}

void write_value(uint8_t* bytes, int index, int64_t value)
{
    memcpy(value_at(bytes, index), &value, sizeof(value));
}

int64_t root_of(TreeOnVolume& tree)
{
    return tree.tree().Header().root_node;
}

// An inner node's values are child offsets, so value index is the offset of that child.
int64_t child_of_root(TreeOnVolume& tree, int index)
{
    wfs::TreeNodeHandle handle(&tree.tree());
    const wfs::btree_node* root;
    EXPECT_EQ(handle.SetTo(root_of(tree), true, &root), fssh::FSSH_OK);
    return wfs::NodeView(root).Value(index);
}

// message is searched for in the printed report, and an empty one demands no output at all; fault
// is the flag Validate must set.
struct ValidateCase {
    const char* name;
    int32_t mode;
    int keys;
    std::function<void(TreeOnVolume&)> change;
    const char* message;
    bool fault;
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ReportsWithItsMessage)
{
    const ValidateCase& test = GetParam();
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, test.mode);
    ASSERT_TRUE(tree.ready());
    for (int i = 0; i < test.keys; i++)
        ASSERT_EQ(tree.Insert(tree_key(i), 2000 + i), fssh::FSSH_OK);
    test.change(tree);
    // Validate prints its report to stdout, which is captured for the message check.
    testing::internal::CaptureStdout();
    bool faults = false;
    // Validate returns FSSH_OK here whether or not it finds faults; the flag carries the verdict.
    EXPECT_EQ(tree.tree().Validate(false, &faults), fssh::FSSH_OK);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(faults, test.fault) << report;
    if (test.message[0] == '\0') {
        EXPECT_EQ(report, "");
    } else {
        EXPECT_NE(report.find(test.message), std::string::npos) << report;
    }
}

// Two values for one key in an index tree put them into a fragment.
void make_fragment(TreeOnVolume& tree, const std::string& key)
{
    ASSERT_EQ(tree.Insert(key, 3000), fssh::FSSH_OK);
    ASSERT_EQ(tree.Insert(key, 3001), fssh::FSSH_OK);
}

// Empties the upper leaves so that the tree has free nodes.
void free_some_nodes(TreeOnVolume& tree)
{
    // Removing keys 59 down to 20 of 60 empties the upper leaves; the assertion makes sure at
    // least one node went to the free list.
    for (int i = 59; i >= 20; i--)
        ASSERT_EQ(tree.Remove(tree_key(i), 2000 + i), fssh::FSSH_OK);
    ASSERT_NE(tree.tree().Header().free_list, wfs::BPLUSTREE_NULL);
}

const ValidateCase validate_cases[] = {
    {"fresh_tree_is_silent", TREE_DIRECTORY, 0, [](TreeOnVolume&) {}, "", false},
    {"full_tree_is_silent", TREE_INDEX, 120,
        [](TreeOnVolume& tree) {
            make_fragment(tree, tree_key(3));
            make_fragment(tree, tree_key(4));
        },
        "", false},
    {"leaf_value_in_the_reserved_area", TREE_DIRECTORY, 3,
        [](TreeOnVolume& tree) {
            // Value 1 of the three-key root leaf becomes block 0, which lies in the reserved area.
            change_node(tree, root_of(tree), [](uint8_t* node) { write_value(node, 1, 0); });
        },
        "contains invalid block 0 at 1!", true},
    {"keys_out_of_order_in_a_node", TREE_DIRECTORY, 3,
        [](TreeOnVolume& tree) {
            change_node(tree, root_of(tree), [](uint8_t* node) {
                // One byte inside the root leaf's key area is set to 'z', breaking the order
                // Validate reports at key 1.
                node[wfs::NODE_KEYS_OFFSET + 7] = 'z';
            });
        },
        "key 1 out of order!", true},
    {"child_key_beyond_its_parents_bound", TREE_DIRECTORY, 60,
        [](TreeOnVolume& tree) {
            // Bytes of keys in the first child are raised to '9', above the separator the root
            // keeps for that child.
            change_node(tree, child_of_root(tree, 0), [](uint8_t* node) {
                node[wfs::NODE_KEYS_OFFSET + 4] = '9';
                node[wfs::NODE_KEYS_OFFSET + 44] = '9';
            });
        },
        "larger than it should!", true},
    {"child_key_below_its_lower_bound", TREE_DIRECTORY, 60,
        [](TreeOnVolume& tree) {
            // A key byte of the second child is lowered to '0', below the bound its left separator
            // sets.
            change_node(tree, child_of_root(tree, 1), [](uint8_t* node) {
                node[wfs::NODE_KEYS_OFFSET + 4] = '0';
            });
        },
        "smaller than it should!", true},
    {"last_node_of_a_level_with_a_right_link", TREE_DIRECTORY, 60,
        [](TreeOnVolume& tree) {
            // The last child's right link is pointed at the first child, though the last node of a
            // level must have none.
            int64_t first = child_of_root(tree, 0);
            wfs::TreeNodeHandle handle(&tree.tree());
            const wfs::btree_node* root;
            ASSERT_EQ(handle.SetTo(root_of(tree), true, &root), fssh::FSSH_OK);
            int64_t last = root->last_child;
            // The read handle is released before change_node opens a writable one on the tree.
            handle.Release();
            change_node(tree, last, [first](uint8_t* node) {
                reinterpret_cast<wfs::btree_node*>(node)->right_node = first;
            });
        },
        "wrong right link", true},
    {"root_with_a_sibling", TREE_DIRECTORY, 3,
        [](TreeOnVolume& tree) {
            change_node(tree, root_of(tree), [](uint8_t* node) {
                // Giving the root the left link 1024 breaks the rule that a root has no sibling.
                reinterpret_cast<wfs::btree_node*>(node)->left_node = 1024;
            });
        },
        "has wrong left link 1024, expected -1!", true},
    {"free_node_without_free_mark_is_no_fault", TREE_DIRECTORY, 60,
        [](TreeOnVolume& tree) {
            free_some_nodes(tree);
            change_node(tree, tree.tree().Header().free_list, [](uint8_t* node) {
                // Clearing last_child on the free list's first node removes the mark Validate
                // looks for; the node is still reported, but not as a fault.
                reinterpret_cast<wfs::btree_node*>(node)->last_child = wfs::BPLUSTREE_NULL;
            });
        },
        "misses free mark!", false},
    {"nodes_outside_tree_and_free_list_are_no_fault", TREE_DIRECTORY, 60,
        [](TreeOnVolume& tree) {
            free_some_nodes(tree);
            change_node(tree, 0, [](uint8_t* header) {
                // With the free list cut off, the freed nodes belong neither to the tree nor to
                // the list.
                reinterpret_cast<wfs::btree_header*>(header)->free_list = wfs::BPLUSTREE_NULL;
            });
        },
        "nodes.", false},
    {"more_levels_declared_than_found_is_no_fault", TREE_DIRECTORY, 60,
        [](TreeOnVolume& tree) {
            change_node(tree, 0, [](uint8_t* header) {
                // A 60-key directory tree has two levels; declaring three is only noted.
                reinterpret_cast<wfs::btree_header*>(header)->max_levels = 3;
            });
        },
        "found 2 max levels, declared 3!", false},
    {"two_keys_in_one_fragment_slot", TREE_INDEX, 3,
        [](TreeOnVolume& tree) {
            // Keys 0 and 2 each get a fragment; the link of key 2 is then overwritten with key
            // 0's, so one slot is claimed twice.
            make_fragment(tree, tree_key(0));
            make_fragment(tree, tree_key(2));
            change_node(tree, root_of(tree), [](uint8_t* node) {
                write_value(node, 2, read_value(node, 0));
            });
        },
        "slot 0 shared by two keys!", true},
    {"fragment_node_that_is_a_tree_node", TREE_INDEX, 3,
        [](TreeOnVolume& tree) {
            int64_t root = root_of(tree);
            change_node(tree, root_of(tree), [root](uint8_t* node) {
                // Value 1 now links to slot 0 of the root itself, a node already visited as part
                // of the tree.
                write_value(node, 1, wfs::make_fragment_link(root, 0));
            });
        },
        "fragment node at 1024 already visited, referenced from 1024!", true},
    {"unsorted_duplicate_array", TREE_INDEX, 3,
        [](TreeOnVolume& tree) {
            make_fragment(tree, tree_key(1));
            int64_t link = 0;
            change_node(tree, root_of(tree), [&link](uint8_t* node) { link = read_value(node, 1); });
            // read_value(node, 1) is the fragment link of key 1; the slot it names is 64 bytes,
            // with a count at its start and values from byte 8. Writing 3001 then 2001 puts the
            // array out of order.
            change_node(tree, wfs::link_node_offset(link), [link](uint8_t* node) {
                int64_t values[2] = {3001, 2001};
                memcpy(node + wfs::link_fragment_slot(link) * 64 + 8, values, sizeof(values));
            });
        },
        "is not sorted!", true},
    {"fragment_with_one_value", TREE_INDEX, 3,
        [](TreeOnVolume& tree) {
            make_fragment(tree, tree_key(1));
            int64_t link = 0;
            change_node(tree, root_of(tree), [&link](uint8_t* node) { link = read_value(node, 1); });
            change_node(tree, wfs::link_node_offset(link), [link](uint8_t* node) {
                // Validate refuses a count of 1 in a fragment slot.
                int64_t count = 1;
                memcpy(node + wfs::link_fragment_slot(link) * 64, &count, sizeof(count));
            });
        },
        "has invalid array size 1!", true},
};

// Names each instantiation after the case's name field.
INSTANTIATE_TEST_SUITE_P(Trees, ValidateTest, testing::ValuesIn(validate_cases),
    [](const testing::TestParamInfo<ValidateCase>& info) { return info.param.name; });

}  // namespace
