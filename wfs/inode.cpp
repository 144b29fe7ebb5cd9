/*
 * Loads, checks, writes and frees the in-memory inode, and ties it to transactions. A loaded inode
 * copies its block from the block cache, then opens a directory tree or a file cache as its kind
 * needs; any failure is kept in load_status_ for InitCheck to report. A new inode is built in
 * memory over a block zeroed in the transaction. WriteNode puts the node back into its block
 * within a transaction. LockInTransaction joins an inode to a transaction, and the transaction's
 * callbacks then keep the changes or restore the saved state before the lock and vnode reference
 * are given up.
 */
#include "wfs/inode.h"

#include "block_cache/block_cache.h"
#include "block_cache/cached_block_holder.h"
#include "kernel/clock.h"
#include "kernel/debug.h"
#include "vfs/file_cache.h"
#include "vfs/file_map.h"
#include "vfs/permissions.h"
#include "vfs/vnode_services.h"
#include "wfs/directory_tree.h"
#include "wfs/stream_geometry.h"
#include "wfs/time_stamp.h"
#include "wfs/transaction.h"
#include "wfs/volume.h"

#include <cstring>

namespace wfs {

int32_t open_mode_to_access(int32_t open_mode)
{
    static constexpr int32_t ACCESS_OF_OPEN_MODE[] = {ACCESS_READ, ACCESS_WRITE,
                                                      ACCESS_READ | ACCESS_WRITE, 0};
    // The masked access bits index the table: 0 gives read, 1 write, 2 both, and 3 no access at
    // all.
    return ACCESS_OF_OPEN_MODE[open_mode & OPEN_ACCESS_MASK];
}

Inode::Inode(Volume* volume, fssh::ino_t id) : volume_(volume), id_(id)
{
    fssh::rw_lock_init(&lock_, "wfs inode");
    fssh::recursive_lock_init(&small_data_lock_, "wfs inode small data");
    memset(&node_, 0, sizeof(node_));

    // A failure here is not raised: it stays in load_status_, and InitCheck returns it to whoever
    // checks the inode.
    load_status_ = ReloadNode();
    if (load_status_ != fssh::FSSH_OK)
        return;
    // The size and modification time as loaded; SaveTransactionState copies them, so an abort can
    // bring them back.
    old_size_ = node_.data.size;
    old_last_modified_ = node_.modified_time;
    if (IsDirectory()) {
        load_status_ = OpenTree();
        if (load_status_ != fssh::FSSH_OK)
            return;
    }
    // The status is ignored here; InitCheck reports FSSH_NO_MEMORY later if a cache or map that
    // the inode needs is still missing.
    CreateFileCache();
}

Inode::Inode(Volume* volume, Transaction& transaction, fssh::ino_t id, int32_t mode,
             block_run run)
    : volume_(volume), id_(id)
{
    fssh::rw_lock_init(&lock_, "wfs inode");
    fssh::recursive_lock_init(&small_data_lock_, "wfs inode small data");
    memset(&node_, 0, sizeof(node_));

    // The inode's block is zeroed in the transaction and released at once. The node is filled only
    // in memory here, so it reaches that block only through a later WriteNode.
    if (fssh::block_cache_get_zeroed(volume->BlockCache(), id, transaction.ID()) == nullptr) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("Could not read inode block %ld: %s!\n", static_cast<long>(id),
                           fssh::status_text(fssh::FSSH_NO_MEMORY));
        load_status_ = fssh::FSSH_NO_MEMORY;
        return;
    }
    node_.magic = INODE_MAGIC;
    node_.inode_run = run;
    node_.mode = mode;
    node_.flags = FLAG_IN_USE;
    int64_t now = time_stamp_from_usecs(fssh::wall_clock_usecs());
    node_.change_time = now;
    node_.modified_time = now;
    node_.create_time = now;
    node_.inode_size = static_cast<int32_t>(volume->InodeSize());
    // The in-memory record of the last modification starts at the creation stamp, so it agrees
    // with modified_time.
    old_last_modified_ = now;
    fssh::block_cache_put(volume->BlockCache(), id);
}

Inode::~Inode()
{
    fssh::file_cache_delete(file_cache_);
    fssh::file_map_delete(file_map_);
    delete_directory_tree(tree_);
    fssh::recursive_lock_destroy(&small_data_lock_);
    fssh::rw_lock_destroy(&lock_);
}

// The one place where a loaded directory gets its B+tree.
fssh::status_code Inode::OpenTree()
{
    return open_directory_tree(this, &tree_);
}

fssh::status_code Inode::CreateFileCache()
{
    if (!HasFileContents())
        return fssh::FSSH_OK;
    // Each object is created only when it is missing. If only one of the two was made, a later
    // call retries the other; the size passed is the stream size at call time.
    if (file_cache_ == nullptr)
        file_cache_ = fssh::file_cache_create(volume_->ID(), id_, Size());
    if (file_map_ == nullptr)
        file_map_ = fssh::file_map_create(volume_->ID(), id_, Size());
    return file_cache_ != nullptr && file_map_ != nullptr ? fssh::FSSH_OK : fssh::FSSH_NO_MEMORY;
}

