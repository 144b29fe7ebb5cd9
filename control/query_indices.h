#pragma once

// Every attribute a query compares must have an index of its name: without
// one the query cannot find the entries carrying the attribute, and would
// answer nothing without saying why.

#include "control/control_requests.h"

namespace wfsmount {

// True when the volume `device` has an index for every attribute `query`
// compares. Otherwise false, with a failure line naming the first attribute
// without one and how to make it. A query that does not parse is left to
// the query itself to refuse.
bool check_query_indices(fssh::dev_t device, const char* query, RequestSink& sink);

}  // namespace wfsmount
