/*
 * Maps index names to index directories under the volume's index root and keeps their trees in
 * step with inode values. An Index resolves a name to its inode through the root's directory tree
 * and get_vnode, or creates one whose mode carries the key type; Unset gives the reference back.
 * Update is the common path: it notifies live queries, binds the object to the named index if
 * needed, checks each key against the index type, then removes the old key and inserts the new one
 * under the inode's ID. The name, size and last_modified helpers build their keys and call Update.
 */
#include "wfs/inode/index.h"

#include "kernel/bounded_copy.h"
#include "kernel/clock.h"
#include "kernel/debug.h"
#include "vfs/vnode_services.h"
#include "wfs/format/time_stamp.h"
#include "wfs/format/tree_key.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

// Mask selecting the key-type bits of a mode; find_key_mode compares only those bits with each
// key_mode.
constexpr int32_t MODE_KEY_TYPES = 0x7e40000;
// Attributes, attribute directories and index directories are left out of the name index.
constexpr int32_t MODE_NOT_NAMED = MODE_ATTR | MODE_ATTR_DIR | MODE_INDEX_DIR;

// Ties a value type to its key-type mode bits and fixed key size, where 0 marks a variable-length
// string key.
struct IndexType {
    uint32_t type;
    int32_t key_mode;
    size_t key_size;
};

constexpr IndexType INDEX_TYPES[] = {
    {TYPE_STRING, MODE_KEY_STRING, 0}, {TYPE_INT32, MODE_KEY_INT32, 4},
    {TYPE_UINT32, MODE_KEY_UINT32, 4}, {TYPE_INT64, MODE_KEY_INT64, 8},
    {TYPE_UINT64, MODE_KEY_UINT64, 8}, {TYPE_FLOAT, MODE_KEY_FLOAT, 4},
    {TYPE_DOUBLE, MODE_KEY_DOUBLE, 8},
};

// "MIMS" values are indexed as strings.
uint32_t index_type_of(uint32_t type)
{
    return type == TYPE_MIME ? TYPE_STRING : type;
}

// Returns null for a type no index can have, which Create turns into FSSH_WRONG_TYPE.
const IndexType* find_type(uint32_t type)
{
    for (const IndexType& entry : INDEX_TYPES) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

const IndexType* find_key_mode(int32_t mode)
{
    for (const IndexType& entry : INDEX_TYPES) {
        if (entry.key_mode == (mode & MODE_KEY_TYPES))
            return &entry;
    }
    return nullptr;
}

}  // namespace

bool index_key_fits(uint32_t index_type, uint32_t type, size_t length)
{
    // A missing key never enters, and neither does a value whose type differs from the index type.
    // For example, an 8-byte TYPE_INT64 value does not enter a TYPE_INT32 index.
    if (length == 0 || index_type_of(type) != index_type)
        return false;
    const IndexType* entry = find_type(index_type);
    size_t key_size = entry != nullptr ? entry->key_size : 0;
    // String keys take 1 to 255 bytes, while numbers need their exact size. A 4-byte key fits a
    // TYPE_FLOAT index, but a 3-byte one does not.
    return key_size == 0 ? length <= MAX_INDEX_KEY_LENGTH : length == key_size;
}

bool indexed_by_name(int32_t mode)
{
    return (mode & MODE_NOT_NAMED) == 0;
}

bool indexed_in_size(int32_t mode)
{
    return is_plain_file_mode(mode);
}

bool indexed_in_last_modified(int32_t mode)
{
    // Symbolic links count only when they are named inodes, that is, not attributes or index
    // directories.
    return is_plain_file_mode(mode) || (is_symlink_mode(mode) && indexed_by_name(mode));
}

Index::Index(Volume* volume) : volume_(volume)
{
}

Index::~Index()
{
    Unset();
}

void Index::Unset()
{
    // Without a kernel record, or with a negative volume ID, no reference is put. The node stays
    // with its creator, as in DefaultIndices, which keeps and deletes it.
    if (node_ != nullptr && volume_->FSVolume() != nullptr && volume_->ID() >= 0)
        put_held_vnode(volume_->FSVolume(), node_->ID());
    node_ = nullptr;
}

bool Index::IsSetTo(const char* name) const
{
    return node_ != nullptr && strcmp(name_, name) == 0;
}

