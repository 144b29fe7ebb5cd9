// Running out of space in the middle of a change: a split or a root growth
// whose second node cannot be had leaves the tree exactly as it was, still
// valid, and the same insertion succeeds once there is space. Also the value
// storage of one key through all its forms, node reuse, and Clear.

#include "tests/wfs/tree_on_volume.h"
#include "wfs/format/b_plus_tree_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using wfs_test::TreeEntry;
using wfs_test::tree_key;
using wfs_test::TREE_DIRECTORY;
using wfs_test::TREE_INDEX;
using wfs_test::TreeOnVolume;


// Takes every free block of the volume but `leave`.
void fill_volume(TreeOnVolume& tree, int64_t leave)
{
    // A zeroed regular-file record serves only as the owner passed to Allocate.
    wfs::wfs_inode record;
    memset(&record, 0, sizeof(record));
    record.mode = wfs::MODE_REGULAR;
    std::vector<wfs::block_run> runs;
    // All taking and giving back happens inside one transaction run by Change; a failing Free ends
    // it with that status.
    ASSERT_EQ(tree.Change([&](wfs::Transaction& transaction) {
        wfs::block_run run;
        // Asking for 0xffff blocks each time takes the longest runs the allocator hands out until
        // it refuses.
        while (tree.volume().Allocator().Allocate(transaction, record, 0xffff, run)
            == fssh::FSSH_OK)
            runs.push_back(run);
        // Gives back the last block of the last run `leave` times, so exactly `leave` free blocks
        // remain; a run shrunk to zero length is dropped so that back() always names a run with
        // blocks.
        for (int64_t left = 0; left < leave; left++) {
            wfs::block_run& last = runs.back();
            wfs::block_run one = wfs::block_run::Run(last.allocation_group,
                static_cast<uint16_t>(last.start + last.length - 1), 1);
            last.length--;
            if (last.length == 0)
                runs.pop_back();
            fssh::status_code status = tree.volume().Allocator().Free(transaction, one);
            if (status != fssh::FSSH_OK)
                return status;
        }
        return fssh::FSSH_OK;
    }),
        fssh::FSSH_OK);
    ASSERT_EQ(tree.volume().FreeBlocks(), leave);
}

struct SpaceCase {
    const char* name;
    // Keys inserted with even numbers before the limit is set, so the odd keys inserted afterwards
    // fall between them.
    int keys_before;
    // Growths of the stream that still succeed; -1 when the volume itself
    // is full but for `blocks_left` blocks.
    int growths;
    int64_t blocks_left;
};

class OutOfSpaceTest : public testing::TestWithParam<SpaceCase> {};

TEST_P(OutOfSpaceTest, FailedSplitLeavesTheTreeAsItWas)
{
    const SpaceCase& test = GetParam();
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_DIRECTORY);
    ASSERT_TRUE(tree.ready());
    // Keys 0, 2, 4 and so on; the loop below fills the gaps with 1, 3, 5.
    for (int i = 0; i < test.keys_before; i++)
        ASSERT_EQ(tree.Insert(tree_key(2 * i), 2000 + i), fssh::FSSH_OK);
    // FailGrowthAfter(n) sets how many more growths of the stream go through before one is
    // refused; FailGrowthAfter(-1) further down lifts the limit.
    if (test.growths >= 0)
        tree.stream().FailGrowthAfter(test.growths);
    else
        ASSERT_NO_FATAL_FAILURE(fill_volume(tree, test.blocks_left));

    fssh::status_code status = fssh::FSSH_OK;
    int i = 0;
    std::vector<TreeEntry> entries;
    wfs::btree_header header;
    int64_t stream_size = 0;
    // Each pass records entries, header and stream size just before its insert, so when an insert
    // fails the records hold the state it must have left intact. The bound of 200 ends the loop if
    // space never runs out.
    for (; status == fssh::FSSH_OK && i < 200; i++) {
        entries = tree.All(1);
        header = tree.tree().Header();
        stream_size = tree.stream().Size();
        status = tree.Insert(tree_key(2 * i + 1), 3000 + i);
    }
    // The loop must end on lack of space, not on the bound.
    ASSERT_EQ(status, fssh::FSSH_NO_SPACE);
    // The header is compared byte for byte, so any field changed by the half-done change would
    // show.
    EXPECT_EQ(memcmp(&tree.tree().Header(), &header, sizeof(header)), 0);
    EXPECT_EQ(tree.stream().Size(), stream_size);
    EXPECT_EQ(tree.All(1), entries);
    EXPECT_TRUE(tree.ValidatesClean());
    // A second BPlusTree opened on the same stream reads the header afresh and must see the same
    // bytes.
    wfs::BPlusTree reopened(&tree.stream());
    ASSERT_EQ(reopened.InitCheck(), fssh::FSSH_OK);
    EXPECT_EQ(memcmp(&reopened.Header(), &header, sizeof(header)), 0);

    tree.stream().FailGrowthAfter(-1);
    if (test.growths < 0) {
        // In the full-volume cases 16 of the blocks fill_volume took in group 0, 100 blocks past
        // its reserved area, are freed so the retry can grow the stream.
        ASSERT_EQ(tree.Change([&](wfs::Transaction& transaction) {
            // Gives the volume some blocks back.
            return tree.volume().Allocator().Free(transaction,
                wfs::block_run::Run(0, static_cast<uint16_t>(tree.image().ReservedBlocks() + 100),
                    16));
        }),
            fssh::FSSH_OK);
    }
    // i was incremented after the failing insert, so this retries the same key and value.
    i--;
    ASSERT_EQ(tree.Insert(tree_key(2 * i + 1), 3000 + i), fssh::FSSH_OK);
    EXPECT_TRUE(tree.ValidatesClean());
    // Exactly the one retried entry is added.
    EXPECT_EQ(tree.All(1).size(), entries.size() + 1);
}

