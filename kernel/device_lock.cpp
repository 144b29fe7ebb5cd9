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
    // Without O_CREAT, O_EXCL has a meaning only for block devices.
    if (is_block_device(path))
        open_mode |= FSSH_O_EXCL;
    int descriptor = fssh_open(path, open_mode, 0);
    if (descriptor < 0)
        return -1;
    status_code status = lock_device(descriptor);
    if (status != FSSH_OK) {
        fssh_close(descriptor);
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
