// Iterators while the leaf they stand on changes: an iterator at every
// position of the leaf (before its first key, on each key, after its last)
// while the leaf splits, while its keys are removed until it is freed, and
// while one of its keys grows to 130 values and shrinks back. Each iterator
// then yields, forwards and backwards, exactly the entries the model holds
// beyond its position. Also the iterator's plain edge cases.

#include "tests/wfs/tree_on_volume.h"
#include "wfs/format/tree_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using wfs_test::TreeEntry;
using wfs_test::tree_key;
using wfs_test::TREE_DIRECTORY;
using wfs_test::TREE_INDEX;
using wfs_test::TreeOnVolume;


// The model: keys in string order, each with its values in ascending order.
using Model = std::map<std::string, std::vector<int64_t>>;

// Builds the entries an iterator should still yield from a position, keys in walk order and each
// key's values ascending. Forward: BEFORE_ALL gives every key, a key gives only keys strictly
// greater, and AFTER_ALL (null, not before_all) gives nothing. Backward mirrors this: BEFORE_ALL
// gives nothing, AFTER_ALL gives every key in reverse, a key gives keys strictly smaller. Example:
// model {k0, k1, k2} at k1 gives k2's entries forward and k0's backward.
std::vector<TreeEntry> beyond(const Model& model, const std::string* position, bool before_all,
    int direction)
{
    std::vector<TreeEntry> entries;
    // Sorts a copy because scenarios append values unordered or shuffle them, while the model map
    // itself stays untouched.
    auto add = [&entries](const Model::value_type& key) {
        std::vector<int64_t> values = key.second;
        std::sort(values.begin(), values.end());
        for (int64_t value : values)
            entries.emplace_back(key.first, value);
    };
    if (direction > 0) {
        for (const auto& key : model) {
            if (before_all || (position != nullptr && key.first > *position))
                add(key);
        }
    } else {
        for (auto key = model.rbegin(); key != model.rend(); ++key) {
            if (!before_all && (position == nullptr || key->first < *position))
                add(*key);
        }
    }
    return entries;
}

// A key's values come sorted within each duplicate node only; the walk is
// compared with each key's values in ascending order.
std::vector<TreeEntry> values_sorted(std::vector<TreeEntry> entries)
{
    // Sorts each run of adjacent entries with the same key, so only the order within a key is
    // evened out; the order between keys is still checked as walked.
    for (size_t begin = 0; begin < entries.size();) {
        size_t end = begin;
        while (end < entries.size() && entries[end].first == entries[begin].first)
            end++;
        std::sort(entries.begin() + static_cast<long>(begin),
            entries.begin() + static_cast<long>(end));
        begin = end;
    }
    return entries;
}

