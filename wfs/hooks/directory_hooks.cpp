/*
 * Implements directory listing over the inode's B+tree. Opening checks read access, that the inode
 * is a directory and that it has a tree, then keeps a BPlusTreeIterator as the cookie. Reading
 * fills as many kernel_dirent records as fit and are asked for, and rewinding moves the iterator
 * to position 0. Freeing the cookie first ends any check bound to it, then deletes the iterator.
 */
#include "vfs/dirent.h"
#include "wfs/check/check_control_calls.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/inode.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

BPlusTreeIterator* iterator_of(void* cookie)
{
    return static_cast<BPlusTreeIterator*>(cookie);
}

// The smallest record: the fixed part, a one-byte name and its terminator.
constexpr size_t MIN_RECORD_SIZE = fssh::DIRENT_NAME_OFFSET + 2;
constexpr size_t RECORD_ALIGNMENT = 8;

}  // namespace

fssh::status_code wfs_open_dir(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode, void** cookie)
{
    Inode* inode = inode_of(vnode);
    fssh::status_code status = inode->CheckAccess(ACCESS_READ);
    if (status != fssh::FSSH_OK)
        return status;
    if (!inode->IsDirectory())
        return fssh::FSSH_NOT_A_DIRECTORY;
    if (inode->Tree() == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    BPlusTreeIterator* iterator = new (std::nothrow) BPlusTreeIterator(inode->Tree());
    if (iterator == nullptr)
        return fssh::FSSH_NO_MEMORY;
    *cookie = iterator;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_close_dir(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                void* /*cookie*/)
{
    return fssh::FSSH_OK;
}

fssh::status_code wfs_free_dir_cookie(fssh::fs_volume* volume, fssh::fs_vnode* /*vnode*/,
                                      void* cookie)
{
    // A check started through the control calls may be tied to this cookie, so it is ended before
    // the iterator is deleted.
    abort_check_of(volume_of(volume), cookie);
    delete iterator_of(cookie);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_rewind_dir(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                 void* cookie)
{
    return iterator_of(cookie)->Goto(0);
}

fssh::status_code wfs_read_dir(fssh::fs_volume* fs_volume, fssh::fs_vnode* /*vnode*/,
                               void* cookie, fssh::kernel_dirent* buffer, size_t buffer_size,
                               uint32_t* count)
{
    BPlusTreeIterator* iterator = iterator_of(cookie);
    // *count brings in the most entries wanted and carries back the number written.
    uint32_t maximum = *count;
    // A buffer that cannot hold any entry must not look like the end.
    if (maximum > 0 && buffer_size < MIN_RECORD_SIZE)
        return fssh::FSSH_EOVERFLOW;
    uint8_t* record_start = reinterpret_cast<uint8_t*>(buffer);
    size_t remaining = buffer_size;
    uint32_t done = 0;
    while (done < maximum && remaining >= MIN_RECORD_SIZE) {
        fssh::kernel_dirent* record = reinterpret_cast<fssh::kernel_dirent*>(record_start);
        size_t key_room = remaining - fssh::DIRENT_NAME_OFFSET;
        uint16_t length = 0;
        int64_t value;
        uint16_t duplicate;
        // The room given for the name is capped at 0xffff, the largest value the iterator's
        // uint16_t length can take.
        fssh::status_code status
            = iterator->GetNextEntry(record->d_name, &length,
                                     static_cast<uint16_t>(key_room > 0xffff ? 0xffff : key_room),
                                     &value, &duplicate);
        if (status == fssh::FSSH_NOT_FOUND)
            break;
        if (status == fssh::FSSH_EOVERFLOW) {
            // The position stays before the entry that did not fit.
            if (done == 0)
                return status;
            break;
        }
        if (status != fssh::FSSH_OK)
            return status;
        record->d_dev = fs_volume != nullptr ? fs_volume->id : -1;
        record->d_ino = value;
        size_t record_length = length + fssh::DIRENT_NAME_OFFSET + 1;
        size_t aligned = (record_length + RECORD_ALIGNMENT - 1) / RECORD_ALIGNMENT
            * RECORD_ALIGNMENT;
        // Records are padded to 8 bytes, except when the padded length would reach the end of the
        // buffer. For example, with 32 bytes left, a 27-byte record stays 27 instead of 32.
        if (aligned < remaining)
            record_length = aligned;
        record->d_reclen = static_cast<uint16_t>(record_length);
        record_start += record_length;
        remaining -= record_length;
        done++;
    }
    *count = done;
    return fssh::FSSH_OK;
}

}  // namespace wfs
