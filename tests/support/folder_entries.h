#pragma once

// The names in a host folder, as a program sees them through a mount.

#include <set>
#include <string>

namespace test_support {

// Every name in the folder but "." and ".."; empty when it cannot be opened.
std::set<std::string> folder_entries(const std::string& folder);

}  // namespace test_support
