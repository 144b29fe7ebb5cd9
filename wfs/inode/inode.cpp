#include "wfs/inode/inode.h"

#include "block_cache/block_cache.h"
#include "block_cache/cached_block_holder.h"
#include "kernel/clock.h"
#include "kernel/debug.h"
#include "vfs/file_cache.h"
#include "vfs/file_map.h"
#include "vfs/permissions.h"
#include "vfs/vnode_services.h"
#include "wfs/format/stream_geometry.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/observer_removal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace wfs {

int32_t open_mode_to_access(int32_t open_mode)
{
    static constexpr int32_t ACCESS_OF_OPEN_MODE[] = {ACCESS_READ, ACCESS_WRITE,
                                                      ACCESS_READ | ACCESS_WRITE, 0};
    return ACCESS_OF_OPEN_MODE[open_mode & OPEN_ACCESS_MASK];
}

Inode::Inode(Volume* volume, fssh::ino_t id) : volume_(volume), id_(id)
{
    fssh::rw_lock_init(&lock_, "wfs inode");
    fssh::recursive_lock_init(&small_data_lock_, "wfs inode small data");
    memset(&node_, 0, sizeof(node_));

    load_status_ = ReloadNode();
    if (load_status_ != fssh::FSSH_OK)
        return;
    old_size_ = node_.data.size;
    old_last_modified_ = node_.modified_time;
    if (IsDirectory()) {
        load_status_ = OpenTree();
        if (load_status_ != fssh::FSSH_OK)
            return;
    }
    // InitCheck reports a missing file cache or file map.
    (void)CreateFileCache();
}

Inode::Inode(Volume* volume, Transaction& transaction, fssh::ino_t id, int32_t mode,
             block_run run)
    : volume_(volume), id_(id)
{
    fssh::rw_lock_init(&lock_, "wfs inode");
    fssh::recursive_lock_init(&small_data_lock_, "wfs inode small data");
    memset(&node_, 0, sizeof(node_));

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
    old_last_modified_ = now;
    fssh::block_cache_put(volume->BlockCache(), id);
}

fssh::status_code Inode::Load(Volume* volume, fssh::ino_t id, Inode** inode)
{
    if (!volume->IsInodeBlockOnVolume(id)) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("inode at %ld requested!\n", static_cast<long>(id));
        return fssh::FSSH_ERROR;
    }
    {
        fssh::CachedBlockHolder block(volume->BlockCache());
        fssh::status_code status = block.SetTo(id);
        if (status != fssh::FSSH_OK) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("could not read inode: %ld: %s\n", static_cast<long>(id),
                               fssh::status_text(status));
            return status;
        }
        status = check_raw_inode(block.Data(), volume->SuperBlock());
        if (status != fssh::FSSH_OK) {
            const wfs_inode* node = reinterpret_cast<const wfs_inode*>(block.Data());
            fssh::debug_printf("wfs: ");
            if ((node->flags & FLAG_DELETED) != 0) {
                fssh::debug_printf("inode at %ld is already deleted!\n", static_cast<long>(id));
            } else {
                fssh::debug_printf("inode at %ld could not be read: %s!\n",
                                   static_cast<long>(id), fssh::status_text(status));
            }
            return status;
        }
    }
    Inode* loaded = new (std::nothrow) Inode(volume, id);
    if (loaded == nullptr)
        return fssh::FSSH_NO_MEMORY;
    fssh::status_code status = loaded->InitCheck(false);
    if (status != fssh::FSSH_OK) {
        delete loaded;
        return status;
    }
    *inode = loaded;
    return fssh::FSSH_OK;
}

Inode::~Inode()
{
    fssh::file_cache_delete(file_cache_);
    fssh::file_map_delete(file_map_);
    if (tree_ != nullptr)
        remove_from_running_transaction(volume_, tree_);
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
        if (run.IsEmpty()) {
            ended = true;
            continue;
        }
        if (ended || CheckStreamRun(run) != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        direct_bytes += int64_t{run.length} << volume_->BlockShift();
    }
    if (direct_bytes != data.direct_end)
        return fssh::FSSH_CORRUPT_DATA;

    int64_t allocated = data.direct_end;
    if (data.indirect.IsEmpty()) {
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
        int64_t covered = data.double_indirect_end - data.indirect_end;
        if (CheckStreamRun(data.double_indirect) != fssh::FSSH_OK || covered < 0
            || covered % geometry.run_bytes != 0 || covered > geometry.LevelBytes()) {
            return fssh::FSSH_CORRUPT_DATA;
        }
        allocated = data.double_indirect_end;
    }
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
    wfs_inode stored = node_;
    stored.flags &= FLAG_PERMANENT_MASK;
    memcpy(block.WritableData(), &stored, sizeof(stored));
    return fssh::FSSH_OK;
}

void Inode::LockInTransaction(Transaction& transaction)
{
    if (InTransaction())
        return;
    if (IsDeleted())
        volume_->RemovedInodes().Remove(this);
    // Refused only for an inode that is no vnode (the index root), which
    // then drops no reference in OnRemovedFromTransaction either.
    if (volume_->FSVolume() != nullptr)
        (void)fssh::ref_vnode(volume_->FSVolume(), id_);
    // A lock never waits in the single-threaded kernel; misuse ends the
    // process.
    (void)fssh::rw_lock_lock_write(&lock_);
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
        // with the last reference, and nothing may be freed for it then. An
        // inode that was never made a vnode is unknown to the kernel.
        memset(&node_, 0, sizeof(node_));
        node_.flags = saved_memory_flags_ | FLAG_KEEP_SPACE;
        if (volume_->FSVolume() != nullptr)
            (void)fssh::remove_vnode(volume_->FSVolume(), id_);
    } else {
        // A node that cannot be read back may still carry the aborted
        // changes; it must never be written, so the volume takes no more
        // changes.
        if (ReloadNode() != fssh::FSSH_OK)
            volume_->SetReadOnly();
        node_.flags |= saved_memory_flags_;
        if (removed_in_transaction_ && volume_->FSVolume() != nullptr)
            (void)fssh::cancel_vnode_removal(volume_->FSVolume(), id_);
    }
    old_size_ = saved_old_size_;
    old_last_modified_ = saved_old_last_modified_;
    (void)fssh::file_cache_set_size(file_cache_, Size());  // only stores the size
    if (file_map_ != nullptr) {
        fssh::file_map_invalidate(file_map_, 0, Size());
        fssh::file_map_set_size(file_map_, Size());
    }
}

void Inode::OnRemovedFromTransaction()
{
    node_.flags &= ~FLAG_IN_TRANSACTION;
    if (IsDeleted())
        volume_->RemovedInodes().Add(this);
    (void)fssh::rw_lock_unlock_write(&lock_);
    // The last statement: dropping the reference may delete this inode. The
    // index root, which is no vnode, took none and the kernel refuses it.
    if (volume_->FSVolume() != nullptr)
        (void)fssh::put_vnode(volume_->FSVolume(), id_);
}

fssh::status_code Inode::CheckAccess(int32_t access) const
{
    if ((access & ACCESS_WRITE) != 0 && volume_->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    return fssh::check_permission_bits(static_cast<uint32_t>(access),
                                       static_cast<uint32_t>(node_.mode),
                                       static_cast<uint32_t>(node_.gid),
                                       static_cast<uint32_t>(node_.uid));
}

bool Inode::IsEmpty()
{
    return tree_ != nullptr && directory_tree_is_empty(tree_);
}

fssh::status_code Inode::ContentsChanged(Transaction& transaction)
{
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
        fssh::status_code status = ShrinkStream(transaction, 0, false);
        if (status != fssh::FSSH_OK)
            return status;
        (void)fssh::file_cache_set_size(file_cache_, 0);  // only stores the size
        if (file_map_ != nullptr)
            fssh::file_map_set_size(file_map_, 0);
    }
    if (!IsAttribute() && !IsAttributeDirectory() && !IsIndex())
        DeleteAttributes(transaction);
    if (WriteNode(transaction) != fssh::FSSH_OK)
        return fssh::FSSH_IO_ERROR;
    return volume_->Allocator().Free(transaction, node_.inode_run);
}

// Takes the inode out of the built-in indices it is in. Nothing here stops
// the removal: a volume without them is no error, and a key that cannot be
// removed is left to the checker, which rebuilds the indices.
void Inode::RemoveBuiltInKeys(Transaction& transaction, const char* name)
{
    Index index(volume_);
    if (indexed_by_name(node_.mode))
        (void)index.RemoveName(transaction, name, this);
    if (indexed_in_size(node_.mode))
        (void)index.RemoveSize(transaction, this);
    if (indexed_in_last_modified(node_.mode))
        (void)index.RemoveLastModified(transaction, this);
}

// Removes every attribute; what cannot be removed is left to the checker.
void Inode::DeleteAttributes(Transaction& transaction)
{
    char name[MAX_ATTRIBUTE_NAME_LENGTH + 1];
    AttributeIterator iterator(this);
    for (;;) {
        size_t length;
        uint32_t type;
        fssh::ino_t id;
        if (iterator.GetNext(name, &length, &type, &id) != fssh::FSSH_OK)
            return;
        (void)DeleteAttribute(transaction, name);
    }
}

namespace {

// A failure to load an entry's inode that says the entry is stale (its inode
// is corrupt, already deleted or not on the volume), so that dropping the
// entry loses nothing.
bool names_lost_inode(fssh::status_code status)
{
    return status == fssh::FSSH_CORRUPT_DATA || status == fssh::FSSH_NOT_PERMITTED
        || status == fssh::FSSH_ERROR;
}

fssh::status_code remove_tree_entry(BPlusTree* tree, Transaction& transaction, const char* name,
                                    fssh::ino_t id)
{
    if (directory_tree_allows_duplicates(tree))
        return fssh::FSSH_WRONG_TYPE;
    return directory_tree_remove(tree, transaction, name, id);
}

}  // namespace

fssh::status_code Inode::Remove(Transaction& transaction, const char* name, fssh::ino_t* id,
                                bool is_directory, bool force)
{
    fssh::fs_volume* fs_volume = volume_->FSVolume();
    if (tree_ == nullptr || fs_volume == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    LockInTransaction(transaction);
    fssh::ino_t entry_id;
    if (directory_tree_find(tree_, name, &entry_id) != fssh::FSSH_OK)
        return fssh::FSSH_NOT_FOUND;
    if (id != nullptr)
        *id = entry_id;

    Inode* inode;
    fssh::status_code status = fssh::get_vnode(fs_volume, entry_id,
                                               reinterpret_cast<void**>(&inode));
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: %s:%d: %s\n", "Remove", 2540, fssh::status_text(status));
        // Only an entry whose inode is gone for good is dropped; anything
        // else (no memory, an I/O error) leaves the entry and its inode.
        if (!names_lost_inode(status))
            return status;
        return remove_tree_entry(tree_, transaction, name, entry_id);
    }
    VnodeReference reference(fs_volume, entry_id);
    inode->LockInTransaction(transaction);

    if (!force && !inode->IsIndex()) {
        if (inode->IsDirectory() != is_directory)
            return is_directory ? fssh::FSSH_NOT_A_DIRECTORY : fssh::FSSH_IS_A_DIRECTORY;
        if (is_directory && !inode->IsEmpty())
            return fssh::FSSH_DIRECTORY_NOT_EMPTY;
    }
    status = fssh::remove_vnode(fs_volume, entry_id);
    if (status != fssh::FSSH_OK)
        return status;
    inode->removed_in_transaction_ = true;
    if (remove_tree_entry(tree_, transaction, name, entry_id) != fssh::FSSH_OK && !force) {
        (void)fssh::cancel_vnode_removal(fs_volume, entry_id);  // cannot fail
        inode->removed_in_transaction_ = false;
        return fssh::FSSH_ERROR;
    }
    // Only the directory's time stamps ride on this write; the removal
    // stands without them.
    (void)ContentsChanged(transaction);
    inode->node_.flags = (inode->node_.flags & ~FLAG_IN_USE) | FLAG_DELETED;
    inode->RemoveBuiltInKeys(transaction, name);
    return inode->WriteNode(transaction);
}

// Walks the small data items of the inode block `block`; `visit` returns
// true to stop. The end of the used area is reported through `end`. False
// when an item reaches beyond the inode.
template <typename Visit>
static bool walk_small_data(const uint8_t* block, int32_t inode_size, size_t* end, Visit visit)
{
    const small_data* item = reinterpret_cast<const small_data*>(block + SMALL_DATA_OFFSET);
    while (!item->EndsWalk(block, inode_size)) {
        size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(item) - block);
        if (offset + item->Size() > static_cast<size_t>(inode_size))
            return false;
        if (visit(item))
            break;
        item = item->Next();
    }
    *end = static_cast<size_t>(reinterpret_cast<const uint8_t*>(item) - block);
    return true;
}

fssh::status_code Inode::GetName(char* buffer, size_t size) const
{
    if (size == 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    fssh::RecursiveLocker locker(const_cast<fssh::recursive_lock*>(&small_data_lock_));
    fssh::CachedBlockHolder block(volume_->BlockCache());
    fssh::status_code status = block.SetTo(id_);
    if (status != fssh::FSSH_OK)
        return status;
    const small_data* name = nullptr;
    size_t end;
    if (!walk_small_data(block.Data(), std::min<int32_t>(node_.inode_size, volume_->BlockSize()),
                         &end, [&](const small_data* item) {
                             if (is_name_item(item))
                                 name = item;
                             return name != nullptr;
                         })) {
        return fssh::FSSH_CORRUPT_DATA;
    }
    if (name == nullptr)
        return fssh::FSSH_NOT_FOUND;
    size_t length = std::min<size_t>(name->data_size, size - 1);
    memcpy(buffer, name->Data(), length);
    buffer[length] = '\0';
    return fssh::FSSH_OK;
}

// Replaces the name item by a new one at the front of the small data area,
// moving attributes out to the attribute directory when the area has no room
// for it; FSSH_NO_SPACE when even an empty area could not hold it.
fssh::status_code Inode::SetName(Transaction& transaction, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return fssh::FSSH_INVALID_ARGUMENT;
    fssh::RecursiveLocker locker(&small_data_lock_);
    fssh::CachedBlockHolder block(volume_->BlockCache());
    fssh::status_code status = block.SetToWritable(id_, transaction.ID());
    if (status != fssh::FSSH_OK)
        return status;
    uint8_t* data = block.WritableData();
    int32_t inode_size = std::min<int32_t>(node_.inode_size, volume_->BlockSize());
    size_t old_offset = 0;
    size_t old_size = 0;
    size_t end;
    auto find_name_item = [&]() {
        old_size = 0;
        return walk_small_data(data, inode_size, &end, [&](const small_data* item) {
            if (is_name_item(item) && old_size == 0) {
                old_offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(item) - data);
                old_size = item->Size();
            }
            return false;
        });
    };
    if (!find_name_item())
        return fssh::FSSH_CORRUPT_DATA;
    size_t length = strlen(name);
    small_data header{TYPE_STRING, 1, static_cast<uint16_t>(length)};
    if (length > 0xffff || SMALL_DATA_OFFSET + header.Size() > static_cast<size_t>(inode_size))
        return fssh::FSSH_NO_SPACE;
    if (end - old_size + header.Size() > static_cast<size_t>(inode_size)) {
        // Other items move to attribute inodes until the name fits.
        const char own_name[] = {SMALL_DATA_OWN_NAME, '\0'};
        status = EvictSmallData(transaction, block, own_name,
                                end - old_size + header.Size() - inode_size);
        if (status != fssh::FSSH_OK)
            return status;
        if (!find_name_item())
            return fssh::FSSH_CORRUPT_DATA;
    }
    if (old_size > 0) {
        memmove(data + old_offset, data + old_offset + old_size, end - old_offset - old_size);
        end -= old_size;
        memset(data + end, 0, old_size);
    }
    uint8_t* area = data + SMALL_DATA_OFFSET;
    memmove(area + header.Size(), area, end - SMALL_DATA_OFFSET);
    memset(area, 0, header.Size());
    small_data* item = reinterpret_cast<small_data*>(area);
    *item = header;
    item->Name()[0] = SMALL_DATA_OWN_NAME;
    memcpy(item->Data(), name, length);
    return fssh::FSSH_OK;
}

}  // namespace wfs
