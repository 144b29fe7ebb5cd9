#pragma once

// Sizes written on the command line: a decimal byte count with an optional
// binary suffix, "K", "M", "G" or "T" (or "k", "m", "g", "t").

#include <sys/types.h>

namespace wfs_tool {

// Reads the whole of `text` as a size. False for an empty text, trailing
// characters, zero, or a size that does not fit an off_t.
bool parse_size_argument(const char* text, off_t* size);

}  // namespace wfs_tool
