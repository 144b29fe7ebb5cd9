// A new file whose key cannot enter a built-in index ("size" or
// "last_modified") because the index's tree has no room left to grow: the
// creation fails with the index's status and takes everything of the new
// file back (its directory entry, its keys in the other indices, its block
// and its vnode), so that even a transaction that goes on and commits leaves
// no trace of it.

#include "tests/wfs/index_scan.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/tree_on_volume.h"
#include "vfs/vnode.h"
#include "wfs/inode/index.h"
#include "wfs/tree/tree_node.h"
#include "wfs/tree/tree_node_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using wfs_test::MIB;

// Few enough free blocks that no tree made now gets preallocated blocks: each
// new tree node then takes a block of its own.
constexpr int64_t FREE_BLOCKS_WITHOUT_PREALLOCATION = 100;

// Takes every free block of the volume but `left`, in a transaction of its
// own.
void leave_free_blocks(wfs::Volume& volume, int64_t left)
{
    const int64_t wanted = left;
    wfs::Transaction filling(&volume, 0);
    wfs::wfs_inode record{};
    record.mode = wfs::MODE_REGULAR;
    std::vector<wfs::block_run> taken;
    wfs::block_run run;
    while (volume.Allocator().Allocate(filling, record, 0xffff, run) == fssh::FSSH_OK)
        taken.push_back(run);
    for (auto piece = taken.rbegin(); left > 0 && piece != taken.rend(); ++piece) {
        uint16_t length = static_cast<uint16_t>(std::min<int64_t>(left, piece->length));
        ASSERT_EQ(volume.Allocator().Free(filling, wfs::block_run::Run(piece->allocation_group,
                      static_cast<uint16_t>(piece->start + piece->length - length), length)),
                  fssh::FSSH_OK);
        left -= length;
    }
    ASSERT_EQ(filling.Done(), fssh::FSSH_OK);
    ASSERT_EQ(volume.FreeBlocks(), wanted);
}

// Creates plain file `name` in `directory` in `transaction`.
fssh::status_code create_file(wfs::Transaction& transaction, wfs::Inode* directory,
                              const char* name)
{
    return wfs::Inode::Create(transaction,
                              {.parent = directory, .name = name, .mode = wfs_test::FILE_MODE},
                              nullptr, nullptr, nullptr);
}

// Whether the root of index `name` is a leaf that still takes a key of
// `length` bytes.
bool root_leaf_takes_key(KernelVolume& volume, const char* name, uint16_t length)
{
    wfs::Index index(&volume.volume());
    EXPECT_EQ(index.SetTo(name), fssh::FSSH_OK) << name;
    wfs::BPlusTree* tree = index.Node()->Tree();
    wfs::TreeNodeHandle handle(tree);
    const wfs::btree_node* root;
    EXPECT_EQ(handle.SetTo(tree->Header().root_node, true, &root), fssh::FSSH_OK);
    return root->last_child == wfs::BPLUSTREE_NULL && wfs::key_fits_in_node(root, length);
}

// The size index gets one file of size 0: the key's second value, that of
// the next file, takes a fragment node.
void give_size_a_file(KernelVolume& volume, wfs::Inode* directory)
{
    wfs::Transaction transaction(&volume.volume(), directory->ID());
    ASSERT_EQ(create_file(transaction, directory, "old"), fssh::FSSH_OK);
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
}

// The last-modified index gets old time stamps (1, 2, ...; no new file has
// them) until its only leaf takes no more: the next file's key splits it.
void fill_last_modified_leaf(KernelVolume& volume, wfs::Inode* directory)
{
    wfs::Transaction transaction(&volume.volume(), directory->ID());
    wfs::Index index(&volume.volume());
    ASSERT_EQ(index.SetTo(wfs::LAST_MODIFIED_INDEX), fssh::FSSH_OK);
    index.Node()->LockInTransaction(transaction);
    for (int64_t stamp = 1;
         root_leaf_takes_key(volume, wfs::LAST_MODIFIED_INDEX, sizeof(stamp)); stamp++) {
        ASSERT_EQ(index.Node()->Tree()->Insert(transaction, &stamp, sizeof(stamp),
                                               directory->ID()),
                  fssh::FSSH_OK);
    }
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
}