// The keys of the leaf that holds `key`.
std::vector<std::string> leaf_keys(wfs::BPlusTree& tree, const std::string& key)
{
    wfs::TreePath path;
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(tree.SeekDown(&path, key.data(), static_cast<uint16_t>(key.size())), fssh::FSSH_OK);
    wfs::TreeNodeHandle handle(&tree);
    const wfs::btree_node* leaf;
    // The last path entry is the leaf reached by the descent, whose offset is loaded for reading.
    EXPECT_EQ(handle.SetTo(path.entries[path.count - 1].offset, true, &leaf), fssh::FSSH_OK);
    std::vector<std::string> keys;
    wfs::NodeView view(leaf);
    // Copies every key of that leaf, so the test later knows which keys stood on it before the
    // change.
    for (int i = 0; i < leaf->key_count; i++) {
        uint16_t length;
        const uint8_t* bytes = view.Key(i, &length);
        keys.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    return keys;
}

// One iterator position: before every key, on a key (its values all
// returned), or after every key of the tree.
struct Position {
    // `key` is read only for ON_KEY; the other two kinds carry an empty string.
    enum Kind { BEFORE_ALL, ON_KEY, AFTER_ALL } kind;
    std::string key;
};

// BEFORE_ALL maps to Goto(0) and AFTER_ALL to Goto(1). On a key, the iterator finds it, reads one
// entry to confirm it landed there, then skips that key's remaining values, matching beyond(),
// which excludes the key itself in both directions.
std::unique_ptr<wfs::BPlusTreeIterator> iterator_at(wfs::BPlusTree& tree, const Position& at)
{
    auto iterator = std::make_unique<wfs::BPlusTreeIterator>(&tree);
    if (at.kind != Position::ON_KEY) {
        EXPECT_EQ(iterator->Goto(at.kind == Position::BEFORE_ALL ? 0 : 1), fssh::FSSH_OK);
        return iterator;
    }
    EXPECT_EQ(iterator->Find(at.key.data(), static_cast<uint16_t>(at.key.size())),
        fssh::FSSH_OK);
    // 300 bytes holds any key the tree accepts, which is at most 256 bytes in the tests below.
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    uint16_t duplicate;
    EXPECT_EQ(iterator->GetNextEntry(key, &length, sizeof(key), &value, &duplicate),
        fssh::FSSH_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length), at.key);
    iterator->SkipDuplicates();
    return iterator;
}

// One structural change, applied while iterators stand on the leaf of `target`; `mode` chooses the
// tree kind passed to TreeOnVolume.
struct Scenario {
    const char* name;
    int32_t mode;
    // Keys 0..count-1 of the tree; the leaf of key `target` changes.
    int count;
    int target;
    // Must apply each tree change to the model too, since the expected walks are derived only from
    // the model.
    std::function<void(TreeOnVolume&, Model&, const std::vector<std::string>& leaf)> change;
};

class IteratorAcrossChangesTest : public testing::TestWithParam<Scenario> {};

// Fills the tree with keys 0..count-1, each holding the single value 2000+i, then sets iterators
// on the target leaf before the change and checks them after it.
TEST_P(IteratorAcrossChangesTest, EveryPositionYieldsTheModelBothWays)
{
    const Scenario& scenario = GetParam();
    TreeOnVolume tree(1024, 16 * wfs_test::MIB, scenario.mode);
    ASSERT_TRUE(tree.ready());
    Model model;
    for (int i = 0; i < scenario.count; i++) {
        ASSERT_EQ(tree.Insert(tree_key(i), 2000 + i), fssh::FSSH_OK);
        model[tree_key(i)] = {2000 + i};
    }
    std::vector<std::string> leaf = leaf_keys(tree.tree(), tree_key(scenario.target));
    // More than two keys guarantees at least one ON_KEY position with leaf neighbours on both
    // sides.
    ASSERT_GT(leaf.size(), 2u);

    std::vector<Position> positions = {{Position::BEFORE_ALL, ""}, {Position::AFTER_ALL, ""}};
    for (const std::string& key : leaf)
        positions.push_back({Position::ON_KEY, key});
    // Each position gets two iterators because a walk consumes its iterator; one goes forward and
    // one backward.
    std::vector<std::unique_ptr<wfs::BPlusTreeIterator>> forward;
    std::vector<std::unique_ptr<wfs::BPlusTreeIterator>> backward;
    for (const Position& position : positions) {
        forward.push_back(iterator_at(tree.tree(), position));
        backward.push_back(iterator_at(tree.tree(), position));
    }

    // Every iterator is created before the change, so each stands on the leaf as it was.
    scenario.change(tree, model, leaf);
    ASSERT_TRUE(tree.ValidatesClean());

    for (size_t i = 0; i < positions.size(); i++) {
        const Position& position = positions[i];
        // Labels failures by key, or by the enum's number for BEFORE_ALL and AFTER_ALL.
        SCOPED_TRACE(position.kind == Position::ON_KEY ? position.key
                                                       : std::to_string(position.kind));
        bool before_all = position.kind == Position::BEFORE_ALL;
        const std::string* key = position.kind == Position::ON_KEY ? &position.key : nullptr;
        // Only the walked side needs values_sorted; beyond() already sorts each key's values.
        EXPECT_EQ(values_sorted(wfs_test::walk(*forward[i], 1)),
            beyond(model, key, before_all, 1));
        EXPECT_EQ(values_sorted(wfs_test::walk(*backward[i], -1)),
            beyond(model, key, before_all, -1));
    }
}

