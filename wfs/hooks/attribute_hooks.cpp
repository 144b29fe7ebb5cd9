/*
 * Implements the kernel's attribute hooks for an inode. Listing goes through an AttributeIterator
 * kept as the directory cookie. Create and open hand out an attribute_cookie that later read,
 * write and stat calls pass back; each of those calls builds a short-lived AttributeHandle from
 * the vnode's inode and the cookie's name. Writes and removals run inside a Transaction on the
 * inode and announce the change only after Done succeeds. The close hooks keep nothing, so each
 * cookie lives until its free hook deletes it.
 */
#include "vfs/announcements.h"
#include "vfs/dirent.h"
#include "vfs/write_stat_mask.h"
#include "wfs/format/small_data.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/attribute_handle.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

// Announcement cause of a changed attribute.
constexpr int32_t ATTRIBUTE_CHANGED = 2;

AttributeIterator* attribute_iterator_of(void* cookie)
{
    return static_cast<AttributeIterator*>(cookie);
}

attribute_cookie* attribute_cookie_of(void* cookie)
{
    return static_cast<attribute_cookie*>(cookie);
}

// An entry of an attribute directory: the record with the longest name an
// attribute can have. The iterator cannot step back, so a buffer must hold
// any entry before one is taken from it.
constexpr size_t ATTRIBUTE_RECORD_SIZE = fssh::DIRENT_NAME_OFFSET + MAX_ATTRIBUTE_NAME_LENGTH + 1;

}  // namespace

// The iterator starts at the first attribute of the vnode's inode and belongs to the cookie until
// wfs_free_attr_dir_cookie deletes it.
fssh::status_code wfs_open_attr_dir(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                    void** cookie)
{
    AttributeIterator* iterator = new (std::nothrow) AttributeIterator(inode_of(vnode));
    if (iterator == nullptr)
        return fssh::FSSH_NO_MEMORY;
    *cookie = iterator;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_close_attr_dir(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                     void* /*cookie*/)
{
    return fssh::FSSH_OK;
}

// Deletes the iterator made by wfs_open_attr_dir, so the cookie must not be used afterwards.
fssh::status_code wfs_free_attr_dir_cookie(fssh::fs_volume* /*volume*/,
                                           fssh::fs_vnode* /*vnode*/, void* cookie)
{
    delete attribute_iterator_of(cookie);
    return fssh::FSSH_OK;
}

// Returns at most one entry per call. The end of the attributes is reported as FSSH_OK with count
// 0, not as an error.
fssh::status_code wfs_read_attr_dir(fssh::fs_volume* fs_volume, fssh::fs_vnode* /*vnode*/,
                                    void* cookie, fssh::kernel_dirent* buffer,
                                    size_t buffer_size, uint32_t* count)
{
    if (buffer_size < ATTRIBUTE_RECORD_SIZE)
        return fssh::FSSH_EOVERFLOW;
    size_t length;
    uint32_t type;
    fssh::status_code status = attribute_iterator_of(cookie)->GetNext(buffer->d_name, &length,
                                                                       &type, &buffer->d_ino);
    if (status == fssh::FSSH_NOT_FOUND) {
        *count = 0;
        return fssh::FSSH_OK;
    }
    if (status != fssh::FSSH_OK)
        return status;
    // Without a volume, the device field is -1.
    buffer->d_dev = fs_volume != nullptr ? fs_volume->id : -1;
    // The record length is the fixed part, the name and its terminating zero, with no alignment
    // padding. For example, a 5-character name gives DIRENT_NAME_OFFSET + 6.
    buffer->d_reclen = static_cast<uint16_t>(length + fssh::DIRENT_NAME_OFFSET + 1);
    *count = 1;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_rewind_attr_dir(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                      void* cookie)
{
    attribute_iterator_of(cookie)->Rewind();
    return fssh::FSSH_OK;
}

// Refused up front on a read-only volume, before any handle is built. The cookie is written only
// when Create succeeds, so on failure the caller's pointer is left untouched.
fssh::status_code wfs_create_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                  const char* name, uint32_t type, uint32_t open_mode,
                                  void** cookie)
{
    Inode* inode = inode_of(vnode);
    if (inode->GetVolume()->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    AttributeHandle handle(inode);
    attribute_cookie* created;
    fssh::status_code status = handle.Create(name, type, static_cast<int32_t>(open_mode),
                                             &created);
    if (status == fssh::FSSH_OK)
        *cookie = created;
    return status;
}

// As with create, *cookie is set only on success.
fssh::status_code wfs_open_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                const char* name, uint32_t open_mode, void** cookie)
{
    AttributeHandle handle(inode_of(vnode));
    attribute_cookie* opened;
    fssh::status_code status = handle.Open(name, static_cast<int32_t>(open_mode), &opened);
    if (status == fssh::FSSH_OK)
        *cookie = opened;
    return status;
}

fssh::status_code wfs_close_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                 void* /*cookie*/)
{
    return fssh::FSSH_OK;
}

