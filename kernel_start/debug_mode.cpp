/*
 * Holds one process-wide flag that set_debug_mode writes and debug_mode reads; it stays off until
 * set.
 */
#include "kernel_start/debug_mode.h"

namespace wfsmount {

namespace {

bool debug_enabled = false;

}  // namespace

bool debug_mode()
{
    return debug_enabled;
}

void set_debug_mode(bool enabled)
{
    debug_enabled = enabled;
}

}  // namespace wfsmount
