#include "kernel/device_lock.h"

#include "kernel/host_file.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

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

// The host files that back the loop devices claimed here, by the kernel
// descriptor of the device.
std::mutex backing_claims_lock;
std::map<int, int> backing_claims;

// The path of the file behind the loop device at `path`, as the host names
// it; empty for any other device.
std::string loop_backing_path(const char* path)
{
    struct stat device;
    if (stat(path, &device) != 0 || !S_ISBLK(device.st_mode))
        return {};
    std::ifstream name("/sys/dev/block/" + std::to_string(major(device.st_rdev)) + ":"
                       + std::to_string(minor(device.st_rdev)) + "/loop/backing_file");
    std::string backing;
    std::getline(name, backing);
    return backing;
}

// Whether the host file open under `backing` is the one the loop device at
// `path` reads and writes (same device and inode number): the name the host
// gives may since name another file.
bool backs_loop_device(int backing, const char* path)
{
    int loop = open(path, O_RDONLY | O_CLOEXEC);
    if (loop < 0)
        return false;
    loop_info64 info{};
    bool read = ioctl(loop, LOOP_GET_STATUS64, &info) == 0;
    close(loop);
    struct stat file;
    return read && fstat(backing, &file) == 0 && file.st_dev == info.lo_device
        && file.st_ino == info.lo_inode;
}

// A loop device and the file behind it are one volume: the file is claimed
// too, so that the file mounted directly and the device (or two devices
// over one file) cannot both be in use. Returns the host descriptor that
// holds the claim, -1 when there is nothing to claim, or a negative status.
int claim_loop_backing_file(const char* path)
{
    std::string backing_path = loop_backing_path(path);
    if (backing_path.empty())
        return -1;
    int backing = open(backing_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0 || !backs_loop_device(backing, path)) {
        if (backing >= 0)
            close(backing);
        // The file cannot be found by its name: a second way in cannot
        // either, so there is nothing to guard.
        return -1;
    }
    status_code status = flock_status(backing, LOCK_EX | LOCK_NB);
    if (status != FSSH_OK) {
        close(backing);
        return status;
    }
    return backing;
}

}  // namespace

int open_device_exclusively(const char* path, uint32_t open_mode)
{
    if (is_block_device(path) && !block_device_is_free(path))
        return -1;
    int backing = claim_loop_backing_file(path);
    if (backing < -1) {
        set_kernel_errno(backing);
        return -1;
    }
    int descriptor = fssh_open(path, open_mode, 0);
    status_code status = descriptor < 0 ? get_kernel_errno() : lock_device(descriptor);
    if (status != FSSH_OK) {
        if (descriptor >= 0)
            (void)fssh_close(descriptor);  // nothing was done with it
        if (backing >= 0)
            close(backing);
        set_kernel_errno(status);
        return -1;
    }
    if (backing >= 0) {
        std::lock_guard<std::mutex> locker(backing_claims_lock);
        backing_claims[descriptor] = backing;
    }
    return descriptor;
}

void release_backing_claim(int descriptor)
{
    std::lock_guard<std::mutex> locker(backing_claims_lock);
    auto claim = backing_claims.find(descriptor);
    if (claim == backing_claims.end())
        return;
    close(claim->second);
    backing_claims.erase(claim);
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
