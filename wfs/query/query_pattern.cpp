#include "wfs/query/query_pattern.h"

#include <cstdint>
#include <cstring>

namespace wfs {

namespace {

struct Character {
    uint32_t code;
    size_t length;
};

// The UTF-8 character at the start of `text` (length > 0). A lead byte whose
// sequence runs past the end or lacks its continuation bytes is a character
// of its own.
Character decode_character(const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    uint8_t lead = bytes[0];
    size_t size = lead < 0xc0 ? 1 : (lead < 0xe0 ? 2 : (lead < 0xf0 ? 3 : 4));
    if (size == 1 || size > length)
        return {lead, 1};
    uint32_t code = lead & (0x7fu >> size);
    for (size_t i = 1; i < size; i++) {
        if ((bytes[i] & 0xc0) != 0x80)
            return {lead, 1};
        code = (code << 6) | (bytes[i] & 0x3f);
    }
    return {code, size};
}

// One literal character of a pattern at `offset`, a backslash making the
// next one literal. False for a backslash at the end.
bool read_literal(const char* pattern, size_t length, size_t offset, Character* literal,
    size_t* start)
{
    if (pattern[offset] == '\\') {
        offset++;
        if (offset >= length)
            return false;
    }
    *literal = decode_character(pattern + offset, length - offset);
    *start = offset;
    return true;
}

// Reads the set that opens at pattern[offset] == '['. On success *end is the
// offset after its ']' and, when `character` is given, *matched tells whether
// the set takes it. False with *end at the fault for a malformed set.
bool read_set(const char* pattern, size_t length, size_t offset, const Character* character,
    size_t* end, bool* matched)
{
    size_t position = offset + 1;
    bool negated = position < length && (pattern[position] == '^' || pattern[position] == '!');
    if (negated)
        position++;
    if (position >= length || pattern[position] == ']') {
        *end = position;
        return false;
    }
    bool found = false;
    while (position < length && pattern[position] != ']') {
        Character low;
        size_t start;
        if (!read_literal(pattern, length, position, &low, &start)) {
            *end = position;
            return false;
        }
        position = start + low.length;
        Character high = low;
        if (position < length && pattern[position] == '-' && position + 1 < length
            && pattern[position + 1] != ']') {
            if (pattern[position + 1] == '-') {
                *end = position;
                return false;
            }
            if (!read_literal(pattern, length, position + 1, &high, &start)) {
                *end = position + 1;
                return false;
            }
            position = start + high.length;
        }
        if (character != nullptr && character->code >= low.code && character->code <= high.code)
            found = true;
    }
    if (position >= length) {
        *end = offset;
        return false;
    }
    *end = position + 1;
    if (matched != nullptr)
        *matched = found != negated;
    return true;
}

// Whether the pattern element at `offset` (not '*') takes the value's
// character; *next is the offset of the following element.
bool element_matches(const char* pattern, size_t length, size_t offset,
    const Character& character, const char* value, size_t* next)
{
    if (pattern[offset] == '?') {
        *next = offset + 1;
        return true;
    }
    if (pattern[offset] == '[') {
        bool matched = false;
        return read_set(pattern, length, offset, &character, next, &matched) && matched;
    }
    Character literal;
    size_t start;
    if (!read_literal(pattern, length, offset, &literal, &start))
        return false;
    *next = start + literal.length;
    return literal.length == character.length
        && memcmp(pattern + start, value, character.length) == 0;
}

}  // namespace

bool query_text_has_wildcard(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\\')
            i++;
        else if (text[i] == '*' || text[i] == '?' || text[i] == '[')
            return true;
    }
    return false;
}

fssh::status_code check_query_pattern(const char* pattern, size_t length, size_t* error_offset)
{
    size_t position = 0;
    while (position < length) {
        size_t next = position + 1;
        bool valid = true;
        if (pattern[position] == '[')
            valid = read_set(pattern, length, position, nullptr, &next, nullptr);
        else if (pattern[position] == '\\')
            valid = (next = position + 2) <= length;
        if (!valid) {
            if (error_offset != nullptr)
                *error_offset = pattern[position] == '\\' ? position : next;
            return fssh::FSSH_INVALID_ARGUMENT;
        }
        position = next;
    }
    return fssh::FSSH_OK;
}

bool match_query_pattern(const char* pattern, size_t pattern_length, const char* value,
    size_t value_length)
{
    // On a mismatch only the most recent '*' takes one more character, so
    // the work stays bounded by pattern length times value length.
    size_t p = 0;
    size_t v = 0;
    bool has_star = false;
    size_t star_pattern = 0;
    size_t star_value = 0;
    while (v < value_length) {
        if (p < pattern_length && pattern[p] == '*') {
            has_star = true;
            star_pattern = ++p;
            star_value = v;
            continue;
        }
        Character character = decode_character(value + v, value_length - v);
        size_t next;
        if (p < pattern_length
            && element_matches(pattern, pattern_length, p, character, value + v, &next)) {
            p = next;
            v += character.length;
            continue;
        }
        if (!has_star)
            return false;
        star_value += decode_character(value + star_value, value_length - star_value).length;
        v = star_value;
        p = star_pattern;
    }
    while (p < pattern_length && pattern[p] == '*')
        p++;
    return p == pattern_length;
}

size_t query_pattern_prefix(const char* pattern, size_t length, char* prefix,
    size_t prefix_size)
{
    size_t copied = 0;
    for (size_t i = 0; i < length && copied + 1 < prefix_size; i++) {
        char c = pattern[i];
        if (c == '*' || c == '?' || c == '[')
            break;
        if (c == '\\') {
            if (++i >= length)
                break;
            c = pattern[i];
        }
        prefix[copied++] = c;
    }
    if (prefix_size > 0)
        prefix[copied] = '\0';
    return copied;
}

}  // namespace wfs
