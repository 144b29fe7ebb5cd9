// The attributes of an inode: the small data store in the inode's own block,
// the attribute inodes of its attribute directory, moving a value between
// the two as it grows and shrinks, and the index entries of their values.

#include "block_cache/cached_block_holder.h"
#include "kernel/clock.h"
#include "kernel/debug.h"
#include "vfs/vnode_services.h"
#include "wfs/format/small_data.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace wfs {

namespace {

// The index key of a value: its first bytes, at most MAX_INDEX_KEY_LENGTH.
struct ValueKey {
    // Only the first `length` bytes are meaningful.
    uint8_t bytes[MAX_INDEX_KEY_LENGTH];
    // A length of 0 means there is no key; update_indices then leaves that side out.
    size_t length = 0;
    uint32_t type = 0;

    void SetTo(uint32_t key_type, const uint8_t* value, size_t value_length)
    {
        type = key_type;
        // attribute_key_length caps the key at MAX_INDEX_KEY_LENGTH, so a long value is indexed by
        // its first bytes only.
        length = attribute_key_length(value_length);
        memcpy(bytes, value, length);
    }
};

// Moves the key of attribute `name` of `inode` from `old_key` to `new_key`.
// An attribute without an index is the normal case, not an error.
fssh::status_code update_indices(Transaction& transaction, Inode* inode, const char* name,
                                 const ValueKey& old_key, const ValueKey& new_key)
{
    Index index(inode->GetVolume());
    fssh::status_code status;
    // One Update is enough when the type stays the same or one side has no key. The type comes
    // from the side that has a key: for a new attribute the old length is 0, so new_key.type is
    // used and only the new key is added.
    if (old_key.type == new_key.type || old_key.length == 0 || new_key.length == 0) {
        uint32_t type = old_key.length > 0 ? old_key.type : new_key.type;
        status = index.Update(transaction, name, type, old_key.bytes, old_key.length,
                              new_key.bytes, new_key.length, inode);
    } else {
        // The type changed: the old key leaves under its type, the new one
        // comes in under its own.
        status = index.Update(transaction, name, old_key.type, old_key.bytes, old_key.length,
                              nullptr, 0, inode);
        // If the old type has no index, the new key is still added under the new type.
        if (status == fssh::FSSH_OK || status == fssh::FSSH_NO_SUCH_INDEX) {
            status = index.Update(transaction, name, new_key.type, nullptr, 0, new_key.bytes,
                                  new_key.length, inode);
        }
    }
    // If no index exists for the attribute, nothing needs updating.
    return status == fssh::FSSH_NO_SUCH_INDEX ? fssh::FSSH_OK : status;
}

fssh::status_code check_attribute_name(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return fssh::FSSH_INVALID_ARGUMENT;
    if (strlen(name) > MAX_ATTRIBUTE_NAME_LENGTH)
        return fssh::FSSH_NAME_TOO_LONG;
    // The single-character name SMALL_DATA_OWN_NAME is refused, so callers can never write or
    // delete that item.
    if (name[0] == SMALL_DATA_OWN_NAME && name[1] == '\0')
        return fssh::FSSH_NOT_PERMITTED;
    return fssh::FSSH_OK;
}

void touch(Inode* inode)
{
    // Only the change time moves, and only in memory; the callers write the node afterwards.
    inode->Node().change_time = time_stamp_from_usecs(fssh::wall_clock_usecs());
}

// A vnode reference on an attribute inode that the code holding it may
// replace or give up while it runs; whatever it names at the end goes back.
class AttributeReference {
public:
    // A reference to the caller's pointer is kept, so the destructor sees whatever the pointer
    // holds when the scope ends. WriteMovingBack puts the inode itself and sets the pointer to
    // null, so it is not put twice.
    AttributeReference(Inode* owner, Inode*& attribute) : owner_(owner), attribute_(attribute) {}
    ~AttributeReference()
    {
        if (attribute_ != nullptr)
            owner_->PutAttributeInode(attribute_);
    }
    AttributeReference(const AttributeReference&) = delete;
    AttributeReference& operator=(const AttributeReference&) = delete;

private:
    Inode* owner_;
    Inode*& attribute_;
};

// Writes into an attribute inode that stays one: the value ends where the
// write ends, and the inode takes the type.
fssh::status_code write_attribute_inode(Transaction& transaction, Inode* attribute,
                                        uint32_t type, int64_t position, const uint8_t* buffer,
                                        size_t* length)
{
    // The value size is taken before WriteAt, which may change *length. Writing 5 bytes at
    // position 10 into a 40-byte value gives 15, so the inode is cut to 15 bytes.
    int64_t value_size = position + static_cast<int64_t>(*length);
    attribute->LockInTransaction(transaction);
    attribute->Node().type = type;
    fssh::status_code status = attribute->WriteAt(transaction, position, buffer, length);
    if (status == fssh::FSSH_OK && attribute->Size() > value_size)
        status = attribute->SetSize(transaction, value_size);
    if (status == fssh::FSSH_OK)
        status = attribute->WriteNode(transaction);
    return status;
}

}  // namespace

