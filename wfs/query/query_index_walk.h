#pragma once

// The walk of one query equation over an index: the equation's own index
// when it has one (from the first key that can match, ending where no later
// key can), otherwise every entry of the "name" index. It yields candidate
// inode ids; the caller still matches each candidate against the query.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"
#include "wfs/inode/index.h"

namespace wfs {

class BPlusTreeIterator;
class Comparison;
class Volume;

class QueryIndexWalk {
public:
    QueryIndexWalk(Volume* volume, Comparison* equation);
    ~QueryIndexWalk();
    QueryIndexWalk(const QueryIndexWalk&) = delete;
    QueryIndexWalk& operator=(const QueryIndexWalk&) = delete;

    // Opens the index and positions the walk. FSSH_NOT_FOUND when there is
    // nothing to walk (no index for the equation and `allow_non_indexed`
    // unset, or no "name" index); FSSH_INVALID_ARGUMENT when the value does
    // not convert to the index's type.
    fssh::status_code Prepare(bool allow_non_indexed);

    // The next candidate. FSSH_NOT_FOUND at the end of the walk; any other
    // failure is the index's and ends the query.
    fssh::status_code NextCandidate(fssh::ino_t* id);

    Comparison* Equation() const { return equation_; }

private:
    fssh::status_code Position();
    // Whether an own-index walk of a pattern has left the keys that start
    // with the pattern's text before its first wildcard.
    bool PastPrefix(const uint8_t* key, uint16_t length);

    Volume* volume_;
    Comparison* equation_;
    Index index_;
    BPlusTreeIterator* iterator_ = nullptr;
    uint32_t key_type_ = 0;
    // Keys of the "last_modified" index carry a sub-second part below bit
    // 16; the walk compares whole seconds.
    bool whole_seconds_ = false;
};

}  // namespace wfs
