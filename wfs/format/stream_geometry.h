#pragma once

// The sizes that describe the levels of a data stream on a volume with
// blocks of `block_size` bytes, in 64-bit arithmetic: how many runs a run
// array block holds, and for the double indirect level the blocks per data
// run, the bytes per data run and the bytes one indirect array covers.

#include <cstdint>

namespace wfs {

struct StreamGeometry {
    // `array_blocks` is the length of the double indirect run (n); 0 when the
    // level does not exist yet, which gives the length a new level gets.
    StreamGeometry(uint32_t block_size, uint32_t block_shift, int64_t array_blocks)
        : block_size(block_size), block_shift(block_shift),
          runs_per_block(block_size / 8),
          run_blocks(array_blocks > 0 ? array_blocks : NewLevelRunBlocks(block_size)),
          run_bytes(run_blocks * block_size),
          array_bytes(run_blocks * runs_per_block * run_bytes)
    {
    }

    // Blocks of each data run (and of each array) of a new double indirect
    // level.
    static int64_t NewLevelRunBlocks(uint32_t block_size)
    {
        return block_size <= 4096 ? 4096 / block_size : 1;
    }

    // Indirect arrays the double indirect array can name.
    int64_t ArrayCount() const { return run_blocks * runs_per_block; }
    // Bytes the whole double indirect level can cover.
    int64_t LevelBytes() const { return ArrayCount() * array_bytes; }

    int64_t block_size;
    uint32_t block_shift;
    int64_t runs_per_block;  // r
    int64_t run_blocks;      // n
    int64_t run_bytes;       // D = n x B
    int64_t array_bytes;     // I = n x r x D
};

}  // namespace wfs
