#include "control/type_names.h"

#include <cstring>

namespace wfsmount {

namespace {

struct TypeName {
    const char* name;
    const char* code;
    bool indexable;
};

const TypeName TYPE_NAMES[] = {
    {"string", "CSTR", true},
    {"int32", "LONG", true},
    {"uint32", "ULNG", true},
    {"int64", "LLNG", true},
    {"uint64", "ULLG", true},
    {"float", "FLOT", true},
    {"double", "DBLE", true},
    {"raw", "RAWT", false},
    // Seconds since the epoch, compared as a signed integer of its size.
    {"time", "TIME", false},
};

uint32_t code_value(const char* code)
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16)
        | (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

const TypeName* find_by_code(uint32_t type)
{
    for (const TypeName& known : TYPE_NAMES) {
        if (code_value(known.code) == type)
            return &known;
    }
    return nullptr;
}

}  // namespace

bool parse_type_name(const char* text, uint32_t* type)
{
    for (const TypeName& known : TYPE_NAMES) {
        if (strcmp(text, known.name) == 0 || strcmp(text, known.code) == 0) {
            *type = code_value(known.code);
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
