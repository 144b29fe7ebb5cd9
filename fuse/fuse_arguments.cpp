/*
 * Builds the arguments that start-up adds to libfuse's list: it takes out wfsmount's own "-o"
 * values and checks their ranges, and adds access, caching, block device and threading options.
 * For root, the options are gathered into one comma-separated string with fuse_opt_add_opt,
 * escaped where text comes from the device path, and that string is appended after a single "-o".
 * For any other user, the arguments are only scanned for "allow_other". Every allocation failure
 * becomes FSSH_NO_MEMORY.
 */
#include "fuse/fuse_arguments.h"

#include "fuse/fuse_block_size.h"
#include "kernel_start/mounted_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace wfsmount {

namespace {

// fuse_opt_parse stores each "%u" value at its offset in the wfsmount_options passed as data and
// drops the matched option from the list; every other argument goes to keep_argument.
const fuse_opt wfsmount_option_table[] = {
    {"cache_blocks=%u", offsetof(wfsmount_options, cache_blocks), 0},
    {"busy_poll_us=%u", offsetof(wfsmount_options, busy_poll_us), 0},
    FUSE_OPT_END,
};

constexpr const char* KERNEL_CACHE_OPTIONS =
    "auto_cache,ac_attr_timeout=0,entry_timeout=60,negative_timeout=60,attr_timeout=1";

// Keeps every argument the table does not take.
int keep_argument(void*, const char*, int, fuse_args*)
{
    // Returning 1 tells fuse_opt_parse to keep the argument in the list it rebuilds.
    return 1;
}

bool is_root(const host_identity& identity)
{
    // All four ids must be 0: a process whose effective id is 0 but whose real id is not, for
    // example, gets the non-root options.
    return identity.user_id == 0 && identity.effective_user_id == 0 && identity.group_id == 0 &&
           identity.effective_group_id == 0;
}

bool is_block_device(const char* path)
{
    struct stat host_stat;
    // stat follows symbolic links, so a link to a block device counts as one.
    return stat(path, &host_stat) == 0 && S_ISBLK(host_stat.st_mode);
}

// Adds an option made by asprintf (whose result is `length`) to the
// comma-separated option string, escaping commas and backslashes in it so that
// a device path stays one option, and frees it.
fssh::status_code add_formatted_option(char** options, char* option, int length)
{
    // asprintf returns a negative length when it cannot allocate, and then nothing is added or
    // freed.
    if (length < 0)
        return fssh::FSSH_NO_MEMORY;
    int result = fuse_opt_add_opt_escaped(options, option);
    free(option);
    return result == 0 ? fssh::FSSH_OK : fssh::FSSH_NO_MEMORY;
}

fssh::status_code add_block_device_options(char** options, const char* device)
{
    if (fuse_opt_add_opt(options, "blkdev") != 0)
        return fssh::FSSH_NO_MEMORY;
    // For example, a 2048-byte volume block size, 512-byte sectors and 4096-byte pages give
    // "blksize=2048".
    int32_t block_size = fuse_block_size(mounted_volume_block_size(), device_sector_size(device),
                                         host_page_size());
    char* option = nullptr;
    int length = asprintf(&option, "blksize=%i", block_size);
    return add_formatted_option(options, option, length);
}

fssh::status_code build_root_options(char** options, const char* device)
{
    if (fuse_opt_add_opt(options, "allow_other") != 0
        || fuse_opt_add_opt(options, "default_permissions") != 0)
        return fssh::FSSH_NO_MEMORY;
    char* option = nullptr;
    int length = asprintf(&option, "fsname=%s", device);
    fssh::status_code status = add_formatted_option(options, option, length);
    // A device that is not a block device, such as an image file, gets only "fsname"; a failed
    // "fsname" stops here too.
    if (status != fssh::FSSH_OK || !is_block_device(device))
        return status;
    return add_block_device_options(options, device);
}

constexpr int ALLOW_OTHER_KEY = 1;

const fuse_opt allow_other_table[] = {
    FUSE_OPT_KEY("allow_other", ALLOW_OTHER_KEY),
    FUSE_OPT_END,
};

// Notes "allow_other" and keeps every argument as it is.
int note_allow_other(void* asked, const char*, int key, fuse_args*)
{
    if (key == ALLOW_OTHER_KEY)
        *static_cast<bool*>(asked) = true;
    return 1;
}

fssh::status_code add_permissions_for_others(fuse_args* args)
{
    bool asked = false;
    // fuse_opt_parse rebuilds args in place; note_allow_other keeps every argument, "allow_other"
    // included, so libfuse still sees it.
    if (fuse_opt_parse(args, &asked, allow_other_table, note_allow_other) != 0)
        return fssh::FSSH_NO_MEMORY;
    if (!asked)
        return fssh::FSSH_OK;
    // "-o" and "default_permissions" are appended as two arguments after the user's own.
    return fuse_opt_add_arg(args, "-o") == 0 && fuse_opt_add_arg(args, "default_permissions") == 0
               ? fssh::FSSH_OK
               : fssh::FSSH_NO_MEMORY;
}

}  // namespace

host_identity current_host_identity()
{
    return {getuid(), geteuid(), getgid(), getegid()};
}

fssh::status_code add_root_options(fuse_args* args, const host_identity& identity,
                                   const char* device)
{
    // A non-root mount gets no "fsname" and no block device options.
    if (!is_root(identity))
        return add_permissions_for_others(args);
    char* options = nullptr;
    fssh::status_code status = build_root_options(&options, device);
    // fuse_opt_add_arg keeps its own copy of the string, so options is freed on every path below.
    if (status == fssh::FSSH_OK &&
        (fuse_opt_add_arg(args, "-o") != 0 || fuse_opt_add_arg(args, options) != 0))
        status = fssh::FSSH_NO_MEMORY;
    free(options);
    return status;
}

fssh::status_code take_wfsmount_options(fuse_args* args, wfsmount_options* options)
{
    if (fuse_opt_parse(args, options, wfsmount_option_table, keep_argument) != 0) {
        fprintf(stderr, "wfsmount: cannot read the wfsmount options\n");
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    // The struct's defaults lie inside both ranges, so a command line without these options
    // passes.
    if (options->cache_blocks < MIN_CACHE_BLOCKS || options->cache_blocks > MAX_CACHE_BLOCKS) {
        fprintf(stderr, "wfsmount: cache_blocks must lie between %u and %u\n", MIN_CACHE_BLOCKS,
                MAX_CACHE_BLOCKS);
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    // busy_poll_us is unsigned, so only its upper bound needs a check.
    if (options->busy_poll_us > MAX_BUSY_POLL_MICROSECONDS) {
        fprintf(stderr, "wfsmount: busy_poll_us must lie between 0 and %u\n",
                MAX_BUSY_POLL_MICROSECONDS);
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    return fssh::FSSH_OK;
}

fssh::status_code add_kernel_cache_options(fuse_args* args)
{
    return fuse_opt_add_arg(args, "-o") == 0 && fuse_opt_add_arg(args, KERNEL_CACHE_OPTIONS) == 0
               ? fssh::FSSH_OK
               : fssh::FSSH_NO_MEMORY;
}

fssh::status_code add_single_thread_argument(fuse_args* args)
{
    return fuse_opt_add_arg(args, "-s") == 0 ? fssh::FSSH_OK : fssh::FSSH_NO_MEMORY;
}

}  // namespace wfsmount
