#pragma once

// A "&&" or "||" node of a query's expression tree; it owns both sides.

#include "wfs/query/query_term.h"

namespace wfs {

class Operator : public Term {
public:
    // Takes ownership of both sides (either may be null, which InitCheck()
    // reports).
    Operator(Term* left, uint8_t operation, Term* right);
    ~Operator() override;

    // "&&": the left side's result unless it matched, else the right side's.
    // "||": the side with the better (lower) score first; when it does not
    // match, for whatever reason, the other side's result.
    fssh::status_code Match(QueryCandidate* candidate, const char* attribute, uint32_t type,
        const void* key, uint16_t key_length) override;
    void Complement() override;
    void CalculateScore(QueryIndexCatalog& catalog) override;
    int32_t Score() const override;
    fssh::status_code InitCheck() const override;
    bool NeedsEntry() const override;

    Term* Left() const { return left_; }
    Term* Right() const { return right_; }
    // The side that is not `side`.
    Term* Other(const Term* side) const { return side == left_ ? right_ : left_; }

private:
    Term* left_;
    Term* right_;
};

}  // namespace wfs
