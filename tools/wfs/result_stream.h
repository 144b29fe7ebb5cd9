#pragma once

// Standard output kept for a subcommand's results while the kernel's
// diagnostics, which it writes to standard output ("SIZE: 512", "mounted
// ... (root node at ...)"), go elsewhere for the life of the object: to
// standard error when the user asked for them with -v, and nowhere
// otherwise, so that a script reads only the answer.

#include <cstdio>

namespace wfs_tool {

class ResultStream {
public:
    explicit ResultStream(bool show_diagnostics);
    // Puts standard output back.
    ~ResultStream();
    ResultStream(const ResultStream&) = delete;
    ResultStream& operator=(const ResultStream&) = delete;

    // Where results go; standard output itself when it could not be kept.
    FILE* Get() const { return results_ != nullptr ? results_ : stdout; }

private:
    // The descriptor the kernel's diagnostics go to; -1 when none could be
    // opened, and the diagnostics stay on standard output.
    static int DiagnosticsDescriptor(bool show_diagnostics);

    int saved_output_ = -1;
    FILE* results_ = nullptr;
};

}  // namespace wfs_tool
