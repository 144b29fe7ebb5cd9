/*
 * Adapts an Inode to the TreeStream interface: each call forwards to the inode, and only BlockAt
 * adds work by mapping a stream offset onto a device block.
 */
#include "wfs/inode/inode_tree_stream.h"

#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

namespace wfs {

Volume* InodeTreeStream::GetVolume() const
{
    return inode_->GetVolume();
}

fssh::ino_t InodeTreeStream::ID() const
{
    return inode_->ID();
}

int32_t InodeTreeStream::Mode() const
{
    return inode_->Mode();
}

int64_t InodeTreeStream::Size() const
{
    return inode_->Size();
}

fssh::status_code InodeTreeStream::BlockAt(int64_t offset, int64_t* block) const
{
    block_run run;
    int64_t run_start;
    fssh::status_code status = inode_->FindRun(offset, run, run_start);
    if (status != fssh::FSSH_OK)
        return status;
    Volume* volume = inode_->GetVolume();
    // The offset's distance into its run, in blocks; with a block shift of 11, an offset 5000
    // bytes past run_start gives index 2.
    int64_t index = (offset - run_start) >> volume->BlockShift();
    // A run from FindRun that does not cover the offset is reported as corrupt.
    if (offset < run_start || index >= run.length)
        return fssh::FSSH_CORRUPT_DATA;
    *block = volume->RunToBlock(run) + index;
    return fssh::FSSH_OK;
}

fssh::status_code InodeTreeStream::SetSize(Transaction& transaction, int64_t size)
{
    return inode_->SetSize(transaction, size);
}

}  // namespace wfs
