#pragma once

// "wfs query [-0] [--live] TARGET QUERY": prints the path (relative to the
// volume's root) of every entry of the volume in the image file or device
// TARGET that matches QUERY, one per line (ended by NUL bytes with -0). The
// volume is mounted read-only in-process; a query comparing an attribute
// that has no index is refused, naming the index it needs. A directory TARGET is the mount point of a running wfsmount, which
// answers through its control channel; there --live prints "+ PATH" and
// "- PATH" as entries start or stop matching until SIGINT ends it (exit
// value EXIT_OK).

namespace wfs_tool {

// Returns EXIT_OK, EXIT_USAGE for a wrong command line, or EXIT_FAILED when
// the volume cannot be mounted, the query needs a missing index or reading
// its results fails; EXIT_USAGE also when the query does not parse (the
// message names the position).
int run_query(int argc, char** argv);

}  // namespace wfs_tool
