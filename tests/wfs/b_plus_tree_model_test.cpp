// Seeded random inserts, removes and replaces on real trees, compared with a
// std::multimap after every batch: the tree validates clean, and iteration
// from the start, from the end and from a found key yields what the model
// holds. Emptying the tree puts every node back on its free list.

#include "tests/wfs/tree_on_volume.h"
#include "wfs/format/tree_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using wfs_test::TreeEntry;
using wfs_test::TreeOnVolume;

// Parameters of one run: name becomes the test's name, block_size and mode go to TreeOnVolume,
// type_code picks both the key generator and the key order, and operations is the number of random
// changes, checked against the model in eight batches.
struct ModelCase {
    const char* name;
    uint32_t block_size;
    int32_t mode;
    uint32_t type_code;
    int operations;
};

// Orders the model's keys with wfs::compare_keys for the case's type, so the multimap sorts and
// groups keys the way the tree compares them; keys that compare equal share one equal_range even
// when their bytes differ.
class KeyOrder {
public:
    explicit KeyOrder(uint32_t type_code) : type_code_(type_code) {}
    bool operator()(const std::string& a, const std::string& b) const
    {
        return wfs::compare_keys(type_code_, a.data(), static_cast<int>(a.size()), b.data(),
                   static_cast<int>(b.size()))
            < 0;
    }

private:
    uint32_t type_code_;
};

using Model = std::multimap<std::string, int64_t, KeyOrder>;

