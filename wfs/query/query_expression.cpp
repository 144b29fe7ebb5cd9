/*
 * Turns a query string into a tree of Operator and Comparison terms. Expression::Parse runs one
 * QueryParser over the whole text. ParseOr, ParseAnd and ParseUnary descend by precedence, so "||"
 * binds loosest and "&&" tighter, and ParseGroup recurses back into ParseOr for parentheses. Each
 * failure is recorded once, by Fail at the innermost point, with its status and text offset. The
 * levels above only pass the null up and delete the subtrees they already own, so a failed parse
 * leaves nothing allocated.
 */
#include "wfs/query/query_expression.h"

#include "wfs/query/query_comparison.h"
#include "wfs/query/query_operator.h"
#include "wfs/query/query_pattern.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

// Only space and tab separate tokens; a newline or other white space is part of a token.
bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

// A recursive-descent reader of one query string. Each Parse* returns the
// term read or null after recording the failure and where it happened.
class QueryParser {
public:
    QueryParser(const char* text, size_t length) : text_(text), length_(length) {}

    Term* ParseAll();
    fssh::status_code Status() const { return status_; }
    size_t Position() const { return position_; }

private:
    Term* ParseOr(int depth);
    Term* ParseAnd(int depth);
    Term* ParseUnary(int depth);
    Term* ParseGroup(int depth);
    Term* ParseComparison();
    Term* Combine(Term* left, uint8_t operation, Term* right);
    bool ReadToken(bool is_attribute, char* token);
    bool ReadQuoted(char* token, bool unescape);
    bool ReadUnquoted(const char* stops, char* token, bool unescape);
    bool ReadOperation(uint8_t* operation);
    bool AtPair(char c) const;
    void SkipSpace();
    char Peek() const { return position_ < length_ ? text_[position_] : '\0'; }
    Term* Fail(fssh::status_code status, size_t position);

    const char* text_;
    size_t length_;
    size_t position_ = 0;
    int equations_ = 0;
    fssh::status_code status_ = fssh::FSSH_OK;
};

// Records the status and moves the cursor to the fault, which Expression reports as the stop
// position; returning null lets a step end with return Fail(...).
Term* QueryParser::Fail(fssh::status_code status, size_t position)
{
    status_ = status;
    position_ = position;
    return nullptr;
}

void QueryParser::SkipSpace()
{
    while (position_ < length_ && is_space(text_[position_]))
        position_++;
}

// True only while both c and the byte after it remain, so a lone '|' or '&' at the end is not a
// pair.
bool QueryParser::AtPair(char c) const
{
    return position_ + 1 < length_ && text_[position_] == c && text_[position_ + 1] == c;
}

Term* QueryParser::ParseAll()
{
    if (length_ > QUERY_MAX_LENGTH)
        return Fail(fssh::FSSH_E2BIG, QUERY_MAX_LENGTH);
    Term* root = ParseOr(0);
    if (root == nullptr)
        return nullptr;
    SkipSpace();
    // Anything left after the tree is an error at that offset; e.g. "a==1)" stops at 4, the stray
    // ')'.
    if (position_ != length_) {
        delete root;
        return Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
    }
    return root;
}

Term* QueryParser::Combine(Term* left, uint8_t operation, Term* right)
{
    // A null right side has already recorded its failure, so only the left side remains to free.
    if (right == nullptr) {
        delete left;
        return nullptr;
    }
    Term* combined = new (std::nothrow) Operator(left, operation, right);
    if (combined == nullptr) {
        delete left;
        delete right;
        return Fail(fssh::FSSH_NO_MEMORY, position_);
    }
    return combined;
}

// Folds left, so "a||b||c" becomes ((a||b)||c); a single '|' after a term is an error, not the end
// of the expression.
Term* QueryParser::ParseOr(int depth)
{
    Term* term = ParseAnd(depth);
    while (term != nullptr) {
        SkipSpace();
        if (!AtPair('|')) {
            if (Peek() == '|') {
                delete term;
                return Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
            }
            break;
        }
        position_ += 2;
        term = Combine(term, OP_OR, ParseAnd(depth));
    }
    return term;
}

