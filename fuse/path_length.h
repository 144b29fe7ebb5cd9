#pragma once

// The length limit of paths through the front end. The kernel copies every
// path into a buffer of PATH_BUFFER_SIZE bytes and refuses a longer one with
// FSSH_EOVERFLOW, which a user would read as "Value too large for defined
// data type"; the front end answers ENAMETOOLONG for such a path instead.
// Renaming a directory to a longer name moves everything below it deeper,
// and an entry whose path no longer fits could never be listed or removed
// again, so such a rename is refused.

#include "kernel/status.h"

namespace wfsmount {

// True when the kernel can take `path`: shorter than PATH_BUFFER_SIZE bytes.
bool path_fits_kernel(const char* path);

// FSSH_OK when every entry below `old_path` still has a path the kernel can
// take once `old_path` is renamed to `new_path`; FSSH_NAME_TOO_LONG when one
// would not. A path that is not a directory has nothing below it. A
// directory read error on the way is returned.
fssh::status_code check_rename_keeps_entries_reachable(const char* old_path,
                                                       const char* new_path);

}  // namespace wfsmount
