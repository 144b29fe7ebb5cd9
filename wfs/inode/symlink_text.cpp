/*
 * Validates a symbolic link target and reads a short link's text, which lives inside the inode's
 * data field.
 */
#include "wfs/inode/symlink_text.h"

#include "wfs/inode/inode.h"

#include <cstring>

namespace wfs {

fssh::status_code check_symlink_target(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return fssh::FSSH_INVALID_ARGUMENT;
    // strnlen stops one past the limit, so an overlong path is caught without scanning it whole.
    if (strnlen(path, MAX_SYMLINK_TARGET_LENGTH + 1) > MAX_SYMLINK_TARGET_LENGTH)
        return fssh::FSSH_NAME_TOO_LONG;
    return fssh::FSSH_OK;
}

char* short_symlink_text(Inode* link)
{
    return reinterpret_cast<char*>(&link->Node().data);
}

size_t short_symlink_length(Inode* link)
{
    return strnlen(short_symlink_text(link), SHORT_SYMLINK_NAME_LENGTH);
}

}  // namespace wfs
