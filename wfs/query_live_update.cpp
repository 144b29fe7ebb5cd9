/*
 * Passes a change of one inode value to every live query of a volume while holding the volume's
 * query lock. Before the loop, both keys are brought into the form the queries compare: an 8-byte
 * "last_modified" time stamp becomes whole seconds, and each length goes through
 * attribute_key_length, with an absent key given as length 0.
 */
#include "wfs/query_live_update.h"

#include "kernel/lock.h"
#include "wfs/index.h"
#include "wfs/query.h"
#include "wfs/time_stamp.h"
#include "wfs/volume.h"

#include <cstring>

namespace wfs {

namespace {

// A time stamp key as whole seconds; other keys as they are.
const uint8_t* query_key(const char* attribute, const uint8_t* key, size_t* length,
    int64_t* seconds)
{
    // Returns the key untouched unless it is an 8-byte "last_modified" key. In that case the
    // result points into the caller's `seconds`, which must outlive its use.
    if (key == nullptr || *length != sizeof(int64_t) || strcmp(attribute, "last_modified") != 0)
        return key;
    memcpy(seconds, key, sizeof(*seconds));
    *seconds = time_stamp_seconds(*seconds);
    return reinterpret_cast<const uint8_t*>(seconds);
}

}  // namespace

void update_live_queries(Volume* volume, Inode* inode, const char* attribute, uint32_t type,
    const uint8_t* old_key, size_t old_length, const uint8_t* new_key, size_t new_length)
{
    fssh::MutexLocker locker(&volume->QueryLock());
    if (volume->Queries().IsEmpty())
        return;
    // The converted keys may point at these, so they must live through the loop below.
    int64_t old_seconds;
    int64_t new_seconds;
    old_key = query_key(attribute, old_key, &old_length, &old_seconds);
    new_key = query_key(attribute, new_key, &new_length, &new_seconds);
    old_length = old_key != nullptr ? attribute_key_length(old_length) : 0;
    new_length = new_key != nullptr ? attribute_key_length(new_length) : 0;
    for (Query* query = volume->Queries().First(); query != nullptr;
         query = DoublyLinkedList<Query>::Next(query)) {
        query->LiveUpdate(inode, attribute, type, old_key, static_cast<uint16_t>(old_length),
            new_key, static_cast<uint16_t>(new_length));
    }
}

}  // namespace wfs