// A growths value of 0 refuses the first growth of the stream, 1 the second; -1 fills the volume
// instead, leaving blocks_left blocks.
const SpaceCase space_cases[] = {
    {"root_growth_without_a_new_root", 19, 0, 0},
    {"root_growth_without_the_second_node", 19, 1, 0},
    {"leaf_split_without_a_new_node", 60, 0, 0},
    {"full_volume_in_the_middle_of_a_root_growth", 19, -1, 1},
    {"full_volume_in_the_middle_of_a_leaf_split", 60, -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Splits, OutOfSpaceTest, testing::ValuesIn(space_cases),
    [](const testing::TestParamInfo<SpaceCase>& info) { return info.param.name; });

// The leaf value of `key` in a tree with duplicates.
int64_t stored_value(TreeOnVolume& tree, const std::string& key)
{
    // SeekDown records the path from the root; its last entry is the leaf that holds the key.
    wfs::TreePath path;
    EXPECT_EQ(tree.tree().SeekDown(&path, key.data(), static_cast<uint16_t>(key.size())),
        fssh::FSSH_OK);
    wfs::TreeNodeHandle handle(&tree.tree());
    const wfs::btree_node* leaf;
    EXPECT_EQ(handle.SetTo(path.entries[path.count - 1].offset, true, &leaf), fssh::FSSH_OK);
    wfs::NodeView view(leaf);
    // Scans the leaf's keys for exact byte equality and returns the raw value, whose form
    // value_kind reads.
    for (int i = 0; i < leaf->key_count; i++) {
        uint16_t length;
        const uint8_t* bytes = view.Key(i, &length);
        if (std::string(reinterpret_cast<const char*>(bytes), length) == key)
            return view.Value(i);
    }
    // A missing key fails the test and yields 0.
    ADD_FAILURE() << "no key " << key;
    return 0;
}

TEST(DuplicateStorageTest, ValuesMoveFromPlainToFragmentToChainsAndBack)
{
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_INDEX);
    ASSERT_TRUE(tree.ready());
    // Two values of "other" give it a fragment, whose node the second value of "key" shares.
    ASSERT_EQ(tree.Insert("other", 1500), fssh::FSSH_OK);
    ASSERT_EQ(tree.Insert("other", 1501), fssh::FSSH_OK);
    int64_t nodes_before = tree.tree().NodeCount();
    std::vector<int64_t> values;
    struct Step {
        size_t count;
        wfs::ValueKind kind;
    };
    // Growing: the kind of storage after each count of values.
    const Step growth[] = {{1, wfs::ValueKind::PLAIN}, {2, wfs::ValueKind::FRAGMENT},
        {7, wfs::ValueKind::FRAGMENT}, {8, wfs::ValueKind::DUPLICATE_NODE},
        {125, wfs::ValueKind::DUPLICATE_NODE}, {126, wfs::ValueKind::DUPLICATE_NODE}};
    for (const Step& step : growth) {
        while (values.size() < step.count) {
            // Values fall by 7 from 4000: 4000, 3993, 3986 and so on, so each insert lands below
            // the values already stored and removing from the back takes the smallest first.
            int64_t value = 4000 - static_cast<int64_t>(values.size()) * 7;
            ASSERT_EQ(tree.Insert("key", value), fssh::FSSH_OK);
            values.push_back(value);
        }
        EXPECT_EQ(wfs::value_kind(stored_value(tree, "key")), step.kind) << step.count;
        EXPECT_TRUE(tree.ValidatesClean());
    }
    // The 2nd value shares the fragment node of "other".
    EXPECT_EQ(tree.tree().NodeCount(), nodes_before + 2);
    const Step shrinking[] = {{125, wfs::ValueKind::DUPLICATE_NODE},
        {8, wfs::ValueKind::DUPLICATE_NODE}, {7, wfs::ValueKind::FRAGMENT},
        {2, wfs::ValueKind::FRAGMENT}, {1, wfs::ValueKind::PLAIN}};
    // Removes the most recently added values, so the storage kinds are passed through in reverse.
    for (const Step& step : shrinking) {
        while (values.size() > step.count) {
            ASSERT_EQ(tree.Remove("key", values.back()), fssh::FSSH_OK);
            values.pop_back();
        }
        EXPECT_EQ(wfs::value_kind(stored_value(tree, "key")), step.kind) << step.count;
        EXPECT_TRUE(tree.ValidatesClean());
    }
    // The one value left is the first inserted, 4000, stored plainly again.
    EXPECT_EQ(stored_value(tree, "key"), values[0]);
    // Both duplicate nodes went back to the free list.
    EXPECT_EQ(tree.FreeNodes(), 2);
    // Value 1 was never stored.
    EXPECT_EQ(tree.Remove("key", 1), fssh::FSSH_NOT_FOUND);
    // On a tree that allows several values per key, Replace and Find report FSSH_WRONG_TYPE even
    // while a single value remains.
    EXPECT_EQ(tree.Replace("key", 1), fssh::FSSH_WRONG_TYPE);
    int64_t found;
    EXPECT_EQ(tree.tree().Find("key", 3, &found), fssh::FSSH_WRONG_TYPE);
}

