/*
 * Owns a zeroed byte array with one bit per block (bit b of byte b / 8). Reads and writes ignore
 * any block outside 0 to block_count_.
 */
#include "wfs/check/check_bitmap.h"

#include <cstdlib>
#include <cstring>

namespace wfs {

CheckBitmap::~CheckBitmap()
{
    free(bits_);
}

fssh::status_code CheckBitmap::Allocate(size_t bytes, int64_t block_count)
{
    free(bits_);
    bits_ = static_cast<uint8_t*>(calloc(1, bytes));
    if (bits_ == nullptr) {
        // A failed allocation leaves an empty map, in which every block reads as unset.
        bytes_ = 0;
        block_count_ = 0;
        return fssh::FSSH_NO_MEMORY;
    }
    bytes_ = bytes;
    // The count is capped at what the bytes can hold: 2 bytes with 20 blocks gives 16, so no bit
    // past the array is ever touched.
    int64_t capacity = static_cast<int64_t>(bytes) * 8;
    block_count_ = block_count < capacity ? block_count : capacity;
    return fssh::FSSH_OK;
}

bool CheckBitmap::IsSet(int64_t block) const
{
    return Contains(block) && (bits_[block / 8] >> (block % 8) & 1) != 0;
}

void CheckBitmap::Set(int64_t block)
{
    if (Contains(block))
        bits_[block / 8] |= static_cast<uint8_t>(1 << (block % 8));
}

int64_t CheckBitmap::CountSet() const
{
    int64_t count = 0;
    for (size_t index = 0; index < bytes_; index++)
        count += __builtin_popcount(bits_[index]);
    return count;
}

void CheckBitmap::ClearAll()
{
    if (bits_ != nullptr)
        memset(bits_, 0, bytes_);
}

}  // namespace wfs
