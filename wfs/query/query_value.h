#pragma once

// The value of a query equation converted to the key type it is compared
// with. Numbers must take the whole text and fit their type; anything else is
// FSSH_INVALID_ARGUMENT, so that "1k" or "08" never quietly become 1 or 0.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

// The "TIME" type code, stored with 4 or 8 bytes.
constexpr uint32_t TYPE_TIME = 0x54494d45;

constexpr int QUERY_VALUE_MAX_LENGTH = 255;

struct QueryValue {
    // A key type code; 0 until a conversion happened.
    uint32_t type = 0;
    // Bytes of the converted value (a string's length without its zero).
    uint16_t size = 0;
    union {
        char string[QUERY_VALUE_MAX_LENGTH + 1];
        int32_t int32;
        uint32_t uint32;
        int64_t int64;
        uint64_t uint64;
        float float32;
        double float64;
    } data = {};
};

// The type a value of `type` with keys of `key_size` bytes is compared as:
// "MIMS" as "CSTR", "TIME" as "LONG" (4 bytes) or "LLNG".
uint32_t query_comparison_type(uint32_t type, uint16_t key_size);

// Converts `text` to the comparison type of (type, key_size) unless `value`
// holds that type already. FSSH_WRONG_TYPE for a type that has no
// conversion, FSSH_INVALID_ARGUMENT for text that is not a number of the
// type; `value` is unchanged on failure.
fssh::status_code convert_query_value(const char* text, uint32_t type, uint16_t key_size,
    QueryValue* value);

}  // namespace wfs
