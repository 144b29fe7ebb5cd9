/*
 * Implements the "&&" and "||" node of the expression tree. Each method recurses into both sides.
 * The constructor makes the node their parent, and the destructor frees them.
 */
#include "wfs/query/query_operator.h"

namespace wfs {

Operator::Operator(Term* left, uint8_t operation, Term* right)
    : Term(operation), left_(left), right_(right)
{
    if (left_ != nullptr)
        left_->SetParent(this);
    if (right_ != nullptr)
        right_->SetParent(this);
}

Operator::~Operator()
{
    delete left_;
    delete right_;
}

fssh::status_code Operator::Match(QueryCandidate* candidate, const char* attribute,
    uint32_t type, const void* key, uint16_t key_length)
{
    if (operation_ == OP_AND) {
        fssh::status_code status = left_->Match(candidate, attribute, type, key, key_length);
        if (status != MATCH_OK)
            return status;
        return right_->Match(candidate, attribute, type, key, key_length);
    }
    Term* first = right_->Score() < left_->Score() ? right_ : left_;
    fssh::status_code status = first->Match(candidate, attribute, type, key, key_length);
    if (status == MATCH_OK)
        return status;
    return Other(first)->Match(candidate, attribute, type, key, key_length);
}

void Operator::Complement()
{
    // Negation by De Morgan: !(a && b) becomes !a || !b, so the node swaps its operation and
    // complements each side.
    operation_ = operation_ == OP_AND ? OP_OR : OP_AND;
    left_->Complement();
    right_->Complement();
}

void Operator::CalculateScore(QueryIndexCatalog& catalog)
{
    left_->CalculateScore(catalog);
    right_->CalculateScore(catalog);
}

int32_t Operator::Score() const
{
    int32_t left = left_->Score();
    int32_t right = right_->Score();
    // An "&&" scores as its better side and an "||" as its worse side; e.g. sides scoring 3 and 7
    // give 3 and 7 respectively.
    if (operation_ == OP_AND)
        return left < right ? left : right;
    return left > right ? left : right;
}

fssh::status_code Operator::InitCheck() const
{
    if ((operation_ != OP_AND && operation_ != OP_OR) || left_ == nullptr || right_ == nullptr)
        return fssh::FSSH_ERROR;
    // A failing side is reported as the general FSSH_ERROR, not with its own status.
    if (left_->InitCheck() != fssh::FSSH_OK || right_->InitCheck() != fssh::FSSH_OK)
        return fssh::FSSH_ERROR;
    return fssh::FSSH_OK;
}

bool Operator::NeedsEntry() const
{
    return left_->NeedsEntry() || right_->NeedsEntry();
}

}  // namespace wfs
