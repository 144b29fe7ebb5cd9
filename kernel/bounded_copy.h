#pragma once

// Copying a text into a fixed-size field.

#include <cstddef>
#include <cstring>

namespace fssh {

// Copies at most size - 1 bytes of `from` into `to` and fills the rest of
// `to` with zeros, so that the copy always ends within the field.
inline void copy_bounded(char* to, const char* from, size_t size)
{
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    memset(to + length, 0, size - length);
}

}  // namespace fssh
