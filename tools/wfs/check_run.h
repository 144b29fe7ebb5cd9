#pragma once

// One whole check of a mounted volume, driven through its control requests
// (on a kernel descriptor in-process, or through a running wfsmount's
// control channel): start, a step per node until the check is over, stop.
// Every node found at fault is handed to the caller as it is met; the
// outcome says which faults were mended and which are left.

#include "control/control_protocol.h"
#include "kernel/status.h"
#include "wfs/check/check_control.h"

#include <cstdint>

namespace wfs_tool {

using wfsmount::CONTROL_CHECK_BEGIN;
using wfsmount::CONTROL_CHECK_END;
using wfsmount::CONTROL_CHECK_STEP;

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

// Carries the check's control calls to the volume.
class CheckChannel {
public:
    virtual ~CheckChannel() = default;
    // Runs the control call `code` with `record` and returns its status.
    virtual fssh::status_code Call(uint32_t code, wfs::check_control* record) = 0;
    // True once the channel itself failed: no further call can reach the
    // volume.
    virtual bool Lost() const { return false; }
};

// Carries the control calls to a descriptor of the in-process kernel.
class DescriptorChannel : public CheckChannel {
public:
    explicit DescriptorChannel(int fd) : fd_(fd) {}
    fssh::status_code Call(uint32_t code, wfs::check_control* record) override;

private:
    int fd_;
};

// Runs the check through `channel` with repair options `flags`. A failure
// to start or stop is returned; per-node faults and failed steps are only
// counted in *outcome.
fssh::status_code run_check(CheckChannel& channel, uint32_t flags, check_listener& listener,
                            check_outcome* outcome);
// The same through kernel descriptor `fd` on the volume.
fssh::status_code run_check(int fd, uint32_t flags, check_listener& listener,
                            check_outcome* outcome);

// The fault bits of a node, written as words ("blocks already set, names
// differ") into `buffer`.
void describe_faults(uint32_t errors, char* buffer, size_t size);

}  // namespace wfs_tool
