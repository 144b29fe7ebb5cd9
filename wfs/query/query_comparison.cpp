/*
 * Builds and evaluates single query equations. The constructor copies the attribute and the raw
 * value, keeps a second copy of the value with its escapes removed, and for "==" and "!=" with a
 * wildcard checks the pattern and keeps the text before it. status_ becomes FSSH_OK only when all
 * of this succeeds. CalculateScore turns an index's size into the cost Rewind compares. Match
 * takes the changed key of a live update or reads the value from the candidate, and MatchValue
 * converts the value text to that key's type on each call before comparing, by pattern for strings
 * and by compare_keys otherwise.
 */
#include "wfs/query/query_comparison.h"

#include "kernel/debug.h"
#include "wfs/format/inode_record.h"
#include "wfs/format/tree_key.h"
#include "wfs/query/query_candidate.h"
#include "wfs/query/query_pattern.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

char* copy_text(const char* text)
{
    size_t length = strlen(text);
    char* copy = new (std::nothrow) char[length + 1];
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

// The text with every backslash removed and the character after it kept;
// null for a backslash at the end or when memory runs out.
char* copy_unescaped(const char* text)
{
    size_t length = strlen(text);
    char* copy = new (std::nothrow) char[length + 1];
    if (copy == nullptr)
        return nullptr;
    size_t copied = 0;
    // Example: "a\*b" becomes "a*b"; "ab\" returns null, since the backslash has nothing after it.
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\\' && ++i >= length) {
            delete[] copy;
            return nullptr;
        }
        copy[copied++] = text[i];
    }
    copy[copied] = '\0';
    return copy;
}

// The compare result is the candidate's value relative to the equation's value, so OP_GREATER_THAN
// holds when the candidate's value is the larger one.
bool compare_satisfies(uint8_t operation, int compare)
{
    switch (operation) {
        case OP_EQUAL:
            return compare == 0;
        case OP_UNEQUAL:
            return compare != 0;
        case OP_GREATER_THAN:
            return compare > 0;
        case OP_LESS_THAN:
            return compare < 0;
        case OP_GREATER_THAN_OR_EQUAL:
            return compare >= 0;
        case OP_LESS_THAN_OR_EQUAL:
            return compare <= 0;
    }
    fssh::panic("Unknown/Unsupported operation: %d\n", operation);
}

}  // namespace

// Gives the negated comparison: not (size > 10) is size <= 10. Codes other than these six give
// OP_NONE.
uint8_t complement_operation(uint8_t operation)
{
    switch (operation) {
        case OP_EQUAL:
            return OP_UNEQUAL;
        case OP_UNEQUAL:
            return OP_EQUAL;
        case OP_GREATER_THAN:
            return OP_LESS_THAN_OR_EQUAL;
        case OP_LESS_THAN:
            return OP_GREATER_THAN_OR_EQUAL;
        case OP_GREATER_THAN_OR_EQUAL:
            return OP_LESS_THAN;
        case OP_LESS_THAN_OR_EQUAL:
            return OP_GREATER_THAN;
    }
    return OP_NONE;
}

Comparison::Comparison(const char* attribute, const char* raw_value, uint8_t operation)
    : Term(operation)
{
    // An early return leaves status_ at its default, FSSH_INVALID_ARGUMENT.
    if (attribute == nullptr || raw_value == nullptr || attribute[0] == '\0')
        return;
    if (operation < OP_EQUAL || operation > OP_LESS_THAN_OR_EQUAL)
        return;
    attribute_ = copy_text(attribute);
    raw_value_ = copy_text(raw_value);
    value_text_ = copy_unescaped(raw_value);
    if (attribute_ == nullptr || raw_value_ == nullptr) {
        status_ = fssh::FSSH_NO_MEMORY;
        return;
    }
    // Only the copies of the attribute and the raw value report FSSH_NO_MEMORY; a null unescaped
    // copy leaves the equation invalid.
    if (value_text_ == nullptr)
        return;
    size_t raw_length = strlen(raw_value_);
    // Wildcards are looked for in the raw text, where escapes still stand, so "\*" stays a literal
    // star. Values of the ordering operations are never patterns.
    if ((operation == OP_EQUAL || operation == OP_UNEQUAL)
        && query_text_has_wildcard(raw_value_, raw_length)) {
        if (check_query_pattern(raw_value_, raw_length) != fssh::FSSH_OK)
            return;
        is_pattern_ = true;
        query_pattern_prefix(raw_value_, raw_length, prefix_, sizeof(prefix_));
    }
    status_ = fssh::FSSH_OK;
}

Comparison::~Comparison()
{
    delete[] attribute_;
    delete[] raw_value_;
    delete[] value_text_;
}

