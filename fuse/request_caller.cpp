#include "fuse/request_caller.h"

#include "vfs/permissions.h"

#include <fuse.h>

#include <sys/types.h>

namespace wfsmount {

namespace {

static_assert(sizeof(gid_t) == sizeof(uint32_t));

// libfuse keeps its request context in thread-specific data that exists only
// once its session is set up.
bool serving_requests = false;

int load_request_groups(int size, uint32_t* groups)
{
    gid_t host_groups[fssh::MAX_CALLER_GROUPS];
    int count = fuse_getgroups(size < fssh::MAX_CALLER_GROUPS ? size : fssh::MAX_CALLER_GROUPS,
                               host_groups);
    if (count < 0)
        return count;
    // The count is of all the caller's groups; only those that fit were stored.
    int stored = count < size ? count : size;
    for (int index = 0; index < stored; index++)
        groups[index] = host_groups[index];
    return stored;
}

}  // namespace

void start_serving_requests()
{
    serving_requests = true;
}

RequestCaller::RequestCaller()
{
    if (!serving_requests)
        return;
    const fuse_context* context = fuse_get_context();
    if (context == nullptr)
        return;
    fssh::set_caller_identity({context->uid, context->gid, load_request_groups});
}

RequestCaller::~RequestCaller()
{
    fssh::clear_caller_identity();
}

}  // namespace wfsmount
