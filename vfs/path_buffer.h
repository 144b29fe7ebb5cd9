#pragma once

// Private copies of path arguments, and splitting a path into the directory
// that holds an entry and the entry's name.

#include "kernel/status.h"

#include <cstddef>
#include <memory>

namespace fssh {

// Kernel calls: a path of up to 4095 bytes and its zero, as Linux programs
// may pass.
constexpr size_t PATH_BUFFER_SIZE = 4096;
constexpr size_t SHORT_PATH_BUFFER_SIZE = 1024;  // mount paths, working directory
constexpr size_t NAME_BUFFER_SIZE = 256;         // an entry name and its terminating zero
// A link's text and its terminating zero: any text a Linux program may give
// a link, whatever its components.
constexpr size_t LINK_TEXT_BUFFER_SIZE = 4096;

// A kernel call's private copy of a path argument, with trailing slashes
// removed (a lone "/" stays). A null path stays null. The copy lives on the
// heap: calls hold two of them, and file systems call back into the kernel.
class KernelPath {
public:
    KernelPath() = default;
    KernelPath(const KernelPath&) = delete;
    KernelPath& operator=(const KernelPath&) = delete;

    // FSSH_EOVERFLOW when the path does not fit `limit` bytes with its zero,
    // FSSH_NO_MEMORY when there is no room for the copy.
    status_code SetTo(const char* path, size_t limit = PATH_BUFFER_SIZE);
    // The copy (modifiable; the path walk cuts it into components), or null.
    char* Path() { return is_null_ ? nullptr : buffer_.get(); }

private:
    std::unique_ptr<char[]> buffer_;
    bool is_null_ = true;
};

// FSSH_INVALID_ARGUMENT for a null name, FSSH_NAME_TOO_LONG for a name of
// NAME_BUFFER_SIZE bytes or more.
status_code check_entry_name(const char* name);

// Splits `path` into its last component, copied into `leaf` (NAME_BUFFER_SIZE
// bytes), and the directory holding it, rewritten in place: "a/b" becomes
// "a/." and leaf "b", "b" becomes "." and leaf "b", "/" becomes "/." and leaf
// ".". The path buffer needs room for two more bytes. FSSH_NAME_TOO_LONG for a
// leaf of 256 bytes or more, FSSH_NOT_FOUND for an empty path.
status_code split_path(char* path, char* leaf);

}  // namespace fssh
