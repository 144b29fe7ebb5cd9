#include "wfs/volume/volume.h"

#include "kernel/debug.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "vfs/fs_mount.h"
#include "vfs/vnode_services.h"
#include "wfs/volume/device_opener.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"

#include <cstring>
#include <new>

namespace wfs {

Volume::Volume(fssh::fs_volume* fs_volume, const volume_node_ops& node_ops)
    : fs_volume_(fs_volume), node_ops_(&node_ops), allocator_(this)
{
    memset(&super_block_, 0, sizeof(super_block_));
    fssh::mutex_init(&lock_, "wfs volume");
    fssh::mutex_init(&query_lock_, "wfs queries");
}

Volume::~Volume()
{
    fssh::mutex_destroy(&query_lock_);
    fssh::mutex_destroy(&lock_);
}

fssh::status_code Volume::CheckSuperBlock(const uint8_t* data, off_t* offset)
{
    return check_super_block(data, offset);
}

fssh::status_code Volume::Probe(int device, disk_super_block* super_block)
{
    uint8_t buffer[SUPER_BLOCK_AREA_SIZE];
    if (fssh::fssh_pread(device, 0, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer)))
        return fssh::FSSH_IO_ERROR;
    off_t offset;
    if (CheckSuperBlock(buffer, &offset) != fssh::FSSH_OK)
        return fssh::FSSH_INVALID_ARGUMENT;
    memcpy(super_block, buffer + offset, sizeof(*super_block));
    return fssh::FSSH_OK;
}

fssh::status_code Volume::ReadSuperBlock(int device)
{
    uint8_t buffer[SUPER_BLOCK_AREA_SIZE];
    off_t offset;
    if (fssh::fssh_pread(device, 0, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer))
        || CheckSuperBlock(buffer, &offset) != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("invalid superblock!\n");
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    memcpy(&super_block_, buffer + offset, sizeof(super_block_));
    block_size_ = super_block_.block_size;
    block_shift_ = super_block_.block_shift;
    group_shift_ = static_cast<uint32_t>(super_block_.group_shift);
    return fssh::FSSH_OK;
}

fssh::status_code Volume::Mount(const char* device_path, uint32_t flags)
{
    uint32_t mode = (flags & MOUNT_READ_ONLY) != 0 ? fssh::FSSH_O_RDONLY : fssh::FSSH_O_RDWR;
    DeviceOpener opener(device_path, mode);
    device_ = opener.Device();
    if (device_ < 0)
        return device_;
    if (opener.IsReadOnly())
        flags_ |= VOLUME_READ_ONLY;

    fssh::status_code status = ReadSuperBlock(device_);
    if (status != fssh::FSSH_OK)
        return status;

    fssh::off_t device_size;
    if (opener.GetSize(&device_size, &device_block_size_) != fssh::FSSH_OK)
        return fssh::FSSH_ERROR;
    int64_t volume_size = NumBlocks() << block_shift_;
    if (device_size < volume_size) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("Disk size (%ld bytes) < file system size (%ld bytes)!\n",
            static_cast<long>(device_size), static_cast<long>(volume_size));
        return fssh::FSSH_INVALID_ARGUMENT;
    }

    log_start_ = static_cast<int32_t>(super_block_.log_start);
    log_end_ = static_cast<int32_t>(super_block_.log_end);
    // Without its log replayed the volume is not consistent, and a read-only
    // mount must not write the replay.
    if (IsReadOnly() && log_start_ != log_end_ && (flags & fssh::FSSH_MOUNT_CONSISTENT_ONLY) != 0) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("The volume's log needs to be replayed, which a read-only mount "
                           "cannot do: mount it writable once.\n");
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    }

    block_cache_ = opener.InitCache(NumBlocks(), block_size_);
    if (block_cache_ == nullptr)
        return fssh::FSSH_ERROR;

    journal_ = new (std::nothrow) Journal(this);
    if (journal_ == nullptr)
        return FailMount(fssh::FSSH_NO_MEMORY);
    status = journal_->InitCheck();
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("could not initialize journal: %s!\n", fssh::status_text(status));
        return FailMount(status);
    }

    if (journal_->ReplayJournal() != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("Replaying log failed, data may be corrupted, volume read-only.\n");
        flags_ |= VOLUME_READ_ONLY;
    }

    status = allocator_.Initialize(true);
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("could not initialize block bitmap allocator!\n");
        return FailMount(status);
    }

    status = node_ops_->load_root_nodes(*this);
    if (status != fssh::FSSH_OK)
        return FailMount(status);

    opener.Keep();
    return fssh::FSSH_OK;
}

// Undoes what a failed mount or format made besides the device and the block
// cache, which the device opener closes and deletes without writing back. A
// failed mount keeps its log replay, which left a consistent volume, but
// writes nothing after that (such as a repair of the bitmap): the journal is
// abandoned, and deleted while the cache still exists.
fssh::status_code Volume::FailMount(fssh::status_code status)
{
    if (journal_ != nullptr)
        journal_->Abandon();
    delete journal_;
    journal_ = nullptr;
    block_cache_ = nullptr;
    device_ = -1;
    return status;
}

