#pragma once

// The options libfuse's command-line reader finds, with the mount point it
// allocates, freed when the holder goes.

#include <fuse_lowlevel.h>

#include <cstdlib>

namespace wfsmount {

class CommandLineOptions {
public:
    CommandLineOptions() = default;
    ~CommandLineOptions() { free(options_.mountpoint); }
    CommandLineOptions(const CommandLineOptions&) = delete;
    CommandLineOptions& operator=(const CommandLineOptions&) = delete;

    fuse_cmdline_opts* Get() { return &options_; }
    const fuse_cmdline_opts& operator*() const { return options_; }

private:
    fuse_cmdline_opts options_ = {};
};

}  // namespace wfsmount
