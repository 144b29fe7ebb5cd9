/*
 * Binds the kernel's query hooks to Query objects: the open hook creates one and hands it back as
 * the cookie, and the later hooks cast the cookie back. Close does nothing; the object lives until
 * the free hook deletes it.
 */
#include "wfs/hooks/hooks.h"
#include "wfs/query/query.h"

namespace wfs {

fssh::status_code wfs_open_query(fssh::fs_volume* volume, const char* query, uint32_t flags,
    fssh::port_id port, uint32_t token, void** cookie)
{
    Query* opened = nullptr;
    fssh::status_code status
        = Query::Create(volume_of(volume), query, flags, port, token, &opened);
    if (status != fssh::FSSH_OK)
        return status;
    *cookie = opened;
    return fssh::FSSH_OK;
}

fssh::status_code wfs_close_query(fssh::fs_volume* /*volume*/, void* /*cookie*/)
{
    return fssh::FSSH_OK;
}

fssh::status_code wfs_free_query_cookie(fssh::fs_volume* /*volume*/, void* cookie)
{
    delete static_cast<Query*>(cookie);
    return fssh::FSSH_OK;
}

fssh::status_code wfs_read_query(fssh::fs_volume* /*volume*/, void* cookie,
    fssh::kernel_dirent* buffer, size_t buffer_size, uint32_t* count)
{
    // Each call gives back at most one entry. FSSH_NOT_FOUND marks the end and is reported as
    // FSSH_OK with a count of 0.
    fssh::status_code status = static_cast<Query*>(cookie)->GetNextEntry(buffer, buffer_size);
    *count = status == fssh::FSSH_OK ? 1 : 0;
    return status == fssh::FSSH_NOT_FOUND ? fssh::FSSH_OK : status;
}

fssh::status_code wfs_rewind_query(fssh::fs_volume* /*volume*/, void* cookie)
{
    static_cast<Query*>(cookie)->Rewind();
    return fssh::FSSH_OK;
}

}  // namespace wfs
