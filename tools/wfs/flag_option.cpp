/*
 * Removes every occurrence of a flag from argv in place, keeping the other arguments in their
 * order and argv null-terminated.
 */
#include "tools/wfs/flag_option.h"

#include <cstring>

namespace wfs_tool {

namespace {

bool names(const char* argument, const char* name)
{
    return name != nullptr && strcmp(argument, name) == 0;
}

}  // namespace

bool take_flag(int* argc, char** argv, const char* short_name, const char* long_name)
{
    int kept = 1;
    for (int index = 1; index < *argc; index++) {
        if (!names(argv[index], short_name) && !names(argv[index], long_name))
            argv[kept++] = argv[index];
    }
    // Each removed match leaves kept one lower, so any difference from *argc means at least one
    // match was found.
    bool found = kept != *argc;
    *argc = kept;
    argv[kept] = nullptr;
    return found;
}

}  // namespace wfs_tool
