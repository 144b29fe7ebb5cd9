#pragma once

// The bitmap a check builds of the blocks its nodes claim: one bit per block,
// laid out like the on-disk bitmap (bit b of byte b / 8 is block b), and as
// large as the on-disk bitmap.

#include "kernel/status.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class CheckBitmap {
public:
    CheckBitmap() = default;
    ~CheckBitmap();
    CheckBitmap(const CheckBitmap&) = delete;
    CheckBitmap& operator=(const CheckBitmap&) = delete;

    // Allocates `bytes` zeroed bytes for `block_count` blocks;
    // FSSH_NO_MEMORY when that fails.
    fssh::status_code Allocate(size_t bytes, int64_t block_count);

    // Blocks beyond the volume are never set.
    bool IsSet(int64_t block) const;
    void Set(int64_t block);
    int64_t CountSet() const;
    void ClearAll();

    const uint8_t* Data() const { return bits_; }
    size_t Bytes() const { return bytes_; }

private:
    bool Contains(int64_t block) const { return block >= 0 && block < block_count_; }

    uint8_t* bits_ = nullptr;
    size_t bytes_ = 0;
    int64_t block_count_ = 0;
};

}  // namespace wfs
