#pragma once

// A B+tree in the stream of a test inode on a freshly formatted, mounted
// volume, with one call per tree operation (each in a transaction of its own,
// committed when it succeeds and aborted otherwise) and the helpers that read
// the whole tree back through iterators.

#include "tests/wfs/tree_test_stream.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/inode_record.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/tree/tree_node_handle.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wfs_test {

// The trees most tests make: a directory of names, and an index of strings.
constexpr int32_t TREE_DIRECTORY = wfs::MODE_DIRECTORY | wfs::MODE_KEY_STRING | 0755;
constexpr int32_t TREE_INDEX = wfs::MODE_DIRECTORY | wfs::MODE_INDEX_DIR | wfs::MODE_KEY_STRING;

// The i-th key of such a tree: 40 bytes, in the order of i.
inline std::string tree_key(int i)
{
    std::string key = "key-" + std::to_string(1000 + i);
    key.resize(40, '.');
    return key;
}

using TreeEntry = std::pair<std::string, int64_t>;

constexpr size_t MAX_WALK_ENTRIES = 1000000;

// Every entry an iterator yields from its position on in `direction`, keys
// without the zero byte of string trees. Stops at the first failure, which is
// returned in *status (FSSH_NOT_FOUND at the end).
inline std::vector<TreeEntry> walk(wfs::BPlusTreeIterator& iterator, int direction,
    fssh::status_code* status = nullptr)
{
    std::vector<TreeEntry> entries;
    uint8_t key[wfs::BPLUSTREE_MAX_KEY_LENGTH + 1];
    for (;;) {
        uint16_t length = 0;
        int64_t value = 0;
        uint16_t duplicate = 0;
        fssh::status_code result
            = iterator.Traverse(direction, key, &length, sizeof(key), &value, &duplicate);
        if (result != fssh::FSSH_OK) {
            if (status != nullptr)
                *status = result;
            return entries;
        }
        // Later values of one key leave the key buffer as it was.
        if (duplicate == 2 && !entries.empty())
            entries.emplace_back(entries.back().first, value);
        else
            entries.emplace_back(std::string(reinterpret_cast<char*>(key), length), value);
        // No tree of the tests holds this many entries: a walk that gets
        // here runs round a damaged tree.
        if (entries.size() > MAX_WALK_ENTRIES) {
            ADD_FAILURE() << "the walk runs on past " << MAX_WALK_ENTRIES << " entries";
            if (status != nullptr)
                *status = fssh::FSSH_ERROR;
            return entries;
        }
    }
}

class TreeOnVolume {
public:
    TreeOnVolume(uint32_t block_size, off_t volume_size, int32_t mode)
        : image_(block_size, volume_size)
    {
        if (image_.format_status() != fssh::FSSH_OK)
            return;
        mounted_ = std::make_unique<MountedVolume>(image_.path());
        if (mounted_->status() != fssh::FSSH_OK)
            return;
        free_blocks_before_ = volume().FreeBlocks();
        stream_ = std::make_unique<RunStream>(&volume(), mode, image_.ReservedBlocks() + 8);
        wfs::Transaction transaction(&volume(), stream_->ID());
        tree_ = std::make_unique<wfs::BPlusTree>(transaction, stream_.get());
        if (tree_->InitCheck() == fssh::FSSH_OK)
            ready_ = transaction.Done() == fssh::FSSH_OK;
    }
    ~TreeOnVolume()
    {
        tree_.reset();
        stream_.reset();
        mounted_.reset();
    }

    bool ready() const { return ready_; }
    wfs::Volume& volume() { return mounted_->volume(); }
    wfs::BPlusTree& tree() { return *tree_; }
    RunStream& stream() { return *stream_; }
    VolumeImage& image() { return image_; }
    int64_t FreeBlocksBefore() const { return free_blocks_before_; }

    fssh::status_code Insert(const std::string& key, int64_t value)
    {
        return Change([&](wfs::Transaction& transaction) {
            return tree_->Insert(transaction, key.data(), static_cast<uint16_t>(key.size()),
                value);
        });
    }
    fssh::status_code Remove(const std::string& key, int64_t value)
    {
        return Change([&](wfs::Transaction& transaction) {
            return tree_->Remove(transaction, key.data(), static_cast<uint16_t>(key.size()),
                value);
        });
    }
    fssh::status_code Replace(const std::string& key, int64_t value)
    {
        return Change([&](wfs::Transaction& transaction) {
            return tree_->Replace(transaction, key.data(), static_cast<uint16_t>(key.size()),
                value);
        });
    }
    template <typename Operation>
    fssh::status_code Change(Operation operation)
    {
        wfs::Transaction transaction(&volume(), stream_->ID());
        fssh::status_code status = operation(transaction);
        if (status == fssh::FSSH_OK)
            status = transaction.Done();
        return status;
    }

    // Whether Validate ran and found no fault.
    bool ValidatesClean()
    {
        bool faults = false;
        return tree_->Validate(false, &faults) == fssh::FSSH_OK && !faults;
    }

    std::vector<TreeEntry> All(int direction)
    {
        wfs::BPlusTreeIterator iterator(tree_.get());
        EXPECT_EQ(iterator.Goto(direction > 0 ? 0 : 1), fssh::FSSH_OK);
        fssh::status_code status = fssh::FSSH_OK;
        std::vector<TreeEntry> entries = walk(iterator, direction, &status);
        EXPECT_EQ(status, fssh::FSSH_NOT_FOUND);
        return entries;
    }

    // Nodes on the free list, following it as far as it is sound.
    int64_t FreeNodes()
    {
        wfs::TreeNodeHandle handle(tree_.get());
        int64_t count = 0;
        for (int64_t offset = tree_->Header().free_list; offset != wfs::BPLUSTREE_NULL;) {
            const wfs::btree_node* node;
            if (handle.SetTo(offset, false, &node) != fssh::FSSH_OK
                || node->last_child != wfs::BPLUSTREE_FREE || count > tree_->NodeCount())
                return -1;
            count++;
            offset = node->left_node;
        }
        return count;
    }

    // Frees the stream's blocks, as removing the inode does.
    fssh::status_code RemoveStream()
    {
        tree_.reset();
        return Change([&](wfs::Transaction& transaction) { return stream_->Remove(transaction); });
    }

private:
    VolumeImage image_;
    std::unique_ptr<MountedVolume> mounted_;
    std::unique_ptr<RunStream> stream_;
    std::unique_ptr<wfs::BPlusTree> tree_;
    int64_t free_blocks_before_ = 0;
    bool ready_ = false;
};

}  // namespace wfs_test
