#pragma once

// Live queries opened through the control channel. The kernel announces
// each entry that starts or stops matching while the change that causes it
// runs; at the end of that kernel lock hold, while the directories still
// exist, each announcement becomes a "+ PATH" or "- PATH" line waiting for
// the query's caller, and a byte on the wake-up descriptor says so.
// Every function here is called under the kernel lock.

#include "kernel/status.h"
#include "vfs/fs_interface.h"

#include <string>
#include <vector>

namespace wfsmount {

// Starts taking announcements for the volume mounted at `root_path` in the
// kernel's name space. `wake_fd` (non-blocking) gets a byte when lines
// wait.
fssh::status_code start_live_queries(const char* root_path, int wake_fd);

// Stops taking announcements; every live query must be closed first.
void stop_live_queries();

// Opens the live query `text` on the volume: its kernel descriptor, or a
// negative status (a malformed query among them). *port names its lines.
int open_live_query(const char* text, fssh::port_id* port);

// Closes a live query and drops the lines still waiting for it.
void close_live_query(int fd, fssh::port_id port);

// Moves the lines waiting for `port` to the end of *lines.
void take_live_lines(fssh::port_id port, std::vector<std::string>* lines);

}  // namespace wfsmount
