/*
 * Converts attribute values between their stored bytes and text. format_attribute_value shows a
 * string up to its first zero byte (escaped in script form), shows a numeric type as a number when
 * the byte count matches its size, and shows anything else as lowercase hex. parse_attribute_value
 * goes the other way: strings gain a trailing zero byte, numbers are range-checked and stored as
 * their bytes in host order, and types it does not know take hex digits. A failed parse leaves its
 * reason in why.
 */
#include "control/attribute_value.h"

#include "control/type_names.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace wfsmount {

namespace {

// Two lowercase hex digits per byte; empty input gives empty text.
std::string hex_of(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// Backslash, tab and newline get two-character escapes. Other control bytes and 0x7f become \xHH,
// so byte 0x01 shows as "\x01". Bytes from 0x80 up are kept as they are.
std::string escaped(const std::string& text)
{
    std::string line;
    char escape[5];
    for (unsigned char c : text) {
        if (c == '\\')
            line += "\\\\";
        else if (c == '\t')
            line += "\\t";
        else if (c == '\n')
            line += "\\n";
        else if (c < 0x20 || c == 0x7f) {
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            line += escape;
        } else
            line += static_cast<char>(c);
    }
    return line;
}

template <typename Number>
bool read_number(const std::string& bytes, Number* number)
{
    // A size mismatch sends the caller to hex; a 3-byte INT32 value, for example, shows as six hex
    // digits.
    if (bytes.size() != sizeof(Number))
        return false;
    memcpy(number, bytes.data(), sizeof(Number));
    return true;
}

template <typename Number>
std::string bytes_of(Number number)
{
    return std::string(reinterpret_cast<const char*>(&number), sizeof(number));
}

// The fewest significant digits that read back as the same number, so that
// 19.95 shows as written.
template <typename Real>
void shortest_text(Real number, char* buffer, size_t size)
{
    // For 19.95f, one to three digits give "2e+01", "20" and "20", none of which reads back as the
    // same float, and four digits give "19.95", which does. NaN never compares equal, so the isnan
    // check stops it after one digit.
    for (int digits = 1; digits <= std::numeric_limits<Real>::max_digits10; digits++) {
        snprintf(buffer, size, "%.*g", digits, static_cast<double>(number));
        if (static_cast<Real>(strtod(buffer, nullptr)) == number || std::isnan(number))
            return;
    }
}

// The number's text, or nothing when the bytes are not one number of the
// type (the caller then shows them as hex).
bool format_number(uint32_t type, const std::string& bytes, std::string* text)
{
    char buffer[64];
    int32_t int32;
    uint32_t uint32;
    int64_t int64;
    uint64_t uint64;
    float single;
    double twice;
    // A TIME_TYPE value is read as int32 when it has 4 bytes and as int64 when it has 8; other
    // sizes fall back to hex.
    if ((type == INT32_TYPE || (type == TIME_TYPE && bytes.size() == 4)) && read_number(bytes, &int32))
        snprintf(buffer, sizeof(buffer), "%" PRId32, int32);
    else if (type == UINT32_TYPE && read_number(bytes, &uint32))
        snprintf(buffer, sizeof(buffer), "%" PRIu32, uint32);
    else if ((type == INT64_TYPE || type == TIME_TYPE) && read_number(bytes, &int64))
        snprintf(buffer, sizeof(buffer), "%" PRId64, int64);
    else if (type == UINT64_TYPE && read_number(bytes, &uint64))
        snprintf(buffer, sizeof(buffer), "%" PRIu64, uint64);
    else if (type == FLOAT_TYPE && read_number(bytes, &single))
        shortest_text(single, buffer, sizeof(buffer));
    else if (type == DOUBLE_TYPE && read_number(bytes, &twice))
        shortest_text(twice, buffer, sizeof(buffer));
    else
        return false;
    *text = buffer;
    return true;
}

// An optional 0x or 0X prefix is skipped. Empty text, or the prefix alone, gives an empty value
// and succeeds.
bool parse_hex(const char* text, std::string* bytes, std::string* why)
{
    size_t length = strlen(text);
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        length -= 2;
    }
    if (length % 2 != 0 || strspn(text, "0123456789abcdefABCDEF") != length) {
        *why = "raw data is written as an even count of hexadecimal digits";
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < length; i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        *bytes += static_cast<char>(strtoul(pair, nullptr, 16));
    }
    return true;
}

// Base 0 accepts "0x10" as 16 and "010" as octal 8. Trailing characters are rejected. ERANGE
// catches numbers beyond long long, and low and high catch narrower types; "3000000000" for INT32
// is out of range.
bool parse_signed(const char* text, int64_t low, int64_t high, int64_t* value, std::string* why)
{
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 0);
    if (end == text || *end != '\0') {
        *why = "not an integer";
        return false;
    }
    if (errno == ERANGE || number < low || number > high) {
        *why = "out of range for the type";
        return false;
    }
    *value = number;
    return true;
}

