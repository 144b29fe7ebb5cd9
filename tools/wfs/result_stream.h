#pragma once

// Standard output kept for a subcommand's results while the kernel's
// diagnostics (which it writes to standard output) go to standard error for
// the life of the object, so that the results can be read by other programs.

#include <cstdio>

namespace wfs_tool {

class ResultStream {
public:
    ResultStream();
    // Puts standard output back.
    ~ResultStream();
    ResultStream(const ResultStream&) = delete;
    ResultStream& operator=(const ResultStream&) = delete;

    // Where results go; standard output itself when it could not be kept.
    FILE* Get() const { return results_ != nullptr ? results_ : stdout; }

private:
    int saved_output_ = -1;
    FILE* results_ = nullptr;
};

}  // namespace wfs_tool