Term* QueryParser::ParseAnd(int depth)
{
    Term* term = ParseUnary(depth);
    while (term != nullptr) {
        SkipSpace();
        if (!AtPair('&')) {
            if (Peek() == '&') {
                delete term;
                return Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
            }
            break;
        }
        position_ += 2;
        term = Combine(term, OP_AND, ParseUnary(depth));
    }
    return term;
}

Term* QueryParser::ParseUnary(int depth)
{
    SkipSpace();
    char c = Peek();
    // '!' applies only to a parenthesized group, whose tree is complemented in place rather than
    // wrapped in a node.
    if (c == '!') {
        position_++;
        SkipSpace();
        if (Peek() != '(')
            return Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
        Term* group = ParseGroup(depth);
        if (group != nullptr)
            group->Complement();
        return group;
    }
    if (c == '(')
        return ParseGroup(depth);
    // An operator, a ')' or the end of the text where a term should start is a missing operand;
    // e.g. "a==1&&" fails at offset 6, its end.
    if (position_ >= length_ || c == ')' || c == '&' || c == '|')
        return Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
    return ParseComparison();
}

Term* QueryParser::ParseGroup(int depth)
{
    // The depth counts open groups, so at most QUERY_MAX_DEPTH nested parentheses pass; the next
    // '(' is refused with FSSH_E2BIG at its own offset.
    if (depth + 1 > QUERY_MAX_DEPTH)
        return Fail(fssh::FSSH_E2BIG, position_);
    position_++;
    Term* term = ParseOr(depth + 1);
    if (term == nullptr)
        return nullptr;
    SkipSpace();
    if (Peek() != ')') {
        delete term;
        return Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
    }
    position_++;
    return term;
}

// Reads to the next quote of the same kind, so the other kind may appear inside. With unescape
// set, a backslash is dropped and the byte after it kept; without it, both are copied, leaving the
// escape to the pattern code.
bool QueryParser::ReadQuoted(char* token, bool unescape)
{
    char quote = text_[position_];
    size_t start = ++position_;
    size_t copied = 0;
    while (position_ < length_ && text_[position_] != quote) {
        if (text_[position_] == '\\') {
            if (!unescape)
                token[copied++] = '\\';
            position_++;
            if (position_ >= length_)
                break;
        }
        // The limit counts raw bytes after the quote, backslashes included, so copied never passes
        // QUERY_MAX_TOKEN_LENGTH and the terminator always fits.
        if (position_ - start >= QUERY_MAX_TOKEN_LENGTH) {
            Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
            return false;
        }
        token[copied++] = text_[position_++];
    }
    // Reaching the end, also through a trailing backslash, means the quote never closed; the fault
    // is placed at the opening quote.
    if (position_ >= length_) {
        Fail(fssh::FSSH_INVALID_ARGUMENT, start - 1);
        return false;
    }
    token[copied] = '\0';
    position_++;
    SkipSpace();
    return true;
}

bool QueryParser::ReadUnquoted(const char* stops, char* token, bool unescape)
{
    size_t start = position_;
    size_t copied = 0;
    // The end of the token without its trailing (unescaped) white space.
    size_t kept = 0;
    while (position_ < length_ && strchr(stops, text_[position_]) == nullptr) {
        bool escaped = text_[position_] == '\\';
        if (escaped) {
            if (position_ + 1 >= length_) {
                Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
                return false;
            }
            if (!unescape)
                token[copied++] = '\\';
            position_++;
        }
        if (position_ - start >= QUERY_MAX_TOKEN_LENGTH) {
            Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
            return false;
        }
        token[copied++] = text_[position_++];
        if (escaped || !is_space(token[copied - 1]))
            kept = copied;
    }
    token[kept] = '\0';
    if (kept == 0) {
        Fail(fssh::FSSH_INVALID_ARGUMENT, start);
        return false;
    }
    return true;
}

