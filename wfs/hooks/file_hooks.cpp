#include "kernel/clock.h"
#include "kernel/debug.h"
#include "kernel/lock.h"
#include "kernel/open_mode.h"
#include "kernel/thread.h"
#include "vfs/announcements.h"
#include "vfs/write_stat_mask.h"
#include "wfs/check/check_control_calls.h"
#include "wfs/hooks/file_cookie.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/truncating_open.h"
#include "wfs/inode/index_upkeep.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

constexpr int64_t INTERIM_ANNOUNCEMENT_USECS = 1000000;

file_cookie* cookie_of(void* cookie)
{
    return static_cast<file_cookie*>(cookie);
}

// Empties a regular file opened with truncation, in one transaction.
fssh::status_code truncate_on_open(Inode* inode)
{
    Transaction transaction(inode->GetVolume(), inode->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    inode->LockInTransaction(transaction);
    fssh::status_code status = inode->SetSize(transaction, 0);
    if (status == fssh::FSSH_OK)
        status = mark_truncated(transaction, inode);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    return status;
}

// Whether the writes to the inode left a size or modification time that its
// indices and announcements have not caught up with. The caller holds the
// inode's lock.
bool has_unreported_writes(Inode* inode)
{
    return inode->Node().modified_time != inode->OldLastModified()
        || (inode->IsFile() && inode->Size() != inode->OldSize());
}

// Whether closing a writer's cookie has index and status updates to make,
// judged under the inode's read lock.
bool needs_close_transaction(Inode* inode, const file_cookie* cookie, bool* needs_trim)
{
    fssh::ReadLocker locker(&inode->Lock());
    *needs_trim = inode->HasPreallocation();
    if ((cookie->open_mode & fssh::FSSH_O_RWMASK) == 0 || inode->IsDeleted())
        return false;
    return *needs_trim || has_unreported_writes(inode);
}

// Whether a sync of the inode has index and status updates to make first:
// those of a regular file written through a descriptor that is still open.
bool needs_sync_transaction(Inode* inode)
{
    fssh::ReadLocker locker(&inode->Lock());
    return inode->IsFile() && !inode->GetVolume()->IsReadOnly() && !inode->IsDeleted()
        && has_unreported_writes(inode);
}

// Trims the blocks a writer preallocated and reports a changed size or
// modification time. The commit's status: a failed one loses them.
fssh::status_code finish_writer(Inode* inode, bool needs_trim)
{
    Volume* volume = inode->GetVolume();
    Transaction transaction(volume, inode->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    inode->LockInTransaction(transaction);
    if (needs_trim) {
        fssh::status_code status = inode->DropPreallocation(transaction);
        if (status != fssh::FSSH_OK) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf(
                "Could not trim preallocated blocks: inode %ld, transaction %d: %s!\n",
                static_cast<long>(inode->ID()), transaction.ID(), fssh::status_text(status));
        }
    }
    bool size_changed = inode->Size() != inode->OldSize();
    bool time_changed = inode->Node().modified_time != inode->OldLastModified();
    fssh::status_code status = fssh::FSSH_OK;
    if (size_changed)
        status = index_size_change(transaction, inode);
    if (status == fssh::FSSH_OK && time_changed) {
        status = set_modified_time(transaction, inode, inode->Node().modified_time);
        if (status == fssh::FSSH_OK)
            status = inode->WriteNode(transaction);
    }
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    if (status != fssh::FSSH_OK)
        return status;
    if (size_changed || time_changed) {
        uint32_t mask = (time_changed ? fssh::FSSH_STAT_MODIFICATION_TIME : 0)
            | (size_changed ? fssh::FSSH_STAT_SIZE : 0);
        // Announcements only inform the kernel; the change stands either way.
        (void)fssh::announce_stat_changed(volume->ID(), inode->ID(), mask);
    }
    return fssh::FSSH_OK;
}

}  // namespace

bool wfs_can_page(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/, void* /*cookie*/)
{
    return false;
}

