#pragma once

// The small data area of one inode block: the attribute items kept after the
// fixed part of the inode. Nothing in the area is trusted: every operation
// first checks that each item lies wholly inside the inode and has a name of
// at most 255 bytes, and refuses the area with FSSH_CORRUPT_DATA otherwise,
// so that no lookup, copy or move ever reaches outside the inode.

#include "kernel/status.h"
#include "wfs/format/inode_record.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

// The longest attribute name, without its terminator.
constexpr size_t MAX_ATTRIBUTE_NAME_LENGTH = 255;

// Bytes an item with a name of `name_length` and `data_size` data bytes
// takes in the area.
constexpr size_t small_data_item_size(size_t name_length, size_t data_size)
{
    return name_length + data_size + 12;
}

// Whether `item` is the item that holds the inode's own name.
bool is_name_item(const small_data* item);

class SmallDataArea {
public:
    // The area of the inode block `block` of `inode_size` bytes (at most the
    // block size).
    SmallDataArea(uint8_t* block, size_t inode_size);

    // FSSH_OK when every item lies wholly inside the inode with a name of 1
    // to 255 bytes; FSSH_CORRUPT_DATA otherwise. Everything below assumes a
    // checked area.
    fssh::status_code Check() const;

    // The first item called `name` and its position (items counted from 0),
    // or null.
    small_data* Find(const char* name, int32_t* index = nullptr) const;
    // The item at position `index`, or null.
    small_data* At(int32_t index) const;
    // The offset in the inode of the first byte behind the last item.
    size_t End() const;
    // Bytes of the area not taken by items.
    size_t FreeBytes() const { return inode_size_ - End(); }

    // Gives `item` `data_size` data bytes (the new ones are zero), moving the
    // items behind it and zeroing everything behind the last one.
    // FSSH_NO_SPACE when the inode cannot hold it; nothing changes then.
    fssh::status_code Resize(small_data* item, size_t data_size);
    // Appends a zeroed item called `name` with `data_size` data bytes and
    // reports its position; FSSH_NO_SPACE when it does not fit.
    fssh::status_code Append(const char* name, uint32_t type, size_t data_size,
                             small_data** item, int32_t* index);
    // Takes `item` out; the items behind it move down.
    void Remove(small_data* item);

    // The largest data size an item called `name` could have in an empty area.
    size_t MaxDataSize(const char* name) const;

private:
    small_data* First() const;
    bool EndsWalk(const small_data* item) const;
    size_t OffsetOf(const void* pointer) const;

    uint8_t* block_;
    size_t inode_size_;
};

}  // namespace wfs
