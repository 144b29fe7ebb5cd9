/*
 * Keeps the built-in size, last_modified and name indices in step with an inode. Each hook builds
 * an Index on the inode's volume and treats FSSH_NO_SUCH_INDEX as success. Inodes the index does
 * not cover get their remembered old value set directly.
 */
#include "wfs/inode/index_upkeep.h"

#include "kernel/clock.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"

namespace wfs {

fssh::status_code index_size_change(Transaction& transaction, Inode* inode)
{
    if (!inode->IsFile() || inode->IsDeleted()) {
        inode->SetOldSize(inode->Size());
        return fssh::FSSH_OK;
    }
    Index index(inode->GetVolume());
    fssh::status_code status = index.UpdateSize(transaction, inode);
    // A missing "size" index falls through, so the remembered old size still follows the size; any
    // other status, success included, goes back as is.
    if (status != fssh::FSSH_NO_SUCH_INDEX)
        return status;
    inode->SetOldSize(inode->Size());
    return fssh::FSSH_OK;
}

fssh::status_code set_modified_time(Transaction& transaction, Inode* inode, int64_t time)
{
    // The default -1 means now, turned into a volume time stamp.
    if (time == -1)
        time = time_stamp_from_usecs(fssh::wall_clock_usecs());
    if ((!inode->IsFile() && !inode->IsSymLink()) || inode->IsDeleted()) {
        inode->Node().modified_time = time;
        inode->SetOldLastModified(time);
        return fssh::FSSH_OK;
    }
    Index index(inode->GetVolume());
    fssh::status_code status = index.UpdateLastModified(transaction, inode, time);
    return status == fssh::FSSH_NO_SUCH_INDEX ? fssh::FSSH_OK : status;
}

fssh::status_code index_name_change(Transaction& transaction, Inode* inode, const char* old_name,
                                    const char* new_name)
{
    // A mode that is not indexed by name has no key to move.
    if (!indexed_by_name(inode->Mode()))
        return fssh::FSSH_OK;
    Index index(inode->GetVolume());
    fssh::status_code status = index.UpdateName(transaction, old_name, new_name, inode);
    return status == fssh::FSSH_NO_SUCH_INDEX ? fssh::FSSH_OK : status;
}

}  // namespace wfs
