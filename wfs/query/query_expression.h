#pragma once

// A query string parsed into its expression tree. Grammar: equations
// (attribute, one of == = != > < >= <=, value) joined by "&&" (binding
// tighter) and "||", parentheses, and "!" before a parenthesized group to
// negate it. Attributes and values may be quoted with ' or "; a backslash
// keeps the next character literal. The input is bounded in length,
// parenthesis depth and number of equations.

#include "kernel/status.h"

#include <cstddef>

namespace wfs {

class Term;

constexpr size_t QUERY_MAX_LENGTH = 4096;
constexpr int QUERY_MAX_DEPTH = 16;
constexpr int QUERY_MAX_EQUATIONS = 32;
// Longest attribute name or value, counted with its escapes.
constexpr size_t QUERY_MAX_TOKEN_LENGTH = 255;

class Expression {
public:
    Expression() = default;
    ~Expression();
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // Parses `text` into the tree. FSSH_INVALID_ARGUMENT for malformed text
    // (an unmatched parenthesis, a missing or single '&' / '|', trailing
    // text, an invalid equation or pattern), FSSH_E2BIG beyond the bounds,
    // FSSH_NO_MEMORY, and FSSH_EALREADY when a tree is there already. On
    // failure StopPosition() is the offset of the fault and no tree is kept.
    fssh::status_code Parse(const char* text);

    Term* Root() const { return root_; }
    size_t StopPosition() const { return stop_position_; }

private:
    Term* root_ = nullptr;
    size_t stop_position_ = 0;
};

}  // namespace wfs
