#pragma once

// What the host mount point shows. By default it is the kernel's whole name
// space, with the volume under "myfs". With the option "-o volume_root" it is
// the volume itself: every FUSE path is taken as a path inside the volume and
// handed to the operations with the kernel mount point in front of it, so
// "/" is the volume's root and the kernel's own directories are out of
// reach. The mount helper asks for this view.

#include <fuse.h>
#include <fuse_opt.h>

#include <string>

namespace wfsmount {

// The option that asks for the volume view.
constexpr const char* VOLUME_ROOT_OPTION = "volume_root";

// Takes "volume_root" out of the option strings of `args` (whether alone
// after "-o" or among other options) and remembers that it was there. Call it
// after parse_command_line(): the device and mount point it found keep
// pointing into the caller's argument vector. Returns fuse_opt_parse's result
// (negative on failure).
int take_mount_view_option(fuse_args* args);

// With the volume view requested, makes every operation of the record that
// takes paths see them below the kernel mount point: the operations already
// in the record are kept and called with the translated paths (a symbolic
// link's target text is not a path and passes unchanged). A path that would
// grow beyond the kernel's limit is ENAMETOOLONG. Without the option the
// record is left as it is.
void apply_mount_view(fuse_operations* operations);

// The kernel path of `path` as the host sees it below the mount point ("/"
// being the mount point itself), for requests that come by the control
// channel instead of through FUSE.
std::string kernel_path_of_mount_path(const std::string& path);

}  // namespace wfsmount
