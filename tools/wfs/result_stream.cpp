/*
 * Swaps the descriptor behind standard output. The constructor keeps a duplicate of the real
 * output for results_, then points descriptor 1 at standard error or /dev/null. The destructor
 * closes results_ and restores descriptor 1 from the saved duplicate.
 */
#include "tools/wfs/result_stream.h"

#include <fcntl.h>
#include <unistd.h>

namespace wfs_tool {

int ResultStream::DiagnosticsDescriptor(bool show_diagnostics)
{
    if (show_diagnostics)
        return dup(STDERR_FILENO);
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

ResultStream::ResultStream(bool show_diagnostics)
{
    // Flushes buffered stdout first, so text written earlier still reaches the real output rather
    // than the redirected descriptor.
    fflush(stdout);
    int diagnostics = DiagnosticsDescriptor(show_diagnostics);
    if (diagnostics < 0)
        return;
    saved_output_ = dup(STDOUT_FILENO);
    int results = saved_output_ >= 0 ? dup(saved_output_) : -1;
    results_ = results >= 0 ? fdopen(results, "w") : nullptr;
    if (results_ == nullptr) {
        if (results >= 0)
            close(results);
        close(diagnostics);
        return;
    }
    dup2(diagnostics, STDOUT_FILENO);
    close(diagnostics);
}

ResultStream::~ResultStream()
{
    if (results_ != nullptr)
        fclose(results_);
    // Flushes diagnostics still buffered in stdout into the redirected descriptor before
    // descriptor 1 is restored.
    fflush(stdout);
    if (saved_output_ >= 0) {
        dup2(saved_output_, STDOUT_FILENO);
        close(saved_output_);
    }
}

}  // namespace wfs_tool
