#pragma once

// One whole check of a mounted volume, driven through the control requests of
// an open descriptor on the volume: start, a step per node until the check is
// over, stop. Every node found at fault is handed to the caller as it is
// met; the outcome says which faults were mended and which are left.

#include "kernel/status.h"
#include "wfs/check_control.h"

#include <cstdint>

namespace wfs_tool {

// Control request codes of the wfs volume.
constexpr uint32_t CONTROL_CHECK_BEGIN = 14201;
constexpr uint32_t CONTROL_CHECK_END = 14202;
constexpr uint32_t CONTROL_CHECK_STEP = 14203;

// The repair options of a check that mends what it can.
constexpr uint32_t CHECK_REPAIR_ALL = wfs::CHECK_FIX_BITMAP | wfs::CHECK_FIX_WRONG_KIND
    | wfs::CHECK_FIX_ENTRIES | wfs::CHECK_FIX_NAMES | wfs::CHECK_FIX_TREES;

struct check_outcome {
    wfs::check_control record;   // as the stop request returned it
    int64_t nodes = 0;           // steps that reported a node
    uint32_t error_bits = 0;     // every fault bit seen at any node
    int64_t faults_left = 0;     // nodes and bitmap faults still on the volume
    int64_t faults_mended = 0;   // nodes and bitmap faults repaired
    int64_t failed_steps = 0;    // steps that ended with a failure
    fssh::status_code end_status = fssh::FSSH_OK;  // FSSH_NOT_FOUND for a full walk
};

// Receives each node at fault (the record after its step) and, when set,
// every step for a progress display.
struct check_listener {
    virtual ~check_listener() = default;
    virtual void NodeAtFault(const wfs::check_control& record, bool mended) = 0;
    virtual void StepFailed(const wfs::check_control& record, fssh::status_code status) = 0;
    virtual void Progress(const wfs::check_control& /*record*/, int64_t /*nodes*/) {}
};

// Runs the check through kernel descriptor `fd` with repair options
// `flags`. A failure to start or stop is returned; per-node faults and
// failed steps are only counted in *outcome.
fssh::status_code run_check(int fd, uint32_t flags, check_listener& listener,
                            check_outcome* outcome);

// The fault bits of a node, written as words ("blocks already set, names
// differ") into `buffer`.
void describe_faults(uint32_t errors, char* buffer, size_t size);

}  // namespace wfs_tool
