#pragma once

// Wildcard patterns of query values. '*' matches any run of characters, '?'
// one character, and '[...]' one character of a set ('^' or '!' first negates
// it, 'a-b' is an inclusive range of code points, a '-' just before ']' is
// literal). A backslash makes the next character literal, inside sets too.
// Characters are UTF-8 sequences decoded within the text's bounds; a malformed
// byte counts as one character. Matching is anchored at both ends and takes
// time proportional to the pattern length times the value length at most.

#include "kernel/status.h"

#include <cstddef>

namespace wfs {

// Whether the raw (still escaped) text holds a '*', '?' or '[' that no
// backslash makes literal.
bool query_text_has_wildcard(const char* text, size_t length);

// FSSH_OK for a well-formed pattern; FSSH_INVALID_ARGUMENT for an empty or
// unclosed set, "--" inside a set, or a backslash at the end. *error_offset
// (when given) receives the offset of the fault.
fssh::status_code check_query_pattern(const char* pattern, size_t length,
    size_t* error_offset = nullptr);

// Whether the whole value matches the pattern, which must have passed
// check_query_pattern().
bool match_query_pattern(const char* pattern, size_t pattern_length, const char* value,
    size_t value_length);

// Copies the text before the first wildcard with its escapes removed into
// `prefix` (at most prefix_size - 1 bytes, zero-terminated); returns the
// copied length.
size_t query_pattern_prefix(const char* pattern, size_t length, char* prefix,
    size_t prefix_size);

}  // namespace wfs
