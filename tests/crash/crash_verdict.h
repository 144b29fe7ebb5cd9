#pragma once

// Judges one crash state of a recorded workload: the image must mount in the
// test kernel with the wfs module (replaying its log) and stay writable, the
// checker must find nothing at fault, the trees, bitmap and indices must hold
// what the inodes say, the name space must be one the workload passed
// through between its last durable step and the last step that had begun
// writing, and every file made durable must hold its content.

#include "tests/crash/crash_workload.h"

#include <cstddef>
#include <map>
#include <string>

namespace crash_test {

// What a volume holds below its root: each path, whether it is a directory,
// and each file's content.
struct VolumeContents {
    std::map<std::string, bool> kinds;
    std::map<std::string, Bytes> contents;
};

// Mounts the image with the wfs module (replaying its log), expects it to
// stay writable and the checker to find nothing, reads everything, then
// unmounts and checks trees, bitmap and indices; failures go to the test.
VolumeContents recover_volume(const std::string& image_path);

// Mounts the image at `image_path` (which the crash left after `writes`
// device writes of the workload) and judges it; failures go to the test.
void judge_crash_state(const std::string& image_path, const CrashWorkload& workload,
                       size_t writes);

}  // namespace crash_test
