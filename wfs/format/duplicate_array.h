#pragma once

// The value arrays of keys that carry several values: an i64 count followed
// by the values in ascending signed order. A fragment slot holds up to 7
// values, a duplicate node up to 125. Counts are read as whole 64-bit values
// and checked before any value is read.

#include "kernel/status.h"
#include "wfs/format/b_plus_tree_format.h"

#include <cstdint>
#include <cstring>

namespace wfs {

class DuplicateArray {
public:
    // The array of a fragment slot or of a duplicate node inside `node`
    // (BPLUSTREE_NODE_SIZE bytes).
    static DuplicateArray InFragment(void* node, uint32_t slot)
    {
        return DuplicateArray(static_cast<uint8_t*>(node) + slot * FRAGMENT_SLOT_SIZE,
            MAX_FRAGMENT_VALUES);
    }
    static DuplicateArray InDuplicateNode(void* node)
    {
        return DuplicateArray(static_cast<uint8_t*>(node) + DUPLICATE_ARRAY_OFFSET,
            MAX_DUPLICATE_NODE_VALUES);
    }

    int64_t Count() const
    {
        int64_t count;
        memcpy(&count, bytes_, sizeof(count));
        return count;
    }
    int64_t Capacity() const { return capacity_; }
    // Whether the stored count lies in minimum..capacity.
    bool HasValidCount(int64_t minimum) const
    {
        int64_t count = Count();
        return count >= minimum && count <= capacity_;
    }
    bool IsFull() const { return Count() >= capacity_; }
    int64_t ValueAt(int64_t index) const
    {
        int64_t value;
        memcpy(&value, bytes_ + 8 + index * 8, sizeof(value));
        return value;
    }
    bool IsSorted() const;

    void SetCount(int64_t count) { memcpy(bytes_, &count, sizeof(count)); }
    // Inserts `value` in order; the array must have a valid count below its
    // capacity.
    void Insert(int64_t value);
    // Removes `value`; false when it is not there.
    bool Remove(int64_t value);
    // The first index whose value is greater than `value`.
    int64_t UpperBound(int64_t value) const;
    void Clear() { memset(bytes_, 0, 8 + capacity_ * 8); }
    // Copies count and values of `other` (which must fit).
    void CopyFrom(const DuplicateArray& other);

private:
    DuplicateArray(uint8_t* bytes, int64_t capacity) : bytes_(bytes), capacity_(capacity) {}
    void SetValueAt(int64_t index, int64_t value) { memcpy(bytes_ + 8 + index * 8, &value, 8); }

    uint8_t* bytes_;
    int64_t capacity_;
};

}  // namespace wfs
