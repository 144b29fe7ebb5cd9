/*
 * Walks and edits the attribute items packed after an inode's fixed part. Each walk starts at
 * SMALL_DATA_OFFSET and steps by each item's Size. It stops at a nameless item or at one whose
 * header would pass inode_size_. Check must pass before the other methods are used. The editing
 * methods move later items with memmove and zero everything past the new end, so the next walk
 * stops there.
 */
#include "wfs/format/small_data.h"

#include <cstring>

namespace wfs {

bool is_name_item(const small_data* item)
{
    return item->name_size == 1 && item->Name()[0] == SMALL_DATA_OWN_NAME;
}

SmallDataArea::SmallDataArea(uint8_t* block, size_t inode_size)
    : block_(block), inode_size_(inode_size)
{
}

small_data* SmallDataArea::First() const
{
    return reinterpret_cast<small_data*>(block_ + SMALL_DATA_OFFSET);
}

size_t SmallDataArea::OffsetOf(const void* pointer) const
{
    return static_cast<size_t>(static_cast<const uint8_t*>(pointer) - block_);
}

// The walk ends at an item without a name or one whose header would not fit.
bool SmallDataArea::EndsWalk(const small_data* item) const
{
    return OffsetOf(item) + sizeof(small_data) > inode_size_ || item->name_size == 0;
}

fssh::status_code SmallDataArea::Check() const
{
    // An inode smaller than its fixed part has no area.
    if (inode_size_ < SMALL_DATA_OFFSET)
        return fssh::FSSH_CORRUPT_DATA;
    for (const small_data* item = First(); !EndsWalk(item); item = item->Next()) {
        if (item->name_size > MAX_ATTRIBUTE_NAME_LENGTH
            || OffsetOf(item) + item->Size() > inode_size_) {
            return fssh::FSSH_CORRUPT_DATA;
        }
    }
    return fssh::FSSH_OK;
}

small_data* SmallDataArea::Find(const char* name, int32_t* index) const
{
    size_t length = strlen(name);
    int32_t position = 0;
    for (small_data* item = First(); !EndsWalk(item); item = item->Next(), position++) {
        // Comparing name_size first keeps a name that is only a prefix of another from matching.
        if (item->name_size == length && memcmp(item->Name(), name, length) == 0) {
            if (index != nullptr)
                *index = position;
            return item;
        }
    }
    return nullptr;
}

small_data* SmallDataArea::At(int32_t index) const
{
    int32_t position = 0;
    for (small_data* item = First(); !EndsWalk(item); item = item->Next(), position++) {
        if (position == index)
            return item;
    }
    return nullptr;
}

size_t SmallDataArea::End() const
{
    small_data* item = First();
    while (!EndsWalk(item))
        item = item->Next();
    return OffsetOf(item);
}

fssh::status_code SmallDataArea::Resize(small_data* item, size_t data_size)
{
    size_t end = End();
    size_t old_size = item->Size();
    size_t new_size = small_data_item_size(item->name_size, data_size);
    // Tests the total after the change. For example, end 300, old size 20 and new size 40 give
    // 320, which must not exceed inode_size_.
    if (data_size > 0xffff || end - old_size + new_size > inode_size_)
        return fssh::FSSH_NO_SPACE;
    uint8_t* next = reinterpret_cast<uint8_t*>(item) + old_size;
    size_t behind = end - OffsetOf(next);
    // This moves later items by new_size - old_size. The name and data of `item` stay in place.
    memmove(reinterpret_cast<uint8_t*>(item) + new_size, next, behind);
    size_t new_end = end - old_size + new_size;
    // Bytes left behind after shrinking are cleared here.
    memset(block_ + new_end, 0, inode_size_ - new_end);
    if (new_size > old_size) {
        // The data grows: its new bytes and the terminator start as zeros.
        memset(item->Data() + item->data_size, 0, data_size - item->data_size + 1);
    } else {
        item->Data()[data_size] = 0;
    }
    item->data_size = static_cast<uint16_t>(data_size);
    return fssh::FSSH_OK;
}

fssh::status_code SmallDataArea::Append(const char* name, uint32_t type, size_t data_size,
                                        small_data** item, int32_t* index)
{
    size_t length = strlen(name);
    size_t size = small_data_item_size(length, data_size);
    size_t end = End();
    if (length == 0 || length > MAX_ATTRIBUTE_NAME_LENGTH || data_size > 0xffff
        || end + size > inode_size_) {
        return fssh::FSSH_NO_SPACE;
    }
    // Counting the existing items gives the new item's position.
    int32_t position = 0;
    for (small_data* walked = First(); !EndsWalk(walked); walked = walked->Next())
        position++;
    // Zero the rest of the inode too, so that the walk ends behind the new
    // item whatever stood there before.
    memset(block_ + end, 0, inode_size_ - end);
    small_data* added = reinterpret_cast<small_data*>(block_ + end);
    added->type = type;
    added->name_size = static_cast<uint16_t>(length);
    added->data_size = static_cast<uint16_t>(data_size);
    // The NUL and two zero bytes after the name, the data and its terminator all stay zero from
    // the memset above.
    memcpy(added->Name(), name, length);
    *item = added;
    *index = position;
    return fssh::FSSH_OK;
}

void SmallDataArea::Remove(small_data* item)
{
    size_t end = End();
    size_t size = item->Size();
    uint8_t* start = reinterpret_cast<uint8_t*>(item);
    memmove(start, start + size, end - OffsetOf(start) - size);
    // Zeroes the `size` bytes at the old end, so the walk stops at the new end.
    memset(block_ + end - size, 0, inode_size_ - (end - size));
}

size_t SmallDataArea::MaxDataSize(const char* name) const
{
    // For example, a 4-byte name costs 16 bytes plus 232, which is 248.
    size_t overhead = small_data_item_size(strlen(name), 0) + SMALL_DATA_OFFSET;
    return inode_size_ > overhead ? inode_size_ - overhead : 0;
}

}  // namespace wfs
