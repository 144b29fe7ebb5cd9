/*
 * Keeps an array sorted by pushing values in and out of place. UpperBound does a binary search for
 * the position, and Insert and Remove then shift the tail one slot with memmove.
 */
#include "wfs/format/duplicate_array.h"

namespace wfs {

bool DuplicateArray::IsSorted() const
{
    for (int64_t i = 1; i < Count(); i++) {
        if (ValueAt(i - 1) > ValueAt(i))
            return false;
    }
    return true;
}

int64_t DuplicateArray::UpperBound(int64_t value) const
{
    int64_t first = 0;
    int64_t last = Count();
    while (first < last) {
        // With Count 4 and values 1,3,3,7, UpperBound(3) returns 3, which is after every equal
        // value.
        int64_t middle = (first + last) / 2;
        if (ValueAt(middle) <= value)
            first = middle + 1;
        else
            last = middle;
    }
    return first;
}

void DuplicateArray::Insert(int64_t value)
{
    int64_t count = Count();
    int64_t position = UpperBound(value);
    memmove(bytes_ + 8 + (position + 1) * 8, bytes_ + 8 + position * 8,
        static_cast<size_t>(count - position) * 8);
    SetValueAt(position, value);
    SetCount(count + 1);
}

bool DuplicateArray::Remove(int64_t value)
{
    int64_t count = Count();
    // This is the last value not greater than `value`. If it differs from `value`, then `value` is
    // absent.
    int64_t position = UpperBound(value) - 1;
    if (position < 0 || ValueAt(position) != value)
        return false;
    memmove(bytes_ + 8 + position * 8, bytes_ + 8 + (position + 1) * 8,
        static_cast<size_t>(count - position - 1) * 8);
    // Zeroing the freed last slot keeps the bytes past the count zero.
    SetValueAt(count - 1, 0);
    SetCount(count - 1);
    return true;
}

void DuplicateArray::CopyFrom(const DuplicateArray& other)
{
    // Clear first, so slots beyond other's count are zero.
    Clear();
    memcpy(bytes_, other.bytes_, 8 + other.Count() * 8);
}

}  // namespace wfs
