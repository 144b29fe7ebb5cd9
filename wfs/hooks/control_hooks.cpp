/*
 * Handles the volume's control calls. wfs_ioctl picks a handler by operation code: a version query
 * answered here, the three check steps passed with the cookie to the check module, a write into
 * the tail of the superblock, and a size change that checks its argument length and then refuses.
 * Any other code gives FSSH_BAD_CONTROL_CODE.
 */
#include "vfs/user_memory.h"
#include "wfs/check/check_control_calls.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

constexpr uint32_t WFS_CTL_GET_VERSION = 14200;
constexpr uint32_t WFS_CTL_CHECK_BEGIN = 14201;
constexpr uint32_t WFS_CTL_CHECK_END = 14202;
constexpr uint32_t WFS_CTL_CHECK_STEP = 14203;
constexpr uint32_t WFS_CTL_WRITE_SUPERBLOCK_TAIL = 14204;
constexpr uint32_t WFS_CTL_SET_SIZE = 14205;

constexpr uint32_t WFS_CONTROL_VERSION = 0x10000;
constexpr fssh::status_code FSSH_BAD_CONTROL_CODE = static_cast<fssh::status_code>(0x8000a000);

// The request of WFS_CTL_WRITE_SUPERBLOCK_TAIL.
struct superblock_tail_request {
    uint32_t offset;
    uint32_t reserved;
    const void* bytes;
    uint32_t count;
    uint32_t reserved2;
};
static_assert(sizeof(superblock_tail_request) == 24);

// The part of the superblock behind its fixed fields that a caller may
// write.
constexpr uint32_t SUPERBLOCK_TAIL_START = 164;
constexpr uint32_t SUPERBLOCK_SIZE = 512;

// Copies the request from user memory, writes its bytes into the in-memory superblock and stores
// it. A 512-byte copy taken beforehand is put back if the user bytes cannot be read or the store
// fails.
fssh::status_code write_superblock_tail(Volume* volume, const void* buffer, size_t length)
{
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    if (length != sizeof(superblock_tail_request))
        return fssh::FSSH_INVALID_ARGUMENT;
    superblock_tail_request request;
    if (fssh::user_memcpy(&request, buffer, sizeof(request)) != fssh::FSSH_OK)
        return fssh::FSSH_BAD_ADDRESS;
    // The accepted range is an offset from 164 up to 511 and a count of at most 512 minus the
    // offset; for example, offset 500 allows a count of 12 but not 13. The offset is tested first,
    // so the subtraction cannot wrap.
    if (request.offset < SUPERBLOCK_TAIL_START || request.offset >= SUPERBLOCK_SIZE
        || request.count > SUPERBLOCK_SIZE - request.offset) {
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    uint8_t* super_block = reinterpret_cast<uint8_t*>(&volume->SuperBlock());
    uint8_t saved[SUPERBLOCK_SIZE];
    memcpy(saved, super_block, sizeof(saved));
    // On failure the full saved copy is put back, leaving the superblock as it was before the
    // call.
    if (fssh::user_memcpy(super_block + request.offset, request.bytes, request.count)
        != fssh::FSSH_OK) {
        memcpy(super_block, saved, sizeof(saved));
        return fssh::FSSH_BAD_ADDRESS;
    }
    fssh::status_code status = volume->StoreSuperBlock();
    // What did not reach the disk does not stay in memory.
    if (status != fssh::FSSH_OK)
        memcpy(super_block, saved, sizeof(saved));
    return status;
}

}  // namespace

fssh::status_code wfs_ioctl(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode, void* cookie,
                            uint32_t operation, void* buffer, size_t length)
{
    Volume* volume = inode_of(vnode)->GetVolume();
    switch (operation) {
        case WFS_CTL_GET_VERSION: {
            // Needs room for a 32-bit value. A longer buffer is accepted, and only 4 bytes are
            // written.
            if (length < sizeof(uint32_t))
                return fssh::FSSH_INVALID_ARGUMENT;
            uint32_t version = WFS_CONTROL_VERSION;
            return fssh::user_memcpy(buffer, &version, sizeof(version)) == fssh::FSSH_OK
                ? fssh::FSSH_OK
                : fssh::FSSH_BAD_ADDRESS;
        }
        case WFS_CTL_CHECK_BEGIN:
            return begin_check(volume, cookie, buffer, length);
        case WFS_CTL_CHECK_END:
            return end_check(volume, cookie, buffer, length);
        case WFS_CTL_CHECK_STEP:
            return step_check(volume, cookie, buffer, length);
        case WFS_CTL_WRITE_SUPERBLOCK_TAIL:
            return write_superblock_tail(volume, buffer, length);
        case WFS_CTL_SET_SIZE:
            if (length != sizeof(int64_t))
                return fssh::FSSH_INVALID_ARGUMENT;
            return fssh::FSSH_EOPNOTSUPP;
        default:
            return FSSH_BAD_CONTROL_CODE;
    }
}

}  // namespace wfs
