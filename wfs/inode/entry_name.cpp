/*
 * Rejects names that cannot be a directory entry: null, empty, ".", "..", any name holding '/',
 * and any longer than 255 bytes.
 */
#include "wfs/inode/entry_name.h"

#include <cstring>

namespace wfs {

namespace {

constexpr size_t MAX_ENTRY_NAME_LENGTH = 255;

}  // namespace

bool is_reserved_entry_name(const char* name)
{
    return name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

fssh::status_code check_entry_name(const char* name)
{
    if (name == nullptr || is_reserved_entry_name(name) || strchr(name, '/') != nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // strnlen reads at most 256 bytes, so a 300-byte name yields 256 and fails.
    if (strnlen(name, MAX_ENTRY_NAME_LENGTH + 1) > MAX_ENTRY_NAME_LENGTH)
        return fssh::FSSH_NAME_TOO_LONG;
    return fssh::FSSH_OK;
}

}  // namespace wfs
