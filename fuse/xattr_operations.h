#pragma once

// The extended-attribute operations: the host's "user." namespace is the
// volume's attributes. "user.NAME" is the attribute NAME, its value passes
// unchanged in both directions, a new attribute gets the raw-data type and an
// overwritten one keeps its type. Names in every other namespace are refused:
// reading one answers ENODATA (there is no such attribute, which keeps the
// host's own look-ups, such as the capability check before every write,
// quiet), setting or removing one answers EOPNOTSUPP (the volume cannot hold
// it). Symbolic links list no attributes, as the host keeps "user." names off
// links. A node outside the volume (the kernel's own directories) answers
// EOPNOTSUPP.

#include <cstddef>
#include <cstdint>

namespace wfsmount {

// Type code of an attribute created through setxattr: raw data ("RAWT").
constexpr uint32_t RAW_DATA_TYPE = 0x52415754;

// Copies the value into `value` and returns its length; with size 0 only
// returns the length. ERANGE when the value does not fit, ENODATA when the
// attribute does not exist, E2BIG for a value longer than the host takes.
int frontend_getxattr(const char* path, const char* name, char* value, size_t size);

// Creates or replaces the whole value. XATTR_CREATE: EEXIST when the
// attribute exists; XATTR_REPLACE: ENODATA when it does not. An empty name
// after the prefix, or any other flag, is EINVAL.
int frontend_setxattr(const char* path, const char* name, const char* value, size_t size,
                      int flags);

// Fills `list` with the "user."-prefixed names, each ending in a zero byte,
// and returns the byte count; with size 0 only returns the count. ERANGE when
// the names do not fit.
int frontend_listxattr(const char* path, char* list, size_t size);

// Removes the attribute; ENODATA when it does not exist.
int frontend_removexattr(const char* path, const char* name);

}  // namespace wfsmount
