#pragma once

// The control channel of a running wfsmount: the wfs program reaches the
// mounted volume through it to check it online, query it (live queries
// included), manage its indices and read and write a file's attributes. It is a socket in the host's abstract
// name space named after the mount point (see control_protocol.h), chosen
// over a FUSE ioctl because answers of any length (query results, a live
// query's stream) flow without polling and the caller's identity comes from
// the socket itself. Attribute requests run with the caller's own identity
// and permissions; every user may make them on root's mounts (which let every
// user in), only the user who mounted and root on a user's own. Only root and
// the user who mounted may make the other requests, and only root may check.
//
// Requests are served on a thread of their own; the kernel lock
// (control_lock.h) keeps them and the FUSE operations apart.

#include <fuse.h>

namespace wfsmount {

// Puts every operation of `operations` under the kernel lock and makes the
// channel for `mount_point` start when libfuse initializes the mount (after
// it may have gone into the background) and stop when libfuse ends it. A
// channel that cannot start is reported on standard error; the mount is
// served without it. `device` is resolved now, while relative paths still
// mean what the user meant: the volume information request reads the
// superblock from it after the process has gone into the background.
void install_control_channel(fuse_operations* operations, const char* mount_point,
                             const char* device);

// Stops the channel when it runs: its callers are disconnected and their
// live queries and checks closed. wfsmount calls it before it tears the
// kernel down.
void stop_control_channel();

}  // namespace wfsmount
