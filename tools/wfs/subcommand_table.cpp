/*
 * Lists the wfs program's subcommands with their summaries and entry functions, ending with an
 * all-null entry. find_subcommand walks the list up to that entry and compares names exactly.
 */
#include "tools/wfs/attr_command.h"
#include "tools/wfs/check_command.h"
#include "tools/wfs/index_command.h"
#include "tools/wfs/info_command.h"
#include "tools/wfs/mkfs_command.h"
#include "tools/wfs/query_command.h"
#include "tools/wfs/subcommand.h"

#include <cstring>

namespace wfs_tool {

// One line per subcommand, in the order the usage page lists them.
const subcommand subcommands[] = {
    {"mkfs", "write a new, empty wfs volume onto a device or image file", run_mkfs},
    {"check", "check (and with -y repair) the wfs volume on a device, image file or mount point",
     run_check_command},
    {"info", "show a volume's geometry, space, state, indices and entry counts", run_info},
    {"index", "list, create or remove the indices of a volume", run_index},
    {"query", "print the paths of the entries of a volume that match a query", run_query},
    {"attr", "list, read, write or remove the typed attributes of a file", run_attr},
    {nullptr, nullptr, nullptr},
};

const subcommand* find_subcommand(const char* name)
{
    // The null-named entry ends the walk. An unknown name, including one that differs only in
    // case, yields null. name must be non-null because strcmp reads it.
    for (const subcommand* entry = subcommands; entry->name != nullptr; entry++) {
        if (strcmp(entry->name, name) == 0)
            return entry;
    }
    return nullptr;
}

}  // namespace wfs_tool
