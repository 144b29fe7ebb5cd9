// Directory trees on hostile bytes, read the way a mount reads them: the input
// replaces the front of one node of a directory's tree in a fixture volume,
// which is then mounted, walked (every listing iterates the tree, every stat
// searches it) and checked (which validates every tree).
//
// Input: one byte that chooses the fixture (the 1k volume or the 4k volume
// with a multi-level directory), one that chooses the directory, two bytes
// for the node (counted in blocks of the directory's stream, modulo their
// number; node 0 is the tree header), then the new first bytes of that node.

#include "fuzz/fuzz_support.h"
#include "fuzz/volume_exercise.h"
#include "kernel/kernel_stat.h"
#include "wfs/format/block_run.h"
#include "wfs/format/inode_record.h"
#include "wfs/format/super_block.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using wfs_fuzz::Bytes;

struct TreeVolume {
    Bytes image;
    uint32_t block_size = 0;
    // Per directory, the device blocks of its stream in stream order.
    std::vector<std::vector<int64_t>> trees;
};

// The blocks of the direct runs of the inode stored at `inode_block`.
std::vector<int64_t> stream_blocks(const TreeVolume& volume,
                                   const wfs::disk_super_block& super_block, int64_t inode_block)
{
    wfs::wfs_inode node;
    memcpy(&node, volume.image.data() + inode_block * volume.block_size, sizeof(node));
    std::vector<int64_t> blocks;
    for (const wfs::block_run& run : node.data.direct) {
        if (run.IsEmpty())
            break;
        int64_t first = wfs::run_to_block(run, static_cast<uint32_t>(super_block.group_shift));
        for (int64_t block = first; block < first + run.length; block++)
            blocks.push_back(block);
    }
    return blocks;
}

TreeVolume load(const char* name)
{
    TreeVolume volume;
    volume.image = wfs_fuzz::unpack_fixture(name);
    wfs::disk_super_block super_block;
    memcpy(&super_block, volume.image.data() + wfs::SUPER_BLOCK_OFFSET, sizeof(super_block));
    volume.block_size = super_block.block_size;
    std::vector<int64_t> directories;
    wfs_fuzz::scratch_image().Write(volume.image);
    wfs_fuzz::exercise_image(wfs_fuzz::scratch_image(), [&](const std::string&, int64_t id, uint32_t mode) {
        if (fssh::FSSH_S_ISDIR(mode))
            directories.push_back(id);
    });
    for (int64_t directory : directories) {
        std::vector<int64_t> blocks = stream_blocks(volume, super_block, directory);
        if (!blocks.empty())
            volume.trees.push_back(blocks);
    }
    if (volume.trees.empty())
        wfs_fuzz::fail("the walk of a clean fixture reached no directory tree");
    return volume;
}

const std::vector<TreeVolume>& tree_volumes()
{
    static const std::vector<TreeVolume> loaded = {load("tiny-1k"), load("dirs-4k")};
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wfs_fuzz::silence_standard_output();
    const std::vector<TreeVolume>& volumes = tree_volumes();
    wfs_fuzz::InputReader input(data, size);
    const TreeVolume& volume = volumes[input.U8() % volumes.size()];
    const std::vector<int64_t>& tree = volume.trees[input.U8() % volume.trees.size()];
    int64_t block = tree[input.U16() % tree.size()];
    Bytes node = input.Take(volume.block_size);
    Bytes image = volume.image;
    std::copy(node.begin(), node.end(),
              image.begin() + static_cast<ptrdiff_t>(block * volume.block_size));
    wfs_fuzz::scratch_image().Write(image);
    wfs_fuzz::exercise_image(wfs_fuzz::scratch_image());
    return 0;
}
