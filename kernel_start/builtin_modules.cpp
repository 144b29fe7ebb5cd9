#include "kernel_start/builtin_modules.h"

#include "wfs/hooks/kernel_interface.h"

namespace wfsmount {

// Holds wfs_module_info as the only module, followed by the terminating null.
fssh::fs_module_info* const builtin_modules[] = {&wfs::wfs_module_info, nullptr};

}  // namespace wfsmount
