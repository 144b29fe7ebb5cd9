#pragma once

// Making a call as another user: in a child process that takes on the user's
// ids, so that the test itself stays root.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct Caller {
    uid_t user_id;
    gid_t group_id;
    std::vector<gid_t> groups;
};

// Runs `call` (0, or -1 with errno) in a child that starts in `folder` (so
// that no folder above it needs to let the caller through; empty: where the
// test is) and then takes on the caller's ids. Returns the errno the call
// ended with, 0 for success, or -1 when the child could not become the
// caller.
int errno_of_call_as(const Caller& caller, const std::string& folder,
    const std::function<int()>& call);

}  // namespace test_support