bool Volume::IsInodeBlockOnVolume(int64_t block) const
{
    return block >= RunToBlock(LogArea()) + LogArea().length && block < NumBlocks();
}

// The root directory belongs to its vnode once published: the kernel deletes
// it when the reference goes. The index root is the volume's own.
void Volume::ReleaseRootNodes()
{
    if (root_node_ != nullptr) {
        // The volume holds the root's reference, so the kernel knows it.
        if (fs_volume_ != nullptr)
            (void)fssh::put_vnode(fs_volume_, ToVnodeID(Root()));
        else
            node_ops_->delete_node(root_node_);
        root_node_ = nullptr;
    }
}

void Volume::DeleteIndicesNode()
{
    if (indices_node_ != nullptr)
        node_ops_->delete_node(indices_node_);
    indices_node_ = nullptr;
}

fssh::status_code Volume::Unmount()
{
    ReleaseRootNodes();
    allocator_.Shutdown();
    delete journal_;
    journal_ = nullptr;
    DeleteIndicesNode();
    fssh::block_cache_delete(block_cache_, !IsReadOnly());
    block_cache_ = nullptr;
    // The journal wrote and flushed everything before; closing only gives
    // the device back.
    (void)fssh::fssh_close(device_);
    device_ = -1;
    return fssh::FSSH_OK;
}

fssh::status_code Volume::Sync()
{
    fssh::status_code status = journal_->FlushAll();
    if (status != fssh::FSSH_OK || IsReadOnly())
        return status;
    // The log and the home blocks are written; the device must keep them
    // through a power cut too.
    return fssh::fssh_flush_device(device_);
}

void Volume::MarkCorrupt()
{
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("Disk corrupted... switch to read-only mode!\n");
    flags_ |= VOLUME_READ_ONLY;
}

void Volume::ReportInvalidRun(block_run run)
{
    MarkCorrupt();
    fssh::debug_printf("wfs: ");
    fssh::debug_printf("*** invalid run(%d,%d,%d)\n", static_cast<int>(run.allocation_group),
        static_cast<int>(run.start), static_cast<int>(run.length));
}

fssh::status_code Volume::CheckRun(block_run run)
{
    int64_t group_size = int64_t{1} << group_shift_;
    if (run.allocation_group < 0 || run.allocation_group > AllocationGroups()
        || run.start > group_size || run.length == 0 || run.start + run.length > group_size) {
        ReportInvalidRun(run);
        return fssh::FSSH_CORRUPT_DATA;
    }
    return fssh::FSSH_OK;
}

fssh::status_code Volume::CheckLoggedRun(block_run run)
{
    fssh::status_code status = CheckRun(run);
    if (status != fssh::FSSH_OK)
        return status;
    int64_t first = RunToBlock(run);
    int64_t end = first + run.length;
    int64_t log_first = RunToBlock(LogArea());
    int64_t log_end = log_first + LogArea().length;
    if (first < 0 || end > NumBlocks() || (first < log_end && end > log_first)) {
        ReportInvalidRun(run);
        return fssh::FSSH_CORRUPT_DATA;
    }
    return fssh::FSSH_OK;
}

fssh::status_code Volume::StoreSuperBlock()
{
    // A volume being written keeps its superblock in memory until the rest
    // of it is on disk (Format writes it last).
    if (holding_super_block_)
        return fssh::FSSH_OK;
    ssize_t written = fssh::fssh_pwrite(device_, SUPER_BLOCK_OFFSET, &super_block_,
        sizeof(super_block_));
    return written == static_cast<ssize_t>(sizeof(super_block_)) ? fssh::FSSH_OK
                                                                : fssh::FSSH_IO_ERROR;
}

bool Volume::IsInodeBlockInRange(int64_t block) const
{
    return block > super_block_.log_end && block < NumBlocks();
}

void Volume::RegisterQuery(LiveQuery* query)
{
    fssh::MutexLocker locker(&query_lock_);
    queries_.Add(query);
}

void Volume::UnregisterQuery(LiveQuery* query)
{
    fssh::MutexLocker locker(&query_lock_);
    queries_.Remove(query);
}

void Volume::NotifyLiveQueries(Inode* inode, const char* attribute, uint32_t type,
    const uint8_t* old_key, size_t old_length, const uint8_t* new_key, size_t new_length)
{
    fssh::MutexLocker locker(&query_lock_);
    for (LiveQuery* query = queries_.First(); query != nullptr;
         query = DoublyLinkedList<LiveQuery>::Next(query)) {
        query->ValueChanged(inode, attribute, type, old_key, old_length, new_key, new_length);
    }
}

}  // namespace wfs
