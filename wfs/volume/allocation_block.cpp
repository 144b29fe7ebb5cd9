/*
 * AllocationBlock pins one bitmap block of an allocation group through a CachedBlockHolder and
 * reads or flips its bits. Both SetTo forms first work out the block number and how many of its
 * bits count, then hand that number to the holder.
 */
#include "wfs/volume/allocation_block.h"

#include "wfs/volume/allocation_group.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

AllocationBlock::AllocationBlock(Volume* volume) : volume_(volume), block_(volume->BlockCache())
{
}

// Returns the block number of bitmap block `index` of `group`.
int64_t AllocationBlock::SetGeometry(const AllocationGroup& group, uint32_t index)
{
    // Example: 2048-byte blocks hold 16384 bits; in a group of 40000 blocks, bitmap block 2 would
    // cover up to 49152, so only 40000 mod 16384 = 7232 of its bits count.
    uint32_t bits_per_block = volume_->BlockSize() * 8;
    uint32_t covered = (index + 1) * bits_per_block;
    if (static_cast<uint32_t>(group.Size()) < covered)
        valid_bits_ = static_cast<uint32_t>(group.Size()) % bits_per_block;
    else
        valid_bits_ = bits_per_block;
    // Bitmap block index lies index blocks after the group's start block.
    return int64_t{group.Start()} + index;
}

fssh::status_code AllocationBlock::SetTo(const AllocationGroup& group, uint32_t index)
{
    return block_.SetTo(SetGeometry(group, index));
}

fssh::status_code AllocationBlock::SetToWritable(Transaction& transaction,
    const AllocationGroup& group, uint32_t index)
{
    return block_.SetToWritable(SetGeometry(group, index), transaction.ID());
}

uint32_t AllocationBlock::Word(uint32_t index) const
{
    uint32_t word;
    memcpy(&word, block_.Data() + size_t{index} * 4, sizeof(word));
    return word;
}

void AllocationBlock::ChangeBits(uint32_t start, uint32_t count, bool used)
{
    uint8_t* data = block_.WritableData();
    for (uint32_t bit = start; bit < start + count; bit++) {
        // Bit b is bit b mod 8 of byte b / 8, the same bit IsUsed reads as bit b mod 32 of a
        // little-endian word.
        uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (used)
            data[bit / 8] |= mask;
        else
            data[bit / 8] &= static_cast<uint8_t>(~mask);
    }
}

}  // namespace wfs
