// Hand-broken trees: a key count beyond the node, key ends past it, child
// links outside the stream or off a node boundary, cycles between nodes, in a
// sibling chain and in the free list, level counts beyond the maximum, and
// broken duplicate storage. Lookups, iteration and insertion give
// FSSH_CORRUPT_DATA without writing anything (and without reading outside a
// node, which the sanitizer build would show, or looping), and Validate
// reports each fault with its message.

#include "tests/wfs/tree_on_volume.h"
#include "wfs/format/duplicate_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using wfs_test::tree_key;
using wfs_test::TREE_DIRECTORY;
using wfs_test::TREE_INDEX;
using wfs_test::TreeOnVolume;


// Changes one node (or the header at offset 0) on the volume behind the
// tree's back and commits it.
void break_node(TreeOnVolume& tree, int64_t offset,
    const std::function<void(wfs::btree_node*, uint8_t*)>& breakage)
{
    // The change runs inside a TreeOnVolume::Change transaction. For offset 0, the status of
    // SetToWritable is replaced by that of SetToWritableHeader, and the header is edited instead.
    // The breakage runs only when the node was obtained.
    ASSERT_EQ(tree.Change([&](wfs::Transaction& transaction) {
        wfs::TreeNodeHandle handle(&tree.tree());
        wfs::btree_node* node;
        fssh::status_code status = handle.SetToWritable(transaction, offset, false, &node);
        if (offset == 0) {
            wfs::btree_header* header;
            status = handle.SetToWritableHeader(transaction, &header);
            node = reinterpret_cast<wfs::btree_node*>(header);
        }
        if (status == fssh::FSSH_OK)
            breakage(node, reinterpret_cast<uint8_t*>(node));
        return status;
    }),
        fssh::FSSH_OK);
}

void set_value(wfs::btree_node* node, int index, int64_t value)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(node);
    // Values follow the 16-bit key ends, so they start key_count * 2 bytes after key_ends_offset.
    // For example, with 3 keys, value 1 starts at key_ends_offset + 6 + 8.
    memcpy(bytes + wfs::key_ends_offset(node->keys_length) + node->key_count * 2 + index * 8,
        &value, sizeof(value));
}

void set_key_end(wfs::btree_node* node, int index, uint16_t end)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(node);
    memcpy(bytes + wfs::key_ends_offset(node->keys_length) + index * 2, &end, sizeof(end));
}

// Every byte of the tree's stream, as the tree's nodes read.
std::vector<uint8_t> stream_bytes(TreeOnVolume& tree)
{
    // Snapshot of the header node and every further node of the stream. The insertion checks
    // compare two snapshots to show that a refused change wrote nothing.
    std::vector<uint8_t> bytes;
    wfs::TreeNodeHandle handle(&tree.tree());
    const wfs::btree_header* header;
    EXPECT_EQ(handle.SetToHeader(&header), fssh::FSSH_OK);
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(header),
        reinterpret_cast<const uint8_t*>(header) + wfs::BPLUSTREE_NODE_SIZE);
    for (int64_t offset = wfs::BPLUSTREE_NODE_SIZE; offset < tree.stream().Size();
         offset += wfs::BPLUSTREE_NODE_SIZE) {
        const wfs::btree_node* node;
        EXPECT_EQ(handle.SetTo(offset, false, &node), fssh::FSSH_OK);
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(node),
            reinterpret_cast<const uint8_t*>(node) + wfs::BPLUSTREE_NODE_SIZE);
    }
    return bytes;
}

// The root and its first two children, recorded while the tree is whole, so the breakages can find
// their targets.
struct Layout {
    int64_t root;
    int64_t first_leaf;
    int64_t second_leaf;
};

Layout layout_of(TreeOnVolume& tree)
{
    Layout layout;
    layout.root = tree.tree().Header().root_node;
    wfs::TreeNodeHandle handle(&tree.tree());
    const wfs::btree_node* root;
    EXPECT_EQ(handle.SetTo(layout.root, true, &root), fssh::FSSH_OK);
    // Values 0 and 1 of the root are its first two child links. This relies on the tree having the
    // two levels asserted before this call.
    layout.first_leaf = wfs::NodeView(root).Value(0);
    layout.second_leaf = wfs::NodeView(root).Value(1);
    return layout;
}

