/*
 * Runs host programs in forked children and collects what they write. Each child's standard output
 * and error go to scratch files, and the parent waits for the child and then reads both files into
 * a CommandResult. In the child, redirect_standard_streams must come before execute. run_program
 * calls the two back to back, while run_program_as_nobody switches to NOBODY_ID between them.
 * run_program keeps its files in ScratchFile holders under scratch_root(), and the nobody run
 * keeps them in a ScratchFolder.
 */
#include "tests/support/run_program.h"

#include "tests/support/scratch_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

// A scratch file for collected output, removed when the holder goes.
class ScratchFile {
public:
    // mkstemp replaces the six X characters in place and creates the file, so the pattern becomes
    // the path. On failure path_ stays empty and created() is false.
    ScratchFile()
    {
        std::string pattern = scratch_root() + "/output-XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd >= 0) {
            close(fd);
            path_ = pattern;
        }
    }
    ~ScratchFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool created() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int exit_status_of(int wait_status)
{
    // A child ended by a signal gives -1, so it never matches an expected status such as 0.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

void redirect_standard_streams(const std::string& output_path, const std::string& error_path)
{
    int input = open("/dev/null", O_RDONLY);
    // O_TRUNC empties a file left by an earlier run. O_APPEND makes every write land at the
    // current end of the file.
    int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // 127 is the same status execute uses when the program cannot be started, so the parent sees
    // both failures alike.
    if (input < 0 || output < 0 || error < 0)
        _exit(127);
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
}

void execute(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment)
{
    // putenv keeps a pointer to the string itself, which works here because the strings are still
    // alive when the exec that follows runs.
    for (const std::string& variable : environment)
        putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

CommandResult run_program(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment)
{
    ScratchFile output;
    ScratchFile error_output;
    if (!output.created() || !error_output.created())
        return {-1, "", "mkstemp: " + std::string(strerror(errno))};
    // If fork fails (-1), the wait is skipped and the result keeps exit status -1, with whatever
    // the two files hold.
    pid_t child = fork();
    if (child == 0) {
        redirect_standard_streams(output.path(), error_output.path());
        execute(arguments, environment);
    }
    CommandResult result = {-1, "", ""};
    if (child > 0) {
        int status;
        pid_t waited;
        // The wait is retried when a signal interrupts it. Any other failure leaves exit_status at
        // -1.
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == child)
            result.exit_status = exit_status_of(status);
    }
    result.output = read_file(output.path());
    result.error_output = read_file(error_output.path());
    return result;
}

CommandResult run_host_command(const std::string& command_line)
{
    return run_program({"/bin/sh", "-c", command_line});
}

CommandResult run_program_as_nobody(const std::vector<std::string>& arguments)
{
    ScratchFolder folder;
    pid_t child = fork();
    if (child == 0) {
        redirect_standard_streams(folder / "output", folder / "errors");
        // The order matters: supplementary groups are dropped first, then the group is changed,
        // then the user. Once the user is NOBODY_ID, the process may no longer change its groups.
        // Status 125 tells a failed switch apart from 127, a program that could not start.
        if (setgroups(0, nullptr) != 0 || setresgid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0
            || setresuid(NOBODY_ID, NOBODY_ID, NOBODY_ID) != 0) {
            _exit(125);
        }
        execute(arguments);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {exit_status_of(status), read_file(folder / "output"), read_file(folder / "errors")};
}

}  // namespace test_support
