/*
 * Removes the verbose flag, in either spelling, through take_flag.
 */
#include "tools/wfs/verbose_option.h"

#include "tools/wfs/flag_option.h"

namespace wfs_tool {

bool take_verbose_option(int* argc, char** argv)
{
    return take_flag(argc, argv, "-v", "--verbose");
}

}  // namespace wfs_tool
