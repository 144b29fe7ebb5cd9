/*
 * Shared precondition checks for hooks that add a directory entry: they run in a fixed order and
 * stop at the first failure, and the writable form checks access only after the volume, type and
 * name tests pass.
 */
#include "wfs/hooks/new_entry.h"

#include "wfs/inode/entry_name.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

namespace wfs {

fssh::status_code check_new_entry(Inode* directory, const char* name)
{
    if (directory->GetVolume()->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    if (!directory->IsPlainDirectory())
        return fssh::FSSH_WRONG_TYPE;
    return check_entry_name(name);
}

fssh::status_code check_new_entry_writable(Inode* directory, const char* name)
{
    fssh::status_code status = check_new_entry(directory, name);
    if (status != fssh::FSSH_OK)
        return status;
    return directory->CheckAccess(ACCESS_WRITE);
}

}  // namespace wfs
