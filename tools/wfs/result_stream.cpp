#include "tools/wfs/result_stream.h"

#include <unistd.h>

namespace wfs_tool {

ResultStream::ResultStream()
{
    fflush(stdout);
    saved_output_ = dup(STDOUT_FILENO);
    if (saved_output_ < 0)
        return;
    int results = dup(saved_output_);
    if (results < 0)
        return;
    results_ = fdopen(results, "w");
    if (results_ == nullptr) {
        close(results);
        return;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

ResultStream::~ResultStream()
{
    if (results_ != nullptr)
        fclose(results_);
    fflush(stdout);
    if (saved_output_ >= 0) {
        dup2(saved_output_, STDOUT_FILENO);
        close(saved_output_);
    }
}

}  // namespace wfs_tool
