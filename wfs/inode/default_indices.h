#pragma once

// The indices a new volume gets unless it is made without them: "name",
// "QUIL:APP_SIG", "last_modified" and "size", created in that order (the
// first one creates the index root as well).

#include "kernel/status.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class Inode;
class Transaction;
class Volume;

struct default_index {
    const char* name;
    uint32_t type;
};

constexpr size_t DEFAULT_INDEX_COUNT = 4;

// The default indices, in the order they are created.
extern const default_index DEFAULT_INDICES[DEFAULT_INDEX_COUNT];

// Creates the default indices on a volume being written. A volume without a
// kernel record leaves the new index inodes with their creator: this object
// holds them and deletes them when it goes, so it must outlive the
// transaction they were created in.
class DefaultIndices {
public:
    DefaultIndices() = default;
    ~DefaultIndices();
    DefaultIndices(const DefaultIndices&) = delete;
    DefaultIndices& operator=(const DefaultIndices&) = delete;

    // Creates every default index in the transaction; the first failure is
    // returned (the transaction's abort takes back what was made).
    fssh::status_code Create(Transaction& transaction, Volume* volume);

private:
    Inode* nodes_[DEFAULT_INDEX_COUNT] = {};
};

}  // namespace wfs