fssh::status_code Inode::InitCheck(bool check_node) const
{
    if (load_status_ != fssh::FSSH_OK)
        return load_status_;
    // The deep check of the node against the super block runs only on request.
    bool corrupt = check_node && check_loaded_inode(node_, volume_->SuperBlock()) != fssh::FSSH_OK;
    // Whatever the caller checked already, the record must be the inode of
    // its own block and its stream levels must agree, or reading it would go
    // astray.
    if (corrupt || volume_->ToVnodeID(node_.inode_run) != id_
        || CheckStreamLevels() != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("inode at block %ld corrupt!\n", static_cast<long>(id_));
        return fssh::FSSH_CORRUPT_DATA;
    }
    // An inode with file contents is unusable without both its file cache and its file map.
    if (HasFileContents() && (file_cache_ == nullptr || file_map_ == nullptr))
        return fssh::FSSH_NO_MEMORY;
    return fssh::FSSH_OK;
}

// The level fields of the stream against its runs: direct runs used from the
// front and summing to direct_end, each level starting where the one before
// ends, a double indirect level of whole data runs within its capacity, and a
// size within what is allocated.
fssh::status_code Inode::CheckStreamLevels() const
{
    if (!HasDataStream())
        return fssh::FSSH_OK;
    const data_stream& data = node_.data;
    int64_t direct_bytes = 0;
    bool ended = false;
    for (const block_run& run : data.direct) {
        // Once a direct slot is empty, every later slot must be empty too; a run after a gap makes
        // the stream corrupt.
        if (run.IsEmpty()) {
            ended = true;
            continue;
        }
        if (ended || CheckStreamRun(run) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        // A run's length is in blocks, so with 4096-byte blocks (shift 12), runs of 2 and 3 blocks
        // give 5 << 12 = 20480 bytes, which must equal direct_end.
        direct_bytes += int64_t{run.length} << volume_->BlockShift();
    }
    if (direct_bytes != data.direct_end)
        return fssh::FSSH_CORRUPT_DATA;

    int64_t allocated = data.direct_end;
    if (data.indirect.IsEmpty()) {
        // Without an indirect level there can be no bytes mapped through it and no double indirect
        // level.
        if (data.indirect_end != 0 || !data.double_indirect.IsEmpty())
            return fssh::FSSH_CORRUPT_DATA;
    } else {
        if (CheckStreamRun(data.indirect) != fssh::FSSH_OK || data.indirect_end < data.direct_end)
            return fssh::FSSH_CORRUPT_DATA;
        allocated = data.indirect_end;
    }

    if (data.double_indirect.IsEmpty()) {
        if (data.double_indirect_end != 0)
            return fssh::FSSH_CORRUPT_DATA;
    } else {
        StreamGeometry geometry(volume_->BlockSize(), volume_->BlockShift(),
                                data.double_indirect.length);
        // The bytes the double indirect level maps. This must be a whole number of data runs, e.g.
        // 0, run_bytes or 2 * run_bytes, and no more than the level can address.
        int64_t covered = data.double_indirect_end - data.indirect_end;
        if (CheckStreamRun(data.double_indirect) != fssh::FSSH_OK || covered < 0
            || covered % geometry.run_bytes != 0 || covered > geometry.LevelBytes()) {
            return fssh::FSSH_CORRUPT_DATA;
        }
        allocated = data.double_indirect_end;
    }
    // The size may be below what is allocated, since preallocated blocks are allowed, but never
    // above it.
    if (data.size < 0 || data.size > allocated)
        return fssh::FSSH_CORRUPT_DATA;
    return fssh::FSSH_OK;
}

fssh::status_code Inode::ReloadNode()
{
    const void* data;
    fssh::status_code status = fssh::block_cache_get_etc(volume_->BlockCache(), id_, &data);
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("Failed to read block %ld from disk: %s!\n", static_cast<long>(id_),
                           fssh::status_text(status));
        return status;
    }
    memcpy(&node_, data, sizeof(node_));
    // Only permanent flags are taken from disk. Memory-only flags are dropped here, and
    // RestoreTransactionState adds its saved ones back after a reload.
    node_.flags &= FLAG_PERMANENT_MASK;
    fssh::block_cache_put(volume_->BlockCache(), id_);
    return fssh::FSSH_OK;
}

fssh::status_code Inode::WriteNode(Transaction& transaction)
{
    fssh::CachedBlockHolder block(volume_->BlockCache());
    fssh::status_code status = block.SetToWritable(id_, transaction.ID());
    if (status != fssh::FSSH_OK)
        return status;
    // A masked copy is written so that memory-only flags such as FLAG_IN_TRANSACTION never reach
    // the block, while node_ keeps them.
    wfs_inode stored = node_;
    stored.flags &= FLAG_PERMANENT_MASK;
    memcpy(block.WritableData(), &stored, sizeof(stored));
    return fssh::FSSH_OK;
}