// Derives a key from `after` (which must be non-empty) by setting its last character to '~', so it
// shares `after`'s prefix; both tree and model get value 5000.
void insert_between(TreeOnVolume& tree, Model& model, const std::string& after)
{
    std::string key = after;
    key.back() = '~';
    ASSERT_EQ(tree.Insert(key, 5000), fssh::FSSH_OK);
    model[key] = {5000};
}

// The first three scenarios start from 19 keys in the root leaf; each max_levels check confirms
// the four insertions really split it.
const Scenario scenarios[] = {
    {"root_leaf_splits_at_its_first_key", TREE_DIRECTORY, 19, 0,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>&) {
            for (int i = 0; i < 4; i++) {
                std::string key = "a" + tree_key(i);
                ASSERT_EQ(tree.Insert(key, 5000 + i), fssh::FSSH_OK);
                model[key] = {5000 + i};
            }
            ASSERT_GT(tree.tree().Header().max_levels, 1u);
        }},
    {"root_leaf_splits_in_its_middle", TREE_DIRECTORY, 19, 0,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>& leaf) {
            // Uses leaf entries 8 to 11, so the root leaf must hold at least 12 keys.
            for (int i = 0; i < 4; i++)
                insert_between(tree, model, leaf[8 + i]);
            ASSERT_GT(tree.tree().Header().max_levels, 1u);
        }},
    {"root_leaf_splits_at_its_end", TREE_DIRECTORY, 19, 0,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>&) {
            for (int i = 0; i < 4; i++) {
                std::string key = "z" + tree_key(i);
                ASSERT_EQ(tree.Insert(key, 5000 + i), fssh::FSSH_OK);
                model[key] = {5000 + i};
            }
            ASSERT_GT(tree.tree().Header().max_levels, 1u);
        }},
    {"middle_leaf_loses_half_its_keys", TREE_DIRECTORY, 120, 60,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>& leaf) {
            // Removes indexes 0, 2, 4 and so on; model[leaf[i]][0] is the single value each key
            // was given.
            for (size_t i = 0; i < leaf.size(); i += 2) {
                ASSERT_EQ(tree.Remove(leaf[i], model[leaf[i]][0]), fssh::FSSH_OK);
                model.erase(leaf[i]);
            }
        }},
    {"middle_leaf_is_emptied_and_freed", TREE_DIRECTORY, 120, 60,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>& leaf) {
            std::vector<std::string> keys = leaf;
            // A fixed seed keeps the removal order repeatable.
            std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
            int64_t free_before = tree.FreeNodes();
            for (const std::string& key : keys) {
                ASSERT_EQ(tree.Remove(key, model[key][0]), fssh::FSSH_OK);
                model.erase(key);
            }
            // A rise in free nodes shows that emptying the leaf freed it.
            EXPECT_GT(tree.FreeNodes(), free_before);
        }},
    {"last_leaf_is_emptied_and_freed", TREE_DIRECTORY, 120, 119,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>& leaf) {
            // Target 119 is the highest key, so this leaf is the last one of the tree.
            for (const std::string& key : leaf) {
                ASSERT_EQ(tree.Remove(key, model[key][0]), fssh::FSSH_OK);
                model.erase(key);
            }
        }},
    {"key_grows_to_130_values_and_back", TREE_INDEX, 120, 60,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>& leaf) {
            // Values are drawn from 1000 to 3999, so new ones land both below and above the
            // original 2000+i.
            const std::string& key = leaf[leaf.size() / 2];
            std::vector<int64_t>& values = model[key];
            std::mt19937 random(3);
            while (values.size() < 130) {
                int64_t value = 1000 + static_cast<int64_t>(random() % 3000);
                ASSERT_EQ(tree.Insert(key, value), fssh::FSSH_OK);
                values.push_back(value);
            }
            // The tree is checked at its largest too, not only after it shrinks back.
            ASSERT_TRUE(tree.ValidatesClean());
            std::shuffle(values.begin(), values.end(), random);
            // Removes from the shuffled end until one value is left, so the key survives and may
            // keep either its original or a random value.
            while (values.size() > 1) {
                ASSERT_EQ(tree.Remove(key, values.back()), fssh::FSSH_OK);
                values.pop_back();
            }
        }},
    {"key_grows_to_130_values", TREE_INDEX, 120, 60,
        [](TreeOnVolume& tree, Model& model, const std::vector<std::string>& leaf) {
            // Values 2999, 2998 and so on are each inserted below the previous one; 129 insertions
            // take the key from one value to 130, the last being 2871.
            const std::string& key = leaf[1];
            for (int64_t value = 1; model[key].size() < 130; value++) {
                ASSERT_EQ(tree.Insert(key, 3000 - value), fssh::FSSH_OK);
                model[key].push_back(3000 - value);
            }
        }},
};