int32_t Inode::SmallDataSize() const
{
    // The area is the inode's record size, but never more than one block.
    return std::min<int32_t>(node_.inode_size, static_cast<int32_t>(volume_->BlockSize()));
}

// A deleted inode whose blocks are being freed (its last reference is going)
// takes no new reference; it needs no restoring after an abort either.
void Inode::JoinUnlessFreed(Transaction& transaction)
{
    // A deleted inode is not joined, so none of its state is saved for an abort.
    if (!IsDeleted())
        LockInTransaction(transaction);
}

void Inode::AddIterator(AttributeIterator* iterator)
{
    // New iterators go to the front of the list, under the small data lock that the area's changes
    // also hold.
    fssh::RecursiveLocker locker(&small_data_lock_);
    iterator->SetNext(iterators_);
    iterators_ = iterator;
}

// Unlinks the iterator from the list; an iterator that is not in the list is ignored.
void Inode::RemoveIterator(AttributeIterator* iterator)
{
    fssh::RecursiveLocker locker(&small_data_lock_);
    AttributeIterator* previous = nullptr;
    for (AttributeIterator* current = iterators_; current != nullptr;
         previous = current, current = current->Next()) {
        if (current != iterator)
            continue;
        if (previous != nullptr)
            previous->SetNext(current->Next());
        else
            iterators_ = current->Next();
        return;
    }
}

// No lock is taken here. Each caller already holds small_data_lock_: PutSmallData,
// DeleteSmallData, and MoveOut through EvictSmallData.
void Inode::MoveIterators(int32_t index, int32_t delta)
{
    for (AttributeIterator* iterator = iterators_; iterator != nullptr;
         iterator = iterator->Next()) {
        // Iterators at or after `index` are told that items shifted by `delta`: +1 on append, -1
        // on removal.
        iterator->ItemsMoved(index, delta);
    }
}

