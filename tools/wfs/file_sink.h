#pragma once

// Prints the lines of a request run in-process: results to a results
// stream, each ended by `terminator` (a newline, or a NUL byte for results
// that may hold newlines), failures to standard error after the
// subcommand's name.

#include "control/control_requests.h"

#include <cstdio>

namespace wfs_tool {

class FileSink : public wfsmount::RequestSink {
public:
    FileSink(const char* command, FILE* results, char terminator = '\n')
        : command_(command), results_(results), terminator_(terminator)
    {
    }

    void Result(const char* line) override
    {
        fputs(line, results_);
        fputc(terminator_, results_);
    }
    void Failure(const char* line) override { fprintf(stderr, "%s: %s\n", command_, line); }

private:
    const char* command_;
    FILE* results_;
    char terminator_;
};

}  // namespace wfs_tool