// Names each instance after its scenario.
INSTANTIATE_TEST_SUITE_P(Changes, IteratorAcrossChangesTest, testing::ValuesIn(scenarios),
    [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// `returned` is how many of the key's values are read before `inserted` and then `removed` are
// applied.
struct ValuesCase {
    const char* name;
    std::vector<int64_t> before;
    size_t returned;
    std::vector<int64_t> inserted;
    std::vector<int64_t> removed;
};

class IteratorInsideValuesTest : public testing::TestWithParam<ValuesCase> {};

// An iterator part-way through a key's values goes on after the value it
// returned last, whatever values came or went meanwhile, while the key's
// values sit in one sorted array.
TEST_P(IteratorInsideValuesTest, GoesOnAfterTheLastValueReturned)
{
    const ValuesCase& test = GetParam();
    TreeOnVolume tree(1024, 8 * wfs_test::MIB, TREE_INDEX);
    ASSERT_TRUE(tree.ready());
    // "a" and "z" bracket "key", so after its values the walk must reach exactly z's value 1900.
    ASSERT_EQ(tree.Insert("a", 1100), fssh::FSSH_OK);
    ASSERT_EQ(tree.Insert("z", 1900), fssh::FSSH_OK);
    std::vector<int64_t> values = test.before;
    for (int64_t value : values)
        ASSERT_EQ(tree.Insert("key", value), fssh::FSSH_OK);
    wfs::BPlusTreeIterator iterator(&tree.tree());
    // Finding "key" sets the iterator so the next reads return that key's values from the lowest.
    ASSERT_EQ(iterator.Find("key", 3), fssh::FSSH_OK);
    std::vector<TreeEntry> seen;
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    for (size_t i = 0; i < test.returned; i++) {
        ASSERT_EQ(iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr),
            fssh::FSSH_OK);
        seen.emplace_back("key", value);
    }
    for (int64_t added : test.inserted) {
        ASSERT_EQ(tree.Insert("key", added), fssh::FSSH_OK);
        values.push_back(added);
    }
    for (int64_t gone : test.removed) {
        ASSERT_EQ(tree.Remove("key", gone), fssh::FSSH_OK);
        // Each removed value must be present, since erase on end() is undefined.
        values.erase(std::find(values.begin(), values.end(), gone));
    }
    std::sort(values.begin(), values.end());
    std::vector<int64_t> expected;
    for (int64_t remaining : values) {
        // Only values above the last one returned are still due. Example, first case: seen 1010
        // and 1020, then 1015, 1035 and 1050 added, so 1030, 1035, 1040, 1050 and 1900 are
        // expected; 1015 lies behind.
        if (remaining > seen.back().second)
            expected.push_back(remaining);
    }
    expected.push_back(1900);
    std::vector<int64_t> walked;
    for (const TreeEntry& entry : wfs_test::walk(iterator, 1))
        walked.push_back(entry.second);
    EXPECT_EQ(walked, expected);
}

// The last case drops from nine values to six after four were read (up to 1040), expecting 1050,
// 1060, 1070, 1900. Every case returns at least one value, so seen.back() exists.
const ValuesCase values_cases[] = {
    {"fragment_gains_values_on_both_sides", {1010, 1020, 1030, 1040}, 2, {1015, 1035, 1050}, {}},
    {"fragment_loses_the_value_returned_last", {1010, 1020, 1030, 1040, 1050}, 2, {}, {1020}},
    {"fragment_grows_into_a_duplicate_node", {1010, 1020, 1030, 1040, 1050, 1060, 1070}, 3,
        {1025, 1075, 1080}, {}},
    {"duplicate_node_shrinks_into_a_fragment",
        {1010, 1020, 1030, 1040, 1050, 1060, 1070, 1080, 1090}, 4, {}, {1010, 1080, 1090}},
};

INSTANTIATE_TEST_SUITE_P(Changes, IteratorInsideValuesTest, testing::ValuesIn(values_cases),
    [](const testing::TestParamInfo<ValuesCase>& info) { return info.param.name; });

class IteratorTest : public testing::Test {
protected:
    // Fixture tree in directory mode, shared by the edge-case tests below.
    TreeOnVolume tree_{1024, 8 * wfs_test::MIB, TREE_DIRECTORY};
};

TEST_F(IteratorTest, EmptyTreeEndsAtOnceAndStaysEnded)
{
    ASSERT_TRUE(tree_.ready());
    wfs::BPlusTreeIterator iterator(&tree_.tree());
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    EXPECT_EQ(iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr),
        fssh::FSSH_NOT_FOUND);
    // A second read after the end still reports not found, so the ended state persists.
    EXPECT_EQ(iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr),
        fssh::FSSH_NOT_FOUND);
    int64_t found;
    EXPECT_EQ(tree_.tree().Find("a", 1, &found), fssh::FSSH_NOT_FOUND);
}

