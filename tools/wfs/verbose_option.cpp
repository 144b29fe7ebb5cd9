#include "tools/wfs/verbose_option.h"

#include <cstring>

namespace wfs_tool {

namespace {

bool is_verbose_option(const char* argument)
{
    return strcmp(argument, "-v") == 0 || strcmp(argument, "--verbose") == 0;
}

}  // namespace

bool take_verbose_option(int* argc, char** argv)
{
    int kept = 1;
    for (int index = 1; index < *argc; index++) {
        if (!is_verbose_option(argv[index]))
            argv[kept++] = argv[index];
    }
    bool found = kept != *argc;
    *argc = kept;
    argv[kept] = nullptr;
    return found;
}

}  // namespace wfs_tool
