#pragma once

// "wfs index list TARGET", "wfs index create TARGET NAME TYPE" and
// "wfs index remove TARGET NAME": show and manage the indices of the volume
// in the image file or device TARGET, so that attributes can be queried. A
// directory TARGET is the mount point of a running wfsmount, which does the
// work through its control channel.
// TYPE is a key type by its readable name (string, int32, uint32, int64,
// uint64, float, double) or its four-character code (CSTR, LONG, ...). An
// index starts empty: values written before it existed are not in it.

namespace wfs_tool {

// Returns EXIT_OK, EXIT_USAGE for a wrong command line or type, or
// EXIT_FAILED when the volume cannot be mounted or the change is refused
// (an index that exists already or does not exist).
int run_index(int argc, char** argv);

}  // namespace wfs_tool