bool Comparison::NeedsEntry() const
{
    return attribute_ != nullptr && strcmp(attribute_, "name") == 0;
}

void Comparison::Complement()
{
    operation_ = complement_operation(operation_);
}

// Lower is cheaper. Example for an index of 1000 blocks: pattern "ab*" gives 1000 / 3 = 333, a
// prefix of three or more characters divides by 4, "==" with text "hello" gives 200, ">" gives
// 500, and "!=" keeps 1000. The cap keeps an indexed equation from scoring above an unindexed one.
void Comparison::CalculateScore(QueryIndexCatalog& catalog)
{
    int64_t blocks = 0;
    if (attribute_ == nullptr || !catalog.IndexBlocks(attribute_, &blocks)) {
        score_ = QUERY_SCORE_UNINDEXED;
        return;
    }
    if (blocks < 0)
        blocks = 0;
    int64_t score = blocks < QUERY_SCORE_UNINDEXED ? blocks : QUERY_SCORE_UNINDEXED;
    if (operation_ != OP_UNEQUAL) {
        if (is_pattern_) {
            size_t before_wildcard = strlen(prefix_);
            score /= static_cast<int64_t>(before_wildcard + 1 < 4 ? before_wildcard + 1 : 4);
        } else if (operation_ == OP_EQUAL) {
            // The converted size is not known before the first conversion;
            // the text's length stands in, kept between 1 and 8.
            size_t length = strlen(value_text_);
            score /= static_cast<int64_t>(length < 1 ? 1 : (length > 8 ? 8 : length));
        } else {
            score /= 2;
        }
    }
    score_ = static_cast<int32_t>(score);
}

bool Comparison::ValueIsString(uint32_t type) const
{
    return query_comparison_type(type, 0) == TYPE_STRING;
}

fssh::status_code Comparison::ConvertValue(uint32_t type, uint16_t key_size)
{
    // The value is converted anew on each call, since candidates may carry different types and key
    // sizes; value_ keeps the last conversion, which SearchKey reads.
    fssh::status_code status = convert_query_value(value_text_, type, key_size, &value_);
    if (status == fssh::FSSH_WRONG_TYPE) {
        fssh::debug_printf("query attribute '%s': unsupported value conversion to 0x%x requested!\n",
            attribute_, static_cast<unsigned>(type));
    }
    return status;
}

fssh::status_code Comparison::MatchValue(uint32_t type, const void* value, uint16_t length)
{
    fssh::status_code status = ConvertValue(type, length);
    if (status != fssh::FSSH_OK)
        return status;
    int compare;
    // A pattern applies only to string values and is matched against the raw text, escapes kept.
    // strnlen bounds the text, since the value may lack a terminator. A mismatch becomes 1, so
    // "==" fails and "!=" holds.
    if (is_pattern_ && ValueIsString(type)) {
        const char* text = static_cast<const char*>(value);
        size_t text_length = strnlen(text, length);
        compare = match_query_pattern(raw_value_, strlen(raw_value_), text, text_length) ? 0 : 1;
    } else {
        compare = compare_keys(value_.type, value, length, &value_.data, value_.size);
    }
    return compare_satisfies(operation_, compare) ? MATCH_OK : NO_MATCH;
}

fssh::status_code Comparison::Match(QueryCandidate* candidate, const char* attribute,
    uint32_t type, const void* key, uint16_t key_length)
{
    // A live update naming this equation's attribute supplies the key directly; an absent key is
    // no match, even for "!=".
    if (attribute != nullptr && strcmp(attribute, attribute_) == 0) {
        if (key == nullptr)
            return NO_MATCH;
        return MatchValue(type, key, key_length);
    }
    // With no candidate, only the changed attribute can be evaluated.
    if (candidate == nullptr)
        return fssh::FSSH_ERROR;
    uint8_t buffer[QUERY_VALUE_MAX_LENGTH + 1];
    uint32_t value_type = 0;
    uint16_t length = 0;
    fssh::status_code status
        = candidate->ReadValue(attribute_, &value_type, buffer, sizeof(buffer), &length);
    // A value the candidate lacks is no match, for "!=" as well.
    if (status == fssh::FSSH_NOT_FOUND)
        return NO_MATCH;
    if (status != fssh::FSSH_OK)
        return status;
    return MatchValue(value_type, buffer, length);
}

const void* Comparison::SearchKey(uint16_t* length)
{
    if (is_pattern_) {
        *length = static_cast<uint16_t>(strlen(prefix_));
        return prefix_;
    }
    *length = value_.size;
    return &value_.data;
}

}  // namespace wfs