struct HostileCase {
    const char* name;
    std::function<void(TreeOnVolume&, const Layout&)> breakage;
    const char* message;
    bool breaks_lookup;
    bool breaks_iteration;
    bool breaks_insertion;
};

class HostileTreeTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileTreeTest, CorruptDataIsReportedAndNothingIsWritten)
{
    const HostileCase& test = GetParam();
    // A 1024-byte-block volume of 8 MiB, holding a directory-type tree.
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_DIRECTORY);
    ASSERT_TRUE(tree.ready());
    // 120 even keys, so that the odd keys used by the insertions below fall between them.
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(tree.Insert(tree_key(2 * i), 2000 + i), fssh::FSSH_OK);
    ASSERT_EQ(tree.tree().Header().max_levels, 2u);
    Layout layout = layout_of(tree);
    // A freed leaf gives the tree a free list.
    for (int i = 60; i < 120; i++)
        ASSERT_EQ(tree.Remove(tree_key(2 * i), 2000 + i), fssh::FSSH_OK);
    ASSERT_NE(tree.tree().Header().free_list, wfs::BPLUSTREE_NULL);
    ASSERT_TRUE(tree.ValidatesClean());

    test.breakage(tree, layout);

    int64_t value;
    fssh::status_code lookup = tree.tree().Find(tree_key(0).data(), 40, &value);
    // Lookup is checked only where the case says it must fail. Other faults may lie off the path
    // to key 0.
    if (test.breaks_lookup) {
        EXPECT_EQ(lookup, fssh::FSSH_CORRUPT_DATA);
    }
    wfs::BPlusTreeIterator iterator(&tree.tree());
    fssh::status_code end = fssh::FSSH_OK;
    wfs_test::walk(iterator, 1, &end);
    EXPECT_EQ(end, test.breaks_iteration ? fssh::FSSH_CORRUPT_DATA : fssh::FSSH_NOT_FOUND);

    testing::internal::CaptureStdout();
    bool faults = false;
    // Validate finishes with FSSH_OK. The fault shows up only through the flag and the expected
    // message on stdout.
    EXPECT_EQ(tree.tree().Validate(false, &faults), fssh::FSSH_OK);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(faults);
    EXPECT_NE(report.find(test.message), std::string::npos) << report;

    // Insertions until one meets the fault: that one changes nothing.
    fssh::status_code insertion = fssh::FSSH_OK;
    // Inserts odd keys until one fails. A snapshot is taken before each insertion, and the failing
    // one must leave every byte as it was. For cases that leave insertion working, all 60 must
    // succeed.
    for (int i = 0; i < 60 && insertion == fssh::FSSH_OK; i++) {
        std::vector<uint8_t> before = stream_bytes(tree);
        insertion = tree.Insert(tree_key(2 * i + 1), 3000 + i);
        if (insertion != fssh::FSSH_OK) {
            EXPECT_EQ(stream_bytes(tree), before);
        }
    }
    EXPECT_EQ(insertion, test.breaks_insertion ? fssh::FSSH_CORRUPT_DATA : fssh::FSSH_OK);
}

