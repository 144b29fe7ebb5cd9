#pragma once

// Runs the kernel on behalf of the caller of the FUSE request being served:
// its user id, group id and (when a check needs them) supplementary groups,
// so that the file systems' own permission checks apply to it and the nodes
// it creates belong to it.

namespace wfsmount {

// Called when libfuse starts its session: from then on operations come from
// FUSE requests, whose caller the request context names. Before, there is no
// context to ask (in-process callers).
void start_serving_requests();

// Sets the identity of the current request's caller for the lifetime of the
// holder and returns to user 0, group 0 afterwards. Before the session starts
// (an in-process caller) the identity stays user 0, group 0.
class RequestCaller {
public:
    RequestCaller();
    ~RequestCaller();
    RequestCaller(const RequestCaller&) = delete;
    RequestCaller& operator=(const RequestCaller&) = delete;
};

}  // namespace wfsmount
