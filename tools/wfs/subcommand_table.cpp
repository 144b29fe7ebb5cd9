#include "tools/wfs/check_command.h"
#include "tools/wfs/mkfs_command.h"
#include "tools/wfs/subcommand.h"

#include <cstring>

namespace wfs_tool {

// One line per subcommand, in the order the usage page lists them.
const subcommand subcommands[] = {
    {"mkfs", "write a new, empty wfs volume onto a device or image file", run_mkfs},
    {"check", "check (and with -y repair) the wfs volume on a device or image file",
     run_check_command},
    {nullptr, nullptr, nullptr},
};

const subcommand* find_subcommand(const char* name)
{
    for (const subcommand* entry = subcommands; entry->name != nullptr; entry++) {
        if (strcmp(entry->name, name) == 0)
            return entry;
    }
    return nullptr;
}

}  // namespace wfs_tool
