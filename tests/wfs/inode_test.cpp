// Inodes as vnodes: the range of ids that can be loaded, creating a
// parentless inode (and undoing one that cannot be finished), writing the
// node back without its in-memory flags, the name item, access checks, and
// the space an inode occupies.

#include "tests/wfs/inode_volume.h"
#include "vfs/vnode.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using wfs_test::Bytes;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using wfs_test::MIB;

// Each test formats a fresh image of 16 MiB with 1024-byte blocks and mounts it; an inode's block
// number is also its vnode id, which StoredNode relies on.
class InodeTest : public testing::Test {
protected:
    void Mount(uint32_t flags = 0)
    {
        // Mount messages are captured and dropped so they do not mix with the test output.
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path(), flags);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
    }
    void SetUp() override
    {
        ASSERT_EQ(image_.format_status(), fssh::FSSH_OK);
        Mount();
    }
    // The volume is unmounted explicitly before the image member goes.
    void TearDown() override { volume_.reset(); }

    wfs::Volume& Volume() { return volume_->volume(); }

    // The on-disk record of inode `id`, through the block cache.
    wfs::wfs_inode StoredNode(fssh::ino_t id)
    {
        // Reads through the mounted volume's cache rather than the image file, so changes not yet
        // written back are seen.
        fssh::CachedBlockHolder block(Volume().BlockCache());
        EXPECT_EQ(block.SetTo(id), fssh::FSSH_OK);
        wfs::wfs_inode node;
        memcpy(&node, block.Data(), sizeof(node));
        return node;
    }

    wfs_test::InodeVolumeImage image_{1024, 16 * MIB};
    std::unique_ptr<KernelVolume> volume_;
};

TEST_F(InodeTest, IdsOutsideTheInodeAreaAreRefused)
{
    // The edges of the inode area: blocks 0 and 1, the last reserved block, the first block past
    // the volume and one well past it; each must fail with FSSH_ERROR and name the id in its
    // message.
    const fssh::ino_t ids[] = {0, 1, image_.ReservedBlocks() - 1, Volume().NumBlocks(),
                               Volume().NumBlocks() + 7};
    for (fssh::ino_t id : ids) {
        wfs::Inode* inode;
        testing::internal::CaptureStdout();
        EXPECT_EQ(volume_->Get(id, &inode), fssh::FSSH_ERROR) << id;
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find("inode at " + std::to_string(id) + " requested!"), std::string::npos)
            << output;
    }
}

TEST_F(InodeTest, ParentlessFileIsWrittenAndPublished)
{
    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    // The vnode is neither busy nor unpublished once create_inode's transaction is done.
    fssh::vnode* vnode = fssh::lookup_vnode(volume_->fs_volume()->id, id);
    ASSERT_NE(vnode, nullptr);
    EXPECT_EQ(vnode->type_and_flags & (fssh::VNODE_BUSY | fssh::VNODE_UNPUBLISHED), 0u);
    wfs::wfs_inode node = StoredNode(id);
    EXPECT_EQ(node.magic, wfs::INODE_MAGIC);
    EXPECT_EQ(Volume().ToVnodeID(node.inode_run), id);
    // A parentless inode names its own run as parent.
    EXPECT_EQ(node.parent, node.inode_run);
    EXPECT_EQ(node.mode, wfs_test::FILE_MODE);
    EXPECT_EQ(node.flags, wfs::FLAG_IN_USE);
    EXPECT_EQ(node.uid, static_cast<int32_t>(geteuid()));
    EXPECT_EQ(node.inode_size, 1024);
    EXPECT_EQ(wfs::check_loaded_inode(node, Volume().SuperBlock()), fssh::FSSH_OK);
    wfs_test::remove_inode(*volume_, id);
}

// A directory whose inode takes the volume's last free block finds no room
// for its tree, so its creation fails; the builder takes back the block and
// the vnode.
TEST_F(InodeTest, CreationThatCannotFinishLeavesNothing)
{
    {
        wfs::Transaction filling(&Volume(), 0);
        wfs::wfs_inode record{};
        record.mode = wfs::MODE_REGULAR;
        wfs::block_run run;
        wfs::block_run last = wfs::block_run::Empty();
        // Allocates until the allocator refuses, keeping the last run it handed out.
        while (Volume().Allocator().Allocate(filling, record, 0xffff, run) == fssh::FSSH_OK)
            last = run;
        ASSERT_FALSE(last.IsEmpty());
        // Frees only the final block of that run, start + length - 1: a run at start 100 of length
        // 5 gives back block 104, leaving exactly one free block on the volume.
        ASSERT_EQ(Volume().Allocator().Free(filling, wfs::block_run::Run(last.allocation_group,
                      static_cast<uint16_t>(last.start + last.length - 1), 1)),
                  fssh::FSSH_OK);
        ASSERT_EQ(filling.Done(), fssh::FSSH_OK);
    }
    ASSERT_EQ(Volume().FreeBlocks(), 1);
    // Snapshot of the bitmap before the failing creation, compared after its transaction is done.
    std::set<int64_t> used = wfs_test::used_blocks(Volume());
    wfs::Transaction transaction(&Volume(), 0);
    fssh::ino_t id = -1;
    EXPECT_NE(wfs::Inode::Create(transaction, {.mode = wfs::MODE_DIRECTORY | 0755}, nullptr, &id,
                                 nullptr),
              fssh::FSSH_OK);
    // The id is left untouched when creation fails.
    EXPECT_EQ(id, -1);
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    // The bitmap matches the snapshot: the inode's block was given back.
    EXPECT_EQ(wfs_test::used_blocks(Volume()), used);
    fssh::ino_t root = Volume().ToVnodeID(Volume().Root());
    // Apart from the root, no block of the inode area has a vnode left behind.
    for (fssh::ino_t block = image_.ReservedBlocks(); block < Volume().NumBlocks(); block++) {
        if (block != root) {
            ASSERT_EQ(fssh::lookup_vnode(volume_->fs_volume()->id, block), nullptr) << block;
        }
    }
}

