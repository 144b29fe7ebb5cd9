#pragma once

// The volume name check and the parameter string of the initialize hook:
// "block_size" (1024, 2048, 4096 or 8192; decimal, 0x hexadecimal or 0
// octal), "noindex" (no default indices) and "verbose" (print a summary).

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

constexpr uint32_t DEFAULT_BLOCK_SIZE = 2048;

struct initialize_options {
    uint32_t block_size = DEFAULT_BLOCK_SIZE;
    uint32_t flags = 0;  // FORMAT_NO_INDICES
    bool verbose = false;
};

// FSSH_OK for a name of at most 31 characters without "/";
// FSSH_INVALID_ARGUMENT for a null name, a longer one or one with "/".
fssh::status_code validate_volume_name(const char* name);

// Reads a "block_size" value: the whole text must be one number that is a
// supported block size, checked before it is narrowed to 32 bits ("4096k" or
// 2^32 + 4096 are refused). FSSH_INVALID_ARGUMENT otherwise.
fssh::status_code read_block_size(const char* text, uint32_t* block_size);

// Parses the parameter string (null: every default). FSSH_ERROR when the text
// does not parse, FSSH_INVALID_ARGUMENT for a bad block size.
fssh::status_code read_initialize_options(const char* text, initialize_options* options);

}  // namespace wfs