bool parse_unsigned(const char* text, uint64_t high, uint64_t* value, std::string* why)
{
    char* end = nullptr;
    errno = 0;
    // strtoull accepts a leading minus and negates the result, so "-1" would become the maximum
    // value; the first non-blank character is checked for '-' instead.
    const char* digits = text + strspn(text, " \t");
    unsigned long long number = strtoull(text, &end, 0);
    if (end == text || *end != '\0' || *digits == '-') {
        *why = "not an unsigned integer";
        return false;
    }
    if (errno == ERANGE || number > high) {
        *why = "out of range for the type";
        return false;
    }
    *value = number;
    return true;
}

// Anything strtod accepts as a whole string passes, including "inf", "nan" and hexadecimal floats.
bool parse_real(const char* text, double* value, std::string* why)
{
    char* end = nullptr;
    *value = strtod(text, &end);
    if (end == text || *end != '\0') {
        *why = "not a number";
        return false;
    }
    return true;
}

}  // namespace

std::string format_attribute_value(uint32_t type, const std::string& bytes, ValueForm form)
{
    if (type == STRING_TYPE) {
        // Without a zero byte the whole value is shown.
        std::string text = bytes.substr(0, bytes.find('\0'));
        return form == ValueForm::SCRIPT ? escaped(text) : text;
    }
    std::string text;
    return format_number(type, bytes, &text) ? text : hex_of(bytes);
}

bool parse_attribute_value(uint32_t type, const char* text, std::string* bytes, std::string* why)
{
    int64_t whole = 0;
    uint64_t natural = 0;
    double real = 0;
    switch (type) {
    case STRING_TYPE:
        *bytes = std::string(text) + '\0';
        return true;
    case INT32_TYPE:
        if (!parse_signed(text, INT32_MIN, INT32_MAX, &whole, why))
            return false;
        *bytes = bytes_of(static_cast<int32_t>(whole));
        return true;
    case INT64_TYPE:
    case TIME_TYPE:
        if (!parse_signed(text, INT64_MIN, INT64_MAX, &whole, why))
            return false;
        *bytes = bytes_of(whole);
        return true;
    case UINT32_TYPE:
        if (!parse_unsigned(text, UINT32_MAX, &natural, why))
            return false;
        *bytes = bytes_of(static_cast<uint32_t>(natural));
        return true;
    case UINT64_TYPE:
        if (!parse_unsigned(text, UINT64_MAX, &natural, why))
            return false;
        *bytes = bytes_of(natural);
        return true;
    case FLOAT_TYPE:
        if (!parse_real(text, &real, why))
            return false;
        // Finite values beyond the float range, such as 1e39, are rejected; infinities and NaN
        // pass unchanged.
        if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) {
            *why = "out of range for the type";
            return false;
        }
        *bytes = bytes_of(static_cast<float>(real));
        return true;
    case DOUBLE_TYPE:
        if (!parse_real(text, &real, why))
            return false;
        *bytes = bytes_of(real);
        return true;
    default:
        // Any type not named above is parsed as raw hex bytes.
        return parse_hex(text, bytes, why);
    }
}

}  // namespace wfsmount
