#pragma once

// An entry buffer for reading an open kernel directory one entry at a time.

#include "vfs/descriptor_calls.h"
#include "vfs/dirent.h"

#include <cstring>

namespace wfsmount {

class DirectoryEntry {
public:
    DirectoryEntry() = default;
    DirectoryEntry(const DirectoryEntry&) = delete;
    DirectoryEntry& operator=(const DirectoryEntry&) = delete;

    // Reads the next entry of the open directory `fd`: 1 with an entry, 0 at
    // the end, a negative status on failure. A name that runs to the end of
    // the buffer still ends there.
    fssh::status_code ReadNext(int fd)
    {
        fssh::status_code count = fssh::kern_read_dir(fd, Get(), sizeof(buffer_), 1);
        buffer_[sizeof(buffer_) - 1] = '\0';
        return count;
    }

    const fssh::kernel_dirent* operator->() const
    {
        return reinterpret_cast<const fssh::kernel_dirent*>(buffer_);
    }

    // The entry's name, read from the buffer rather than through the record's
    // one-character name field, which the name runs past.
    const char* Name() const { return buffer_ + fssh::DIRENT_NAME_OFFSET; }

    // Whether the entry is a directory's "." or "..".
    bool NamesSelfOrParent() const
    {
        return strcmp(Name(), ".") == 0 || strcmp(Name(), "..") == 0;
    }

private:
    fssh::kernel_dirent* Get() { return reinterpret_cast<fssh::kernel_dirent*>(buffer_); }

    alignas(fssh::kernel_dirent) char buffer_[fssh::DIRENT_BUFFER_SIZE];
};

}  // namespace wfsmount
