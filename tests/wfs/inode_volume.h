#pragma once

// Helpers of the inode and stream tests: a formatted volume whose root
// directory block is marked used, new inodes made with Inode::Create, the
// blocks a stream owns, the used blocks of the bitmap, and free space cut
// into single blocks.

#include "block_cache/cached_block_holder.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/volume_image.h"
#include "vfs/vnode_services.h"
#include "wfs/format/stream_geometry.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/block_allocator.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace wfs_test {

constexpr int32_t FILE_MODE = wfs::MODE_REGULAR | 0644;

// Bit `block` of the volume's bitmap, which starts at block 1 and numbers
// blocks the way runs do.
inline bool bitmap_bit(const Bytes& bitmap, int64_t block)
{
    return (bitmap[static_cast<size_t>(block / 8)] >> (block % 8) & 1) != 0;
}

// A volume formatted by Volume::Format whose root directory block is also
// used in the bitmap, so that new inodes never land on it.
class InodeVolumeImage : public VolumeImage {
public:
    InodeVolumeImage(uint32_t block_size, off_t size) : VolumeImage(block_size, size)
    {
        int64_t root = ReservedBlocks();
        Bytes bitmap = ReadBlock(1 + root / (block_size * 8), block_size);
        bitmap[static_cast<size_t>(root % (block_size * 8) / 8)] |= 1 << (root % 8);
        WriteBlock(1 + root / (block_size * 8), bitmap);
        UpdateSuperBlock([](wfs::disk_super_block& super_block) { super_block.used_block_count++; });
    }
};

// The used blocks of the mounted volume's bitmap, read through its cache.
inline std::set<int64_t> used_blocks(wfs::Volume& volume)
{
    std::set<int64_t> used;
    int64_t bits_per_block = int64_t{volume.BlockSize()} * 8;
    fssh::CachedBlockHolder block(volume.BlockCache());
    for (int64_t first = 0; first < volume.NumBlocks(); first += bits_per_block) {
        EXPECT_EQ(block.SetTo(1 + first / bits_per_block), fssh::FSSH_OK);
        Bytes bits(block.Data(), block.Data() + volume.BlockSize());
        for (int64_t bit = 0; bit < bits_per_block && first + bit < volume.NumBlocks(); bit++) {
            if (bitmap_bit(bits, bit))
                used.insert(first + bit);
        }
    }
    return used;
}

// Every block a stream owns (data runs and the arrays that name them),
// added to `owned`; a block owned twice is a failure.
class StreamBlocks {
public:
    StreamBlocks(wfs::Volume& volume, std::set<int64_t>* owned) : volume_(volume), owned_(owned) {}

    void AddInode(wfs::Inode* inode)
    {
        Add(inode->BlockRun());
        // A short symbolic link keeps its target where the runs would be.
        if (!inode->HasDataStream())
            return;
        const wfs::data_stream& data = inode->Node().data;
        AddRuns(data.direct, wfs::NUM_DIRECT_BLOCKS);
        if (!data.indirect.IsEmpty())
            AddArray(data.indirect, false);
        if (!data.double_indirect.IsEmpty())
            AddArray(data.double_indirect, true);
    }

private:
    void Add(wfs::block_run run)
    {
        int64_t first = volume_.RunToBlock(run);
        for (int64_t block = first; block < first + run.length; block++)
            EXPECT_TRUE(owned_->insert(block).second) << "block " << block << " owned twice";
    }
    void AddRuns(const wfs::block_run* runs, int64_t count)
    {
        for (int64_t index = 0; index < count && !runs[index].IsEmpty(); index++)
            Add(runs[index]);
    }
    // An array of runs; on the top level of the double indirect level each
    // entry is itself an array of data runs.
    void AddArray(wfs::block_run array, bool top_level)
    {
        Add(array);
        int64_t runs_per_block = volume_.BlockSize() / 8;
        for (int64_t index = 0; index < array.length; index++) {
            fssh::CachedBlockHolder block(volume_.BlockCache());
            ASSERT_EQ(block.SetTo(volume_.RunToBlock(array) + index), fssh::FSSH_OK);
            std::vector<wfs::block_run> runs(static_cast<size_t>(runs_per_block));
            memcpy(runs.data(), block.Data(), volume_.BlockSize());
            block.Unset();
            for (const wfs::block_run& run : runs) {
                if (run.IsEmpty())
                    break;
                if (top_level)
                    AddArray(run, false);
                else
                    Add(run);
            }
        }
    }

    wfs::Volume& volume_;
    std::set<int64_t>* owned_;
};

// Creates a parentless inode of `mode` in a transaction of its own and hands
// its vnode reference to the caller.
inline fssh::status_code create_inode(KernelVolume& volume, int32_t mode, fssh::ino_t* id)
{
    wfs::Transaction transaction(&volume.volume(), 0);
    bool created = false;
    fssh::status_code status = wfs::Inode::Create(transaction, {.mode = mode}, &created, id,
                                                  nullptr);
    if (status != fssh::FSSH_OK)
        return status;
    EXPECT_TRUE(created);
    return transaction.Done();
}

// Marks inode `id` removed and drops the caller's reference: its blocks are
// freed then.
inline void remove_inode(KernelVolume& volume, fssh::ino_t id)
{
    EXPECT_EQ(fssh::remove_vnode(volume.fs_volume(), id), fssh::FSSH_OK);
    volume.Put(id);
}

// Cuts all free space of the volume into free runs of `free_length` blocks
// with one used block between them, so that no allocation gets more.
inline void fragment_free_space(wfs::Volume& volume, uint16_t free_length)
{
    wfs::Transaction transaction(&volume, 0);
    wfs::wfs_inode node{};
    std::vector<wfs::block_run> taken;
    wfs::block_run run;
    while (volume.Allocator().Allocate(transaction, node, 0xffff, run, 1) == fssh::FSSH_OK)
        taken.push_back(run);
    for (const wfs::block_run& piece : taken) {
        for (int32_t offset = 0; offset < piece.length; offset += free_length + 1) {
            int32_t length = std::min<int32_t>(free_length, piece.length - offset);
            wfs::block_run hole = wfs::block_run::Run(piece.allocation_group,
                static_cast<uint16_t>(piece.start + offset), static_cast<uint16_t>(length));
            ASSERT_EQ(volume.Allocator().Free(transaction, hole), fssh::FSSH_OK);
        }
    }
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
}

}  // namespace wfs_test
