#pragma once

// The names a person reads and writes for attribute and index types: words
// such as "int32" or "double", each standing for the four-character code the
// volume stores ("LONG", "DBLE"). The codes themselves are accepted too, so
// that older scripts keep working.

#include <cstdint>
#include <string>

namespace wfsmount {

// The type code named by `text`, a readable name or a four-character code of
// a type this program knows; false for anything else.
bool parse_type_name(const char* text, uint32_t* type);

// True for the types an index can be keyed by.
bool is_index_type(uint32_t type);

// The readable name of `type`, or its four-character code (unprintable bytes
// shown as '?') when it has none.
std::string type_display_name(uint32_t type);

// The readable names an index type can be given, separated by ", ".
std::string index_type_names();

}  // namespace wfsmount
