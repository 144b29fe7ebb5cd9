#pragma once

// Prints the lines of a request run in-process: results to a results
// stream, failures to standard error after the subcommand's name.

#include "control/control_requests.h"

#include <cstdio>

namespace wfs_tool {

class FileSink : public wfsmount::RequestSink {
public:
    FileSink(const char* command, FILE* results) : command_(command), results_(results) {}

    void Result(const char* line) override { fprintf(results_, "%s\n", line); }
    void Failure(const char* line) override { fprintf(stderr, "%s: %s\n", command_, line); }

private:
    const char* command_;
    FILE* results_;
};

}  // namespace wfs_tool
