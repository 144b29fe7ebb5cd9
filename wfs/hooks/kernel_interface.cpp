/*
 * Fills in the three tables through which the kernel reaches wfs: the module record with its
 * identify, scan, mount and lifecycle hooks, the volume hook table and the vnode hook table. Each
 * table is built by a helper that starts from a value-initialized struct and assigns the wfs_ hook
 * functions, so any slot it does not assign stays null. The results are stored in the
 * namespace-scope globals declared in the header, which are set during static initialization.
 */
#include "wfs/hooks/kernel_interface.h"

#include "wfs/hooks/hooks.h"

namespace wfs {

namespace {

// Copied as-is into the module record's flags field.
constexpr uint32_t WFS_FILE_SYSTEM_FLAGS = 0x100180;

fssh::fs_module_info make_module_info()
{
    // The {} zeroes every field the assignments below leave out, so the kernel sees a null pointer
    // for any module hook wfs does not set.
    fssh::fs_module_info record{};
    // The generic module part carries the same full name as WFS_MODULE_NAME, so a mount that gives
    // that name finds this record.
    record.info = {WFS_MODULE_NAME, 0, fssh::module_std_ops_without_state};
    record.short_name = "wfs";
    record.pretty_name = "Wy File System";
    record.flags = WFS_FILE_SYSTEM_FLAGS;
    record.identify = wfs_identify;
    record.scan = wfs_scan;
    record.free_identify_cookie = wfs_free_identify_cookie;
    record.mount = wfs_mount;
    record.supported_operations = wfs_supported_operations;
    record.initialize = wfs_initialize;
    record.uninitialize = wfs_uninitialize;
    return record;
}

// Whole-volume hooks; the index directory and query families each work on one cookie, which the
// open hook makes and the close, free, read and rewind hooks receive.
fssh::volume_ops make_volume_ops()
{
    fssh::volume_ops ops{};
    ops.unmount = wfs_unmount;
    ops.read_fs_info = wfs_read_fs_info;
    ops.write_fs_info = wfs_write_fs_info;
    ops.sync = wfs_sync;
    ops.get_vnode = wfs_get_vnode;
    ops.open_index_dir = wfs_open_index_dir;
    ops.close_index_dir = wfs_close_index_dir;
    ops.free_index_dir_cookie = wfs_free_index_dir_cookie;
    ops.read_index_dir = wfs_read_index_dir;
    ops.rewind_index_dir = wfs_rewind_index_dir;
    ops.create_index = wfs_create_index;
    ops.remove_index = wfs_remove_index;
    ops.read_index_stat = wfs_read_index_stat;
    ops.open_query = wfs_open_query;
    ops.close_query = wfs_close_query;
    ops.free_query_cookie = wfs_free_query_cookie;
    ops.read_query = wfs_read_query;
    ops.rewind_query = wfs_rewind_query;
    return ops;
}

// Per-inode hooks; file, directory, attribute directory and attribute access each follow the open,
// close, free cookie pattern, alongside the path, link and stat hooks.
fssh::vnode_ops make_vnode_ops()
{
    fssh::vnode_ops ops{};
    ops.lookup = wfs_lookup;
    ops.get_vnode_name = wfs_get_vnode_name;
    ops.put_vnode = wfs_put_vnode;
    ops.remove_vnode = wfs_remove_vnode;
    ops.reserved_4 = wfs_can_page;
    ops.read_pages = wfs_read_pages;
    ops.write_pages = wfs_write_pages;
    ops.get_file_map = wfs_get_file_map;
    ops.ioctl = wfs_ioctl;
    ops.set_flags = wfs_set_flags;
    ops.fsync = wfs_fsync;
    ops.read_symlink = wfs_read_symlink;
    ops.create_symlink = wfs_create_symlink;
    ops.link = wfs_link;
    ops.unlink = wfs_unlink;
    ops.rename = wfs_rename;
    ops.access = wfs_access;
    ops.read_stat = wfs_read_stat;
    ops.write_stat = wfs_write_stat;
    ops.create = wfs_create;
    ops.open = wfs_open;
    ops.close = wfs_close;
    ops.free_cookie = wfs_free_cookie;
    ops.read = wfs_read;
    ops.write = wfs_write;
    ops.create_dir = wfs_create_dir;
    ops.remove_dir = wfs_remove_dir;
    ops.open_dir = wfs_open_dir;
    ops.close_dir = wfs_close_dir;
    ops.free_dir_cookie = wfs_free_dir_cookie;
    ops.read_dir = wfs_read_dir;
    ops.rewind_dir = wfs_rewind_dir;
    ops.open_attr_dir = wfs_open_attr_dir;
    ops.close_attr_dir = wfs_close_attr_dir;
    ops.free_attr_dir_cookie = wfs_free_attr_dir_cookie;
    ops.read_attr_dir = wfs_read_attr_dir;
    ops.rewind_attr_dir = wfs_rewind_attr_dir;
    ops.create_attr = wfs_create_attr;
    ops.open_attr = wfs_open_attr;
    ops.close_attr = wfs_close_attr;
    ops.free_attr_cookie = wfs_free_attr_cookie;
    ops.read_attr = wfs_read_attr;
    ops.write_attr = wfs_write_attr;
    ops.read_attr_stat = wfs_read_attr_stat;
    ops.write_attr_stat = wfs_write_attr_stat;
    ops.rename_attr = wfs_rename_attr;
    ops.remove_attr = wfs_remove_attr;
    ops.make_node = wfs_make_node;
    ops.create_special_node = wfs_create_special_node;
    return ops;
}

}  // namespace

// Each global is built once by its helper; the module record registers wfs, and the two hook
// tables are what its mounts and inodes are published with.
fssh::fs_module_info wfs_module_info = make_module_info();
fssh::volume_ops wfs_volume_ops = make_volume_ops();
fssh::vnode_ops wfs_vnode_ops = make_vnode_ops();

}  // namespace wfs
