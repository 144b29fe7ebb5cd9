// The superblock check on hostile bytes: the input is the 512-byte superblock
// record (shorter inputs are padded with zeros) placed where a device holds
// it. A record the check accepts must carry the magic numbers and describe
// the geometry the rest of the module relies on.

#include "fuzz/fuzz_support.h"
#include "wfs/format/block_run.h"
#include "wfs/format/super_block.h"

#include <cstring>

namespace {

// The rules an accepted superblock keeps, stated independently of the check:
// a supported power-of-two block size that agrees with its shift, a volume
// of at least the minimum size, and a log area behind the bitmap, inside the
// volume, at least as long as the shortest log.
bool geometry_is_usable(const wfs::disk_super_block& super_block)
{
    uint32_t block_size = super_block.block_size;
    if (block_size < wfs::MIN_BLOCK_SIZE || block_size > wfs::MAX_BLOCK_SIZE
        || (block_size & (block_size - 1)) != 0 || super_block.block_shift >= 32
        || (1u << super_block.block_shift) != block_size) {
        return false;
    }
    if (super_block.block_count < wfs::MIN_BLOCK_COUNT || super_block.group_shift < 0
        || super_block.group_shift > wfs::MAX_GROUP_SHIFT) {
        return false;
    }
    wfs::block_run log = super_block.log_area;
    if (log.allocation_group < 0 || log.length < wfs::MIN_LOG_LENGTH)
        return false;
    int64_t log_block = wfs::run_to_block(log, static_cast<uint32_t>(super_block.group_shift));
    int64_t bitmap_end = 1 + wfs::bitmap_block_count(super_block.block_count, block_size);
    return log_block >= bitmap_end && log_block + log.length <= super_block.block_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wfs_fuzz::silence_standard_output();
    uint8_t area[wfs::SUPER_BLOCK_AREA_SIZE] = {};
    memcpy(area + wfs::SUPER_BLOCK_OFFSET, data,
           size < wfs::SUPER_BLOCK_SIZE ? size : wfs::SUPER_BLOCK_SIZE);
    wfs::disk_super_block super_block;
    memcpy(&super_block, area + wfs::SUPER_BLOCK_OFFSET, sizeof(super_block));

    off_t offset = 0;
    if (wfs::check_super_block(area, &offset) != fssh::FSSH_OK)
        return 0;
    if (offset != wfs::SUPER_BLOCK_OFFSET)
        wfs_fuzz::fail("an accepted superblock is reported at another offset");
    if (!wfs::super_block_has_magic(super_block))
        wfs_fuzz::fail("a superblock without its magic numbers was accepted");
    if (!wfs::super_block_is_sound(super_block) || !geometry_is_usable(super_block))
        wfs_fuzz::fail("a superblock with an unusable geometry was accepted");
    return 0;
}
