#pragma once

// What "wfs info" shows of a mounted volume: its geometry and space from the
// volume itself, the log and clean state from the superblock on its device,
// its indices, and how many files, folders and links it holds. Run on the
// kernel the volume is mounted in, by the wfs program on an image it mounts
// in-process and by wfsmount for a caller of its control channel, so that
// both give the same answer.

#include "control/control_requests.h"
#include "kernel/kernel_stat.h"

namespace wfsmount {

// Writes one "key=value" line per fact about the volume `device` whose root
// is at `root_path` in the kernel's name space and whose superblock is read
// from `device_path` (the device's path as this process can open it; the
// one the volume was mounted with may be relative to another folder), in
// this order:
// volume_name, device, block_size, blocks, size_bytes, used_blocks,
// free_blocks, allocation_groups, blocks_per_group, log_blocks, log_pending
// (yes/no: log entries not yet written home), state (clean/dirty), one
// "index=NAME TYPE SIZE" per index, files, folders, links.
// False (after a failure line) when any of it cannot be read.
bool describe_volume(fssh::dev_t device, const char* root_path, const char* device_path,
                     RequestSink& sink);

}  // namespace wfsmount
