#pragma once

// What the volume knows of a live query: an object that hears of every change
// of a value the indices keep. The queries live above the inodes; the inodes
// and indices, which make the changes, reach them only through this interface
// and the volume's list of live queries.

#include "wfs/volume/doubly_linked_list.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class Inode;

class LiveQuery {
public:
    virtual ~LiveQuery() = default;

    // `attribute` ("name", "size", "last_modified" or an attribute's name) of
    // `inode`, whose values have the type code `type`, changes from the old
    // key to the new one (length 0: none), as the indices see them. Called
    // under the volume's query lock.
    virtual void ValueChanged(Inode* inode, const char* attribute, uint32_t type,
        const uint8_t* old_key, size_t old_length, const uint8_t* new_key,
        size_t new_length) = 0;

    DoublyLinkedListLink<LiveQuery> list_link;
};

}  // namespace wfs
