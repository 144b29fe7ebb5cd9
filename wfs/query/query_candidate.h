#pragma once

// The values a query reads from a candidate inode: its name, its size, its
// modification time in whole seconds, and its attributes.

#include "kernel/status.h"

#include <cstdint>

namespace wfs {

class QueryCandidate {
public:
    virtual ~QueryCandidate() = default;

    // Copies the candidate's value of `attribute` ("name", "size",
    // "last_modified" or an attribute's name) into `buffer` of `buffer_size`
    // bytes, a string cut to fit; sets its type code and length.
    // FSSH_NOT_FOUND when the candidate has no such value (an attribute it
    // lacks, or a size or time the index of that name does not hold for the
    // candidate's kind); another failure when reading fails.
    virtual fssh::status_code ReadValue(const char* attribute, uint32_t* type, void* buffer,
        uint16_t buffer_size, uint16_t* length) = 0;
};

}  // namespace wfs
