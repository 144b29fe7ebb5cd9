#include "kernel/device_lock.h"

#include "kernel/host_file.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"

#include <sys/file.h>

#include <cerrno>

namespace fssh {

namespace {

bool is_block_device(const char* path)
{
    kernel_stat stat;
    return fssh_stat(path, &stat) == 0 && (stat.st_mode & FSSH_S_IFMT) == FSSH_S_IFBLK;
}

// Whether the host would let the block device be opened exclusively: not
// while it is mounted (by the host or through FUSE) or claimed elsewhere.
// The exclusive open is given up at once, since the host's own FUSE mount of
// the block device must claim it in the same way. False with the kernel errno
// set (FSSH_BUSY for a device in use).
bool block_device_is_free(const char* path)
{
    // Without O_CREAT, O_EXCL has this meaning for block devices only.
    int probe = fssh_open(path, FSSH_O_RDONLY | FSSH_O_EXCL, 0);
    if (probe < 0)
        return false;
    (void)fssh_close(probe);  // opened for the test only, never used
    return true;
}

status_code flock_status(int descriptor, int operation)
{
    int result;
    do {
        result = flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return FSSH_OK;
    return errno == EWOULDBLOCK ? FSSH_BUSY : host_errno_to_status(errno);
}

}  // namespace

int open_device_exclusively(const char* path, uint32_t open_mode)
{
    if (is_block_device(path) && !block_device_is_free(path))
        return -1;
    int descriptor = fssh_open(path, open_mode, 0);
    if (descriptor < 0)
        return -1;
    status_code status = lock_device(descriptor);
    if (status != FSSH_OK) {
        (void)fssh_close(descriptor);  // unused; the claim's failure is what counts
        set_kernel_errno(status);
        return -1;
    }
    return descriptor;
}

status_code lock_device(int descriptor)
{
    return flock_status(descriptor, LOCK_EX | LOCK_NB);
}

status_code unlock_device(int descriptor)
{
    return flock_status(descriptor, LOCK_UN);
}

}  // namespace fssh
