#pragma once

// The terms of a query's expression tree: equations (Comparison) at the
// leaves and "&&" / "||" operators (Operator) above them. Matching a term
// against a candidate gives MATCH_OK, NO_MATCH or a negative status.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class QueryCandidate;

enum query_operation : uint8_t {
    OP_NONE = 0,
    OP_AND = 1,
    OP_OR = 2,
    OP_EQUATION = 3,
    OP_EQUAL = 4,
    OP_UNEQUAL = 5,
    OP_GREATER_THAN = 6,
    OP_LESS_THAN = 7,
    OP_GREATER_THAN_OR_EQUAL = 8,
    OP_LESS_THAN_OR_EQUAL = 9,
};

constexpr fssh::status_code MATCH_OK = 1;
constexpr fssh::status_code NO_MATCH = 0;

// The score of a term that no index helps; lower scores are cheaper.
constexpr int32_t QUERY_SCORE_UNINDEXED = 0x7fffffff;

// The negation of a comparison operation; OP_NONE for the others.
uint8_t complement_operation(uint8_t operation);

// Tells the size of the index a term would walk.
class QueryIndexCatalog {
public:
    virtual ~QueryIndexCatalog() = default;
    // The index's data size in blocks; false when the volume has no index of
    // that name.
    virtual bool IndexBlocks(const char* name, int64_t* blocks) = 0;
};

class Term {
public:
    explicit Term(uint8_t operation) : operation_(operation) {}
    virtual ~Term() = default;
    Term(const Term&) = delete;
    Term& operator=(const Term&) = delete;

    // Matches the candidate. When `attribute` names this term's attribute,
    // `key` (of `type`, key_length bytes) stands in for the candidate's own
    // value, as when a live query compares an old and a new value.
    virtual fssh::status_code Match(QueryCandidate* candidate, const char* attribute,
        uint32_t type, const void* key, uint16_t key_length) = 0;
    // Turns the term into its negation.
    virtual void Complement() = 0;
    virtual void CalculateScore(QueryIndexCatalog& catalog) = 0;
    virtual int32_t Score() const = 0;
    virtual fssh::status_code InitCheck() const = 0;
    // Whether matching needs the candidate's name.
    virtual bool NeedsEntry() const = 0;

    uint8_t Operation() const { return operation_; }
    bool IsEquation() const { return operation_ >= OP_EQUATION; }
    Term* Parent() const { return parent_; }
    void SetParent(Term* parent) { parent_ = parent; }

protected:
    uint8_t operation_;

private:
    Term* parent_ = nullptr;
};

}  // namespace wfs
