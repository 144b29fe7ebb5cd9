#pragma once

// One equation of a query: an attribute, an operation and a value, the value
// either a wildcard pattern (for "==" and "!=" when it holds an unescaped
// '*', '?' or '[') or text converted to the key type it meets.

#include "wfs/query/query_term.h"
#include "wfs/query/query_value.h"

namespace wfs {

class Comparison : public Term {
public:
    // Takes the attribute (escapes removed) and the raw value text (escapes
    // kept); both are copied. InitCheck() tells whether the equation is
    // usable: FSSH_INVALID_ARGUMENT for a missing part, an operation outside
    // the equation codes, a malformed pattern or an escape at the very end.
    Comparison(const char* attribute, const char* raw_value, uint8_t operation);
    ~Comparison() override;

    fssh::status_code Match(QueryCandidate* candidate, const char* attribute, uint32_t type,
        const void* key, uint16_t key_length) override;
    void Complement() override;
    void CalculateScore(QueryIndexCatalog& catalog) override;
    int32_t Score() const override { return score_; }
    fssh::status_code InitCheck() const override { return status_; }
    bool NeedsEntry() const override;

    // Converts the value for keys of `type` and `key_size` bytes (see
    // convert_query_value); prints why an unsupported type is refused.
    fssh::status_code ConvertValue(uint32_t type, uint16_t key_size);

    // Compares a value of `type` with the equation: MATCH_OK or NO_MATCH, or
    // the conversion's failure.
    fssh::status_code MatchValue(uint32_t type, const void* value, uint16_t length);

    const char* Attribute() const { return attribute_; }
    bool IsPattern() const { return is_pattern_; }
    const QueryValue& Value() const { return value_; }
    // The search key that starts an index walk: the converted value, or for
    // a pattern the text before its first wildcard (empty when it starts
    // with one).
    const void* SearchKey(uint16_t* length);

    bool HasIndex() const { return has_index_; }
    void SetHasIndex(bool has_index) { has_index_ = has_index; }

private:
    bool ValueIsString(uint32_t type) const;

    char* attribute_ = nullptr;
    char* raw_value_ = nullptr;
    // The value with its escapes removed.
    char* value_text_ = nullptr;
    QueryValue value_;
    char prefix_[QUERY_VALUE_MAX_LENGTH + 1] = {};
    bool is_pattern_ = false;
    bool has_index_ = false;
    int32_t score_ = QUERY_SCORE_UNINDEXED;
    fssh::status_code status_ = fssh::FSSH_INVALID_ARGUMENT;
};

}  // namespace wfs
