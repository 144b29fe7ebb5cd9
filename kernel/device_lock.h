#pragma once

// Exclusive use of a device or image file by one volume at a time. Two
// processes that both mounted (or formatted) the same device would each
// replay its log and write their own changes, corrupting the volume; the
// second one is refused with FSSH_BUSY instead.
//
// The claim is an flock(LOCK_EX | LOCK_NB) on the open host file, which the
// host drops when the last descriptor of that open file is closed (or the
// process ends). A block device must also be free for an O_EXCL open, which
// the host refuses while the device is mounted or exclusively opened
// elsewhere; that open is not kept, because the host's FUSE mount of a block
// device ("blkdev") claims the device exclusively itself.

#include "kernel/status.h"

#include <cstdint>

namespace fssh {

// Opens `path` as fssh_open does (kernel open flags) and claims exclusive
// use of it; for a loop device, of the file behind it as well, so that the
// file and the device are one volume to claim. Returns the descriptor, or -1
// with the kernel errno set: FSSH_BUSY when another user holds the device
// or its file.
int open_device_exclusively(const char* path, uint32_t open_mode);

// Gives up the claim on the file behind a loop device that
// open_device_exclusively() took with `descriptor`; fssh_close() calls it.
void release_backing_claim(int descriptor);

// Claims exclusive use of the host file open under `descriptor`, which must
// be a host file descriptor. FSSH_BUSY when another open file holds it.
status_code lock_device(int descriptor);

// Gives up the claim of lock_device() before the descriptor is closed, for a
// descriptor that shares its open file with others (a duplicate).
status_code unlock_device(int descriptor);

}  // namespace fssh