fssh::status_code wfs_free_attr_cookie(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                       void* cookie)
{
    delete attribute_cookie_of(cookie);
    return fssh::FSSH_OK;
}

// The handle is rebuilt on each call from the name the cookie kept, so the cookie alone carries
// the attribute from one call to the next.
fssh::status_code wfs_read_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode, void* cookie,
                                fssh::off_t position, void* buffer, size_t* length)
{
    attribute_cookie* attribute = attribute_cookie_of(cookie);
    AttributeHandle handle(inode_of(vnode), attribute->name);
    return handle.Read(attribute, position, static_cast<uint8_t*>(buffer), length);
}

// The steps run in a fixed order: read-only check, settling freed blocks, starting the
// transaction, the write, then Done. An error at any step is returned at once and skips the rest,
// including the announcements.
fssh::status_code wfs_write_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                 void* cookie, fssh::off_t position, const void* buffer,
                                 size_t* length)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    // A value in an attribute inode goes straight to the device, past the
    // log: it may take only blocks whose freeing a crash can no longer undo.
    fssh::status_code status = volume->GetJournal()->SettleFreedBlocks();
    if (status != fssh::FSSH_OK)
        return status;
    attribute_cookie* attribute = attribute_cookie_of(cookie);
    // The transaction is tied to the inode's ID. If it cannot start, StartStatus gives the reason,
    // and the handle has not been asked to write yet.
    Transaction transaction(volume, inode->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    AttributeHandle handle(inode, attribute->name);
    bool created = false;
    status = handle.Write(transaction, attribute, position, static_cast<const uint8_t*>(buffer),
                          length, &created);
    // Done runs only after a successful write, so this call never commits a failed write.
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    if (status != fssh::FSSH_OK)
        return status;
    // Announcements only inform the kernel; the change stands either way.
    (void)fssh::announce_attribute_changed(volume->ID(), inode->ID(), attribute->name,
                                           ATTRIBUTE_CHANGED);
    (void)fssh::announce_stat_changed(volume->ID(), inode->ID(), fssh::FSSH_STAT_CHANGE_TIME);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_read_attr_stat(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                     void* cookie, fssh::kernel_stat* stat)
{
    AttributeHandle handle(inode_of(vnode), attribute_cookie_of(cookie)->name);
    return handle.Stat(stat);
}

// Attribute stat cannot be changed: every call gets FSSH_EOPNOTSUPP, whatever the mask.
fssh::status_code wfs_write_attr_stat(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                      void* /*cookie*/, const fssh::kernel_stat* /*stat*/,
                                      uint32_t /*mask*/)
{
    return fssh::FSSH_EOPNOTSUPP;
}

// Renaming attributes is not supported, on the same vnode or across vnodes.
fssh::status_code wfs_rename_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*from_vnode*/,
                                  const char* /*from_name*/, fssh::fs_vnode* /*to_vnode*/,
                                  const char* /*to_name*/)
{
    return fssh::FSSH_EOPNOTSUPP;
}

// Needs write access to the inode, checked before the transaction starts. Deletion and Done share
// one status, so the announcement is made only when both succeed.
fssh::status_code wfs_remove_attr(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                  const char* name)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    fssh::status_code status = inode->CheckAccess(ACCESS_WRITE);
    if (status != fssh::FSSH_OK)
        return status;
    Transaction transaction(volume, inode->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    status = inode->DeleteAttribute(transaction, name);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    // Announcements only inform the kernel; the change stands either way.
    if (status == fssh::FSSH_OK)
        (void)fssh::announce_attribute_changed(volume->ID(), inode->ID(), name, ATTRIBUTE_CHANGED);
    return status;
}

}  // namespace wfs