const HostileCase hostile_cases[] = {
    {"key_count_beyond_node",
        [](TreeOnVolume& tree, const Layout& layout) {
            // 300 keys need at least 300 * (2 + 8) = 3000 bytes of key ends and values, far more
            // than a 1024-byte node.
            break_node(tree, layout.first_leaf,
                [](wfs::btree_node* node, uint8_t*) { node->key_count = 300; });
        },
        "keys corrupted", true, true, true},
    {"key_end_past_node",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, layout.first_leaf, [](wfs::btree_node* node, uint8_t*) {
                // A key ending at byte 2000 runs past a 1024-byte node.
                set_key_end(node, node->key_count - 1, 2000);
            });
        },
        "keys corrupted", true, true, true},
    {"keys_length_past_node",
        [](TreeOnVolume& tree, const Layout& layout) {
            // A keys area reaching 1010 bytes leaves no room in the 1024-byte node for the key
            // ends and values that follow it.
            break_node(tree, layout.first_leaf,
                [](wfs::btree_node* node, uint8_t*) { node->keys_length = 1010; });
        },
        "keys corrupted", true, true, true},
    {"child_link_outside_stream",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, layout.root, [](wfs::btree_node* node, uint8_t*) {
                // A child link at 2^40 lies far past the end of the tree's stream.
                set_value(node, 0, int64_t{1} << 40);
            });
        },
        "could not be read", true, true, true},
    {"child_link_off_node_boundary",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, layout.root, [&layout](wfs::btree_node* node, uint8_t*) {
                // An offset that points inside a node rather than at the start of one.
                set_value(node, 0, layout.first_leaf + 8);
            });
        },
        "could not be read", true, true, true},
    {"cycle_between_nodes",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, layout.first_leaf, [&layout](wfs::btree_node* node, uint8_t*) {
                // Every link of the first leaf, including last_child, now points back at the root.
                // Following them descends without end until the level limit stops it.
                node->last_child = layout.root;
                for (int i = 0; i < node->key_count; i++)
                    set_value(node, i, layout.root);
            });
        },
        "maximum level surpassed", true, true, true},
    {"cycle_in_leaf_siblings",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, layout.second_leaf, [&layout](wfs::btree_node* node, uint8_t*) {
                // Only the sibling chain loops. Lookup and insertion are expected to work; only
                // iteration runs into the cycle.
                node->right_node = layout.first_leaf;
            });
        },
        "wrong right link", false, true, false},
    // Each step across the link is in order (the second leaf's last key sorts
    // before the first leaf's first), but the second leaf's own keys are not:
    // the walk must see that instead of running round the two leaves.
    {"cycle_in_leaf_siblings_through_unsorted_keys",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, layout.second_leaf, [&layout](wfs::btree_node* node, uint8_t*) {
                uint16_t length;
                auto* last = const_cast<uint8_t*>(
                    wfs::NodeView(node).Key(node->key_count - 1, &length));
                // Changes one byte of the last key in place, which breaks the order of the second
                // leaf's own keys.
                last[4] = '0';
                node->right_node = layout.first_leaf;
            });
        },
        "out of order", false, true, false},
    {"cycle_in_free_list",
        [](TreeOnVolume& tree, const Layout&) {
            int64_t head = tree.tree().Header().free_list;
            break_node(tree, head, [head](wfs::btree_node* node, uint8_t*) {
                // The free-list head now links to itself.
                node->left_node = head;
            });
        },
        "circular", false, false, true},
    {"free_list_link_off_node_boundary",
        [](TreeOnVolume& tree, const Layout&) {
            int64_t head = tree.tree().Header().free_list;
            break_node(tree, head, [](wfs::btree_node* node, uint8_t*) {
                // 1500 = 1024 + 476, which is not a node boundary.
                node->left_node = 1500;
            });
        },
        "could not be read", false, false, true},
    {"free_list_node_without_free_mark",
        [](TreeOnVolume& tree, const Layout& layout) {
            break_node(tree, 0, [&layout](wfs::btree_node* node, uint8_t*) {
                // The free list now starts at a leaf that is still part of the tree.
                reinterpret_cast<wfs::btree_header*>(node)->free_list = layout.second_leaf;
            });
        },
        "already visited", false, false, true},
    {"fewer_levels_than_the_tree_has",
        [](TreeOnVolume& tree, const Layout&) {
            break_node(tree, 0, [](wfs::btree_node* node, uint8_t*) {
                // Claims one level for a tree that has two.
                reinterpret_cast<wfs::btree_header*>(node)->max_levels = 1;
            });
        },
        "maximum level surpassed", true, true, true},
};

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Breakages, HostileTreeTest, testing::ValuesIn(hostile_cases),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(HostileTreeTest, HeaderWithImpossibleFieldsDoesNotOpen)
{
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_DIRECTORY);
    ASSERT_TRUE(tree.ready());
    const std::function<void(wfs::btree_header*)> breakages[] = {
        [](wfs::btree_header* header) { header->max_levels = 40; },
        [](wfs::btree_header* header) { header->node_size = 0; },
        [](wfs::btree_header* header) { header->node_size = 2048; },
        [](wfs::btree_header* header) { header->root_node = 1536; },
        [](wfs::btree_header* header) { header->tree_size = 1 << 30; },
    };
    for (const auto& breakage : breakages) {
        // The header is saved before each breakage and written back afterwards, so every breakage
        // starts from a good header. The final reopen checks that the restore worked.
        wfs::btree_header saved = tree.tree().Header();
        break_node(tree, 0,
            [&](wfs::btree_node* node, uint8_t*) {
                breakage(reinterpret_cast<wfs::btree_header*>(node));
            });
        wfs::BPlusTree reopened(&tree.stream());
        EXPECT_EQ(reopened.InitCheck(), fssh::FSSH_CORRUPT_DATA);
        break_node(tree, 0, [&](wfs::btree_node* node, uint8_t*) {
            memcpy(node, &saved, sizeof(saved));
        });
    }
    wfs::BPlusTree reopened(&tree.stream());
    EXPECT_EQ(reopened.InitCheck(), fssh::FSSH_OK);
}

