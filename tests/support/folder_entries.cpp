/*
 * Lists a host folder with opendir and readdir into a sorted set of names, leaving out . and ..; a
 * folder that cannot be opened gives an empty set.
 */
#include "tests/support/folder_entries.h"

#include <dirent.h>

namespace test_support {

std::set<std::string> folder_entries(const std::string& folder)
{
    std::set<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(directory);
    return names;
}

}  // namespace test_support
