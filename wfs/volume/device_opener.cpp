#include "wfs/volume/device_opener.h"

#include "kernel/device_lock.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"

namespace wfs {

namespace {

constexpr uint32_t DEFAULT_SECTOR_SIZE = 512;
constexpr int SEEK_FROM_END = 2;  // fssh_lseek's whence

}  // namespace

DeviceOpener::DeviceOpener(const char* device, uint32_t mode)
{
    device_ = OpenDevice(device, mode);
    if (device_ < 0 && mode == fssh::FSSH_O_RDWR)
        device_ = OpenDevice(device, fssh::FSSH_O_RDONLY);
    if (device_ < 0 || mode_ != fssh::FSSH_O_RDWR)
        return;

    fssh::disk_geometry geometry;
    if (fssh::fssh_ioctl(device_, fssh::IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry)) == 0
        && geometry.read_only) {
        (void)fssh::fssh_close(device_);  // only asked for its geometry
        device_ = OpenDevice(device, fssh::FSSH_O_RDONLY);
    }
}

DeviceOpener::DeviceOpener(int device, uint32_t mode)
{
    device_ = fssh::fssh_dup(device);
    if (device_ < 0) {
        fssh::status_code status = fssh::get_kernel_errno();
        device_ = status < 0 ? status : fssh::FSSH_ERROR;
        return;
    }
    // The duplicate shares the caller's open file, whose claim outlives the
    // duplicate unless it is given up explicitly.
    fssh::status_code status = fssh::lock_device(device_);
    if (status != fssh::FSSH_OK) {
        (void)fssh::fssh_close(device_);  // never used
        device_ = status;
        return;
    }
    unlock_on_close_ = true;
    mode_ = mode;
}

DeviceOpener::~DeviceOpener()
{
    if (keep_)
        return;
    RemoveCache(false);
    if (device_ < 0)
        return;
    // Whatever was written through the descriptor was flushed by its user
    // (Format flushes the device at its end); giving up the claim and
    // closing lose nothing.
    if (unlock_on_close_)
        (void)fssh::unlock_device(device_);
    (void)fssh::fssh_close(device_);
}

int DeviceOpener::OpenDevice(const char* device, uint32_t mode)
{
    // The volume does its own caching of the device, and must be its only
    // user.
    int descriptor = fssh::open_device_exclusively(device, mode | fssh::FSSH_O_NOCACHE);
    if (descriptor < 0) {
        fssh::status_code status = fssh::get_kernel_errno();
        return status < 0 ? status : fssh::FSSH_ERROR;
    }
    mode_ = mode;
    return descriptor;
}

bool DeviceOpener::IsReadOnly() const
{
    return (mode_ & fssh::FSSH_O_RWMASK) == fssh::FSSH_O_RDONLY;
}

fssh::block_cache* DeviceOpener::InitCache(int64_t block_count, uint32_t block_size)
{
    block_cache_ = fssh::block_cache_create(device_, block_count, block_size, IsReadOnly());
    return block_cache_;
}

void DeviceOpener::RemoveCache(bool allow_writes)
{
    if (block_cache_ != nullptr)
        fssh::block_cache_delete(block_cache_, allow_writes);
    block_cache_ = nullptr;
}

void DeviceOpener::Keep()
{
    keep_ = true;
}

fssh::status_code DeviceOpener::GetSize(fssh::off_t* size, uint32_t* sector_size) const
{
    // The geometry's cylinders cover the medium rounded up to a whole
    // cylinder, which can reach beyond its end; the size is the medium's own,
    // where its end lies, cut to whole sectors.
    fssh::disk_geometry geometry;
    *sector_size = DEFAULT_SECTOR_SIZE;
    if (fssh::fssh_ioctl(device_, fssh::IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry)) == 0)
        *sector_size = geometry.sector_size;
    fssh::off_t end = fssh::fssh_lseek(device_, 0, SEEK_FROM_END);
    if (end < 0)
        return fssh::FSSH_ERROR;
    *size = end - end % *sector_size;
    return fssh::FSSH_OK;
}

}  // namespace wfs
