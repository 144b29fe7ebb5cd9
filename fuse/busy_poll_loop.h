#pragma once

// The loop that serves a libfuse session on one thread, polling briefly for
// the next request before it sleeps.

#include <fuse_lowlevel.h>

#include <cstdint>

namespace wfsmount {

// Serves `session` on this thread until the host unmounts it or a signal ends
// the session, as libfuse's own single-threaded loop does. After a request it
// served without sleeping, it keeps polling the device for up to
// `busy_poll_microseconds` before it sleeps: on machines where waking a
// sleeping processor costs tens of microseconds (virtual machines), the next
// request of a busy caller mostly arrives within that time, and each round
// trip is then about twice as fast. After a request that slept (it waited for
// the volume's device), and with 0 or a single processor, it sleeps at once:
// polling would only take processor time from the waiting I/O or from the
// caller. Returns 0 after an unmount, a negative errno when reading the
// device fails otherwise.
int serve_with_busy_poll(fuse_session* session, uint32_t busy_poll_microseconds);

}  // namespace wfsmount
