/*
 * Derives the "blksize" value for a block device mount from the volume's block size, the device's
 * logical sector size and the host page size, falling back to 512-byte sectors and 4096-byte pages
 * when the host cannot give them.
 */
#include "fuse/fuse_block_size.h"

#include "kernel/host_file.h"
#include "kernel/open_mode.h"

#include <unistd.h>

namespace wfsmount {

namespace {

constexpr uint32_t FALLBACK_SECTOR_SIZE = 512;

uint32_t largest_power_of_two_up_to(uint32_t value)
{
    uint32_t power = 1;
    // Comparing with value / 2 keeps power from overflowing; for example, 3000 gives 2048.
    while (power <= value / 2)
        power *= 2;
    return power;
}

}  // namespace

int32_t fuse_block_size(int32_t volume_block_size, uint32_t sector_size, uint32_t page_size)
{
    uint32_t size = volume_block_size > 0
        ? largest_power_of_two_up_to(static_cast<uint32_t>(volume_block_size))
        : sector_size;
    // The page limit is applied before the sector limit, so when the sector size exceeds the page
    // size the sector size wins; for example, 8192, 512 and 4096 give 4096.
    if (size > page_size)
        size = page_size;
    if (size < sector_size)
        size = sector_size;
    return static_cast<int32_t>(size);
}

uint32_t device_sector_size(const char* device)
{
    int descriptor = fssh::fssh_open(device, fssh::FSSH_O_RDONLY, 0);
    if (descriptor < 0)
        return FALLBACK_SECTOR_SIZE;
    fssh::disk_geometry geometry;
    int result = fssh::fssh_ioctl(descriptor, fssh::IOCTL_QUERY_GEOMETRY, &geometry,
                                  sizeof(geometry));
    (void)fssh::fssh_close(descriptor);  // only asked, never written
    // A sector size of 0 is treated as unknown, like a failed ioctl.
    if (result != 0 || geometry.sector_size == 0)
        return FALLBACK_SECTOR_SIZE;
    return geometry.sector_size;
}

uint32_t host_page_size()
{
    long size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell.
    return size > 0 ? static_cast<uint32_t>(size) : 4096;
}

}  // namespace wfsmount
