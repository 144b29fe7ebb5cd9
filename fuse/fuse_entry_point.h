#pragma once

// Mounts the libfuse file system, serves it and unmounts it: what libfuse's
// own main function does, with wfsmount's polling loop.

#include <fuse.h>

#include <cstdint>

namespace wfsmount {

// Parses libfuse's command line in `args`, builds the file system from the
// operation record (no user data), mounts it, goes to the background unless
// "-f" was given, installs libfuse's signal handlers and serves requests on
// this thread (serve_with_busy_poll()) until the host unmounts it or a signal
// ends it. Returns 0 after a clean unmount, and libfuse's own main function's
// values otherwise: 1 for a command line or file system it refuses, 3 when the
// file system cannot be built, 4 when it cannot be mounted, 5 when going to the
// background fails, 6 without signal handlers, 7 when serving fails.
int run_fuse_main(fuse_args* args, const fuse_operations* operations,
                  uint32_t busy_poll_microseconds);

}  // namespace wfsmount
