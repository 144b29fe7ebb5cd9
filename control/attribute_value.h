#pragma once

// An attribute's value between its stored bytes and the text a person or a
// script reads and writes: strings as text, integers in decimal, floats and
// doubles as numbers, times as seconds since the epoch, and raw data (or a
// value whose bytes do not fit its type) as hexadecimal digits.

#include <cstdint>
#include <string>

namespace wfsmount {

enum class ValueForm {
    HUMAN,   // as it reads: a string's text as it is
    SCRIPT,  // one line whatever it holds: a string's tab, newline, backslash
             // and other control bytes escaped (\t, \n, \\, \xHH)
};

// The text of `bytes` stored with `type`. A string's trailing NUL is not
// shown.
std::string format_attribute_value(uint32_t type, const std::string& bytes, ValueForm form);

// The bytes to store for `text` given as a value of `type`; false with
// `why` set when the text is no value of that type (not a number, out of
// range, an odd count of hex digits). A string is stored with a trailing
// NUL; a time as a signed 64-bit count of seconds.
bool parse_attribute_value(uint32_t type, const char* text, std::string* bytes, std::string* why);

}  // namespace wfsmount
