// Directories of real inodes keep their entries in B+trees in the inode's
// stream: a new directory gets a tree with "." and "..", entries created in it
// are found and removed again, and the trees of a fixture volume open when
// their inodes load.

#include "tests/wfs/fixture_image.h"
#include "tests/wfs/inode_volume.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using wfs_test::MIB;

// Walks the tree from its first entry and collects every name in the iterator's order, stopping at
// the first status other than FSSH_OK; each string is built from the returned length, not from a
// terminator.
std::vector<std::string> names_in(wfs::BPlusTree* tree)
{
    std::vector<std::string> names;
    wfs::BPlusTreeIterator iterator(tree);
    char name[257];
    uint16_t length;
    int64_t value;
    while (iterator.GetNextEntry(name, &length, sizeof(name), &value, nullptr) == fssh::FSSH_OK)
        names.emplace_back(name, length);
    return names;
}

// Validate can return FSSH_OK and still report faults through the flag, so a clean tree needs
// both.
bool validates_clean(wfs::BPlusTree* tree)
{
    bool faults = false;
    return tree->Validate(false, &faults) == fssh::FSSH_OK && !faults;
}

TEST(DirectoryTreeTest, NewDirectoryHoldsItsEntriesInATree)
{
    wfs_test::InodeVolumeImage image(1024, 16 * MIB);
    ASSERT_EQ(image.format_status(), fssh::FSSH_OK);
    // Stdout is captured only around the mount, so whatever the mount prints stays out of the test
    // log.
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);

    fssh::ino_t directory_id;
    ASSERT_EQ(wfs_test::create_inode(volume, wfs::MODE_DIRECTORY | 0755, &directory_id),
        fssh::FSSH_OK);
    {
        InodeReference directory(volume, directory_id);
        ASSERT_EQ(directory.status(), fssh::FSSH_OK);
        wfs::BPlusTree* tree = directory->Tree();
        ASSERT_NE(tree, nullptr);
        // A fresh directory's tree already holds "." and "..", yet IsEmpty reports true, so those
        // two entries do not count as contents.
        EXPECT_EQ(names_in(tree), (std::vector<std::string>{".", ".."}));
        EXPECT_TRUE(directory->IsEmpty());
        EXPECT_TRUE(validates_clean(tree));

        // Starting at -1 means a Create that returns FSSH_OK without setting the id fails the
        // comparison with the entry's value below.
        fssh::ino_t file_id = -1;
        {
            wfs::Transaction transaction(&volume.volume(), 0);
            bool created = false;
            ASSERT_EQ(wfs::Inode::Create(transaction,
                          {.parent = directory.get(),
                           .name = "notes.txt",
                           .mode = wfs_test::FILE_MODE},
                          &created, &file_id, nullptr),
                fssh::FSSH_OK);
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        }
        // Hands back the reference to the new file before the checks, which look only at the
        // directory's tree.
        volume.Put(file_id);
        int64_t found = 0;
        // 9 is the byte length of "notes.txt"; Find matches on that length.
        EXPECT_EQ(tree->Find("notes.txt", 9, &found), fssh::FSSH_OK);
        EXPECT_EQ(found, file_id);
        EXPECT_FALSE(directory->IsEmpty());
        EXPECT_EQ(names_in(tree), (std::vector<std::string>{".", "..", "notes.txt"}));

        {
            wfs::Transaction transaction(&volume.volume(), 0);
            fssh::ino_t removed = -1;
            ASSERT_EQ(directory->Remove(transaction, "notes.txt", &removed, false),
                fssh::FSSH_OK);
            EXPECT_EQ(removed, file_id);
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        }
        // Once the entry is removed, the tree no longer finds it and the directory counts as empty
        // again.
        EXPECT_EQ(tree->Find("notes.txt", 9, &found), fssh::FSSH_NOT_FOUND);
        EXPECT_TRUE(directory->IsEmpty());
        EXPECT_TRUE(validates_clean(tree));
    }
    // Runs after the block closes, so the directory's InodeReference has been released before the
    // inode is removed.
    wfs_test::remove_inode(volume, directory_id);
}

TEST(DirectoryTreeTest, FixtureDirectoriesOpenTheirTreesWhenTheyLoad)
{
    wfs_test::FixtureImage image("dirs-4k");
    ASSERT_TRUE(image.unpacked());
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    // Root is turned into a vnode id with ToVnodeID before it is loaded.
    InodeReference root(volume, volume.volume().ToVnodeID(volume.volume().Root()));
    ASSERT_EQ(root.status(), fssh::FSSH_OK);
    ASSERT_NE(root->Tree(), nullptr);
    EXPECT_FALSE(root->IsEmpty());
    int64_t many_id = 0;
    ASSERT_EQ(root->Tree()->Find("many", 4, &many_id), fssh::FSSH_OK);
    InodeReference many(volume, many_id);
    ASSERT_EQ(many.status(), fssh::FSSH_OK);
    ASSERT_NE(many->Tree(), nullptr);
    std::vector<std::string> names = names_in(many->Tree());
    EXPECT_EQ(names.size(), 402u);
    // Iteration order must match std::string ordering of the names.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_TRUE(validates_clean(many->Tree()));
}

}  // namespace
