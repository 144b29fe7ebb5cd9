// How a live query hears of a change of an indexed value.

#include "wfs/format/time_stamp.h"
#include "wfs/inode/index.h"
#include "wfs/query/query.h"

#include <cstring>

namespace wfs {

namespace {

// A time stamp key as whole seconds; other keys as they are.
const uint8_t* query_key(const char* attribute, const uint8_t* key, size_t* length,
    int64_t* seconds)
{
    if (key == nullptr || *length != sizeof(int64_t) || strcmp(attribute, "last_modified") != 0)
        return key;
    memcpy(seconds, key, sizeof(*seconds));
    *seconds = time_stamp_seconds(*seconds);
    return reinterpret_cast<const uint8_t*>(seconds);
}

}  // namespace

void Query::ValueChanged(Inode* inode, const char* attribute, uint32_t type,
    const uint8_t* old_key, size_t old_length, const uint8_t* new_key, size_t new_length)
{
    int64_t old_seconds;
    int64_t new_seconds;
    old_key = query_key(attribute, old_key, &old_length, &old_seconds);
    new_key = query_key(attribute, new_key, &new_length, &new_seconds);
    old_length = old_key != nullptr ? attribute_key_length(old_length) : 0;
    new_length = new_key != nullptr ? attribute_key_length(new_length) : 0;
    LiveUpdate(inode, attribute, type, old_key, static_cast<uint16_t>(old_length), new_key,
        static_cast<uint16_t>(new_length));
}

}  // namespace wfs
