#pragma once

// Tells the live queries of a volume that a value of an inode changed, so
// that each can announce entries that start or stop matching.

#include <cstddef>
#include <cstdint>

namespace wfs {

class Inode;
class Volume;

// `attribute` ("name", "size", "last_modified" or an attribute's name) of
// `inode` changes from the old key to the new one (length 0: none), as the
// indices see it: "last_modified" keys are time stamps, which the queries
// compare in whole seconds. Takes the volume's query lock.
void update_live_queries(Volume* volume, Inode* inode, const char* attribute, uint32_t type,
    const uint8_t* old_key, size_t old_length, const uint8_t* new_key, size_t new_length);

}  // namespace wfs