struct KeyFailureCase {
    const char* name;
    // Makes the index that is to fail need a new node for the next file's
    // key.
    void (*prepare)(KernelVolume& volume, wfs::Inode* directory);
};

void PrintTo(const KeyFailureCase& key_case, std::ostream* stream)
{
    *stream << key_case.name;
}

class NewInodeKeysTest : public testing::TestWithParam<KeyFailureCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(image_.format_status(), fssh::FSSH_OK);
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
        leave_free_blocks(Volume(), FREE_BLOCKS_WITHOUT_PREALLOCATION);

        wfs::Transaction transaction(&Volume(), 0);
        fssh::ino_t id;
        ASSERT_EQ(wfs::Inode::Create(transaction, {.mode = wfs::MODE_DIRECTORY | 0755}, nullptr,
                                     &id, nullptr),
                  fssh::FSSH_OK);
        directory_ = std::make_unique<InodeReference>(*volume_, id);
        volume_->Put(id);
        const std::pair<const char*, uint32_t> indices[] = {{wfs::NAME_INDEX, wfs::TYPE_STRING},
                                                            {wfs::SIZE_INDEX, wfs::TYPE_INT64},
                                                            {wfs::LAST_MODIFIED_INDEX,
                                                             wfs::TYPE_INT64}};
        for (const auto& index : indices) {
            ASSERT_EQ(wfs::Index(&Volume()).Create(transaction, index.first, index.second),
                      fssh::FSSH_OK);
        }
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    void TearDown() override
    {
        directory_.reset();
        volume_.reset();
    }

    wfs::Volume& Volume() { return volume_->volume(); }
    wfs::Inode* Directory() { return directory_->get(); }

    std::vector<wfs_test::TreeEntry> DirectoryEntries()
    {
        wfs::BPlusTreeIterator iterator(Directory()->Tree());
        return wfs_test::walk(iterator, 1);
    }

    wfs_test::InodeVolumeImage image_{1024, 16 * MIB};
    std::unique_ptr<KernelVolume> volume_;
    std::unique_ptr<InodeReference> directory_;
};

TEST_P(NewInodeKeysTest, FileWhoseKeyFindsNoRoomIsNotCreatedAndLeavesNothing)
{
    GetParam().prepare(*volume_, Directory());
    if (HasFatalFailure())
        return;
    // The new file's block is the last free one: any node the index needs
    // is one too many.
    leave_free_blocks(Volume(), 1);
    std::set<int64_t> used = wfs_test::used_blocks(Volume());
    wfs_test::IndexContents indices = wfs_test::read_indices(*volume_);
    std::vector<wfs_test::TreeEntry> entries = DirectoryEntries();
    int64_t new_block = -1;
    for (int64_t block = image_.ReservedBlocks(); block < Volume().NumBlocks(); block++) {
        if (used.count(block) == 0)
            new_block = block;
    }
    ASSERT_GE(new_block, 0);

    {
        wfs::Transaction transaction(&Volume(), Directory()->ID());
        EXPECT_EQ(create_file(transaction, Directory(), "new"), fssh::FSSH_NO_SPACE);
        // Whoever goes on with the transaction finds nothing of the file.
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    EXPECT_EQ(wfs_test::used_blocks(Volume()), used);
    EXPECT_EQ(wfs_test::read_indices(*volume_), indices);
    EXPECT_EQ(DirectoryEntries(), entries);
    EXPECT_EQ(fssh::lookup_vnode(volume_->fs_volume()->id, new_block), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Indices, NewInodeKeysTest,
    testing::Values(KeyFailureCase{"Size", give_size_a_file},
                    KeyFailureCase{"LastModified", fill_last_modified_leaf}),
    [](const testing::TestParamInfo<KeyFailureCase>& info) { return info.param.name; });

}  // namespace
