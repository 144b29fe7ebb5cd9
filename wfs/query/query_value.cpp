/*
 * Turns the text of a query equation into a typed QueryValue for comparison with index keys.
 * convert_query_value maps the attribute type to a comparison type and returns at once when the
 * value already holds that type. Otherwise it parses into a temporary through convert, which
 * dispatches on the type either to a string copy or to parsers built on strtoll, strtoull and
 * strtod. Every parser demands that the whole text be consumed and that the result fit the target
 * type, so the caller's value is written only after a successful parse.
 */
#include "wfs/query/query_value.h"

#include "wfs/format/inode_record.h"
#include "wfs/format/tree_key.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace wfs {

namespace {

// Numbers are read in C's base-0 form ("0x" hexadecimal, a leading zero
// octal), with no white space, and must end where the text ends.
bool starts_number(const char* text)
{
    // Rejects empty text and a leading space or tab, which strtoll, strtoull and strtod would
    // otherwise skip over.
    return text[0] != '\0' && text[0] != ' ' && text[0] != '\t';
}

bool parse_signed(const char* text, int64_t minimum, int64_t maximum, int64_t* result)
{
    if (!starts_number(text))
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 makes "08" fail: the leading zero selects octal, parsing stops at '8', and the end
    // check below finds text left over. "1k" fails the same way at 'k'.
    long long number = strtoll(text, &end, 0);
    // errno catches values beyond long long, and the range check narrows further, so "3000000000"
    // passes for TYPE_INT64 but not for TYPE_INT32.
    if (errno != 0 || *end != '\0' || number < minimum || number > maximum)
        return false;
    *result = number;
    return true;
}

bool parse_unsigned(const char* text, uint64_t maximum, uint64_t* result)
{
    // strtoull takes "-1" as the largest value; a sign has no place here.
    if (!starts_number(text) || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || number > maximum)
        return false;
    *result = number;
    return true;
}

bool parse_floating(const char* text, bool single, double* result)
{
    if (!starts_number(text))
        return false;
    char* end = nullptr;
    errno = 0;
    double number = strtod(text, &end);
    if (errno != 0 || *end != '\0')
        return false;
    // Only finite doubles beyond the float range are refused, e.g. "1e39" for TYPE_FLOAT; an
    // infinity passes through.
    if (single && std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max())
        return false;
    *result = number;
    return true;
}

bool convert(const char* text, uint32_t type, QueryValue* value)
{
    int64_t signed_number = 0;
    uint64_t unsigned_number = 0;
    double floating = 0;
    switch (type) {
        case TYPE_STRING: {
            // Text longer than QUERY_VALUE_MAX_LENGTH bytes is cut to that length; the buffer has
            // one more byte for the zero.
            size_t length = strnlen(text, QUERY_VALUE_MAX_LENGTH);
            memcpy(value->data.string, text, length);
            value->data.string[length] = '\0';
            value->size = static_cast<uint16_t>(length);
            return true;
        }
        case TYPE_INT32:
            if (!parse_signed(text, INT32_MIN, INT32_MAX, &signed_number))
                return false;
            value->data.int32 = static_cast<int32_t>(signed_number);
            value->size = sizeof(int32_t);
            return true;
        case TYPE_UINT32:
            if (!parse_unsigned(text, UINT32_MAX, &unsigned_number))
                return false;
            value->data.uint32 = static_cast<uint32_t>(unsigned_number);
            value->size = sizeof(uint32_t);
            return true;
        case TYPE_INT64:
            if (!parse_signed(text, INT64_MIN, INT64_MAX, &signed_number))
                return false;
            value->data.int64 = signed_number;
            value->size = sizeof(int64_t);
            return true;
        case TYPE_UINT64:
            if (!parse_unsigned(text, UINT64_MAX, &unsigned_number))
                return false;
            value->data.uint64 = unsigned_number;
            value->size = sizeof(uint64_t);
            return true;
        case TYPE_FLOAT:
            if (!parse_floating(text, true, &floating))
                return false;
            value->data.float32 = static_cast<float>(floating);
            value->size = sizeof(float);
            return true;
        case TYPE_DOUBLE:
            if (!parse_floating(text, false, &floating))
                return false;
            value->data.float64 = floating;
            value->size = sizeof(double);
            return true;
    }
    // Any other type code has no conversion.
    return false;
}

// Lists exactly the types convert handles, so that convert_query_value can tell FSSH_WRONG_TYPE
// apart from text that fails to parse.
bool is_convertible(uint32_t type)
{
    return type == TYPE_STRING || type == TYPE_INT32 || type == TYPE_UINT32 || type == TYPE_INT64
        || type == TYPE_UINT64 || type == TYPE_FLOAT || type == TYPE_DOUBLE;
}

}  // namespace

uint32_t query_comparison_type(uint32_t type, uint16_t key_size)
{
    if (type == TYPE_MIME)
        return TYPE_STRING;
    // Time keys of 4 bytes are compared as 32-bit integers; every other key size is compared as
    // 64-bit.
    if (type == TYPE_TIME)
        return key_size == sizeof(int32_t) ? TYPE_INT32 : TYPE_INT64;
    return type;
}

fssh::status_code convert_query_value(const char* text, uint32_t type, uint16_t key_size,
    QueryValue* value)
{
    uint32_t target = query_comparison_type(type, key_size);
    // A value already converted to this comparison type is kept without parsing again. The nonzero
    // test keeps an unconverted value (type 0) from counting as converted.
    if (value->type == target && target != 0)
        return fssh::FSSH_OK;
    if (!is_convertible(target))
        return fssh::FSSH_WRONG_TYPE;
    // The temporary is copied out only after convert succeeds.
    QueryValue converted;
    if (!convert(text, target, &converted))
        return fssh::FSSH_INVALID_ARGUMENT;
    converted.type = target;
    *value = converted;
    return fssh::FSSH_OK;
}

}  // namespace wfs