fssh::status_code wfs_open(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                           uint32_t open_mode, void** cookie)
{
    Inode* inode = inode_of(vnode);
    uint32_t access = open_mode & fssh::FSSH_O_RWMASK;
    if (inode->IsPlainDirectory() && access != fssh::FSSH_O_RDONLY)
        return fssh::FSSH_IS_A_DIRECTORY;
    if ((open_mode & fssh::FSSH_O_DIRECTORY) != 0 && !inode->IsPlainDirectory())
        return fssh::FSSH_NOT_A_DIRECTORY;
    bool truncate = (open_mode & fssh::FSSH_O_TRUNC) != 0;
    fssh::status_code status = check_truncation(open_mode);
    if (status == fssh::FSSH_OK)
        status = inode->CheckAccess(open_mode_to_access(static_cast<int32_t>(open_mode)));
    if (status != fssh::FSSH_OK)
        return status;

    file_cookie* new_cookie = new (std::nothrow)
        file_cookie{fssh::clock_usecs(), inode->Size(), open_mode & ~OPEN_OWNS_CHECK};
    if (new_cookie == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // Only regular files have contents to empty.
    if (truncate && inode->IsFile()) {
        status = truncate_on_open(inode);
        if (status != fssh::FSSH_OK) {
            delete new_cookie;
            return status;
        }
        new_cookie->last_size = 0;
    }
    *cookie = new_cookie;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_close(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                            void* /*cookie*/)
{
    return fssh::FSSH_OK;
}

fssh::status_code wfs_free_cookie(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                  void* cookie)
{
    Inode* inode = inode_of(vnode);
    file_cookie* file = cookie_of(cookie);
    Volume* volume = inode->GetVolume();
    bool is_check_thread = volume->CheckThread() != fssh::NO_THREAD
        && volume->CheckThread() == fssh::thread_find(nullptr);
    bool needs_trim = false;
    fssh::status_code status = fssh::FSSH_OK;
    if (!volume->IsReadOnly() && !is_check_thread
        && needs_close_transaction(inode, file, &needs_trim)) {
        status = finish_writer(inode, needs_trim);
    }
    abort_check_of(volume, cookie);
    delete file;
    return status;
}

fssh::status_code wfs_read(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode, void* /*cookie*/,
                           fssh::off_t position, void* buffer, size_t* length)
{
    Inode* inode = inode_of(vnode);
    if (!inode->IsFile()) {
        *length = 0;
        return inode->IsPlainDirectory() ? fssh::FSSH_IS_A_DIRECTORY
                                         : fssh::FSSH_INVALID_ARGUMENT;
    }
    return inode->ReadAt(position, static_cast<uint8_t*>(buffer), length);
}

fssh::status_code wfs_write(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode, void* cookie,
                            fssh::off_t position, const void* buffer, size_t* length)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    if (volume->IsReadOnly()) {
        *length = 0;
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    }
    if (!inode->IsFile()) {
        *length = 0;
        return inode->IsPlainDirectory() ? fssh::FSSH_IS_A_DIRECTORY
                                         : fssh::FSSH_INVALID_ARGUMENT;
    }
    // The data goes straight to the device, past the log: it may take only
    // blocks whose freeing a crash can no longer undo.
    fssh::status_code status = volume->GetJournal()->SettleFreedBlocks();
    if (status != fssh::FSSH_OK) {
        *length = 0;
        return status;
    }
    file_cookie* file = cookie_of(cookie);
    if ((file->open_mode & fssh::FSSH_O_APPEND) != 0)
        position = inode->Size();

    Transaction transaction;
    status = inode->WriteAt(transaction, position, static_cast<const uint8_t*>(buffer), length);
    if (status == fssh::FSSH_OK && transaction.IsStarted())
        status = transaction.Done();
    if (status != fssh::FSSH_OK)
        return status;

    fssh::ReadLocker locker(&inode->Lock());
    int64_t now = fssh::clock_usecs();
    if (!inode->IsDeleted() && inode->Size() != file->last_size
        && now - file->last_notification > INTERIM_ANNOUNCEMENT_USECS) {
        // Announcements only inform the kernel; the write stands either way.
        (void)fssh::announce_stat_changed(volume->ID(), inode->ID(),
                                          fssh::FSSH_STAT_MODIFICATION_TIME | fssh::FSSH_STAT_SIZE
                                              | fssh::FSSH_STAT_INTERIM_UPDATE);
        file->last_size = inode->Size();
        file->last_notification = now;
    }
    return fssh::FSSH_OK;
}

fssh::status_code wfs_set_flags(fssh::fs_volume* /*volume*/, fssh::fs_vnode* /*vnode*/,
                                void* cookie, uint32_t flags)
{
    file_cookie* file = cookie_of(cookie);
    file->open_mode = (file->open_mode & ~fssh::FSSH_O_APPEND) | (flags & fssh::FSSH_O_APPEND);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_fsync(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode)
{
    Inode* inode = inode_of(vnode);
    // The indices follow the writes of a file that is still open only when
    // it is closed; what a sync makes lasting must include them.
    if (needs_sync_transaction(inode)) {
        fssh::status_code status = finish_writer(inode, false);
        if (status != fssh::FSSH_OK)
            return status;
    }
    return inode->SyncStream();
}

}  // namespace wfs