template <typename T>
std::string number_key(T value)
{
    // The key is the value's raw in-memory bytes, sizeof(T) long.
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Keys of each type: strings of many lengths (a few near the limit); numbers
// half from two keys that gather hundreds of values (chains of
// duplicate nodes), half from a wide range (fragments, and leaves that split).
std::string random_key(uint32_t type_code, std::mt19937& random)
{
    // Half the draws give 0 or 1, so a few keys collect hundreds of values; the rest spread over 0
    // to 1999. The signed cases below subtract 1000, so for int32 the number 0 becomes -1000.
    int number = static_cast<int>(random() % 2 == 0 ? random() % 2 : random() % 2000);
    // About one key in 50 takes the type's extreme value: all bits set for the unsigned types, NaN
    // for the floating ones; the other types ignore it.
    bool extreme = random() % 50 == 0;
    switch (type_code) {
    case wfs::TYPE_STRING: {
        // One string in ten is 100 to 256 characters long, the rest 1 to 24.
        int length = random() % 10 == 0 ? 100 + random() % 157 : 1 + random() % 24;
        std::string key;
        for (int i = 0; i < length; i++)
            key += static_cast<char>('a' + random() % 26);
        return key;
    }
    case wfs::TYPE_INT32:
        return number_key<int32_t>(number - 1000);
    case wfs::TYPE_UINT32:
        return number_key<uint32_t>(extreme ? 0xffffffffu : static_cast<uint32_t>(number));
    case wfs::TYPE_INT64:
        // Scaling spreads the same 2000 numbers over a wide int64 range: number 3 gives -997 *
        // 1000000007 = -997000006979.
        return number_key<int64_t>((number - 1000) * 1000000007ll);
    case wfs::TYPE_UINT64:
        return number_key<uint64_t>(extreme ? ~0ull : static_cast<uint64_t>(number));
    case wfs::TYPE_FLOAT:
        // Steps of 0.5 are exact in float, so number 3 gives exactly -498.5 and equal numbers give
        // equal bytes.
        return number_key<float>(extreme ? std::numeric_limits<float>::quiet_NaN()
                                         : (number - 1000) * 0.5f);
    default:
        return number_key<double>(extreme ? std::numeric_limits<double>::quiet_NaN()
                                          : (number - 1000) * 0.25);
    }
}

// The model's entries in tree order: keys in key order, the values of one
// key in ascending order.
std::vector<TreeEntry> expected_entries(const Model& model, Model::const_iterator from,
    int direction)
{
    std::vector<TreeEntry> entries;
    // Walks one key at a time: equal_range gathers every value of the key, they are sorted, and
    // the loop jumps past the key. Starting from an iterator inside a key's values still yields
    // all of that key's values.
    for (auto key = from; key != model.end();) {
        auto range = model.equal_range(key->first);
        std::vector<int64_t> values;
        for (auto entry = range.first; entry != range.second; ++entry)
            values.push_back(entry->second);
        std::sort(values.begin(), values.end());
        for (int64_t value : values)
            entries.emplace_back(range.first->first, value);
        key = range.second;
    }
    if (direction < 0) {
        // Backwards, keys come in reverse order, each key's values still
        // ascending.
        std::vector<TreeEntry> reversed;
        // Copies groups of equal key bytes from the back, each group whole so its values stay
        // ascending: (a,1),(a,2),(b,5) becomes (b,5),(a,1),(a,2).
        for (auto end = entries.end(); end != entries.begin();) {
            auto begin = end - 1;
            while (begin != entries.begin() && (begin - 1)->first == begin->first)
                --begin;
            reversed.insert(reversed.end(), begin, end);
            end = begin;
        }
        return reversed;
    }
    return entries;
}

// The tree's entries with the key bytes the model uses for equal keys.
std::vector<TreeEntry> normalised(std::vector<TreeEntry> entries, const Model& model)
{
    // find uses KeyOrder, so a tree key equal to a model key takes the model's bytes; a key the
    // model lacks keeps its own bytes and so shows up in the comparison.
    for (TreeEntry& entry : entries) {
        auto found = model.find(entry.first);
        if (found != model.end())
            entry.first = found->first;
    }
    return entries;
}

// Values of one key come sorted inside one node; compares keys in order and
// each key's values as a set.
std::vector<TreeEntry> sorted_within_keys(std::vector<TreeEntry> entries)
{
    // Groups adjacent entries with identical key bytes and sorts each group, which orders its
    // values; the order of the groups themselves is kept.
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

class BPlusTreeModelTest : public testing::TestWithParam<ModelCase> {
protected:
    void CheckAgainstModel(TreeOnVolume& tree, const Model& model, std::mt19937& random)
    {
        // Validation comes first and is fatal, so the walks below never run on a tree that failed
        // it.
        ASSERT_TRUE(tree.ValidatesClean());
        EXPECT_EQ(sorted_within_keys(normalised(tree.All(1), model)),
            expected_entries(model, model.begin(), 1));
        // Both sides are sorted within keys, so each key's values compare as a set in this
        // direction too.
        std::vector<TreeEntry> backward = normalised(tree.All(-1), model);
        std::vector<TreeEntry> expected_backward = expected_entries(model, model.begin(), -1);
        EXPECT_EQ(sorted_within_keys(backward), sorted_within_keys(expected_backward));
        if (model.empty())
            return;
        // Picks a random entry, then moves to the first entry of its key, so the copy into before
        // below takes only entries of smaller keys.
        auto probe = model.begin();
        std::advance(probe, static_cast<long>(random() % model.size()));
        probe = model.lower_bound(probe->first);
        wfs::BPlusTreeIterator forward(&tree.tree());
        // The probe key is in the model and so must be found in the tree; its size is cast to the
        // uint16_t length Find takes.
        ASSERT_EQ(forward.Find(probe->first.data(), static_cast<uint16_t>(probe->first.size())),
            fssh::FSSH_OK);
        EXPECT_EQ(sorted_within_keys(normalised(wfs_test::walk(forward, 1), model)),
            expected_entries(model, probe, 1));
        wfs::BPlusTreeIterator back(&tree.tree());
        ASSERT_EQ(back.Find(probe->first.data(), static_cast<uint16_t>(probe->first.size())),
            fssh::FSSH_OK);
        // Entries of keys below the probe, with the same ordering; walking backwards from the
        // found key must yield exactly these.
        Model before(model.begin(), probe, model.key_comp());
        EXPECT_EQ(sorted_within_keys(normalised(wfs_test::walk(back, -1), model)),
            sorted_within_keys(expected_entries(before, before.begin(), -1)));
    }
};

TEST_P(BPlusTreeModelTest, RandomChangesMatchTheModelAndEmptyingFreesEveryNode)
{
    const ModelCase& test = GetParam();
    TreeOnVolume tree(test.block_size, 32 * wfs_test::MIB, test.mode);
    ASSERT_TRUE(tree.ready());
    // Whether the tree takes several values per key decides both the expected insert status and
    // whether the tenth choice replaces or removes.
    bool duplicates = tree.tree().AllowsDuplicates();
    Model model{KeyOrder(test.type_code)};
    // A fixed seed makes each case replay the same operations.
    std::mt19937 random(12);
    std::uniform_int_distribution<int64_t> values(1000, 4000);
    // 3000 operations give a check every 375, 2000 every 250.
    const int batch = test.operations / 8;
    for (int operation = 1; operation <= test.operations; operation++) {
        // Choices 0 to 5 insert, 6 to 8 remove, 9 replaces on trees without duplicates and removes
        // on the others; an empty model always inserts.
        int choice = static_cast<int>(random() % 10);
        if (choice < 6 || model.empty()) {
            std::string key = random_key(test.type_code, random);
            int64_t value = values(random);
            // On a tree without duplicates an existing key must be refused with
            // FSSH_DUPLICATE_NAME, and the model stays as it was.
            bool exists = model.find(key) != model.end();
            fssh::status_code expected = exists && !duplicates ? fssh::FSSH_DUPLICATE_NAME
                                                               : fssh::FSSH_OK;
            ASSERT_EQ(tree.Insert(key, value), expected) << "insert " << operation;
            if (expected == fssh::FSSH_OK)
                model.emplace(key, value);
        } else {
            auto entry = model.begin();
            std::advance(entry, static_cast<long>(random() % model.size()));
            if (choice < 9 || duplicates) {
                // Removing the key with its value plus one must fail, unless the key also holds
                // that value: with values 1500 and 1501 under one key, the check for 1500 is
                // skipped.
                bool has_wrong_pair = false;
                auto range = model.equal_range(entry->first);
                for (auto other = range.first; other != range.second; ++other)
                    has_wrong_pair = has_wrong_pair || other->second == entry->second + 1;
                if (!has_wrong_pair) {
                    ASSERT_EQ(tree.Remove(entry->first, entry->second + 1), fssh::FSSH_NOT_FOUND);
                }
                ASSERT_EQ(tree.Remove(entry->first, entry->second), fssh::FSSH_OK)
                    << "remove " << operation;
                // Erasing the iterator drops just this pair, not every value of the key.
                model.erase(entry);
            } else {
                // Only reached on trees without duplicates, where the key has a single value to
                // replace.
                int64_t value = values(random);
                ASSERT_EQ(tree.Replace(entry->first, value), fssh::FSSH_OK);
                entry->second = value;
            }
        }
        if (operation % batch == 0) {
            ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(tree, model, random));
        }
    }
    // Removes every remaining pair in model order, so the tree ends empty.
    while (!model.empty()) {
        ASSERT_EQ(tree.Remove(model.begin()->first, model.begin()->second), fssh::FSSH_OK);
        model.erase(model.begin());
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(tree, model, random));
    // An empty tree has shrunk back to a single level.
    EXPECT_EQ(tree.tree().Header().max_levels, 1u);
    // Header and root are the only nodes not on the free list.
    EXPECT_EQ(tree.FreeNodes() + 2, tree.tree().NodeCount());
    // Dropping the tree's stream must give back every block taken since the tree was made.
    ASSERT_EQ(tree.RemoveStream(), fssh::FSSH_OK);
    EXPECT_EQ(tree.volume().FreeBlocks(), tree.FreeBlocksBefore());
}

// Mode of a string-keyed directory tree; INDEX is combined with one key-type bit per case below.
constexpr int32_t DIRECTORY = wfs::MODE_DIRECTORY | wfs::MODE_KEY_STRING | 0755;
constexpr int32_t INDEX = wfs::MODE_DIRECTORY | wfs::MODE_INDEX_DIR;

const ModelCase model_cases[] = {
    {"directory_1k", 1024, DIRECTORY, wfs::TYPE_STRING, 3000},
    {"directory_8k", 8192, DIRECTORY, wfs::TYPE_STRING, 3000},
    {"string_index_1k", 1024, INDEX | wfs::MODE_KEY_STRING, wfs::TYPE_STRING, 2000},
    {"int32_index_1k", 1024, INDEX | wfs::MODE_KEY_INT32, wfs::TYPE_INT32, 3000},
    {"uint32_index_8k", 8192, INDEX | wfs::MODE_KEY_UINT32, wfs::TYPE_UINT32, 3000},
    {"int64_index_1k", 1024, INDEX | wfs::MODE_KEY_INT64, wfs::TYPE_INT64, 3000},
    {"uint64_index_8k", 8192, INDEX | wfs::MODE_KEY_UINT64, wfs::TYPE_UINT64, 3000},
    {"float_index_1k", 1024, INDEX | wfs::MODE_KEY_FLOAT, wfs::TYPE_FLOAT, 3000},
    {"double_index_8k", 8192, INDEX | wfs::MODE_KEY_DOUBLE, wfs::TYPE_DOUBLE, 3000},
};

// Names each instantiation after the case's name field.
INSTANTIATE_TEST_SUITE_P(Trees, BPlusTreeModelTest, testing::ValuesIn(model_cases),
    [](const testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace
