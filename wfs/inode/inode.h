#pragma once

// The in-memory form of one wfs inode: a copy of the fixed part of its record,
// the locks that guard it, and what hangs off it (the B+tree of a directory,
// the file cache and file map of an inode with contents). It is loaded and
// checked as a vnode, joins transactions, is written back, created in and
// removed from directories, and reads and writes its data stream.

#include "kernel/kernel_stat.h"
#include "kernel/lock.h"
#include "kernel/status.h"
#include "vfs/fs_interface.h"
#include "wfs/format/block_run.h"
#include "wfs/format/inode_record.h"
#include "wfs/volume/transaction_observer.h"

#include <cstddef>
#include <cstdint>

namespace fssh {
class CachedBlockHolder;
struct file_cache;
struct file_map;
}  // namespace fssh

namespace wfs {

class AttributeIterator;
class BPlusTree;
class SmallDataArea;
class Transaction;
class Volume;

// Open-mode bits of the kernel's open call that Create looks at.
constexpr int32_t OPEN_ACCESS_MASK = 0x3;
constexpr int32_t OPEN_EXCLUSIVE = 0x100;
constexpr int32_t OPEN_TRUNCATE = 0x400;
constexpr int32_t OPEN_DIRECTORY_ONLY = 0x200000;

// Access bits of CheckAccess.
constexpr int32_t ACCESS_READ = 4;
constexpr int32_t ACCESS_WRITE = 2;
constexpr int32_t ACCESS_EXECUTE = 1;

// Publish flags that keep a new inode from becoming a vnode.
constexpr int32_t PUBLISH_NOT_AS_VNODE = static_cast<int32_t>(0x80000000);

// The access bits an open mode asks for.
int32_t open_mode_to_access(int32_t open_mode);

class Inode;

// What Inode::Create makes: the entry `name` in the directory `parent`, or,
// with both null, an inode without a parent (a root directory); an attribute
// directory has its inode as parent and no name.
struct InodeCreateRequest {
    Inode* parent = nullptr;
    const char* name = nullptr;
    int32_t mode = 0;
    // How an existing entry of that name is opened instead (OPEN_EXCLUSIVE
    // refuses it, OPEN_TRUNCATE empties a plain file).
    int32_t open_mode = 0;
    // The key type of a new index directory.
    uint32_t type = 0;
    // The hooks to publish the inode with instead of the volume's.
    fssh::vnode_ops* hooks = nullptr;
    // Publish flags; PUBLISH_NOT_AS_VNODE keeps the inode from becoming a
    // vnode.
    int32_t publish_flags = 0;
};

class Inode : public TransactionObserver {
public:
    // Loads inode `id` (its block number) through the block cache; InitCheck
    // tells whether that worked.
    Inode(Volume* volume, fssh::ino_t id);
    // A new inode in a zeroed block of the transaction, with `run` as its own
    // run; the block is not written until WriteNode.
    Inode(Volume* volume, Transaction& transaction, fssh::ino_t id, int32_t mode, block_run run);
    ~Inode() override;
    Inode(const Inode&) = delete;

    // Loads inode `id` for the kernel's get_vnode: the id must be a block
    // behind the log area and below block_count (FSSH_ERROR otherwise), and
    // the block must hold a live inode of this volume (FSSH_CORRUPT_DATA, or
    // FSSH_NOT_PERMITTED for a deleted one).
    static fssh::status_code Load(Volume* volume, fssh::ino_t id, Inode** inode);

    Inode& operator=(const Inode&) = delete;

    // FSSH_CORRUPT_DATA for a node that fails the record check (only with
    // `check_node`), a directory whose tree is corrupt, or a run list whose
    // levels disagree with each other; FSSH_NO_MEMORY when the file cache or
    // file map is missing; otherwise the status of loading.
    fssh::status_code InitCheck(bool check_node = true) const;

    // Copies the fixed part back from the inode's block (the in-memory flag
    // bits are cut off).
    fssh::status_code ReloadNode();

    // Copies the fixed part into the inode's block in the transaction, without
    // the in-memory flag bits; the small data area stays as it is.
    fssh::status_code WriteNode(Transaction& transaction);

    // Makes the inode part of the transaction: it holds the write lock and an
    // extra vnode reference until the transaction ends. Does nothing when the
    // inode is already in a transaction.
    void LockInTransaction(Transaction& transaction);

    void OnTransactionDone(bool success) override;
    void OnRemovedFromTransaction() override;

    // FSSH_READ_ONLY_FILE_SYSTEM for write access on a read-only volume,
    // FSSH_NOT_PERMITTED when the caller lacks an access bit.
    fssh::status_code CheckAccess(int32_t access) const;

    // Creates what `request` asks for, or opens the existing regular file of
    // that name. The created inode is published as a vnode only once nothing
    // can fail any more; on failure nothing of it stays. *created tells
    // whether the inode is new; every vnode reference taken is handed to the
    // caller (through `id` or `inode`, each may be null) or released.
    static fssh::status_code Create(Transaction& transaction, const InodeCreateRequest& request,
                                    bool* created, fssh::ino_t* id, Inode** inode);

    // Removes entry `name` from this directory and marks its inode deleted;
    // its blocks are freed when its last reference goes.
    fssh::status_code Remove(Transaction& transaction, const char* name, fssh::ino_t* id,
                             bool is_directory, bool force = false);

    // Frees the contents, the attributes and the inode's own block.
    fssh::status_code FreeAll(Transaction& transaction);

    // Whether a directory has no entries but "." and "..".
    bool IsEmpty();

    // Sets change and modification time of a directory and writes it back.
    fssh::status_code ContentsChanged(Transaction& transaction);

    // The inode's name, kept in its small data area.
    fssh::status_code SetName(Transaction& transaction, const char* name);
    fssh::status_code GetName(char* buffer, size_t size) const;

    // Attributes (wfs/attribute.cpp): small ones in the small data area of
    // the inode's block, the others as attribute inodes in the attribute
    // directory. Names have 1 to 255 bytes; the name item is no attribute.

    // Stores bytes `position`..`position` + `length` of the small data item
    // `name` (the value ends there; a gap is zero). Moves other items out to
    // make room with `force`; FSSH_NO_SPACE otherwise when it does not fit.
    // `block` holds the inode's block, writable in the transaction.
    fssh::status_code PutSmallData(Transaction& transaction, fssh::CachedBlockHolder& block,
                                   const char* name, uint32_t type, int64_t position,
                                   const uint8_t* data, size_t length, bool force = false);
    // Takes item `name` out of the small data area; FSSH_NOT_FOUND if absent.
    fssh::status_code DeleteSmallData(Transaction& transaction, fssh::CachedBlockHolder& block,
                                      const char* name);
    // Moves items other than `keep` to attribute inodes until `bytes` more
    // bytes of the area are free; FSSH_ERROR when the items cannot make room.
    fssh::status_code EvictSmallData(Transaction& transaction, fssh::CachedBlockHolder& block,
                                     const char* keep, size_t bytes);

    // Creates attribute inode `name` (and the attribute directory when
    // there is none); the caller gets its vnode reference.
    fssh::status_code NewAttributeInode(Transaction& transaction, const char* name,
                                        uint32_t type, Inode** attribute);
    // The attribute inode `name`, with a vnode reference for the caller;
    // FSSH_NOT_FOUND when the attribute is not one.
    fssh::status_code GetAttribute(const char* name, Inode** attribute);
    void PutAttributeInode(Inode* attribute);

    // Reads up to *length bytes of attribute `name` from `position`;
    // *length becomes the bytes read.
    fssh::status_code ReadAttributeValue(const char* name, int64_t position, uint8_t* buffer,
                                         size_t* length);
    // Writes *length bytes at `position` of attribute `name`, creating it if
    // needed: afterwards the value is its old bytes before `position` (zeros
    // past its old end), then the buffer, and ends there, in whichever store
    // it fits. The indices follow the value's key.
    fssh::status_code WriteAttributeValue(Transaction& transaction, const char* name,
                                          uint32_t type, int64_t position, const uint8_t* buffer,
                                          size_t* length, bool* created);
    // Removes attribute `name` and its index entry.
    fssh::status_code DeleteAttribute(Transaction& transaction, const char* name);

    // The iterators open on the inode follow the items of the small data
    // area as they come and go.
    void AddIterator(AttributeIterator* iterator);
    void RemoveIterator(AttributeIterator* iterator);

    // Data stream (wfs/data_stream.cpp).

    // The run holding byte `position` of the stream and the stream offset of
    // the run's first byte. Every run and array entry is checked before it is
    // used: FSSH_CORRUPT_DATA for one that does not lie on the volume, outside
    // its reserved area, or for a position beyond the level's end.
    fssh::status_code FindRun(int64_t position, block_run& run, int64_t& offset);

    // Reads up to *length bytes at `position` through the file cache; *length
    // becomes the bytes read (cut at the size).
    fssh::status_code ReadAt(int64_t position, uint8_t* buffer, size_t* length);

    // Writes *length bytes at `position`, growing the stream (and zero-filling
    // a gap) first. On failure the file is as it was and *length is 0.
    fssh::status_code WriteAt(Transaction& transaction, int64_t position, const uint8_t* buffer,
                              size_t* length);

    // Writes zeros from `from` up to `to` through the file cache.
    fssh::status_code ZeroFill(int64_t from, int64_t to);

    // Grows or shrinks the stream to `size` and writes the node back. A growth
    // that fails leaves size, runs and bitmap as they were. FSSH_EFBIG for a
    // size beyond MaxStreamSize, whatever room the volume has.
    fssh::status_code SetSize(Transaction& transaction, int64_t size);
    fssh::status_code Extend(Transaction& transaction, int64_t bytes);

    // Whether blocks beyond the size are allocated.
    bool HasPreallocation() const;
    // Frees the blocks beyond the size and writes the node back.
    fssh::status_code DropPreallocation(Transaction& transaction);

    // Bytes of the volume the inode occupies (contents, run arrays, inode
    // block, attribute directory); small data is not counted.
    int64_t OccupiedSize() const;

    // Writes the stream's blocks to the device.
    fssh::status_code SyncStream();

    // The largest size a stream can reach with the levels it has: what the
    // direct and indirect levels cover plus the whole double indirect level.
    int64_t MaxStreamSize() const;

    // Accessors.
    fssh::ino_t ID() const { return id_; }
    Volume* GetVolume() const { return volume_; }
    wfs_inode& Node() { return node_; }
    const wfs_inode& Node() const { return node_; }
    int32_t Mode() const { return node_.mode; }
    int32_t Flags() const { return node_.flags; }
    int64_t Size() const { return node_.data.size; }
    int64_t OldSize() const { return old_size_; }
    void SetOldSize(int64_t size) { old_size_ = size; }
    int64_t OldLastModified() const { return old_last_modified_; }
    void SetOldLastModified(int64_t time) { old_last_modified_ = time; }
    block_run BlockRun() const { return node_.inode_run; }
    block_run Parent() const { return node_.parent; }
    // While a rename moves the inode to another directory: the directory it
    // leaves, so that live queries announce it going from there; otherwise
    // its parent.
    block_run ParentBeforeMove() const { return moving_ ? parent_before_move_ : node_.parent; }
    void BeginMove(block_run old_parent)
    {
        parent_before_move_ = old_parent;
        moving_ = true;
    }
    void EndMove() { moving_ = false; }
    block_run Attributes() const { return node_.attributes; }
    fssh::file_cache* FileCache() const { return file_cache_; }
    fssh::file_map* FileMap() const { return file_map_; }
    BPlusTree* Tree() const { return tree_; }
    fssh::rw_lock& Lock() { return lock_; }
    fssh::recursive_lock& SmallDataLock() { return small_data_lock_; }

    bool IsDirectory() const { return is_directory_mode(node_.mode); }
    // A directory of files: not an attribute directory or an index directory.
    bool IsPlainDirectory() const { return is_plain_directory_mode(node_.mode); }
    bool IsFile() const { return is_plain_file_mode(node_.mode); }
    bool IsSymLink() const { return is_symlink_mode(node_.mode); }
    bool IsLongSymLink() const { return IsSymLink() && (node_.flags & FLAG_LONG_LINK) != 0; }
    bool IsAttribute() const { return is_attribute_mode(node_.mode); }
    bool IsAttributeDirectory() const { return is_attribute_directory_mode(node_.mode); }
    bool IsIndex() const { return is_index_mode(node_.mode); }
    bool IsDeleted() const { return (node_.flags & FLAG_DELETED) != 0; }
    bool InTransaction() const { return (node_.flags & FLAG_IN_TRANSACTION) != 0; }
    // Plain files, attributes and long symbolic links keep contents that go
    // through a file cache.
    bool HasFileContents() const { return IsFile() || IsAttribute() || IsLongSymLink(); }
    // Whether the data stream fields name runs (everything but a short link).
    bool HasDataStream() const { return !IsSymLink() || IsLongSymLink(); }

    // Creates the file cache and file map for the contents, if the inode has
    // any and they are missing. FSSH_NO_MEMORY when either cannot be made.
    fssh::status_code CreateFileCache();

private:
    class Builder;
    friend class Builder;

    void SaveTransactionState();

    // Attribute internals (wfs/attribute.cpp).
    int32_t SmallDataSize() const;
    fssh::status_code RemoveAttributeInode(Transaction& transaction, const char* name,
                                           bool update_index);
    fssh::status_code RemoveAttributeDirectory(Transaction& transaction, Inode* directory);
    fssh::status_code MoveOut(Transaction& transaction, SmallDataArea& area, small_data* item);
    fssh::status_code WriteMovingOut(Transaction& transaction, fssh::CachedBlockHolder& block,
                                     const char* name, uint32_t type, int64_t position,
                                     const uint8_t* buffer, size_t length, Inode** attribute);
    fssh::status_code WriteMovingBack(Transaction& transaction, fssh::CachedBlockHolder& block,
                                      const char* name, uint32_t type, int64_t position,
                                      const uint8_t* buffer, size_t length, Inode*& attribute);
    void MoveIterators(int32_t index, int32_t delta);
    void JoinUnlessFreed(Transaction& transaction);
    void RemoveBuiltInKeys(Transaction& transaction, const char* name);
    void DeleteAttributes(Transaction& transaction);
    fssh::status_code ReadValuePrefix(Inode* attribute, size_t length, uint8_t* buffer,
                                      size_t* read);
    void RestoreTransactionState();
    fssh::status_code OpenTree();
    fssh::status_code CheckStreamLevels() const;

    // Stream internals (wfs/data_stream.cpp).
    fssh::status_code GrowStream(Transaction& transaction, int64_t size);
    // `preallocation_only`: the size stays, only a writer's preallocated data
    // blocks behind it go (the arrays that held them are freed as usual).
    fssh::status_code ShrinkStream(Transaction& transaction, int64_t size,
                                   bool preallocation_only);
    fssh::status_code AllocateArray(Transaction& transaction, block_run& run, uint16_t length,
                                    bool exact);
    fssh::status_code FreeRunList(Transaction& transaction, block_run* runs, int32_t count,
                                  int64_t size, int64_t& offset, bool preallocation_only);
    fssh::status_code FreeArrayLevel(Transaction& transaction, bool top_level, block_run& array,
                                     int64_t size, int64_t& offset, bool preallocation_only);
    fssh::status_code FreeDataRun(Transaction& transaction, block_run run,
                                  bool preallocation_only);
    fssh::status_code CheckStreamRun(block_run run) const;
    fssh::status_code FindDirectRun(int64_t position, block_run& run, int64_t& offset) const;
    fssh::status_code FindIndirectRun(int64_t position, block_run& run, int64_t& offset);
    fssh::status_code FindDoubleIndirectRun(int64_t position, block_run& run, int64_t& offset);
    fssh::status_code ReadArrayEntry(block_run array, int64_t index, block_run& entry);
    int64_t PreallocationFor(int64_t size, int64_t start, int64_t needed) const;
    fssh::status_code AddRun(Transaction& transaction, block_run run, int64_t size,
                             int64_t& needed, int64_t& requested, bool& placed);
    fssh::status_code AddDirectRun(block_run run, int64_t size, int64_t needed, bool& placed);
    fssh::status_code AddIndirectRun(Transaction& transaction, block_run run, int64_t size,
                                     int64_t needed, bool& placed);
    fssh::status_code AddDoubleIndirectRun(Transaction& transaction, block_run run,
                                           int64_t size, int64_t needed);
    fssh::status_code SyncRuns(const block_run* runs, int32_t count);

    fssh::rw_lock lock_;
    Volume* volume_;
    fssh::ino_t id_;
    BPlusTree* tree_ = nullptr;
    fssh::file_cache* file_cache_ = nullptr;
    fssh::file_map* file_map_ = nullptr;
    wfs_inode node_;
    int64_t old_size_ = 0;
    int64_t old_last_modified_ = 0;
    block_run parent_before_move_{};
    bool moving_ = false;
    fssh::recursive_lock small_data_lock_;
    AttributeIterator* iterators_ = nullptr;
    fssh::status_code load_status_ = fssh::FSSH_OK;

    // What an aborted transaction must give back: the values held when the
    // inode joined it, and the vnode changes made in it.
    int32_t saved_memory_flags_ = 0;
    int64_t saved_old_size_ = 0;
    int64_t saved_old_last_modified_ = 0;
    bool removed_in_transaction_ = false;
    bool created_in_transaction_ = false;
};

}  // namespace wfs