bool QueryParser::ReadToken(bool is_attribute, char* token)
{
    if (Peek() == '"' || Peek() == '\'')
        return ReadQuoted(token, is_attribute);
    // Attributes stop at comparison and logic characters and lose their escapes. Values run to
    // '&', '|' or ')' and keep their backslashes, so an unquoted value may hold '=' or '('.
    return ReadUnquoted(is_attribute ? "=<>!&|" : "&|)", token, is_attribute);
}

// "=" and "==" both mean equal, and '!' needs a '=' after it. Two-byte forms are consumed whole;
// e.g. ">=5" leaves the cursor on '5'.
bool QueryParser::ReadOperation(uint8_t* operation)
{
    char c = Peek();
    bool equal_follows = position_ + 1 < length_ && text_[position_ + 1] == '=';
    switch (c) {
        case '=':
            *operation = OP_EQUAL;
            break;
        case '!':
            if (!equal_follows) {
                Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
                return false;
            }
            *operation = OP_UNEQUAL;
            break;
        case '>':
            *operation = equal_follows ? OP_GREATER_THAN_OR_EQUAL : OP_GREATER_THAN;
            break;
        case '<':
            *operation = equal_follows ? OP_LESS_THAN_OR_EQUAL : OP_LESS_THAN;
            break;
        default:
            Fail(fssh::FSSH_INVALID_ARGUMENT, position_);
            return false;
    }
    position_ += equal_follows ? 2 : 1;
    return true;
}

Term* QueryParser::ParseComparison()
{
    size_t start = position_;
    // Counted before reading, across the whole query, so the 33rd comparison fails with FSSH_E2BIG
    // at its start.
    if (++equations_ > QUERY_MAX_EQUATIONS)
        return Fail(fssh::FSSH_E2BIG, start);
    // A backslash counts towards a token's length, so a token never takes
    // more than its limit of bytes, escapes included.
    char attribute[QUERY_MAX_TOKEN_LENGTH + 1];
    char value[QUERY_MAX_TOKEN_LENGTH + 1];
    uint8_t operation = OP_NONE;
    if (!ReadToken(true, attribute) || !ReadOperation(&operation))
        return nullptr;
    SkipSpace();
    // The value's first byte, inside the quote when quoted. Values keep their backslashes, so an
    // offset into value equals an offset into the text from here.
    size_t value_start = position_ + (Peek() == '"' || Peek() == '\'' ? 1 : 0);
    if (!ReadToken(false, value))
        return nullptr;
    size_t value_length = strlen(value);
    size_t fault = 0;
    // Only equality tests are checked as patterns, and only when a wildcard appears outside an
    // escape.
    if ((operation == OP_EQUAL || operation == OP_UNEQUAL)
        && query_text_has_wildcard(value, value_length)
        && check_query_pattern(value, value_length, &fault) != fssh::FSSH_OK)
        return Fail(fssh::FSSH_INVALID_ARGUMENT, value_start + fault);
    Comparison* comparison = new (std::nothrow) Comparison(attribute, value, operation);
    if (comparison == nullptr)
        return Fail(fssh::FSSH_NO_MEMORY, start);
    fssh::status_code status = comparison->InitCheck();
    if (status != fssh::FSSH_OK) {
        delete comparison;
        return Fail(status, start);
    }
    return comparison;
}

}  // namespace

Expression::~Expression()
{
    delete root_;
}

fssh::status_code Expression::Parse(const char* text)
{
    if (root_ != nullptr)
        return fssh::FSSH_EALREADY;
    if (text == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    QueryParser parser(text, strlen(text));
    root_ = parser.ParseAll();
    stop_position_ = parser.Position();
    if (root_ == nullptr)
        return parser.Status() != fssh::FSSH_OK ? parser.Status() : fssh::FSSH_INVALID_ARGUMENT;
    return fssh::FSSH_OK;
}

}  // namespace wfs
