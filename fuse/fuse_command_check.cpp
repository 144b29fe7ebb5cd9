#include "fuse/fuse_command_check.h"

#include "fuse/command_line.h"
#include "fuse/command_line_options.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wfsmount {

namespace {

// A private copy of an argument list, which libfuse's parsers change.
class ArgumentCopy {
public:
    ArgumentCopy() = default;
    ~ArgumentCopy() { fuse_opt_free_args(&args_); }
    ArgumentCopy(const ArgumentCopy&) = delete;
    ArgumentCopy& operator=(const ArgumentCopy&) = delete;

    bool CopyFrom(const fuse_args* args)
    {
        for (int i = 0; i < args->argc; i++) {
            if (fuse_opt_add_arg(&args_, args->argv[i]) != 0)
                return false;
        }
        return true;
    }
    fuse_args* Get() { return &args_; }

private:
    fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);
};

// Passes libfuse's complaints on to standard error, but not the debug lines
// of the trial file system, which the real one writes again.
void complaints_only(fuse_log_level level, const char* format, va_list arguments)
{
    if (level != FUSE_LOG_DEBUG)
        vfprintf(stderr, format, arguments);
}

// Builds a file system from the options without mounting it, so that libfuse
// checks every option it will be given; it writes its own complaint.
bool options_are_accepted(fuse_args* args)
{
    static const fuse_operations no_operations = {};
    fuse_set_log_func(complaints_only);
    fuse* trial = fuse_new(args, &no_operations, sizeof(no_operations), nullptr);
    fuse_set_log_func(nullptr);
    if (trial == nullptr)
        return false;
    fuse_destroy(trial);
    return true;
}

bool is_directory(const char* path)
{
    struct stat host_stat;
    return stat(path, &host_stat) == 0 && S_ISDIR(host_stat.st_mode);
}

}  // namespace

bool check_fuse_command_line(const fuse_args* args, int* exit_value)
{
    *exit_value = 1;
    ArgumentCopy copy;
    if (!copy.CopyFrom(args))
        return false;
    CommandLineOptions options;
    if (fuse_parse_cmdline(copy.Get(), options.Get()) != 0)
        return false;
    if ((*options).show_version) {
        printf("FUSE library version %s\n", fuse_pkgversion());
        fuse_lowlevel_version();
        *exit_value = 0;
        return false;
    }
    if ((*options).show_help || (*options).mountpoint == nullptr) {
        print_usage(args->argv[0]);
        return false;
    }
    if (!is_directory((*options).mountpoint)) {
        fprintf(stderr, "Error: Bad mount point %s: %s\n", (*options).mountpoint,
                strerror(ENOTDIR));
        return false;
    }
    return options_are_accepted(copy.Get());
}

}  // namespace wfsmount
