// Trees written by another implementation of the format: the 400-entry
// directory of dirs-4k and the index trees of tiny-1k read back in key order,
// with their duplicates, and validate clean.

#include "tests/wfs/fixture_image.h"
#include "tests/wfs/tree_on_volume.h"
#include "tests/wfs/tree_test_stream.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/tree_key.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <memory>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::MountedVolume;
using wfs_test::RunStream;
using wfs_test::TreeEntry;

// A fixture volume mounted, with trees opened on inodes found by name.
class FixtureTrees {
public:
    // If unpacking fails, volume_ stays null and mounted() reports false.
    explicit FixtureTrees(const char* name) : image_(name)
    {
        if (!image_.unpacked())
            return;
        volume_ = std::make_unique<MountedVolume>(image_.path());
    }

    bool mounted() const { return volume_ != nullptr && volume_->status() == fssh::FSSH_OK; }
    wfs::Volume& volume() { return volume_->volume(); }

    // Opens the tree of the inode at `block`; the stream lives as long as
    // this object.
    wfs::BPlusTree* Open(int64_t block)
    {
        // Loads a stream for the inode at `block`. The fixture owns both the stream and the tree;
        // the returned pointer is valid while the fixture lives and is null when loading fails.
        RunStream* stream = nullptr;
        if (!RunStream::Load(&volume(), block, &stream))
            return nullptr;
        streams_.emplace_back(stream);
        trees_.push_back(std::make_unique<wfs::BPlusTree>(stream));
        return trees_.back().get();
    }

    // Clears trees before the streams they read from, and both before the volume. This is the same
    // order member destruction would take.
    ~FixtureTrees()
    {
        trees_.clear();
        streams_.clear();
        volume_.reset();
    }

private:
    FixtureImage image_;
    std::unique_ptr<MountedVolume> volume_;
    std::vector<std::unique_ptr<RunStream>> streams_;
    std::vector<std::unique_ptr<wfs::BPlusTree>> trees_;
};

// Goto(0) is used before walking forward and Goto(1) before walking backward. A walk over an
// intact tree must end with FSSH_NOT_FOUND, not an error.
std::vector<TreeEntry> all_entries(wfs::BPlusTree* tree, int direction)
{
    wfs::BPlusTreeIterator iterator(tree);
    EXPECT_EQ(iterator.Goto(direction > 0 ? 0 : 1), fssh::FSSH_OK);
    fssh::status_code status = fssh::FSSH_OK;
    std::vector<TreeEntry> entries = wfs_test::walk(iterator, direction, &status);
    EXPECT_EQ(status, fssh::FSSH_NOT_FOUND);
    return entries;
}

// Validate can return FSSH_OK and still report faults through the flag, so both must hold.
bool validates_clean(wfs::BPlusTree* tree)
{
    bool faults = false;
    return tree->Validate(false, &faults) == fssh::FSSH_OK && !faults;
}

TEST(BPlusTreeFixtureTest, DirectoryOf400EntriesListsInKeyOrderAndFindsEveryName)
{
    FixtureTrees fixture("dirs-4k");
    ASSERT_TRUE(fixture.mounted());
    wfs::BPlusTree* root = fixture.Open(fixture.volume().RunToBlock(fixture.volume().Root()));
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->InitCheck(), fssh::FSSH_OK);
    int64_t many = 0;
    // The value stored for the 4-byte key "many" is the block of that directory's inode, which is
    // then opened as a tree.
    ASSERT_EQ(root->Find("many", 4, &many), fssh::FSSH_OK);

    wfs::BPlusTree* tree = fixture.Open(many);
    ASSERT_EQ(tree->InitCheck(), fssh::FSSH_OK);
    // More than one level, so the walks below cross between nodes.
    EXPECT_GT(tree->Header().max_levels, 1u);
    EXPECT_TRUE(validates_clean(tree));

    std::vector<std::string> names;
    // Zero padding makes byte order equal numeric order, so the listing must match this vector
    // exactly.
    for (int i = 0; i < 400; i++) {
        char name[64];
        snprintf(name, sizeof(name), "entry-%04d-with-a-longer-name-to-fill-nodes.txt", i);
        names.push_back(name);
    }
    std::vector<TreeEntry> forward = all_entries(tree, 1);
    std::vector<std::string> listed;
    for (const TreeEntry& entry : forward) {
        if (entry.first != "." && entry.first != "..")
            listed.push_back(entry.first);
    }
    EXPECT_EQ(listed, names);
    std::vector<TreeEntry> backward = all_entries(tree, -1);
    // The backward walk, reversed, must give exactly the forward entries.
    EXPECT_EQ(std::vector<TreeEntry>(backward.rbegin(), backward.rend()), forward);

    for (const TreeEntry& entry : forward) {
        int64_t value = 0;
        ASSERT_EQ(tree->Find(entry.first.data(), static_cast<uint16_t>(entry.first.size()),
                      &value),
            fssh::FSSH_OK)
            << entry.first;
        EXPECT_EQ(value, entry.second);
    }
    int64_t value = 0;
    // The 10-byte key "entry-0400" matches no name, since every name is longer.
    EXPECT_EQ(tree->Find("entry-0400", 10, &value), fssh::FSSH_NOT_FOUND);
}

