#pragma once

// A volume that meets an I/O error it cannot recover from (a failed log
// write) turns read-only while it stays mounted. The host knows nothing of
// that: its statfs flags come from its own mount, and it would go on sending
// changes. This makes the host mount read-only too, so that statfs shows
// ST_RDONLY and the host answers EROFS to every change itself, and says once
// in the system log why.

#include "kernel/status.h"

namespace wfsmount {

// Remembers the host mount point (made absolute, since the program may leave
// its working folder) when the mounted volume is writable now.
void watch_for_read_only_turn(const char* mount_point);

// Called after a request whose answer may follow from the turn: when the
// volume has turned read-only since it was mounted, the first call makes the
// host mount read-only and logs the turn, with `cause`, the error the
// request met, unless that is FSSH_OK (not known). Later calls do nothing.
void notice_read_only_turn(fssh::status_code cause = fssh::FSSH_OK);

}  // namespace wfsmount
