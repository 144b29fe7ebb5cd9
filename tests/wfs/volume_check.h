#pragma once

// The on-disk state of a volume after a test wrote it: every directory,
// attribute directory and index tree validates, every inode is reached once,
// the block bitmap holds exactly the reserved area and the blocks of the
// reachable inodes (a recount from the inodes), and every index holds what a
// scan of the inodes says. The volume is mounted in the test's own kernel, so
// no other program may have it open.

#include "tests/wfs/index_scan.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/tree_on_volume.h"
#include "wfs/tree/b_plus_tree.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wfs_test {

class VolumeChecker {
public:
    explicit VolumeChecker(KernelVolume& mounted)
        : mounted_(mounted), volume_(mounted.volume()), blocks_(volume_, &owned_)
    {
    }

    void Check()
    {
        AddReservedArea();
        Visit(volume_.ToVnodeID(volume_.Root()), true);
        if (!volume_.Indices().IsEmpty())
            Visit(volume_.ToVnodeID(volume_.Indices()), true);
        std::set<int64_t> used = used_blocks(volume_);
        EXPECT_EQ(static_cast<int64_t>(used.size()), volume_.UsedBlocks());
        EXPECT_EQ(Difference(used, owned_), "") << "blocks used in the bitmap but owned by none";
        EXPECT_EQ(Difference(owned_, used), "") << "blocks owned but free in the bitmap";
    }

private:
    // The first few blocks of `from` that are not in `without`.
    static std::string Difference(const std::set<int64_t>& from, const std::set<int64_t>& without)
    {
        std::string listed;
        int count = 0;
        for (int64_t block : from) {
            if (without.count(block) == 0 && count++ < 10)
                listed += std::to_string(block) + " ";
        }
        return count > 10 ? listed + "and " + std::to_string(count - 10) + " more" : listed;
    }

    void AddReservedArea()
    {
        wfs::block_run log = volume_.LogArea();
        int64_t end = volume_.RunToBlock(log) + log.length;
        for (int64_t block = 0; block < end; block++)
            owned_.insert(block);
    }

    // Counts the blocks of inode `id` and, with `follow`, of every inode its
    // tree names; an index's values are files counted elsewhere.
    void Visit(fssh::ino_t id, bool follow)
    {
        ASSERT_TRUE(seen_.insert(id).second) << "inode " << id << " reached twice";
        InodeReference inode(mounted_, id);
        ASSERT_EQ(inode.status(), fssh::FSSH_OK) << "inode " << id;
        blocks_.AddInode(inode.get());
        if (!inode->Attributes().IsEmpty())
            Visit(volume_.ToVnodeID(inode->Attributes()), true);
        wfs::BPlusTree* tree = inode->Tree();
        if (!inode->IsDirectory() || tree == nullptr)
            return;
        bool faults = false;
        EXPECT_EQ(tree->Validate(false, &faults), fssh::FSSH_OK) << "tree of " << id;
        EXPECT_FALSE(faults) << "tree of " << id;
        if (!follow)
            return;
        wfs::BPlusTreeIterator iterator(tree);
        fssh::status_code end = fssh::FSSH_OK;
        std::vector<TreeEntry> entries = walk(iterator, 1, &end);
        EXPECT_EQ(end, fssh::FSSH_NOT_FOUND) << "listing of " << id;
        bool index_root = id == volume_.ToVnodeID(volume_.Indices());
        for (const TreeEntry& entry : entries) {
            if (entry.first != "." && entry.first != "..")
                Visit(entry.second, !index_root);
        }
    }

    KernelVolume& mounted_;
    wfs::Volume& volume_;
    std::set<int64_t> owned_;
    std::set<fssh::ino_t> seen_;
    StreamBlocks blocks_;
};

// Mounts the image, checks it, and gives the volume's free block count (-1
// when it cannot be mounted). The "last_modified" entries of the inodes in
// `stale_links` are left out of the index comparison (see long_links).
inline int64_t check_volume(const std::string& image_path,
                            const std::set<int64_t>& stale_links = {})
{
    KernelVolume mounted(image_path);
    EXPECT_EQ(mounted.status(), fssh::FSSH_OK) << image_path;
    if (mounted.status() != fssh::FSSH_OK)
        return -1;
    VolumeChecker checker(mounted);
    checker.Check();
    expect_indices_match_scan(mounted, stale_links);
    return mounted.volume().FreeBlocks();
}

// The long symbolic links of a fixture image, whose index entries were
// written stale (see long_links).
inline std::set<int64_t> fixture_long_links(const std::string& image_path)
{
    KernelVolume mounted(image_path);
    EXPECT_EQ(mounted.status(), fssh::FSSH_OK) << image_path;
    return mounted.status() == fssh::FSSH_OK ? long_links(mounted) : std::set<int64_t>{};
}

}  // namespace wfs_test
