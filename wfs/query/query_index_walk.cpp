/*
 * Walks one comparison's index with a B+ tree iterator and hands out inode ids as candidates.
 * Prepare picks the tree and converts the value, and Position places the iterator. NextCandidate
 * reads entries in key order; on the comparison's own index, it stops once sorted order rules out
 * later matches. Until Prepare creates the iterator, NextCandidate reports the end.
 */
#include "wfs/query/query_index_walk.h"

#include "wfs/format/b_plus_tree_format.h"
#include "wfs/format/inode_record.h"
#include "wfs/format/tree_key.h"
#include "wfs/inode/inode.h"
#include "wfs/query/query_comparison.h"
#include "wfs/tree/b_plus_tree_iterator.h"

#include <cstring>
#include <new>

namespace wfs {

QueryIndexWalk::QueryIndexWalk(Volume* volume, Comparison* equation)
    : volume_(volume), equation_(equation), index_(volume)
{
}

QueryIndexWalk::~QueryIndexWalk()
{
    // The iterator is registered with the index's tree, which lives as long
    // as the index holds its inode.
    delete iterator_;
}

fssh::status_code QueryIndexWalk::Prepare(bool allow_non_indexed)
{
    bool has_index = index_.SetTo(equation_->Attribute()) == fssh::FSSH_OK;
    if (!has_index && !allow_non_indexed)
        return fssh::FSSH_NOT_FOUND;
    uint32_t type = has_index ? index_.Type() : TYPE_STRING;
    uint16_t key_size = has_index ? static_cast<uint16_t>(index_.KeySize()) : 0;
    // An unequal test has no bound in key order, so it walks the "name" index like an attribute
    // without one. Its value is still converted to the attribute's own type.
    bool own_index = has_index && equation_->Operation() != OP_UNEQUAL;
    if (!own_index && index_.SetTo("name") != fssh::FSSH_OK)
        return fssh::FSSH_NOT_FOUND;
    equation_->SetHasIndex(own_index);
    if (type == 0 || equation_->ConvertValue(type, key_size) != fssh::FSSH_OK)
        return fssh::FSSH_INVALID_ARGUMENT;
    BPlusTree* tree = index_.Node() != nullptr ? index_.Node()->Tree() : nullptr;
    if (tree == nullptr)
        return fssh::FSSH_NOT_FOUND;
    key_type_ = own_index ? type : TYPE_STRING;
    whole_seconds_ = own_index && strcmp(equation_->Attribute(), "last_modified") == 0;
    iterator_ = new (std::nothrow) BPlusTreeIterator(tree);
    if (iterator_ == nullptr)
        return fssh::FSSH_NO_MEMORY;
    return Position();
}

fssh::status_code QueryIndexWalk::Position()
{
    uint8_t operation = equation_->Operation();
    // Only equal, greater-than and greater-or-equal tests on their own index start at the value.
    // Other walks start at the first key, as does a value that gives no search key.
    bool from_value = equation_->HasIndex()
        && (operation == OP_EQUAL || operation == OP_GREATER_THAN
            || operation == OP_GREATER_THAN_OR_EQUAL);
    uint16_t length = 0;
    const void* key = from_value ? equation_->SearchKey(&length) : nullptr;
    if (key == nullptr || length == 0)
        return iterator_->Goto(0);
    int64_t shifted;
    // Stored time keys keep seconds above bit 16, so 5 seconds is sought as 5 << 16 = 327680. The
    // shift goes through uint64_t, so a negative time is never left-shifted as a signed value.
    if (whole_seconds_) {
        memcpy(&shifted, key, sizeof(shifted));
        shifted = static_cast<int64_t>(static_cast<uint64_t>(shifted) << 16);
        key = &shifted;
    }
    // The walk starts before the first key not below the value, whether or
    // not the value itself is a key; the key comparison ends it.
    fssh::status_code status = iterator_->Find(key, length);
    return status == fssh::FSSH_NOT_FOUND ? fssh::FSSH_OK : status;
}

fssh::status_code QueryIndexWalk::NextCandidate(fssh::ino_t* id)
{
    if (iterator_ == nullptr)
        return fssh::FSSH_NOT_FOUND;
    for (;;) {
        uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
        uint16_t length = 0;
        int64_t value = 0;
        uint16_t duplicate = 0;
        fssh::status_code status
            = iterator_->GetNextEntry(key, &length, sizeof(key), &value, &duplicate);
        if (status != fssh::FSSH_OK)
            return status;
        // Keys are tested only while duplicate is below 2; a key that fails has its remaining
        // entries passed over by SkipDuplicates.
        if (equation_->HasIndex() && duplicate < 2) {
            if (whole_seconds_ && length == sizeof(int64_t)) {
                int64_t time;
                memcpy(&time, key, sizeof(time));
                time >>= 16;
                memcpy(key, &time, sizeof(time));
            }
            if (PastPrefix(key, length))
                return fssh::FSSH_NOT_FOUND;
            status = equation_->MatchValue(key_type_, key, length);
            if (status < 0)
                return status;
            // Once an exact value or an upper bound fails, no later key can match, so the walk
            // ends. A greater-than test may pass keys equal to its value, and patterns may match
            // later keys.
            if (status != MATCH_OK) {
                uint8_t operation = equation_->Operation();
                if ((operation == OP_EQUAL && !equation_->IsPattern())
                    || operation == OP_LESS_THAN || operation == OP_LESS_THAN_OR_EQUAL)
                    return fssh::FSSH_NOT_FOUND;
                iterator_->SkipDuplicates();
                continue;
            }
        }
        *id = value;
        return fssh::FSSH_OK;
    }
}

// E.g. the pattern "ab*" ends the walk at the key "ac" or "a"; an empty prefix never ends it here.
bool QueryIndexWalk::PastPrefix(const uint8_t* key, uint16_t length)
{
    // Keys sort bytewise, so once one does not start with the pattern's
    // fixed beginning, no later key does.
    if (!equation_->IsPattern() || equation_->Operation() != OP_EQUAL)
        return false;
    uint16_t prefix_length = 0;
    const void* prefix = equation_->SearchKey(&prefix_length);
    return prefix_length > 0
        && (length < prefix_length || memcmp(key, prefix, prefix_length) != 0);
}

}  // namespace wfs
