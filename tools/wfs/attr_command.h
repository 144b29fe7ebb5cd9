#pragma once

// "wfs attr list|get|set|remove FILE ...": shows and changes the typed
// attributes of one file of a wfs volume. FILE is IMAGE:PATH, the path of
// the file inside the volume in the image file or device IMAGE, which is
// mounted in-process for the one request (read-only for list and get).
// Values are written and shown in human form (strings as text, numbers in
// decimal, raw data as hex); -p shows them in a form for scripts.

namespace wfs_tool {

// Returns EXIT_OK, EXIT_USAGE for a wrong command line, type or value, or
// EXIT_FAILED when the volume cannot be mounted or the request fails (no
// such file or attribute, no permission).
int run_attr(int argc, char** argv);

}  // namespace wfs_tool