fssh::status_code Inode::PutSmallData(Transaction& transaction, fssh::CachedBlockHolder& block,
                                      const char* name, uint32_t type, int64_t position,
                                      const uint8_t* data, size_t length, bool force)
{
    if (name == nullptr || (data == nullptr && length > 0) || block.Data() == nullptr
        || position < 0) {
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    fssh::RecursiveLocker locker(&small_data_lock_);
    SmallDataArea area(block.WritableData(), static_cast<size_t>(SmallDataSize()));
    if (area.Check() != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    // Even an empty area could not hold this value under this name.
    if (static_cast<uint64_t>(position) + length > area.MaxDataSize(name))
        return fssh::FSSH_NO_SPACE;
    // The item ends where the write ends. Writing 3 bytes at position 0 into a 10-byte item
    // resizes it to 3.
    size_t value_size = static_cast<size_t>(position) + length;
    int32_t index;
    small_data* item = area.Find(name, &index);
    // A new item needs its full size, with name and header. An existing item needs only its
    // growth: from 10 to 25 data bytes it needs 15, and 0 if it shrinks.
    size_t needed = item != nullptr ? 0 : small_data_item_size(strlen(name), value_size);
    if (item != nullptr && value_size > item->data_size)
        needed = value_size - item->data_size;
    if (needed > area.FreeBytes()) {
        if (!force)
            return fssh::FSSH_NO_SPACE;
        // Other items are moved out to attribute inodes until enough space is free. The item is
        // looked up again because items shift as others leave.
        if (EvictSmallData(transaction, block, name, needed - area.FreeBytes()) != fssh::FSSH_OK)
            return fssh::FSSH_ERROR;
        item = area.Find(name, &index);
    }
    fssh::status_code status;
    if (item != nullptr) {
        status = area.Resize(item, value_size);
    } else {
        status = area.Append(name, type, value_size, &item, &index);
        // The new item sits at `index`, so iterators at or after it step forward by one.
        if (status == fssh::FSSH_OK)
            MoveIterators(index, 1);
    }
    if (status != fssh::FSSH_OK)
        return status;
    item->type = type;
    if (length > 0)
        memcpy(item->Data() + position, data, length);
    return fssh::FSSH_OK;
}

fssh::status_code Inode::DeleteSmallData(Transaction& /*transaction*/,
                                         fssh::CachedBlockHolder& block, const char* name)
{
    if (name == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // A block holder that is not set to the inode's block is refused.
    if (block.Data() == nullptr)
        return fssh::FSSH_NOT_INITIALIZED;
    fssh::RecursiveLocker locker(&small_data_lock_);
    SmallDataArea area(block.WritableData(), static_cast<size_t>(SmallDataSize()));
    if (area.Check() != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    int32_t index;
    small_data* item = area.Find(name, &index);
    if (item == nullptr)
        return fssh::FSSH_NOT_FOUND;
    // Items after the removed one move down, and the iterators follow them.
    area.Remove(item);
    MoveIterators(index, -1);
    return fssh::FSSH_OK;
}

// Moves one item to an attribute inode with its whole value and takes it out
// of the area. Its index entry stays: the value and its key are the same.
fssh::status_code Inode::MoveOut(Transaction& transaction, SmallDataArea& area, small_data* item)
{
    char name[MAX_ATTRIBUTE_NAME_LENGTH + 1];
    // The item's name is not terminated, so it is copied with its length into a terminated buffer.
    memcpy(name, item->Name(), item->name_size);
    name[item->name_size] = '\0';
    Inode* attribute;
    fssh::status_code status = NewAttributeInode(transaction, name, item->type, &attribute);
    if (status != fssh::FSSH_OK)
        return status;
    size_t length = item->data_size;
    status = attribute->WriteAt(transaction, 0, item->Data(), &length);
    // The new inode's reference is given up right after the write; the directory entry keeps the
    // attribute.
    PutAttributeInode(attribute);
    if (status != fssh::FSSH_OK)
        return status;
    int32_t index;
    // The index is looked up before removal, because the iterators need the position the item had.
    area.Find(name, &index);
    area.Remove(item);
    MoveIterators(index, -1);
    return fssh::FSSH_OK;
}

fssh::status_code Inode::EvictSmallData(Transaction& transaction, fssh::CachedBlockHolder& block,
                                        const char* keep, size_t bytes)
{
    fssh::RecursiveLocker locker(&small_data_lock_);
    SmallDataArea area(block.WritableData(), static_cast<size_t>(SmallDataSize()));
    if (area.Check() != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    // Largest items first, so that as few as possible move.
    while (bytes > 0) {
        small_data* largest = nullptr;
        for (int32_t index = 0;; index++) {
            small_data* item = area.At(index);
            if (item == nullptr)
                break;
            // The name item and the item being written (`keep`) never move.
            bool kept = is_name_item(item)
                || (item->name_size == strlen(keep)
                    && memcmp(item->Name(), keep, item->name_size) == 0);
            if (!kept && (largest == nullptr || item->Size() > largest->Size()))
                largest = item;
        }
        // Nothing left can be moved, yet space is still short.
        if (largest == nullptr)
            return fssh::FSSH_ERROR;
        size_t freed = largest->Size();
        fssh::status_code status = MoveOut(transaction, area, largest);
        if (status != fssh::FSSH_OK)
            return status;
        // Needing 30 bytes with items of 20 and 16: the 20-byte item moves and 10 bytes remain to
        // be freed; then the 16-byte item moves and the need reaches 0.
        bytes = freed >= bytes ? 0 : bytes - freed;
    }
    return fssh::FSSH_OK;
}

fssh::status_code Inode::NewAttributeInode(Transaction& transaction, const char* name,
                                           uint32_t type, Inode** attribute)
{
    // The attribute directory is created on first need. node_.attributes is read right after, so
    // Create must have recorded the directory's run there by then.
    if (node_.attributes.IsEmpty()) {
        fssh::status_code status = Create(
            transaction, {.parent = this, .mode = ATTRIBUTE_DIRECTORY_MODE}, nullptr, nullptr,
            nullptr);
        if (status != fssh::FSSH_OK)
            return status;
    }
    fssh::ino_t directory_id = volume_->ToVnodeID(node_.attributes);
    Inode* directory;
    if (fssh::get_vnode(volume_->FSVolume(), directory_id, reinterpret_cast<void**>(&directory))
        != fssh::FSSH_OK) {
        return fssh::FSSH_ERROR;
    }
    // The reference from get_vnode is handed to VnodeReference and given up when this function
    // returns, after Create.
    VnodeReference reference(volume_->FSVolume(), directory_id);
    return Create(transaction,
                  {.parent = directory, .name = name, .mode = ATTRIBUTE_MODE, .type = type},
                  nullptr, nullptr, attribute);
}

fssh::status_code Inode::GetAttribute(const char* name, Inode** attribute)
{
    if (node_.attributes.IsEmpty())
        return fssh::FSSH_NOT_FOUND;
    fssh::ino_t directory_id = volume_->ToVnodeID(node_.attributes);
    Inode* directory;
    if (fssh::get_vnode(volume_->FSVolume(), directory_id, reinterpret_cast<void**>(&directory))
        != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("get_vnode() failed in Inode::GetAttribute(name = \"%s\")\n", name);
        return fssh::FSSH_ERROR;
    }
    VnodeReference reference(volume_->FSVolume(), directory_id);
    // The run must lead to an attribute directory with a tree, or the lookup is refused.
    if (directory->Tree() == nullptr || !directory->IsAttributeDirectory())
        return fssh::FSSH_INVALID_ARGUMENT;
    fssh::ino_t id;
    {
        // The directory is locked only for the lookup and unlocked before the attribute's vnode is
        // loaded.
        fssh::ReadLocker locker(&directory->Lock());
        fssh::status_code status = directory_tree_find(directory->Tree(), name, &id);
        if (status != fssh::FSSH_OK)
            return status;
    }
    Inode* found;
    if (fssh::get_vnode(volume_->FSVolume(), id, reinterpret_cast<void**>(&found))
        != fssh::FSSH_OK) {
        return fssh::FSSH_ERROR;
    }
    // On success the caller owns a vnode reference to the attribute and gives it back with
    // PutAttributeInode. Here the reference is dropped because the entry is not an attribute.
    if (!found->IsAttribute()) {
        put_held_vnode(volume_->FSVolume(), id);
        return fssh::FSSH_ERROR;
    }
    *attribute = found;
    return fssh::FSSH_OK;
}

void Inode::PutAttributeInode(Inode* attribute)
{
    put_held_vnode(volume_->FSVolume(), attribute->ID());
}

fssh::status_code Inode::ReadValuePrefix(Inode* attribute, size_t length, uint8_t* buffer,
                                         size_t* read)
{
    *read = static_cast<size_t>(std::min<int64_t>(attribute->Size(),
                                                  static_cast<int64_t>(length)));
    // An empty value, or a request for 0 bytes, needs no read.
    if (*read == 0)
        return fssh::FSSH_OK;
    return attribute->ReadAt(0, buffer, read);
}

fssh::status_code Inode::ReadAttributeValue(const char* name, int64_t position, uint8_t* buffer,
                                            size_t* length)
{
    if (name == nullptr || buffer == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // A negative position reads from the start.
    position = std::max<int64_t>(position, 0);
    {
        fssh::RecursiveLocker locker(&small_data_lock_);
        fssh::CachedBlockHolder block(volume_->BlockCache());
        fssh::status_code status = block.SetTo(id_);
        if (status != fssh::FSSH_OK)
            return status;
        // The block is only read here; the cast only fits SmallDataArea's constructor.
        SmallDataArea area(const_cast<uint8_t*>(block.Data()),
                           static_cast<size_t>(SmallDataSize()));
        if (area.Check() != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        const small_data* item = area.Find(name);
        if (item != nullptr) {
            // For a 10-byte item, position 4 and *length 20: 6 bytes are available, so 6 are
            // copied. A position at or past the end gives 0.
            size_t available = position >= item->data_size
                ? 0
                : item->data_size - static_cast<size_t>(position);
            *length = std::min(*length, available);
            memcpy(buffer, item->Data() + position, *length);
            return fssh::FSSH_OK;
        }
    }
    // An attribute inode is looked for only when the small data area holds no item of that name.
    Inode* attribute;
    fssh::status_code status = GetAttribute(name, &attribute);
    if (status != fssh::FSSH_OK)
        return status;
    if (position >= attribute->Size()) {
        *length = 0;
    } else {
        status = attribute->ReadAt(position, buffer, length);
    }
    PutAttributeInode(attribute);
    return status;
}

// The value of an attribute that leaves the small data area: its old bytes
// before `position` (zeros past their end), then the buffer, written whole to
// a new attribute inode; the item goes.
fssh::status_code Inode::WriteMovingOut(Transaction& transaction, fssh::CachedBlockHolder& block,
                                        const char* name, uint32_t type, int64_t position,
                                        const uint8_t* buffer, size_t length, Inode** attribute)
{
    size_t value_size = static_cast<size_t>(position) + length;
    // The whole new value is built in memory, zeroed so that any gap before `position` reads as
    // zeros.
    std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[value_size]);
    if (value == nullptr)
        return fssh::FSSH_NO_MEMORY;
    memset(value.get(), 0, value_size);
    SmallDataArea area(block.WritableData(), static_cast<size_t>(SmallDataSize()));
    const small_data* item = area.Find(name);
    if (item != nullptr) {
        // For an 8-byte item, position 12 and length 4: bytes 0 to 7 are the old value, 8 to 11
        // stay zero, 12 to 15 are the buffer. Old bytes at or past `position` are dropped.
        memcpy(value.get(), item->Data(),
               std::min<size_t>(item->data_size, static_cast<size_t>(position)));
        fssh::status_code status = DeleteSmallData(transaction, block, name);
        if (status != fssh::FSSH_OK)
            return status;
    }
    memcpy(value.get() + position, buffer, length);
    // The reference to the new inode goes back through *attribute, where the caller's
    // AttributeReference gives it up.
    fssh::status_code status = NewAttributeInode(transaction, name, type, attribute);
    if (status != fssh::FSSH_OK)
        return status;
    return (*attribute)->WriteAt(transaction, 0, value.get(), &value_size);
}

// The value of an attribute inode that fits the small data area again: its
// old bytes before `position`, then the buffer, become an item, and the
// attribute inode goes (its index entry is left to the caller). The caller's
// reference on it is given up.
fssh::status_code Inode::WriteMovingBack(Transaction& transaction,
                                         fssh::CachedBlockHolder& block, const char* name,
                                         uint32_t type, int64_t position, const uint8_t* buffer,
                                         size_t length, Inode*& attribute)
{
    if (position > 0) {
        std::unique_ptr<uint8_t[]> prefix(new (std::nothrow) uint8_t[position]);
        if (prefix == nullptr)
            return fssh::FSSH_NO_MEMORY;
        size_t kept;
        // If the inode is shorter than `position`, fewer bytes are kept. The next PutSmallData
        // then resizes the item out to `position` + `length`.
        fssh::status_code status = ReadValuePrefix(attribute, static_cast<size_t>(position),
                                                   prefix.get(), &kept);
        if (status == fssh::FSSH_OK)
            status = PutSmallData(transaction, block, name, type, 0, prefix.get(), kept);
        if (status != fssh::FSSH_OK)
            return status;
    }
    fssh::status_code status = PutSmallData(transaction, block, name, type, position, buffer,
                                            length);
    if (status != fssh::FSSH_OK)
        return status;
    // The pointer is set to null after the put, so the caller's AttributeReference does not put
    // the inode again.
    PutAttributeInode(attribute);
    attribute = nullptr;
    return RemoveAttributeInode(transaction, name, false);
}

fssh::status_code Inode::WriteAttributeValue(Transaction& transaction, const char* name,
                                             uint32_t type, int64_t position,
                                             const uint8_t* buffer, size_t* length,
                                             bool* created)
{
    fssh::status_code status = check_attribute_name(name);
    if (status != fssh::FSSH_OK)
        return status;
    // The end of the write must fit in an int64_t, so position + length is checked without
    // overflow.
    if (position < 0 || (buffer == nullptr && *length > 0)
        || static_cast<uint64_t>(position) + *length > static_cast<uint64_t>(INT64_MAX)) {
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    if (volume_->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    size_t value_size = static_cast<size_t>(position) + *length;
    if (created != nullptr)
        *created = false;

    Inode* attribute = nullptr;
    status = GetAttribute(name, &attribute);
    if (status != fssh::FSSH_OK && status != fssh::FSSH_NOT_FOUND)
        return status;
    // From here on, every return gives back whatever attribute reference is held at that point.
    AttributeReference reference(this, attribute);

    LockInTransaction(transaction);
    // The lock is recursive. ReadAttributeValue and the small data helpers called below take it
    // again on this thread.
    fssh::RecursiveLocker locker(&small_data_lock_);
    fssh::CachedBlockHolder block(volume_->BlockCache());
    status = block.SetToWritable(id_, transaction.ID());
    if (status != fssh::FSSH_OK)
        return status;
    SmallDataArea area(block.WritableData(), static_cast<size_t>(SmallDataSize()));
    if (area.Check() != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    const small_data* item = area.Find(name);
    // The item's current space counts as free, since the item is replaced. With 10 free bytes and
    // a 24-byte item, a 30-byte new item fits, because 34 ≥ 30.
    bool fits_small = value_size <= area.MaxDataSize(name)
        && area.FreeBytes() + (item != nullptr ? item->Size() : 0)
            >= small_data_item_size(strlen(name), value_size);

    // The old key is kept before anything changes, for the index update.
    ValueKey old_key;
    // Four paths: write to or create a small item, move a small value out to an inode, move an
    // inode's value back, or write in the inode.
    if (attribute == nullptr) {
        if (item != nullptr)
            old_key.SetTo(item->type, item->Data(), item->data_size);
        else if (created != nullptr)
            *created = true;
        status = fits_small
            ? PutSmallData(transaction, block, name, type, position, buffer, *length)
            : WriteMovingOut(transaction, block, name, type, position, buffer, *length,
                             &attribute);
    } else {
        // The old key is read from the inode's first bytes before it changes.
        status = ReadValuePrefix(attribute, MAX_INDEX_KEY_LENGTH, old_key.bytes,
                                 &old_key.length);
        old_key.type = attribute->Node().type;
        if (status == fssh::FSSH_OK) {
            status = fits_small ? WriteMovingBack(transaction, block, name, type, position,
                                                  buffer, *length, attribute)
                                : write_attribute_inode(transaction, attribute, type, position,
                                                        buffer, length);
        }
    }
    if (status != fssh::FSSH_OK)
        return status;
    // The owner's change time and node are written on every path, because the owner's own block
    // changed or its attribute did.
    touch(this);
    status = WriteNode(transaction);
    if (status != fssh::FSSH_OK)
        return status;

    // The new key: the value's first bytes as they now stand.
    ValueKey new_key;
    new_key.type = type;
    new_key.length = attribute_key_length(value_size);
    if (new_key.length > 0) {
        // Reading the key back works wherever the value now lives, small data or inode, and
        // reflects the write as stored.
        status = ReadAttributeValue(name, 0, new_key.bytes, &new_key.length);
        if (status != fssh::FSSH_OK)
            return status;
    }
    return update_indices(transaction, this, name, old_key, new_key);
}

fssh::status_code Inode::DeleteAttribute(Transaction& transaction, const char* name)
{
    fssh::status_code status = check_attribute_name(name);
    if (status != fssh::FSSH_OK)
        return status;
    if (volume_->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    // An inode whose blocks are being freed is changed without joining the transaction.
    JoinUnlessFreed(transaction);
    {
        fssh::RecursiveLocker locker(&small_data_lock_);
        fssh::CachedBlockHolder block(volume_->BlockCache());
        status = block.SetToWritable(id_, transaction.ID());
        if (status != fssh::FSSH_OK)
            return status;
        SmallDataArea area(block.WritableData(), static_cast<size_t>(SmallDataSize()));
        if (area.Check() != fssh::FSSH_OK)
            return fssh::FSSH_CORRUPT_DATA;
        // A small item is removed and its index entry dropped; the attribute directory is not
        // consulted then.
        small_data* item = area.Find(name);
        if (item != nullptr) {
            ValueKey old_key;
            old_key.SetTo(item->type, item->Data(), item->data_size);
            status = DeleteSmallData(transaction, block, name);
            if (status == fssh::FSSH_OK)
                status = update_indices(transaction, this, name, old_key, ValueKey());
            if (status != fssh::FSSH_OK)
                return status;
            touch(this);
            return WriteNode(transaction);
        }
    }
    // With no attribute directory, the name cannot exist anywhere.
    if (node_.attributes.IsEmpty())
        return fssh::FSSH_NOT_FOUND;
    status = RemoveAttributeInode(transaction, name, true);
    if (status != fssh::FSSH_OK)
        return status;
    touch(this);
    return WriteNode(transaction);
}

fssh::status_code Inode::RemoveAttributeInode(Transaction& transaction, const char* name,
                                              bool update_index)
{
    if (update_index) {
        Inode* attribute;
        fssh::status_code status = GetAttribute(name, &attribute);
        if (status != fssh::FSSH_OK)
            return status;
        ValueKey old_key;
        size_t read = 0;
        // The key must be read before the entry is removed, and the reference is dropped before
        // the directory is changed.
        status = ReadValuePrefix(attribute, MAX_INDEX_KEY_LENGTH, old_key.bytes, &read);
        old_key.length = read;
        old_key.type = attribute->Node().type;
        PutAttributeInode(attribute);
        if (status == fssh::FSSH_OK)
            status = update_indices(transaction, this, name, old_key, ValueKey());
        if (status != fssh::FSSH_OK)
            return status;
    }
    fssh::ino_t directory_id = volume_->ToVnodeID(node_.attributes);
    Inode* directory;
    fssh::status_code status = fssh::get_vnode(volume_->FSVolume(), directory_id,
                                               reinterpret_cast<void**>(&directory));
    if (status != fssh::FSSH_OK)
        return status;
    VnodeReference reference(volume_->FSVolume(), directory_id);
    status = directory->Remove(transaction, name, nullptr, false, false);
    // The directory goes only once its last entry is gone.
    if (status != fssh::FSSH_OK || !directory->IsEmpty())
        return status;
    return RemoveAttributeDirectory(transaction, directory);
}

// An attribute directory without entries goes; the owner forgets it. It is
// freed when its last reference goes, or stays if the transaction aborts.
fssh::status_code Inode::RemoveAttributeDirectory(Transaction& transaction, Inode* directory)
{
    // The directory joins the transaction first, so an abort can cancel the vnode removal through
    // its removed_in_transaction_ marker.
    directory->LockInTransaction(transaction);
    fssh::status_code status = fssh::remove_vnode(volume_->FSVolume(), directory->ID());
    if (status != fssh::FSSH_OK)
        return status;
    directory->removed_in_transaction_ = true;
    // The directory is marked deleted, not freed: its blocks go when its last reference goes.
    directory->node_.flags = (directory->node_.flags & ~FLAG_IN_USE) | FLAG_DELETED;
    status = directory->WriteNode(transaction);
    if (status != fssh::FSSH_OK)
        return status;
    JoinUnlessFreed(transaction);
    // The owner forgets the directory in the same transaction, so an abort restores both together.
    node_.attributes = block_run::Empty();
    return WriteNode(transaction);
}

}  // namespace wfs
