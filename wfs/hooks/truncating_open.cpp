/*
 * Enforces the rules for an open that truncates. check_truncation looks at the access bits only
 * when O_TRUNC is set. mark_truncated moves the size index entry, stamps a new modification time,
 * copies that same stamp into change_time and writes the inode in the caller's transaction.
 */
#include "wfs/hooks/truncating_open.h"

#include "kernel/clock.h"
#include "kernel/open_mode.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/index_upkeep.h"
#include "wfs/inode/inode.h"

namespace wfs {

fssh::status_code check_truncation(uint32_t open_mode)
{
    if ((open_mode & fssh::FSSH_O_TRUNC) == 0)
        return fssh::FSSH_OK;
    uint32_t access = open_mode & fssh::FSSH_O_RWMASK;
    if (access != fssh::FSSH_O_WRONLY && access != fssh::FSSH_O_RDWR)
        return fssh::FSSH_NOT_PERMITTED;
    return fssh::FSSH_OK;
}

fssh::status_code mark_truncated(Transaction& transaction, Inode* inode)
{
    fssh::status_code status = index_size_change(transaction, inode);
    if (status == fssh::FSSH_OK)
        status = set_modified_time(transaction, inode);
    if (status != fssh::FSSH_OK)
        return status;
    // The change time takes the stamp set_modified_time just left, so both times are equal after a
    // truncation.
    inode->Node().change_time = inode->Node().modified_time;
    return inode->WriteNode(transaction);
}

}  // namespace wfs
