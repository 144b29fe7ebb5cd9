#pragma once

// The "blksize" option for a FUSE mount of a block device. The host refuses a
// block size that is not a power of two, is smaller than the device's logical
// sector size or larger than its page size, and it finds that out only after
// the volume was mounted in the kernel.

#include <cstdint>

namespace wfsmount {

// The block size the host accepts that is nearest to `volume_block_size`: a
// power of two no smaller than `sector_size` and, where the two allow it, no
// larger than `page_size`. Both limits are powers of two.
int32_t fuse_block_size(int32_t volume_block_size, uint32_t sector_size, uint32_t page_size);

// The logical sector size of the block device at `device`, or 512 when it
// cannot be asked.
uint32_t device_sector_size(const char* device);

// The host's memory page size.
uint32_t host_page_size();

}  // namespace wfsmount