TEST_F(IteratorTest, NameThatDoesNotFitIsRefusedAndReturnedWithALargerBuffer)
{
    ASSERT_TRUE(tree_.ready());
    std::string long_name(255, 'n');
    std::string longest(256, 'o');
    ASSERT_EQ(tree_.Insert(long_name, 1500), fssh::FSSH_OK);
    ASSERT_EQ(tree_.Insert(longest, 1501), fssh::FSSH_OK);
    // 255 and 256 bytes are accepted, 257 is refused: Insert reports an invalid argument while
    // Find reports a name too long.
    EXPECT_EQ(tree_.Insert(std::string(257, 'p'), 1502), fssh::FSSH_INVALID_ARGUMENT);
    int64_t found;
    EXPECT_EQ(tree_.tree().Find(std::string(257, 'p').data(), 257, &found),
        fssh::FSSH_NAME_TOO_LONG);

    wfs::BPlusTreeIterator iterator(&tree_.tree());
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    // A 100-byte buffer is refused without consuming the entry, since the next call with 256 bytes
    // returns that same 255-byte name first.
    EXPECT_EQ(iterator.GetNextEntry(key, &length, 100, &value, nullptr), fssh::FSSH_EOVERFLOW);
    ASSERT_EQ(iterator.GetNextEntry(key, &length, 256, &value, nullptr), fssh::FSSH_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length), long_name);
    // The 255-byte name is followed by a zero byte within the 256-byte buffer.
    EXPECT_EQ(key[255], 0);
    // A 256-byte name in a 256-byte buffer is cut to 255 bytes.
    ASSERT_EQ(iterator.GetNextEntry(key, &length, 256, &value, nullptr), fssh::FSSH_OK);
    EXPECT_EQ(length, 255);
    EXPECT_EQ(value, 1501);
}

