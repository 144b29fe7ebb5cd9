#pragma once

// The "key=value" lines that describe a volume (describe_volume()), written
// out for people: one labelled line per fact, sizes also in readable units,
// and a table of the indices.

#include <cstdio>
#include <string>

namespace wfs_tool {

// Writes the report of the description `lines` (newline-separated
// "key=value" lines) to `stream`.
void print_volume_report(const std::string& lines, FILE* stream);

}  // namespace wfs_tool