fssh::status_code Index::SetTo(const char* name)
{
    Unset();
    // The name is stored before the lookup. IsSetTo also needs node_, so a failed SetTo never
    // counts as set to that name.
    fssh::copy_bounded(name_, name, sizeof(name_));
    Inode* indices = volume_->IndicesNode();
    if (indices == nullptr || volume_->FSVolume() == nullptr)
        return fssh::FSSH_NOT_FOUND;
    // A name too long for an index cannot exist, so it is reported as absent.
    if (strlen(name) > MAX_ATTRIBUTE_NAME_LENGTH)
        return fssh::FSSH_NOT_FOUND;
    fssh::ino_t id;
    {
        // The read lock on the index root covers only the tree lookup; get_vnode runs after the
        // lock is released.
        fssh::ReadLocker locker(&indices->Lock());
        if (indices->Tree() == nullptr)
            return fssh::FSSH_INVALID_ARGUMENT;
        fssh::status_code status = directory_tree_find(indices->Tree(), name, &id);
        if (status != fssh::FSSH_OK)
            return status;
    }
    Inode* node = nullptr;
    if (fssh::get_vnode(volume_->FSVolume(), id, reinterpret_cast<void**>(&node))
        != fssh::FSSH_OK) {
        return fssh::FSSH_NOT_FOUND;
    }
    // A successful get_vnode that yields no node still holds a reference, which is put before
    // failing.
    if (node == nullptr) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf(
            "fatal error at Index::InitCheck(), get_vnode() returned NULL pointer\n");
        put_held_vnode(volume_->FSVolume(), id);
        return fssh::FSSH_ERROR;
    }
    node_ = node;
    return fssh::FSSH_OK;
}

uint32_t Index::Type() const
{
    if (node_ == nullptr)
        return 0;
    // The type is derived from the key-type bits of the index inode's mode, not from a stored type
    // code.
    const IndexType* type = find_key_mode(node_->Mode());
    if (type == nullptr) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("index has unknown type!\n");
        return 0;
    }
    return type->type;
}

size_t Index::KeySize() const
{
    if (node_ == nullptr)
        return 0;
    const IndexType* type = find_key_mode(node_->Mode());
    return type != nullptr ? type->key_size : 0;
}

fssh::status_code Index::Create(Transaction& transaction, const char* name, uint32_t type)
{
    Unset();
    // TYPE_MIME maps to TYPE_STRING, so a MIME index gets string keys.
    const IndexType* index_type = find_type(index_type_of(type));
    if (index_type == nullptr)
        return fssh::FSSH_WRONG_TYPE;
    if (volume_->IndicesNode() == nullptr) {
        // The first index made on a volume also makes the index root.
        fssh::status_code status = create_index_root(*volume_, transaction);
        if (status != fssh::FSSH_OK)
            return status;
    }
    fssh::copy_bounded(name_, name, sizeof(name_));
    // Type and KeySize later read the key type back from these mode bits.
    int32_t mode = MODE_INDEX_DIR | index_type->key_mode | MODE_DIRECTORY;
    // On success node_ holds the new index inode, which the caller can reach through Node().
    return Inode::Create(transaction,
                         {.parent = volume_->IndicesNode(), .name = name, .mode = mode,
                          .type = type},
                         nullptr, nullptr, &node_);
}

bool Index::KeyFits(uint32_t type, size_t length) const
{
    return index_key_fits(Type(), type, length);
}

