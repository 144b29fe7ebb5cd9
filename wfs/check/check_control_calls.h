#pragma once

// The control requests that drive a check of a mounted volume: start, next
// node and stop, each exchanging a check_control record with the caller. A
// check belongs to the open file (its cookie) that started it: only that file
// may step or stop it, and closing it aborts the check. While a check runs,
// changes to the volume are refused except inside a step.

#include "kernel/status.h"

#include <cstddef>

namespace wfs {

class Volume;

// FSSH_BUSY while another check runs; FSSH_INVALID_ARGUMENT for a buffer of
// the wrong size or a record with the wrong magic. On failure no check is
// left behind.
fssh::status_code begin_check(Volume* volume, void* owner, void* buffer, size_t length);
// FSSH_NOT_FOUND once the check is over; the record is copied out after every
// other step, a failed one included (its status field holds the failure).
fssh::status_code step_check(Volume* volume, void* owner, void* buffer, size_t length);
fssh::status_code end_check(Volume* volume, void* owner, void* buffer, size_t length);

// Called when an open file goes away: ends the check it owns, if any.
void abort_check_of(Volume* volume, void* owner);

}  // namespace wfs
