#pragma once

// The mount point of a running wfsmount as the target of a subcommand: the
// request goes through the mount's control channel and wfsmount answers it
// on the volume it serves. Only root and the user who mounted may make any
// request but an attribute request, which runs with the caller's identity
// (and which other users may make of root's mounts).

#include "control/control_protocol.h"
#include "tools/wfs/check_run.h"

#include <cstdio>
#include <string>

namespace wfs_tool {

// True when `path` names a directory: the subcommands then take it as a
// mount point instead of an image file or device.
bool is_directory(const char* path);

class MountTarget : public CheckChannel {
public:
    // `command` prefixes every message ("wfs query").
    explicit MountTarget(const char* command) : command_(command) {}
    ~MountTarget() override;
    MountTarget(const MountTarget&) = delete;
    MountTarget& operator=(const MountTarget&) = delete;

    // Connects to the wfsmount serving the directory `mount_point` and is
    // admitted. False after one line on standard error saying why: no
    // wfsmount serves it, the process answering is not one to trust, or
    // the caller is refused.
    bool Connect(const char* mount_point);

    // Ends every result line copied from now on with `terminator` instead of
    // a newline.
    void SetResultTerminator(char terminator) { result_terminator_ = terminator; }

    // Sends a request and copies its answer, results to `results` and
    // failures to standard error. True when the request succeeded.
    bool Request(wfsmount::control_kind kind, const std::string& payload, FILE* results);

    // Runs a live query: copies each "+ PATH" / "- PATH" line to `results`
    // as it comes, until an interrupt (SIGINT), which ends it as a success.
    // Once the query runs, says so on standard error. False when the query
    // is refused or the connection fails.
    bool FollowLiveQuery(const char* query, FILE* results);

    // A control call of the check on the mounted volume.
    fssh::status_code Call(uint32_t code, wfs::check_control* record) override;
    bool Lost() const override { return lost_; }

private:
    bool CopyAnswer(FILE* results, bool until_interrupted);

    const char* command_;
    int socket_ = -1;
    bool lost_ = false;
    char result_terminator_ = '\n';
};

}  // namespace wfs_tool
