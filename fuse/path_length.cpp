#include "fuse/path_length.h"

#include "kernel/kernel_stat.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/path_buffer.h"
#include "vfs/stat_calls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace wfsmount {

namespace {

bool is_directory(int directory, const char* name)
{
    fssh::kernel_stat stat = {};
    return fssh::kern_read_stat(directory, name, false, &stat, sizeof(stat)) == fssh::FSSH_OK &&
           fssh::FSSH_S_ISDIR(stat.st_mode);
}

// The names of a directory's subdirectories, kept one after another with
// their zeros, so that the directory can be closed before they are walked.
class NameList {
public:
    NameList() = default;
    ~NameList() { free(names_); }
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    // False when there is no memory for the name.
    bool Add(const char* name)
    {
        size_t length = strlen(name) + 1;
        if (used_ + length > capacity_) {
            size_t capacity = std::max(capacity_ * 2, used_ + length + 256);
            char* grown = static_cast<char*>(realloc(names_, capacity));
            if (grown == nullptr)
                return false;
            names_ = grown;
            capacity_ = capacity;
        }
        memcpy(names_ + used_, name, length);
        used_ += length;
        return true;
    }

    // The name at *position, which moves to the next one; null at the end.
    const char* Next(size_t* position) const
    {
        if (*position >= used_)
            return nullptr;
        const char* name = names_ + *position;
        *position += strlen(name) + 1;
        return name;
    }

private:
    char* names_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// Raises *reach to the length of the longest path below the directory at
// `path` (a buffer of PATH_BUFFER_SIZE bytes, extended in place and cut back
// again), counted from a path of `length` bytes. Stops as soon as the reach
// passes `limit`: then the answer is known, and the recursion stays bounded.
// Only one directory is open at a time, however deep the tree.
fssh::status_code measure_reach(char* path, size_t length, size_t limit, size_t* reach)
{
    NameList subdirectories;
    {
        int directory = fssh::kern_open_dir(NO_DESCRIPTOR, path);
        if (directory < 0)
            return directory;
        OpenDescriptor holder(directory);
        DirectoryEntry entry;
        for (;;) {
            fssh::status_code count = entry.ReadNext(holder.Get());
            if (count < 0)
                return count;
            if (count == 0)
                break;
            if (entry.NamesSelfOrParent())
                continue;
            size_t entry_length = length + 1 + strlen(entry.Name());
            if (entry_length > *reach)
                *reach = entry_length;
            if (*reach > limit)
                return fssh::FSSH_OK;
            if (is_directory(holder.Get(), entry.Name()) && !subdirectories.Add(entry.Name()))
                return fssh::FSSH_NO_MEMORY;
        }
    }
    // Every entry's path was measured above from a longer start than its
    // own, so each child's own path fits the buffer.
    size_t path_length = strlen(path);
    size_t position = 0;
    while (const char* name = subdirectories.Next(&position)) {
        path[path_length] = '/';
        strcpy(path + path_length + 1, name);
        fssh::status_code status
            = measure_reach(path, length + 1 + strlen(name), limit, reach);
        path[path_length] = '\0';
        if (status != fssh::FSSH_OK || *reach > limit)
            return status;
    }
    return fssh::FSSH_OK;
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
    std::unique_ptr<char[]> path(new (std::nothrow) char[fssh::PATH_BUFFER_SIZE]);
    if (path == nullptr)
        return fssh::FSSH_NO_MEMORY;
    strcpy(path.get(), old_path);
    size_t limit = fssh::PATH_BUFFER_SIZE - 1;
    size_t reach = new_length;
    fssh::status_code status = measure_reach(path.get(), new_length, limit, &reach);
    if (status != fssh::FSSH_OK)
        return status;
    return reach > limit ? fssh::FSSH_NAME_TOO_LONG : fssh::FSSH_OK;
}

}  // namespace wfsmount