TEST(HostileTreeTest, TreeOfTheWrongInodeTypeDoesNotOpen)
{
    // TREE_INDEX with its string-key bit cleared. Combined with MODE_KEY_INT32, this is the mode
    // the tree is created with.
    constexpr int32_t int32_index = TREE_INDEX & ~wfs::MODE_KEY_STRING;
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, int32_index | wfs::MODE_KEY_INT32);
    ASSERT_TRUE(tree.ready());
    // A regular file mode, and index modes with an int64 key and with a string key. None of these
    // match the int32 tree.
    const int32_t modes[] = {wfs::MODE_REGULAR | 0644, int32_index | wfs::MODE_KEY_INT64,
        int32_index | wfs::MODE_KEY_STRING};
    for (int32_t mode : modes) {
        tree.stream().SetMode(mode);
        wfs::BPlusTree reopened(&tree.stream());
        EXPECT_EQ(reopened.InitCheck(), fssh::FSSH_WRONG_TYPE) << mode;
    }
    tree.stream().SetMode(int32_index | wfs::MODE_KEY_INT32);
    // A stream longer than the tree opens, with a warning.
    ASSERT_EQ(tree.Change([&](wfs::Transaction& transaction) {
        return tree.stream().SetSize(transaction, 3 * wfs::BPLUSTREE_NODE_SIZE);
    }),
        fssh::FSSH_OK);
    testing::internal::CaptureStdout();
    wfs::BPlusTree reopened(&tree.stream());
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reopened.InitCheck(), fssh::FSSH_OK);
    EXPECT_NE(output.find("B+tree header size 2048 doesn't fit file size 3072!"), std::string::npos)
        << output;
}

struct DuplicateCase {
    const char* name;
    std::function<void(TreeOnVolume&, int64_t link)> breakage;
    const char* message;
};

class HostileDuplicatesTest : public testing::TestWithParam<DuplicateCase> {};