TEST(BPlusTreeFixtureTest, IndexTreesIterateWithTheirDuplicatesInOrder)
{
    FixtureTrees fixture("tiny-1k");
    ASSERT_TRUE(fixture.mounted());
    // The tree of all indices. Each of its entries other than "." and ".." links to one index
    // tree.
    wfs::BPlusTree* indices
        = fixture.Open(fixture.volume().RunToBlock(fixture.volume().Indices()));
    ASSERT_NE(indices, nullptr);
    ASSERT_EQ(indices->InitCheck(), fssh::FSSH_OK);
    EXPECT_TRUE(validates_clean(indices));
    std::vector<TreeEntry> index_entries = all_entries(indices, 1);
    int checked = 0;
    for (const TreeEntry& index : index_entries) {
        if (index.first == "." || index.first == "..")
            continue;
        SCOPED_TRACE(index.first);
        wfs::BPlusTree* tree = fixture.Open(index.second);
        ASSERT_EQ(tree->InitCheck(), fssh::FSSH_OK);
        EXPECT_TRUE(tree->AllowsDuplicates());
        EXPECT_TRUE(validates_clean(tree));

        wfs::BPlusTreeIterator iterator(tree);
        uint8_t key[257];
        uint8_t previous[257];
        uint16_t previous_length = 0;
        int64_t previous_value = 0;
        uint16_t length;
        int64_t value;
        uint16_t duplicate;
        int entries = 0;
        std::vector<std::pair<int64_t, uint16_t>> sizes;
        while (iterator.GetNextEntry(key, &length, sizeof(key), &value, &duplicate)
            == fssh::FSSH_OK) {
            // As the expected list below shows, duplicate is 1 on the first entry of a key with
            // several values and 2 on each further one. Those further entries must have rising
            // values; every other entry must have a strictly greater key than the last.
            if (duplicate == 2) {
                EXPECT_GT(value, previous_value);
            } else if (entries > 0) {
                EXPECT_GT(tree->CompareKeys(key, length, previous, previous_length), 0);
                memcpy(previous, key, length);
                previous_length = length;
            } else {
                memcpy(previous, key, length);
                previous_length = length;
            }
            previous_value = value;
            entries++;
            int64_t size = 0;
            // The first 8 bytes of the current key, read as an int64. This is recorded for every
            // index but compared only for "size".
            memcpy(&size, previous, sizeof(size));
            sizes.emplace_back(size, duplicate);
        }
        EXPECT_GT(entries, 0);
        if (index.first == "size") {
            // The nine files' sizes: two files each of 12 and 15 bytes.
            std::vector<std::pair<int64_t, uint16_t>> expected = {{0, 0}, {12, 1}, {12, 2},
                {15, 1}, {15, 2}, {18, 0}, {20000, 0}, {82043, 0}, {614477, 0}};
            EXPECT_EQ(sizes, expected);
        }
        checked++;
    }
    // At least four index trees must have been walked and checked.
    EXPECT_GE(checked, 4);
}

}  // namespace
