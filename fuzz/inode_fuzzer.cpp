// Inode records on hostile bytes, loaded the way a mount loads them: the
// input replaces the front of one inode block of the 1k fixture volume, which
// is then mounted, walked (stat, read, links, attributes) and checked.
//
// Input: one byte that chooses the inode (among those the walk of the clean
// volume reaches, taken modulo their number), then the new first bytes of its
// block; the rest of the block keeps its old contents.

#include "fuzz/fuzz_support.h"
#include "fuzz/volume_exercise.h"
#include "wfs/format/super_block.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using wfs_fuzz::Bytes;

struct InodeVolume {
    Bytes image;
    uint32_t block_size = 0;
    std::vector<int64_t> inode_blocks;
};

const InodeVolume& inode_volume()
{
    static const InodeVolume loaded = [] {
        InodeVolume volume;
        volume.image = wfs_fuzz::unpack_fixture("tiny-1k");
        wfs::disk_super_block super_block;
        memcpy(&super_block, volume.image.data() + wfs::SUPER_BLOCK_OFFSET,
               sizeof(super_block));
        volume.block_size = super_block.block_size;
        wfs_fuzz::scratch_image().Write(volume.image);
        wfs_fuzz::exercise_image(wfs_fuzz::scratch_image(), [&](const std::string&, int64_t id, uint32_t) {
            volume.inode_blocks.push_back(id);
        });
        if (volume.inode_blocks.empty())
            wfs_fuzz::fail("the walk of the clean fixture reached no inode");
        return volume;
    }();
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wfs_fuzz::silence_standard_output();
    const InodeVolume& volume = inode_volume();
    wfs_fuzz::InputReader input(data, size);
    int64_t block = volume.inode_blocks[input.U8() % volume.inode_blocks.size()];
    Bytes record = input.Take(volume.block_size);
    Bytes image = volume.image;
    std::copy(record.begin(), record.end(),
              image.begin() + static_cast<ptrdiff_t>(block * volume.block_size));
    wfs_fuzz::scratch_image().Write(image);
    wfs_fuzz::exercise_image(wfs_fuzz::scratch_image());
    return 0;
}