void Inode::LockInTransaction(Transaction& transaction)
{
    // An inode joins a transaction only once; later calls in the same transaction do nothing.
    if (InTransaction())
        return;
    // While a transaction holds a deleted inode, the inode is off the volume's removed list;
    // OnRemovedFromTransaction puts it back.
    if (IsDeleted())
        volume_->RemovedInodes().Remove(this);
    // The vnode reference keeps the inode alive until OnRemovedFromTransaction releases it, and
    // the write lock is held until then as well.
    if (volume_->FSVolume() != nullptr)
        fssh::ref_vnode(volume_->FSVolume(), id_);
    fssh::rw_lock_lock_write(&lock_);
    // The flag is set before the state is saved, so the saved memory flags include it; after an
    // abort the inode still counts as in the transaction until it is removed from it.
    node_.flags |= FLAG_IN_TRANSACTION;
    SaveTransactionState();
    transaction.AddObserver(this);
}

void Inode::SaveTransactionState()
{
    saved_memory_flags_ = node_.flags & ~FLAG_PERMANENT_MASK;
    saved_old_size_ = old_size_;
    saved_old_last_modified_ = old_last_modified_;
    removed_in_transaction_ = false;
}

void Inode::OnTransactionDone(bool success)
{
    // The created and removed markers are cleared whether the transaction commits or aborts.
    if (!success)
        RestoreTransactionState();
    removed_in_transaction_ = false;
    created_in_transaction_ = false;
}

// After an abort the block cache holds the blocks as they were before the
// transaction; the inode returns to that state in memory as well: its node,
// the values kept only in memory, the sizes its file cache and file map
// work with, and the vnode changes made in the transaction.
void Inode::RestoreTransactionState()
{
    if (created_in_transaction_) {
        // The inode never existed: its block is free again. The vnode goes
        // with the last reference, and nothing may be freed for it then.
        memset(&node_, 0, sizeof(node_));
        // FLAG_KEEP_SPACE makes the remove hook skip FreeAll, since no blocks belong to this inode
        // any more.
        node_.flags = saved_memory_flags_ | FLAG_KEEP_SPACE;
        if (volume_->FSVolume() != nullptr)
            fssh::remove_vnode(volume_->FSVolume(), id_);
    } else {
        ReloadNode();
        node_.flags |= saved_memory_flags_;
        // A vnode removal that the transaction asked for is undone along with the rest of it.
        if (removed_in_transaction_ && volume_->FSVolume() != nullptr)
            fssh::cancel_vnode_removal(volume_->FSVolume(), id_);
    }
    old_size_ = saved_old_size_;
    old_last_modified_ = saved_old_last_modified_;
    // The caches go back to the size of the reloaded node, and the file map's old extents are
    // invalidated so they are mapped again.
    fssh::file_cache_set_size(file_cache_, Size());
    if (file_map_ != nullptr) {
        fssh::file_map_invalidate(file_map_, 0, Size());
        fssh::file_map_set_size(file_map_, Size());
    }
}

void Inode::OnRemovedFromTransaction()
{
    // The flag is cleared before the inode is unlocked, so no one who gets the lock next sees it
    // as still in the transaction.
    node_.flags &= ~FLAG_IN_TRANSACTION;
    if (IsDeleted())
        volume_->RemovedInodes().Add(this);
    fssh::rw_lock_unlock_write(&lock_);
    // The last statement: dropping the reference may delete this inode.
    if (volume_->FSVolume() != nullptr)
        fssh::put_vnode(volume_->FSVolume(), id_);
}

fssh::status_code Inode::CheckAccess(int32_t access) const
{
    // A write on a read-only volume is refused before the permission bits are looked at.
    if ((access & ACCESS_WRITE) != 0 && volume_->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    return fssh::check_permission_bits(static_cast<uint32_t>(access),
                                       static_cast<uint32_t>(node_.mode),
                                       static_cast<uint32_t>(node_.gid),
                                       static_cast<uint32_t>(node_.uid));
}

bool Inode::IsEmpty()
{
    // An inode without a directory tree, such as a file, reports false.
    return tree_ != nullptr && directory_tree_is_empty(tree_);
}

fssh::status_code Inode::ContentsChanged(Transaction& transaction)
{
    // A change of contents sets both times to one stamp and writes the node in the transaction.
    int64_t now = time_stamp_from_usecs(fssh::wall_clock_usecs());
    node_.change_time = now;
    node_.modified_time = now;
    return WriteNode(transaction);
}

fssh::status_code Inode::FreeAll(Transaction& transaction)
{
    // Shrinking to 0 frees preallocated blocks too, even when the size is
    // already 0.
    if (HasDataStream()) {
        fssh::status_code status = ShrinkStream(transaction, 0);
        if (status != fssh::FSSH_OK)
            return status;
        // The caches follow the stream down to size 0, so nothing is read from blocks that were
        // just freed.
        fssh::file_cache_set_size(file_cache_, 0);
        if (file_map_ != nullptr)
            fssh::file_map_set_size(file_map_, 0);
    }
    // The node is written before its own block is freed. A failed write is reported as an I/O
    // error and nothing is freed.
    if (WriteNode(transaction) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    return volume_->Allocator().Free(transaction, node_.inode_run);
}

}  // namespace wfs
