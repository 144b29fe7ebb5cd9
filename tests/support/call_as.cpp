/*
 * Runs a call as another user in a forked child and reports its errno through the child's exit
 * status, so the test process keeps its own ids.
 */
#include "tests/support/call_as.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

namespace {

// The exit status of a child that could not become the caller.
constexpr int NOT_BECOME = 255;

}  // namespace

int errno_of_call_as(const Caller& caller, const std::string& folder,
    const std::function<int()>& call)
{
    pid_t child = fork();
    if (child == 0) {
        // The groups and the group id are set before the user id, because once setresuid gives up
        // root the child could no longer change them.
        if ((!folder.empty() && chdir(folder.c_str()) != 0)
            || setgroups(caller.groups.size(), caller.groups.data()) != 0
            || setresgid(caller.group_id, caller.group_id, caller.group_id) != 0
            || setresuid(caller.user_id, caller.user_id, caller.user_id) != 0)
            _exit(NOT_BECOME);
        _exit(call() == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) == NOT_BECOME ? -1 : WEXITSTATUS(status);
}

}  // namespace test_support
