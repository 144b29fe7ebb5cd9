/*
 * Maps type names to volume type codes through one table whose rows give each type's readable
 * name, its four-character code and whether an index may be keyed by it. Text lookups match either
 * spelling, while code lookups take the first row with that code.
 */
#include "control/type_names.h"

#include <cstring>

namespace wfsmount {

namespace {

struct TypeName {
    const char* name;
    const char* code;
    uint32_t type;
    bool indexable;
};

// Row order is the order index_type_names lists: "string, int32, uint32, int64, uint64, float,
// double".
const TypeName TYPE_NAMES[] = {
    {"string", "CSTR", STRING_TYPE, true},
    {"int32", "LONG", INT32_TYPE, true},
    {"uint32", "ULNG", UINT32_TYPE, true},
    {"int64", "LLNG", INT64_TYPE, true},
    {"uint64", "ULLG", UINT64_TYPE, true},
    {"float", "FLOT", FLOAT_TYPE, true},
    {"double", "DBLE", DOUBLE_TYPE, true},
    {"raw", "RAWT", RAW_TYPE, false},
    {"time", "TIME", TIME_TYPE, false},
};

const TypeName* find_by_code(uint32_t type)
{
    for (const TypeName& known : TYPE_NAMES) {
        if (known.type == type)
            return &known;
    }
    return nullptr;
}

}  // namespace

bool parse_type_name(const char* text, uint32_t* type)
{
    for (const TypeName& known : TYPE_NAMES) {
        // Matching is exact and case-sensitive, so "Int32" or "long" names no type.
        if (strcmp(text, known.name) == 0 || strcmp(text, known.code) == 0) {
            *type = known.type;
            return true;
        }
    }
    return false;
}

bool is_index_type(uint32_t type)
{
    const TypeName* known = find_by_code(type);
    return known != nullptr && known->indexable;
}

std::string type_display_name(uint32_t type)
{
    if (const TypeName* known = find_by_code(type))
        return known->name;
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Bytes from 0x7f up show as '?' whether char is signed or not; the bytes 'A', 'B', 0x01,
        // 'C' give "AB?C".
        char c = static_cast<char>((type >> shift) & 0xff);
        code += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return code;
}

std::string index_type_names()
{
    std::string names;
    for (const TypeName& known : TYPE_NAMES) {
        if (known.indexable)
            names += (names.empty() ? "" : ", ") + std::string(known.name);
    }
    return names;
}

}  // namespace wfsmount
