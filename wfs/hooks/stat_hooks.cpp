#include "kernel/clock.h"
#include "vfs/announcements.h"
#include "vfs/permissions.h"
#include "vfs/write_stat_mask.h"
#include "wfs/format/time_stamp.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/index_upkeep.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/inode_stat.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

namespace wfs {

namespace {

constexpr uint32_t PERMISSION_BITS = 0xfff;

int64_t to_time_stamp(const fssh::kernel_timespec& time)
{
    return encode_time_stamp(time.tv_sec, static_cast<int32_t>(time.tv_nsec));
}

// Who may change what: the superuser anything, the owner the permissions and
// the times (owner, group and permissions follow may_set_owner, may_set_group
// and may_set_mode), a writer the times and the clearing of the set-id bits.
struct StatRights {
    bool owner;
    bool writable;
};

// A size change: only regular files, only with write access; the grown part
// reads as zeros.
fssh::status_code change_size(Transaction& transaction, Inode* inode, int64_t size,
                              const StatRights& rights)
{
    if (inode->IsPlainDirectory())
        return fssh::FSSH_IS_A_DIRECTORY;
    if (!inode->IsFile())
        return fssh::FSSH_INVALID_ARGUMENT;
    if (!rights.writable)
        return fssh::FSSH_NOT_PERMITTED;
    int64_t old_size = inode->Size();
    fssh::status_code status = inode->SetSize(transaction, size);
    if (status == fssh::FSSH_OK && size > old_size)
        status = inode->ZeroFill(old_size, size);
    if (status != fssh::FSSH_OK)
        return status;
    // A size change is a change of the contents.
    status = index_size_change(transaction, inode);
    if (status == fssh::FSSH_OK)
        status = set_modified_time(transaction, inode);
    return status;
}

// Applies the fields of the mask to the inode in memory; *touched tells
// whether the change time must follow.
fssh::status_code apply_stat(Transaction& transaction, Inode* inode, const fssh::kernel_stat* stat,
                             uint32_t mask, const StatRights& rights, bool* touched)
{
    wfs_inode& node = inode->Node();
    if ((mask & fssh::FSSH_STAT_SIZE) != 0 && stat->st_size != inode->Size()) {
        fssh::status_code status = change_size(transaction, inode, stat->st_size, rights);
        if (status != fssh::FSSH_OK)
            return status;
        *touched = true;
    }
    if ((mask & fssh::FSSH_STAT_UID) != 0) {
        if (!fssh::may_set_owner(static_cast<uint32_t>(node.uid), stat->st_uid))
            return fssh::FSSH_NOT_PERMITTED;
        node.uid = static_cast<int32_t>(stat->st_uid);
        *touched = true;
    }
    if ((mask & fssh::FSSH_STAT_GID) != 0) {
        if (!fssh::may_set_group(static_cast<uint32_t>(node.uid),
                                 static_cast<uint32_t>(node.gid), stat->st_gid))
            return fssh::FSSH_NOT_PERMITTED;
        node.gid = static_cast<int32_t>(stat->st_gid);
        *touched = true;
    }
    if ((mask & fssh::FSSH_STAT_MODE) != 0) {
        if (!fssh::may_set_mode(rights.owner, rights.writable,
                                static_cast<uint32_t>(node.mode), stat->st_mode))
            return fssh::FSSH_NOT_PERMITTED;
        node.mode = static_cast<int32_t>((static_cast<uint32_t>(node.mode) & ~PERMISSION_BITS)
                                         | (stat->st_mode & PERMISSION_BITS));
        *touched = true;
    }
    uint32_t time_bits = fssh::FSSH_STAT_CREATION_TIME | fssh::FSSH_STAT_MODIFICATION_TIME;
    if ((mask & time_bits) != 0 && !rights.owner && !rights.writable)
        return fssh::FSSH_NOT_PERMITTED;
    if ((mask & fssh::FSSH_STAT_CREATION_TIME) != 0) {
        node.create_time = to_time_stamp(stat->st_crtim);
        *touched = true;
    }
    if ((mask & fssh::FSSH_STAT_MODIFICATION_TIME) != 0) {
        fssh::status_code status = set_modified_time(transaction, inode,
                                                     to_time_stamp(stat->st_mtim));
        if (status != fssh::FSSH_OK)
            return status;
        *touched = true;
    }
    return fssh::FSSH_OK;
}

}  // namespace

fssh::status_code wfs_access(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode, uint32_t bits)
{
    return inode_of(vnode)->CheckAccess(static_cast<int32_t>(bits));
}

fssh::status_code wfs_read_stat(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                fssh::kernel_stat* stat)
{
    fill_inode_stat(inode_of(vnode), stat);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_write_stat(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                 const fssh::kernel_stat* stat, uint32_t mask)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    // The zeros of a grown file go straight to the device, past the log:
    // they may take only blocks whose freeing a crash can no longer undo.
    if ((mask & fssh::FSSH_STAT_SIZE) != 0) {
        fssh::status_code settled = volume->GetJournal()->SettleFreedBlocks();
        if (settled != fssh::FSSH_OK)
            return settled;
    }
    uint32_t user = fssh::get_current_user_id();
    StatRights rights;
    rights.owner = user == 0 || user == static_cast<uint32_t>(inode->Node().uid);
    rights.writable = inode->CheckAccess(ACCESS_WRITE) == fssh::FSSH_OK;

    Transaction transaction(volume, inode->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    inode->LockInTransaction(transaction);
    bool touched = false;
    fssh::status_code status = apply_stat(transaction, inode, stat, mask, rights, &touched);
    if (status != fssh::FSSH_OK)
        return status;
    if ((mask & fssh::FSSH_STAT_CHANGE_TIME) != 0 || touched) {
        if (!rights.owner && !rights.writable)
            return fssh::FSSH_NOT_PERMITTED;
        inode->Node().change_time = (mask & fssh::FSSH_STAT_CHANGE_TIME) != 0
            ? to_time_stamp(stat->st_ctim)
            : current_time_stamp();
    }
    status = inode->WriteNode(transaction);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    // Announcements only inform the kernel; the change stands either way.
    if (status == fssh::FSSH_OK)
        (void)fssh::announce_stat_changed(volume->ID(), inode->ID(), mask);
    return status;
}

}  // namespace wfs
