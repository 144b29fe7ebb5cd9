/*
 * Runs a FUSE program against a mount point in its own scratch folder and drives it from the test.
 * The constructor makes the work folder with a mnt subfolder. start forks the program with its
 * output sent to files there, polls /proc/self/mountinfo until the mount point is listed, then has
 * answers confirm that the program replies. pid_, ended_ and exit_status_ are shared by start,
 * wait_for_exit, kill_program and the destructor, and ended_ keeps an already reaped child from
 * being waited for again. error_ explains the latest failure.
 */
#include "tests/support/fuse_mount_harness.h"

#include "tests/support/scratch_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{10};
constexpr std::chrono::milliseconds STOP_GRACE{3000};

// Waits for a child to end for at most `timeout`; true (with its exit status)
// when it did.
bool wait_for_child(pid_t child, std::chrono::milliseconds timeout, int* exit_status)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        // Polls with WNOHANG until the deadline; a timeout of 0 makes a single check, and an
        // interruption by a signal only retries.
        pid_t result = waitpid(child, &status, WNOHANG);
        if (result == child) {
            *exit_status = exit_status_of(status);
            return true;
        }
        if (result < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// Undoes the escaping of spaces, tabs, newlines and backslashes in a field of
// /proc/self/mountinfo.
std::string unescape_mountinfo_field(const std::string& field)
{
    std::string text;
    for (size_t i = 0; i < field.size(); i++) {
        // An escape is a backslash and three octal digits, so a field such as /tmp/a\040b becomes
        // /tmp/a b.
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            // Moves to the last digit, so the loop's own step lands just after the escape.
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

}  // namespace

FuseMountHarness::FuseMountHarness(std::string program, std::vector<std::string> arguments,
                                   std::vector<std::string> environment)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      environment_(std::move(environment))
{
    std::string pattern = scratch_root() + "/fuse-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = "mkdtemp: " + std::string(strerror(errno));
        return;
    }
    char resolved[PATH_MAX];
    // The resolved path is what mountinfo lists, so mounted() can compare against it even when the
    // scratch root goes through a symbolic link.
    work_folder_ = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
    mount_point_ = work_folder_ + "/mnt";
    // An error here makes start return false at once.
    if (mkdir(mount_point_.c_str(), 0755) != 0)
        error_ = "mkdir: " + std::string(strerror(errno));
}

FuseMountHarness::~FuseMountHarness()
{
    // A lazy unmount detaches the mount even when something still uses it.
    if (mounted())
        run_program({"fusermount3", "-u", "-z", mount_point_}, {});
    if (pid_ > 0 && !ended_)
        stop_program();
    // Empty only when mkdtemp failed, and then there is nothing to remove.
    if (work_folder_.empty())
        return;
    rmdir(mount_point_.c_str());
    unlink((work_folder_ + "/stdout").c_str());
    unlink((work_folder_ + "/stderr").c_str());
    rmdir(work_folder_.c_str());
}

bool FuseMountHarness::start(std::chrono::milliseconds timeout)
{
    if (!error_.empty())
        return false;
    pid_t child = fork();
    if (child < 0) {
        error_ = "fork: " + std::string(strerror(errno));
        return false;
    }
    if (child == 0) {
        redirect_standard_streams(work_folder_ + "/stdout", work_folder_ + "/stderr");
        std::vector<std::string> command = {program_};
        command.insert(command.end(), arguments_.begin(), arguments_.end());
        command.push_back(mount_point_);
        execute(command, environment_);
    }
    pid_ = child;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each round checks mountinfo, then whether the program has already ended (its status is then
    // kept), then the deadline.
    while (!mounted()) {
        if (poll_exit()) {
            error_ = "the program ended with status " + std::to_string(exit_status_) +
                     " before mounting; standard error: " + program_stderr();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "the mount did not appear in time";
            return false;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // answers uses the same deadline, so the timeout covers both waits.
    return answers(deadline);
}

bool FuseMountHarness::answers(std::chrono::steady_clock::time_point deadline)
{
    // The mount shows in mountinfo before the program has answered the host's
    // first request; what it sets up then (its control channel, say) is not
    // there yet. A stat of the mount point waits for that answer, whatever
    // the stat then finds (a test may mount a volume whose root is damaged).
    // It runs in a child, which can be killed if the answer never comes.
    pid_t child = fork();
    if (child < 0) {
        error_ = "fork: " + std::string(strerror(errno));
        return false;
    }
    if (child == 0) {
        struct stat mounted_root;
        stat(mount_point_.c_str(), &mounted_root);
        _exit(0);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int status;
    // A deadline that has already passed gives a wait of 0, which is a single check.
    if (wait_for_child(child, std::max(left, std::chrono::milliseconds(0)), &status))
        return true;
    // The stuck child is killed and reaped so that no zombie remains.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    error_ = "the mount did not answer in time";
    return false;
}

CommandResult FuseMountHarness::run(const std::string& command_line) const
{
    return run_program({"/bin/sh", "-c", command_line}, {"MNT=" + mount_point_, "LC_ALL=C"});
}

bool FuseMountHarness::unmount(std::chrono::milliseconds timeout)
{
    // A plain unmount, not a lazy one: it fails while the mount is in use, and then the program is
    // not waited for.
    CommandResult result = run_program({"fusermount3", "-u", mount_point_}, {});
    if (result.exit_status != 0) {
        error_ = "fusermount3 -u failed: " + result.error_output;
        return false;
    }
    return wait_for_exit(timeout);
}

bool FuseMountHarness::kill_program(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || ended_) {
        error_ = "the program is not running";
        return false;
    }
    kill(pid_, SIGKILL);
    bool ended = wait_for_exit(timeout);
    // A killed program leaves its mount listed but dead; the lazy unmount takes it away.
    if (mounted())
        run_program({"fusermount3", "-u", "-z", mount_point_}, {});
    return ended;
}

bool FuseMountHarness::wait_for_exit(std::chrono::milliseconds timeout)
{
    if (ended_)
        return true;
    if (pid_ <= 0)
        return false;
    // On a timeout ended_ stays false and the program keeps running; the destructor then stops it.
    ended_ = wait_for_child(pid_, timeout, &exit_status_);
    if (!ended_)
        error_ = "the program did not end in time";
    return ended_;
}

std::string FuseMountHarness::program_stdout() const
{
    return read_file(work_folder_ + "/stdout");
}

std::string FuseMountHarness::program_stderr() const
{
    return read_file(work_folder_ + "/stderr");
}

bool FuseMountHarness::mounted() const
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        // Fields: id, parent id, major:minor, root, mount point, ...
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // Only the fifth field is compared, so any mount at that point counts, whatever its type.
        fields >> id >> parent >> device >> root >> mount_point;
        if (unescape_mountinfo_field(mount_point) == mount_point_)
            return true;
    }
    return false;
}

bool FuseMountHarness::poll_exit()
{
    if (!ended_)
        ended_ = wait_for_child(pid_, std::chrono::milliseconds(0), &exit_status_);
    return ended_;
}

void FuseMountHarness::stop_program()
{
    kill(pid_, SIGTERM);
    // SIGTERM comes first; SIGKILL follows only when the program is still running after
    // STOP_GRACE.
    if (wait_for_child(pid_, STOP_GRACE, &exit_status_))
        return;
    kill(pid_, SIGKILL);
    wait_for_child(pid_, STOP_GRACE, &exit_status_);
}

}  // namespace test_support
