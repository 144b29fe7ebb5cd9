#include "fuse/path_length.h"

#include "kernel/kernel_stat.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/path_buffer.h"
#include "vfs/stat_calls.h"

#include <cstring>

namespace wfsmount {

namespace {

bool is_directory(int directory, const char* name)
{
    fssh::kernel_stat stat = {};
    return fssh::kern_read_stat(directory, name, false, &stat, sizeof(stat)) == fssh::FSSH_OK &&
           fssh::FSSH_S_ISDIR(stat.st_mode);
}

// Raises *reach to the length of the longest path below the open directory,
// counted from its own path, whose length is `length`. Stops as soon as the
// reach passes `limit`: then the answer is known, and the recursion stays
// bounded.
fssh::status_code measure_reach(int directory, size_t length, size_t limit, size_t* reach)
{
    DirectoryEntry entry;
    for (;;) {
        fssh::status_code count = entry.ReadNext(directory);
        if (count <= 0)
            return count;
        if (entry.NamesSelfOrParent())
            continue;
        size_t entry_length = length + 1 + strlen(entry.Name());
        if (entry_length > *reach)
            *reach = entry_length;
        if (*reach > limit)
            return fssh::FSSH_OK;
        if (!is_directory(directory, entry.Name()))
            continue;
        int child = fssh::kern_open_dir(directory, entry.Name());
        if (child < 0)
            return child;
        OpenDescriptor holder(child);
        fssh::status_code status = measure_reach(holder.Get(), entry_length, limit, reach);
        if (status != fssh::FSSH_OK || *reach > limit)
            return status;
    }
}

}  // namespace

bool path_fits_kernel(const char* path)
{
    return strnlen(path, fssh::PATH_BUFFER_SIZE) < fssh::PATH_BUFFER_SIZE;
}

fssh::status_code check_rename_keeps_entries_reachable(const char* old_path,
                                                       const char* new_path)
{
    size_t new_length = strlen(new_path);
    if (new_length <= strlen(old_path))
        return fssh::FSSH_OK;
    // Only a directory has entries below it (a link to one does not move
    // them); a missing entry is for the rename itself to report.
    if (!is_directory(NO_DESCRIPTOR, old_path))
        return fssh::FSSH_OK;
    int directory = fssh::kern_open_dir(NO_DESCRIPTOR, old_path);
    if (directory < 0)
        return directory;
    OpenDescriptor holder(directory);
    size_t limit = fssh::PATH_BUFFER_SIZE - 1;
    size_t reach = new_length;
    fssh::status_code status = measure_reach(holder.Get(), new_length, limit, &reach);
    if (status != fssh::FSSH_OK)
        return status;
    return reach > limit ? fssh::FSSH_NAME_TOO_LONG : fssh::FSSH_OK;
}

}  // namespace wfsmount
