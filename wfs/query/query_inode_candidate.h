#pragma once

// A candidate of a query read from its inode: the name from its name item,
// the size of a plain file, the modification time in whole seconds of a
// plain file or symbolic link, and its attributes with their stored types.
// Size and time are offered for exactly the kinds of inode their indices
// hold, so that walking an index and testing inodes one by one agree.

#include "wfs/query/query_candidate.h"

namespace wfs {

class Inode;

class InodeCandidate : public QueryCandidate {
public:
    explicit InodeCandidate(Inode* inode) : inode_(inode) {}

    fssh::status_code ReadValue(const char* attribute, uint32_t* type, void* buffer,
        uint16_t buffer_size, uint16_t* length) override;

private:
    fssh::status_code ReadAttribute(const char* name, uint32_t* type, void* buffer,
        uint16_t buffer_size, uint16_t* length);

    Inode* inode_;
};

}  // namespace wfs
