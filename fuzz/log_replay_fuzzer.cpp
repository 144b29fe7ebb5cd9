// Log replay on hostile logs: the crashed 1k fixture with its log positions
// and pending log blocks replaced by the input, mounted (which replays the
// log, or refuses it and leaves the volume read-only), walked and checked.
// A replay must never write outside the volume.
//
// Input: the log start and log end as stored in the superblock (4 bytes
// each), then the bytes of the log from the log start on, wrapping at the end
// of the log area.

#include "fuzz/fuzz_support.h"
#include "fuzz/volume_exercise.h"
#include "wfs/format/block_run.h"
#include "wfs/format/super_block.h"

#include <cstring>

namespace {

using wfs_fuzz::Bytes;

const Bytes& crashed_image()
{
    static const Bytes image = wfs_fuzz::unpack_fixture("tiny-1k-dirty");
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wfs_fuzz::silence_standard_output();
    Bytes image = crashed_image();
    wfs::disk_super_block super_block;
    memcpy(&super_block, image.data() + wfs::SUPER_BLOCK_OFFSET, sizeof(super_block));

    wfs_fuzz::InputReader input(data, size);
    super_block.log_start = static_cast<int32_t>(input.U32());
    super_block.log_end = static_cast<int32_t>(input.U32());
    memcpy(image.data() + wfs::SUPER_BLOCK_OFFSET, &super_block, sizeof(super_block));

    // The fixture's own geometry, which the superblock check has accepted.
    size_t block_size = super_block.block_size;
    int64_t log_block = wfs::run_to_block(super_block.log_area,
                                          static_cast<uint32_t>(super_block.group_shift));
    size_t log_bytes = size_t{super_block.log_area.length} * block_size;
    size_t log_offset = static_cast<size_t>(log_block) * block_size;
    size_t position = static_cast<uint32_t>(super_block.log_start)
        % super_block.log_area.length * block_size;
    Bytes log = input.Take(log_bytes);
    for (uint8_t byte : log) {
        image[log_offset + position] = byte;
        position = (position + 1) % log_bytes;
    }
    wfs_fuzz::scratch_image().Write(image);
    wfs_fuzz::exercise_image(wfs_fuzz::scratch_image());
    return 0;
}
