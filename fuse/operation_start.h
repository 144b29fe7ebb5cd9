#pragma once

// What every FUSE operation does first: its debug trace and the check of its
// paths.

namespace wfsmount {

// With the debug flag writes "##<name>\n" to standard error.
void trace_operation(const char* name);

// Traces the operation and checks its paths: 0 when the kernel can take
// them, else the result for a path that is too long (-ENAMETOOLONG). A null
// path (an open file whose entry is gone) passes.
int begin_operation(const char* name, const char* path, const char* second_path = nullptr);

}  // namespace wfsmount