TEST_F(IteratorTest, StringKeyWithTrailingZerosFindsTheSameEntry)
{
    ASSERT_TRUE(tree_.ready());
    ASSERT_EQ(tree_.Insert("name", 1500), fssh::FSSH_OK);
    int64_t found = 0;
    // Trailing zero bytes in the searched key are ignored, so "name" with two zeros finds "name".
    EXPECT_EQ(tree_.tree().Find("name\0\0", 6, &found), fssh::FSSH_OK);
    EXPECT_EQ(found, 1500);
    // Likewise "name" plus one zero counts as the existing name, and Replace on a key that is
    // absent fails.
    EXPECT_EQ(tree_.Insert(std::string("name\0", 5), 1501), fssh::FSSH_DUPLICATE_NAME);
    EXPECT_EQ(tree_.Replace("nameless", 1502), fssh::FSSH_NOT_FOUND);
}

TEST_F(IteratorTest, BackwardStepFromTheFirstKeyStaysPut)
{
    ASSERT_TRUE(tree_.ready());
    ASSERT_EQ(tree_.Insert("a", 1500), fssh::FSSH_OK);
    ASSERT_EQ(tree_.Insert("b", 1501), fssh::FSSH_OK);
    wfs::BPlusTreeIterator iterator(&tree_.tree());
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    // The iterator now stands on "a", the first key.
    ASSERT_EQ(iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr), fssh::FSSH_OK);
    EXPECT_EQ(iterator.GetPreviousEntry(key, &length, sizeof(key), &value, nullptr),
        fssh::FSSH_NOT_FOUND);
    // The failed backward step left the position on "a", so the next forward read returns b's
    // value.
    ASSERT_EQ(iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr), fssh::FSSH_OK);
    EXPECT_EQ(value, 1501);
}

TEST_F(IteratorTest, TreeGivenItsStreamLaterOpensIt)
{
    ASSERT_TRUE(tree_.ready());
    ASSERT_EQ(tree_.Insert("a", 1500), fssh::FSSH_OK);
    // A tree built without a stream reports itself uninitialized yet already answers that it
    // allows duplicates.
    wfs::BPlusTree tree;
    EXPECT_EQ(tree.InitCheck(), fssh::FSSH_NOT_INITIALIZED);
    EXPECT_TRUE(tree.AllowsDuplicates());
    // Handing it the fixture's stream afterwards opens the same tree, so it finds "a".
    ASSERT_EQ(tree.SetTo(&tree_.stream()), fssh::FSSH_OK);
    int64_t found = 0;
    EXPECT_EQ(tree.Find("a", 1, &found), fssh::FSSH_OK);
    EXPECT_EQ(found, 1500);
    // A null stream is refused at construction.
    wfs::BPlusTree missing(nullptr);
    EXPECT_EQ(missing.InitCheck(), fssh::FSSH_INVALID_ARGUMENT);
}

TEST_F(IteratorTest, DestroyedTreeInterruptsItsIterators)
{
    ASSERT_TRUE(tree_.ready());
    // A second tree object over the fixture's stream, owned here so it can be destroyed while an
    // iterator still refers to it.
    auto tree = std::make_unique<wfs::BPlusTree>(&tree_.stream());
    ASSERT_EQ(tree->InitCheck(), fssh::FSSH_OK);
    wfs::BPlusTreeIterator iterator(tree.get());
    tree.reset();
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    // After its tree is destroyed the iterator reports an interruption instead of reading.
    EXPECT_EQ(iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr),
        fssh::FSSH_INTERRUPTED);
}

}  // namespace