TEST_F(InodeTest, WriteNodeKeepsInMemoryFlagsOffTheDisk)
{
    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    {
        InodeReference inode(*volume_, id);
        wfs::Transaction transaction(&Volume(), id);
        inode->LockInTransaction(transaction);
        // A bit beyond FLAG_IN_USE set only in memory; WriteNode must keep it off the disk while
        // the Inode keeps it.
        inode->Node().flags |= 0x00100000;
        ASSERT_EQ(inode->WriteNode(transaction), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        EXPECT_EQ(StoredNode(id).flags, wfs::FLAG_IN_USE);
        EXPECT_NE(inode->Flags() & 0x00100000, 0);
    }
    wfs_test::remove_inode(*volume_, id);
}

TEST_F(InodeTest, NameItemIsStoredReplacedAndCutToTheBuffer)
{
    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    {
        InodeReference inode(*volume_, id);
        char name[64];
        // A new inode has no name item yet.
        EXPECT_EQ(inode->GetName(name, sizeof(name)), fssh::FSSH_NOT_FOUND);
        wfs::Transaction transaction(&Volume(), id);
        // An empty name is refused; the second SetName replaces the first rather than adding an
        // item.
        EXPECT_EQ(inode->SetName(transaction, ""), fssh::FSSH_INVALID_ARGUMENT);
        ASSERT_EQ(inode->SetName(transaction, "first name"), fssh::FSSH_OK);
        ASSERT_EQ(inode->SetName(transaction, "notes.txt"), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        ASSERT_EQ(inode->GetName(name, sizeof(name)), fssh::FSSH_OK);
        EXPECT_STREQ(name, "notes.txt");
        // A buffer of 4 holds three characters and the terminating NUL.
        ASSERT_EQ(inode->GetName(name, 4), fssh::FSSH_OK);
        EXPECT_STREQ(name, "not");
        // One item only: the old name is gone.
        fssh::CachedBlockHolder block(Volume().BlockCache());
        ASSERT_EQ(block.SetTo(id), fssh::FSSH_OK);
        const auto* item = reinterpret_cast<const wfs::small_data*>(block.Data()
                                                                    + wfs::SMALL_DATA_OFFSET);
        // The slot after the name item is empty, with a zero name_size.
        EXPECT_EQ(item->Next()->name_size, 0);
    }
    wfs_test::remove_inode(*volume_, id);
}

TEST_F(InodeTest, WriteAccessOnAReadOnlyVolumeIsRefused)
{
    // Remounts the same image read-only.
    volume_.reset();
    Mount(wfs::MOUNT_READ_ONLY);
    wfs::Inode* root = Volume().RootNode();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->CheckAccess(wfs::ACCESS_WRITE), fssh::FSSH_READ_ONLY_FILE_SYSTEM);
    EXPECT_EQ(root->CheckAccess(wfs::ACCESS_READ), fssh::FSSH_OK);
}

// The space reported covers every block the stream holds: data, the
// indirect array and the arrays of the double indirect level.
TEST_F(InodeTest, OccupiedSizeCountsEveryBlockOfTheStream)
{
    // Free space cut into runs of four blocks makes every size below spread over many short runs;
    // the sizes grow and then shrink to 100 bytes.
    wfs_test::fragment_free_space(Volume(), 4);
    fssh::ino_t id;
    ASSERT_EQ(wfs_test::create_inode(*volume_, wfs_test::FILE_MODE, &id), fssh::FSSH_OK);
    {
        InodeReference inode(*volume_, id);
        const int64_t sizes[] = {5000, 300000, 2500000, 4200000, 100};
        for (int64_t size : sizes) {
            wfs::Transaction transaction(&Volume(), id);
            inode->LockInTransaction(transaction);
            ASSERT_EQ(inode->SetSize(transaction, size), fssh::FSSH_OK);
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
            std::set<int64_t> owned;
            // StreamBlocks counts the inode block, the data runs and the run arrays, failing on
            // any block counted twice; OccupiedSize must equal that count times the 1024-byte
            // block size.
            wfs_test::StreamBlocks(Volume(), &owned).AddInode(inode.get());
            EXPECT_EQ(inode->OccupiedSize(), static_cast<int64_t>(owned.size()) * 1024) << size;
        }
    }
    wfs_test::remove_inode(*volume_, id);
}

}  // namespace