TEST_P(HostileDuplicatesTest, BrokenValueStorageIsCorruptData)
{
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_INDEX);
    ASSERT_TRUE(tree.ready());
    // "a" and "z" surround "key", which gets three values. The root's value 1 then links to those
    // values, and the assertion below requires that link to be a fragment.
    ASSERT_EQ(tree.Insert("a", 1500), fssh::FSSH_OK);
    for (int64_t value = 2000; value < 2003; value++)
        ASSERT_EQ(tree.Insert("key", value), fssh::FSSH_OK);
    ASSERT_EQ(tree.Insert("z", 1500), fssh::FSSH_OK);
    wfs::TreeNodeHandle handle(&tree.tree());
    const wfs::btree_node* root;
    ASSERT_EQ(handle.SetTo(tree.tree().Header().root_node, true, &root), fssh::FSSH_OK);
    int64_t link = wfs::NodeView(root).Value(1);
    // The handle is released before the breakage rewrites nodes through other handles.
    handle.Release();
    ASSERT_EQ(wfs::value_kind(link), wfs::ValueKind::FRAGMENT);
    GetParam().breakage(tree, link);

    wfs::BPlusTreeIterator iterator(&tree.tree());
    fssh::status_code end = fssh::FSSH_OK;
    wfs_test::walk(iterator, 1, &end);
    EXPECT_EQ(end, fssh::FSSH_CORRUPT_DATA);
    std::vector<uint8_t> before = stream_bytes(tree);
    // Both a new value and a value that is not stored must be refused with FSSH_CORRUPT_DATA. The
    // stream comparison after them shows that neither wrote anything.
    EXPECT_EQ(tree.Insert("key", 2100), fssh::FSSH_CORRUPT_DATA);
    EXPECT_EQ(tree.Remove("key", 2999), fssh::FSSH_CORRUPT_DATA);
    EXPECT_EQ(stream_bytes(tree), before);

    testing::internal::CaptureStdout();
    bool faults = false;
    EXPECT_EQ(tree.tree().Validate(false, &faults), fssh::FSSH_OK);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(faults);
    EXPECT_NE(report.find(GetParam().message), std::string::npos) << report;
}

// Value 1 of the root is the link to the values of "key".
void set_root_value(TreeOnVolume& tree, int64_t value)
{
    break_node(tree, tree.tree().Header().root_node,
        [value](wfs::btree_node* node, uint8_t*) { set_value(node, 1, value); });
}

const DuplicateCase duplicate_cases[] = {
    {"fragment_count_of_a_freed_node",
        [](TreeOnVolume& tree, int64_t link) {
            // Overwrites the first 8 bytes of the node holding the fragment with a count of 0xfe.
            break_node(tree, wfs::link_node_offset(link), [](wfs::btree_node*, uint8_t* bytes) {
                int64_t count = 0xfe;
                memcpy(bytes, &count, sizeof(count));
            });
        },
        "invalid array size"},
    {"fragment_count_in_the_high_bytes",
        [](TreeOnVolume& tree, int64_t link) {
            break_node(tree, wfs::link_node_offset(link), [](wfs::btree_node*, uint8_t* bytes) {
                // The low four bytes still read 3, the true number of values, so only the high
                // bytes are wrong.
                int64_t count = (int64_t{1} << 32) | 3;
                memcpy(bytes, &count, sizeof(count));
            });
        },
        "invalid array size"},
    {"fragment_slot_beyond_the_node",
        [](TreeOnVolume& tree, int64_t link) { set_root_value(tree, link | 0x3ff); },
        "invalid array size"},
    {"link_of_the_unused_kind",
        [](TreeOnVolume& tree, int64_t link) {
            // Keeps the node offset but replaces the link's type bits with bit 62.
            set_root_value(tree, (link & ~static_cast<int64_t>(wfs::LINK_TYPE_MASK))
                    | (int64_t{1} << 62));
        },
        "invalid block"},
    {"duplicate_node_chain_cycle",
        [](TreeOnVolume& tree, int64_t link) {
            int64_t node = wfs::link_node_offset(link);
            // Refills the fragment node as a duplicate node holding the 125 values 2000..2124. Its
            // right link points to itself, and the root's link becomes a duplicate link to it, so
            // following the chain comes back to the same node.
            break_node(tree, node, [node](wfs::btree_node* chain, uint8_t*) {
                wfs::DuplicateArray array = wfs::DuplicateArray::InDuplicateNode(chain);
                array.Clear();
                for (int64_t value = 2000; value < 2125; value++)
                    array.Insert(value);
                chain->left_node = wfs::BPLUSTREE_NULL;
                chain->right_node = node;
            });
            set_root_value(tree, wfs::make_duplicate_link(node));
        },
        "already visited"},
};

INSTANTIATE_TEST_SUITE_P(Breakages, HostileDuplicatesTest, testing::ValuesIn(duplicate_cases),
    [](const testing::TestParamInfo<DuplicateCase>& info) { return info.param.name; });

}  // namespace
