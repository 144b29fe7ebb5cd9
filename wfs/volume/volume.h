#pragma once

// One mounted wfs volume: it owns the device descriptor, the in-memory copy of
// the superblock, the block cache, the journal, the block allocator, the root
// and index root inodes, the list of open live queries and the list of removed
// inodes still in use. It mounts a volume (superblock check, log replay,
// bitmap scan, root directory), validates block runs, and switches itself to
// read-only when it meets corrupt data.

#include "block_cache/block_cache.h"
#include "kernel/kernel_stat.h"
#include "kernel/lock.h"
#include "kernel/status.h"
#include "kernel/thread.h"
#include "vfs/fs_interface.h"
#include "wfs/format/block_run.h"
#include "wfs/format/super_block.h"
#include "wfs/volume/block_allocator.h"
#include "wfs/volume/doubly_linked_list.h"
#include "wfs/volume/live_query.h"
#include "wfs/volume/transaction_observer.h"
#include "wfs/volume/volume_node_ops.h"

#include <cstdint>

namespace wfs {

class CheckVisitor;
class Inode;
class Journal;
class Transaction;

// Mount flags.
constexpr uint32_t MOUNT_READ_ONLY = 0x1;

// Format flags.
constexpr uint32_t FORMAT_NO_INDICES = 0x1;

// The attribute of the root directory that holds the volume's random id.
constexpr char VOLUME_ID_ATTRIBUTE[] = "wy:volume_id";

class Volume {
public:
    // `node_ops` does the steps that work on inodes; it must outlive the
    // volume.
    Volume(fssh::fs_volume* fs_volume, const volume_node_ops& node_ops);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Opens the device (read-only when MOUNT_READ_ONLY is set or the device
    // refuses writing), checks the superblock, replays the log (a failed
    // replay leaves the volume read-only; a read-only volume whose log needs
    // replaying is mounted unreplayed, or refused (FSSH_READ_ONLY_FILE_SYSTEM)
    // with FSSH_MOUNT_CONSISTENT_ONLY), scans the block bitmap and loads
    // the root directory. On failure nothing stays open.
    fssh::status_code Mount(const char* device_path, uint32_t flags);

    // Releases the root directory and the index root, flushes the log and every changed block,
    // and closes the device. Always FSSH_OK.
    fssh::status_code Unmount();

    // Writes the unlogged transactions to the log and every changed block to
    // the device, then flushes the device (not on a read-only volume).
    // Returns the first failure; a failed log write turns the volume
    // read-only.
    fssh::status_code Sync();

    // Writes a new volume named `name` with blocks of `block_size` bytes over
    // the whole open device `device` (which stays open). FSSH_INVALID_ARGUMENT
    // for a name with '/' or an unsupported block size, and FSSH_NO_SPACE for
    // a device too small for the bitmap, the log, a root directory and (unless
    // FORMAT_NO_INDICES) the index root and the default indices, before the
    // device is touched. The root directory carries a random volume id. The
    // old superblock is wiped first and the new one written last, after
    // everything else is on stable storage: a format that fails or is
    // interrupted leaves no valid-looking volume behind.
    fssh::status_code Format(int device, const char* name, uint32_t block_size, uint32_t flags);

    // Reads the first 1024 bytes of `device` and copies out the superblock
    // when it passes the check. FSSH_IO_ERROR for a short read,
    // FSSH_INVALID_ARGUMENT for a superblock that fails the check.
    static fssh::status_code Probe(int device, disk_super_block* super_block);

    // The superblock check on the first 1024 bytes of a device (or a logged
    // copy of block 0); on success *offset is 512.
    static fssh::status_code CheckSuperBlock(const uint8_t* data, off_t* offset);

    // Reports corrupt data and makes the volume read-only.
    void MarkCorrupt();

    // FSSH_OK when `run` lies inside a group of the volume; otherwise marks
    // the volume corrupt, reports the run and gives FSSH_CORRUPT_DATA.
    fssh::status_code CheckRun(block_run run);

    // Writes the in-memory superblock to device offset 512.
    fssh::status_code StoreSuperBlock();

    bool IsReadOnly() const { return (flags_ & VOLUME_READ_ONLY) != 0; }
    // Turns the volume read-only until it is mounted again.
    void SetReadOnly() { flags_ |= VOLUME_READ_ONLY; }

    // Whether `block` can hold an inode: behind the log area and on the volume
    // (block_count itself is beyond it).
    bool IsInodeBlockOnVolume(int64_t block) const;

    // The vnode hooks the volume's inodes are published with; set before
    // Mount by whoever mounts the volume in the kernel.
    fssh::vnode_ops* VnodeOps() const { return vnode_ops_; }
    void SetVnodeOps(fssh::vnode_ops* ops) { vnode_ops_ = ops; }

    // Whether `block` lies after the log end position and on the volume; used
    // by the B+tree validation.
    bool IsInodeBlockInRange(int64_t block) const;

    // CheckRun for a run named in the log: it must also lie on the volume and
    // outside the log area (block 0 and the bitmap may be named).
    fssh::status_code CheckLoggedRun(block_run run);

    // The "wfs volume" lock, held around whole-volume operations. A lock
    // never waits in the single-threaded kernel, and its misuse ends the
    // process.
    void Lock() { (void)fssh::mutex_lock(&lock_); }
    void Unlock() { (void)fssh::mutex_unlock(&lock_); }

    int64_t RunToBlock(block_run run) const { return run_to_block(run, group_shift_); }
    block_run BlockToRun(int64_t block) const { return block_to_run(block, group_shift_); }
    fssh::ino_t ToVnodeID(block_run run) const { return RunToBlock(run); }

    fssh::fs_volume* FSVolume() const { return fs_volume_; }
    // The kernel's id of the mount, -1 without a kernel record.
    fssh::dev_t ID() const { return fs_volume_ != nullptr ? fs_volume_->id : -1; }
    int Device() const { return device_; }
    disk_super_block& SuperBlock() { return super_block_; }
    const disk_super_block& SuperBlock() const { return super_block_; }
    uint32_t DeviceBlockSize() const { return device_block_size_; }
    uint32_t BlockSize() const { return block_size_; }
    uint32_t BlockShift() const { return block_shift_; }
    uint32_t AllocationGroupShift() const { return group_shift_; }
    int32_t AllocationGroups() const { return super_block_.group_count; }
    int64_t NumBlocks() const { return super_block_.block_count; }
    int64_t UsedBlocks() const { return super_block_.used_block_count; }
    int64_t FreeBlocks() const { return NumBlocks() - UsedBlocks(); }
    uint32_t InodeSize() const { return static_cast<uint32_t>(super_block_.inode_size); }
    block_run LogArea() const { return super_block_.log_area; }
    block_run Root() const { return super_block_.root_inode; }
    block_run Indices() const { return super_block_.index_root; }
    const char* Name() const { return super_block_.volume_name; }

    BlockAllocator& Allocator() { return allocator_; }
    Journal* GetJournal() const { return journal_; }
    fssh::block_cache* BlockCache() const { return block_cache_; }

    // Journal positions of the oldest entry still in the log and of the next
    // entry (low 32 bits of the superblock's log start and log end).
    int32_t LogStart() const { return log_start_; }
    int32_t LogEnd() const { return log_end_; }
    void SetLogStart(int32_t start) { log_start_ = start; }
    void SetLogEnd(int32_t end) { log_end_ = end; }

    Inode* RootNode() const { return root_node_; }
    // Set by the node operations once the root directory is loaded or made.
    void SetRootNode(Inode* node) { root_node_ = node; }
    Inode* IndicesNode() const { return indices_node_; }
    void SetIndicesNode(Inode* node) { indices_node_ = node; }

    // Every attribute change is reported to the live queries.
    bool HasLiveQueryFor(const char* /*attribute*/) const { return true; }

    // Link or unlink a live query, under the query lock.
    void RegisterQuery(LiveQuery* query);
    void UnregisterQuery(LiveQuery* query);

    // Under the query lock, passes a change of an indexed value to every
    // live query (LiveQuery::ValueChanged).
    void NotifyLiveQueries(Inode* inode, const char* attribute, uint32_t type,
        const uint8_t* old_key, size_t old_length, const uint8_t* new_key, size_t new_length);

    // Inodes with FLAG_DELETED that are still referenced and not in a
    // transaction.
    TransactionObserverList& RemovedInodes() { return removed_inodes_; }

    // The thread running a check (-1 when none) and the active checker.
    fssh::thread_id CheckThread() const { return check_thread_; }
    void SetCheckThread(fssh::thread_id thread) { check_thread_ = thread; }
    CheckVisitor* GetCheckVisitor() const { return check_visitor_; }
    void SetCheckVisitor(CheckVisitor* visitor) { check_visitor_ = visitor; }

private:
    static constexpr uint32_t VOLUME_READ_ONLY = 0x1;

    fssh::status_code ReadSuperBlock(int device);
    fssh::status_code PrepareNewVolume(int device, const char* name, uint32_t block_size,
                                       fssh::off_t device_size, uint32_t flags);
    void ReleaseNewVolumeNodes();
    fssh::status_code FinishNewVolume();
    fssh::status_code FailFormat(fssh::status_code status);
    fssh::status_code FailMount(fssh::status_code status);
    void ReleaseRootNodes();
    void DeleteIndicesNode();
    void ReportInvalidRun(block_run run);

    fssh::fs_volume* fs_volume_;
    const volume_node_ops* node_ops_;
    int device_ = -1;
    disk_super_block super_block_;
    uint32_t device_block_size_ = 512;
    uint32_t block_size_ = 0;
    uint32_t block_shift_ = 0;
    uint32_t group_shift_ = 0;
    BlockAllocator allocator_;
    fssh::mutex lock_;
    Journal* journal_ = nullptr;
    int32_t log_start_ = 0;
    int32_t log_end_ = 0;
    fssh::vnode_ops* vnode_ops_ = nullptr;
    Inode* root_node_ = nullptr;
    Inode* indices_node_ = nullptr;
    fssh::mutex query_lock_;
    DoublyLinkedList<LiveQuery> queries_;
    uint32_t flags_ = 0;
    bool holding_super_block_ = false;
    fssh::block_cache* block_cache_ = nullptr;
    fssh::thread_id check_thread_ = fssh::NO_THREAD;
    CheckVisitor* check_visitor_ = nullptr;
    TransactionObserverList removed_inodes_;
};

}  // namespace wfs
