#pragma once

// The superblock of the volume on a device or image, read without mounting
// it.

#include "kernel/status.h"
#include "wfs/format/super_block.h"

namespace wfs_tool {

// Reads and checks the superblock of `device`. FSSH_OK; otherwise *opened
// tells whether the device could be opened at all, and the status is the
// open's failure or why no volume was found there.
fssh::status_code read_device_super_block(const char* device, wfs::disk_super_block* super_block,
                                          bool* opened);

}  // namespace wfs_tool