fssh::status_code Index::Update(Transaction& transaction, const char* name, uint32_t type,
                                const uint8_t* old_key, size_t old_length,
                                const uint8_t* new_key, size_t new_length, Inode* inode)
{
    if (name == nullptr || inode == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // A null key counts as no key, whatever its length. With neither key there is nothing to
    // change.
    if (old_key == nullptr)
        old_length = 0;
    if (new_key == nullptr)
        new_length = 0;
    if (old_length == 0 && new_length == 0)
        return fssh::FSSH_OK;
    uint32_t value_type = type;
    type = index_type_of(type);
    // Equal keys of equal length leave the index untouched, and live queries are not notified
    // either.
    if (old_length > 0 && new_length > 0
        && compare_keys(type, old_key, static_cast<int>(old_length), new_key,
                        static_cast<int>(new_length))
            == 0
        && old_length == new_length) {
        return fssh::FSSH_OK;
    }
    // Live queries follow every change, indexed or not.
    volume_->NotifyLiveQueries(inode, name, value_type, old_key, old_length, new_key,
                               new_length);
    // The object rebinds only when it is not already on this index, so repeated updates of one
    // index look it up once.
    if (!IsSetTo(name) && SetTo(name) != fssh::FSSH_OK)
        return fssh::FSSH_NO_SUCH_INDEX;
    bool old_fits = KeyFits(type, old_length);
    bool new_fits = KeyFits(type, new_length);
    // If only one key fits, only that side is touched. For example, a string value that grows from
    // 10 to 300 bytes has its old key removed and no new key inserted.
    if (!old_fits && !new_fits)
        return fssh::FSSH_NO_SUCH_INDEX;
    BPlusTree* tree = node_->Tree();
    if (tree == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // Locks the index inode for the rest of the transaction before its tree changes.
    node_->LockInTransaction(transaction);

    fssh::status_code result = fssh::FSSH_OK;
    if (old_fits) {
        result = tree->Remove(transaction, old_key, static_cast<uint16_t>(old_length),
                              inode->ID());
        // A missing old entry is logged but does not stop the new key from going in. With no new
        // key, the call returns FSSH_NOT_FOUND.
        if (result == fssh::FSSH_NOT_FOUND) {
            fssh::debug_printf("wfs: ");
            fssh::debug_printf("Could not find value in index \"%s\"!\n", name);
        } else if (result != fssh::FSSH_OK) {
            return result;
        }
    }
    if (new_fits) {
        return tree->Insert(transaction, new_key, static_cast<uint16_t>(new_length),
                            inode->ID());
    }
    return result;
}

fssh::status_code Index::InsertName(Transaction& transaction, const char* name, Inode* inode)
{
    return Update(transaction, NAME_INDEX, TYPE_STRING, nullptr, 0,
                  reinterpret_cast<const uint8_t*>(name), name != nullptr ? strlen(name) : 0,
                  inode);
}

fssh::status_code Index::RemoveName(Transaction& transaction, const char* name, Inode* inode)
{
    return Update(transaction, NAME_INDEX, TYPE_STRING, reinterpret_cast<const uint8_t*>(name),
                  name != nullptr ? strlen(name) : 0, nullptr, 0, inode);
}

fssh::status_code Index::UpdateName(Transaction& transaction, const char* old_name,
                                    const char* new_name, Inode* inode)
{
    return Update(transaction, NAME_INDEX, TYPE_STRING,
                  reinterpret_cast<const uint8_t*>(old_name),
                  old_name != nullptr ? strlen(old_name) : 0,
                  reinterpret_cast<const uint8_t*>(new_name),
                  new_name != nullptr ? strlen(new_name) : 0, inode);
}

fssh::status_code Index::InsertSize(Transaction& transaction, Inode* inode)
{
    int64_t size = inode->Size();
    return Update(transaction, SIZE_INDEX, TYPE_INT64, nullptr, 0,
                  reinterpret_cast<const uint8_t*>(&size), sizeof(size), inode);
}

fssh::status_code Index::RemoveSize(Transaction& transaction, Inode* inode)
{
    // Removal uses the old size, the value the index last saw, rather than the current size.
    int64_t size = inode->OldSize();
    return Update(transaction, SIZE_INDEX, TYPE_INT64, reinterpret_cast<const uint8_t*>(&size),
                  sizeof(size), nullptr, 0, inode);
}

fssh::status_code Index::UpdateSize(Transaction& transaction, Inode* inode)
{
    int64_t old_size = inode->OldSize();
    int64_t size = inode->Size();
    fssh::status_code status = Update(transaction, SIZE_INDEX, TYPE_INT64,
                                      reinterpret_cast<const uint8_t*>(&old_size),
                                      sizeof(old_size), reinterpret_cast<const uint8_t*>(&size),
                                      sizeof(size), inode);
    // OldSize follows only after the index has moved, so it keeps its value when the update fails.
    if (status == fssh::FSSH_OK)
        inode->SetOldSize(size);
    return status;
}

fssh::status_code Index::InsertLastModified(Transaction& transaction, Inode* inode)
{
    int64_t modified = inode->Node().modified_time;
    return Update(transaction, LAST_MODIFIED_INDEX, TYPE_INT64, nullptr, 0,
                  reinterpret_cast<const uint8_t*>(&modified), sizeof(modified), inode);
}

fssh::status_code Index::RemoveLastModified(Transaction& transaction, Inode* inode)
{
    int64_t modified = inode->OldLastModified();
    return Update(transaction, LAST_MODIFIED_INDEX, TYPE_INT64,
                  reinterpret_cast<const uint8_t*>(&modified), sizeof(modified), nullptr, 0,
                  inode);
}

fssh::status_code Index::UpdateLastModified(Transaction& transaction, Inode* inode, int64_t time)
{
    int64_t old_modified = inode->OldLastModified();
    // -1 means now: the wall clock in microseconds is converted into the on-disk time stamp
    // format.
    int64_t modified = time != -1 ? time : time_stamp_from_usecs(fssh::wall_clock_usecs());
    fssh::status_code status = Update(transaction, LAST_MODIFIED_INDEX, TYPE_INT64,
                                      reinterpret_cast<const uint8_t*>(&old_modified),
                                      sizeof(old_modified),
                                      reinterpret_cast<const uint8_t*>(&modified),
                                      sizeof(modified), inode);
    // The new time is stored in the inode whatever Update returned.
    inode->Node().modified_time = modified;
    // FSSH_NO_SUCH_INDEX also advances the old time, since a volume without that index has no
    // entry to keep in step.
    if (status == fssh::FSSH_OK || status == fssh::FSSH_NO_SUCH_INDEX)
        inode->SetOldLastModified(modified);
    return status;
}

}  // namespace wfs
