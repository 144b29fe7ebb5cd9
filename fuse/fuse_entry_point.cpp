/*
 * Mounts and serves a libfuse file system through two holders whose destructors undo each step on
 * every return path. FileSystem destroys the built fuse object and Mount unmounts it; because
 * locals are destroyed in reverse order, the unmount always comes before the destroy. Serving
 * itself goes through serve_with_busy_poll() on the calling thread.
 */
#include "fuse/fuse_entry_point.h"

#include "fuse/busy_poll_loop.h"
#include "fuse/command_line_options.h"

#include <fuse_lowlevel.h>

#include <cstdlib>

namespace wfsmount {

namespace {

// A built file system, destroyed when the holder goes.
class FileSystem {
public:
    explicit FileSystem(fuse* file_system) : file_system_(file_system) {}
    ~FileSystem()
    {
        // fuse_new may return null; the holder takes the pointer before that is checked.
        if (file_system_ != nullptr)
            fuse_destroy(file_system_);
    }
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    fuse* Get() { return file_system_; }

private:
    fuse* file_system_;
};

// The mounted file system, unmounted when the holder goes.
class Mount {
public:
    explicit Mount(fuse* file_system) : file_system_(file_system) {}
    // A Mount is created only after fuse_mount has succeeded, so a failed mount is never
    // unmounted.
    ~Mount() { fuse_unmount(file_system_); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    fuse* file_system_;
};

int serve_mounted(fuse* file_system, bool foreground, uint32_t busy_poll_microseconds)
{
    // Going to the background happens after mounting, so a failure to mount is still reported to
    // the caller's terminal.
    if (fuse_daemonize(foreground ? 1 : 0) != 0)
        return 5;
    fuse_session* session = fuse_get_session(file_system);
    if (fuse_set_signal_handlers(session) != 0)
        return 6;
    int result = serve_with_busy_poll(session, busy_poll_microseconds);
    // The signal handlers are removed whatever the loop returned, before the holders unmount and
    // destroy.
    fuse_remove_signal_handlers(session);
    return result == 0 ? 0 : 7;
}

}  // namespace

int run_fuse_main(fuse_args* args, const fuse_operations* operations,
                  uint32_t busy_poll_microseconds)
{
    CommandLineOptions options;
    // A command line without a mount point returns 1 even though parsing succeeded.
    if (fuse_parse_cmdline(args, options.Get()) != 0 || options.Get()->mountpoint == nullptr)
        return 1;
    FileSystem file_system(fuse_new(args, operations, sizeof(*operations), nullptr));
    if (file_system.Get() == nullptr)
        return 3;
    if (fuse_mount(file_system.Get(), options.Get()->mountpoint) != 0)
        return 4;
    Mount mount(file_system.Get());
    return serve_mounted(file_system.Get(), options.Get()->foreground != 0,
                         busy_poll_microseconds);
}

}  // namespace wfsmount