TEST(FreeNodeTest, FreedNodeIsReusedFirst)
{
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_DIRECTORY);
    ASSERT_TRUE(tree.ready());
    // 60 keys and then removing the upper 30 put nodes on the free list.
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(tree.Insert(tree_key(i), 2000 + i), fssh::FSSH_OK);
    for (int i = 59; i >= 30; i--)
        ASSERT_EQ(tree.Remove(tree_key(i), 2000 + i), fssh::FSSH_OK);
    int64_t head = tree.tree().Header().free_list;
    ASSERT_NE(head, wfs::BPLUSTREE_NULL);
    // Reinserting the same 30 keys must take nodes from the free list: the stream keeps its size
    // and the list's old head is no longer its head.
    int64_t size = tree.stream().Size();
    for (int i = 30; i < 60; i++)
        ASSERT_EQ(tree.Insert(tree_key(i), 2000 + i), fssh::FSSH_OK);
    EXPECT_EQ(tree.stream().Size(), size);
    EXPECT_NE(tree.tree().Header().free_list, head);
    EXPECT_TRUE(tree.ValidatesClean());
}

TEST(ClearTest, ClearEmptiesTheTreeAndChainsEveryOtherNodeInOrder)
{
    TreeOnVolume tree(1024, 16 * wfs_test::MIB, TREE_DIRECTORY);
    ASSERT_TRUE(tree.ready());
    // More nodes than one of Clear's transactions takes.
    for (int i = 0; tree.stream().Size() <= 3 * wfs_test::MIB / 2; i++)
        ASSERT_EQ(tree.Insert(tree_key(i), 2000 + i % 2000), fssh::FSSH_OK);
    // The iterator is placed before Clear; walking it afterwards must give nothing rather than
    // entries from the cleared nodes.
    wfs::BPlusTreeIterator iterator(&tree.tree());
    ASSERT_EQ(iterator.Find(tree_key(500).data(), 40), fssh::FSSH_OK);
    ASSERT_EQ(tree.tree().Clear(), fssh::FSSH_OK);
    EXPECT_TRUE(wfs_test::walk(iterator, 1).empty());
    EXPECT_EQ(tree.tree().Header().max_levels, 1u);
    // After Clear the root is the node right after the header, at 1024, and the free list starts
    // at 2048.
    EXPECT_EQ(tree.tree().Header().root_node, 1024);
    EXPECT_EQ(tree.tree().Header().free_list, 2048);
    EXPECT_EQ(tree.FreeNodes() + 2, tree.tree().NodeCount());
    EXPECT_TRUE(tree.All(1).empty());
    EXPECT_TRUE(tree.ValidatesClean());
    wfs::TreeNodeHandle handle(&tree.tree());
    // The free list runs through left_node in ascending offsets, one 1024-byte node after another:
    // 2048, 3072, 4096 and so on; after the last node expected has reached tree_size.
    int64_t expected = 2048;
    for (int64_t offset = 2048; offset != wfs::BPLUSTREE_NULL;) {
        const wfs::btree_node* node;
        ASSERT_EQ(handle.SetTo(offset, false, &node), fssh::FSSH_OK);
        ASSERT_EQ(offset, expected);
        expected += 1024;
        offset = node->left_node;
    }
    EXPECT_EQ(expected, tree.tree().Header().tree_size);
    // The cleared tree takes new keys.
    ASSERT_EQ(tree.Insert(tree_key(0), 2000), fssh::FSSH_OK);
    EXPECT_TRUE(tree.ValidatesClean());
}

}  // namespace
