#pragma once

// The index and query requests the wfs program makes of a mounted volume,
// run on the kernel it is mounted in: by the program itself on an image it
// mounts in-process, and by wfsmount for a caller of its control channel.
// Results and failures go, one line each, to a sink.

#include "kernel/kernel_stat.h"

#include <cstdint>

namespace wfsmount {

class RequestSink {
public:
    virtual ~RequestSink() = default;
    // One line of results (without its newline).
    virtual void Result(const char* line) = 0;
    // One line saying what failed (without its newline).
    virtual void Failure(const char* line) = 0;
};

// Writes "NAME TYPE" (the type by its readable name) for every index of the volume `device`; a volume
// without indices writes nothing. False when the indices cannot be read.
bool list_indices(fssh::dev_t device, RequestSink& sink);

// Create or remove the index `name`; false (with a failure line) when the
// volume refuses.
bool create_index(fssh::dev_t device, const char* name, uint32_t type, RequestSink& sink);
bool remove_index(fssh::dev_t device, const char* name, RequestSink& sink);

// Writes the path (relative to the volume's root at `root_path` in the
// kernel's name space) of every entry of the volume `device` that matches
// `query`. False when the query cannot run (an attribute it compares has no
// index, see check_query_indices), a result has no path or reading
// the results fails.
bool print_query_matches(fssh::dev_t device, const char* root_path, const char* query,
    RequestSink& sink);

}  // namespace wfsmount
