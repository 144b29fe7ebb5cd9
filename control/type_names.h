#pragma once

// The names a person reads and writes for attribute and index types: words
// such as "int32" or "double", each standing for the four-character code the
// volume stores ("LONG", "DBLE"). The codes themselves are accepted too, so
// that older scripts keep working.

#include <cstdint>
#include <string>

namespace wfsmount {

// The type code spelt by four characters, first character highest.
constexpr uint32_t type_code(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16)
        | (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

constexpr uint32_t STRING_TYPE = type_code("CSTR");
constexpr uint32_t INT32_TYPE = type_code("LONG");
constexpr uint32_t UINT32_TYPE = type_code("ULNG");
constexpr uint32_t INT64_TYPE = type_code("LLNG");
constexpr uint32_t UINT64_TYPE = type_code("ULLG");
constexpr uint32_t FLOAT_TYPE = type_code("FLOT");
constexpr uint32_t DOUBLE_TYPE = type_code("DBLE");
constexpr uint32_t RAW_TYPE = type_code("RAWT");
// Seconds since the epoch, compared as a signed integer of its size.
constexpr uint32_t TIME_TYPE = type_code("TIME");

// The type code named by `text`, a readable name or a four-character code of
// a type this program knows; false for anything else.
bool parse_type_name(const char* text, uint32_t* type);

// True for the types an index can be keyed by.
bool is_index_type(uint32_t type);

// The readable name of `type`, or its four-character code (unprintable bytes
// shown as '?') when it has none.
std::string type_display_name(uint32_t type);

// The readable names an index type can be given, separated by ", ".
std::string index_type_names();

}  // namespace wfsmount
