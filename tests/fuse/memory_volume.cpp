/*
 * Provides an in-memory file system module for tests: a fixed table of four nodes, one root
 * directory and three entries, whose behaviour is driven by the shared volume_state returned by
 * state(). Mount may claim and stamp a real host device, then publishes the root vnode and
 * installs the volume and vnode hook tables. Kernel calls then go through these hooks, which read
 * from state() and record into it the last open and access modes, the sync count, the file
 * contents and the created flag. Tests set flags in state() to force failures such as an fs-info
 * error or a read_dir error at a chosen position.
 */
#include "tests/fuse/memory_volume.h"

#include "kernel/device_lock.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "vfs/dirent.h"
#include "vfs/vnode_services.h"
#include "vfs/write_stat_mask.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace memory_volume {

namespace {

using fssh::fs_vnode;
using fssh::fs_volume;
using fssh::status_code;

struct node {
    fssh::ino_t id;
    const char* name;
};

// read_dir maps listing position p of 2 or more to nodes[p - 1], so this table must stay aligned
// with listing; for example listing[2] "file" pairs with nodes[1] FILE_ID.
node nodes[] = {
    {ROOT_ID, "."},
    {FILE_ID, "file"},
    {UNSTATABLE_ID, "unstatable"},
    {CREATED_ID, "created"},
};

// The directory listing: ".", "..", then every existing node but the root.
const char* const listing[] = {".", "..", "file", "unstatable", "created"};

size_t listing_size()
{
    // "created" is the final listing element, so dropping it hides the node: 5 entries after
    // creation, 4 before.
    return state().created ? std::size(listing) : std::size(listing) - 1;
}

bool exists(const node& candidate)
{
    // Only the CREATED_ID node is conditional; every other node always exists.
    return candidate.id != CREATED_ID || state().created;
}

node* find_node(fssh::ino_t id)
{
    for (node& candidate : nodes) {
        if (candidate.id == id && exists(candidate))
            return &candidate;
    }
    return nullptr;
}

// The root is skipped so its "." name never matches here; lookup handles "." and ".." itself.
node* find_entry(const char* name)
{
    for (node& candidate : nodes) {
        if (candidate.id != ROOT_ID && exists(candidate) && strcmp(candidate.name, name) == 0)
            return &candidate;
    }
    return nullptr;
}

node* as_node(fs_vnode* vnode)
{
    return static_cast<node*>(vnode->private_node);
}

uint32_t node_mode(const node* which)
{
    // The root mode is fixed, while the other modes come from state() so create_file and
    // write_stat can change them.
    if (which->id == ROOT_ID)
        return fssh::FSSH_S_IFDIR | 0755;
    return which->id == CREATED_ID ? state().created_mode : state().file_mode;
}

extern fssh::vnode_ops vnode_hooks;
extern fssh::volume_ops volume_hooks;

void release_device()
{
    // A device value of -1 marks that none is held, so a second call closes nothing.
    if (state().device >= 0)
        (void)fssh::fssh_close(state().device);
    state().device = -1;
}

// Claims a device that exists on the host and stamps it.
status_code claim_device(const char* device)
{
    fssh::kernel_stat stat;
    // A null or nonexistent host path is not an error: mount continues with no device held.
    if (device == nullptr || fssh::fssh_stat(device, &stat) != 0)
        return fssh::FSSH_OK;
    int descriptor = fssh::open_device_exclusively(device, fssh::FSSH_O_RDWR);
    if (descriptor < 0)
        return fssh::get_kernel_errno();
    size_t stamp_length = strlen(MOUNT_STAMP);
    // A short write closes the descriptor and leaves state().device untouched.
    if (fssh::fssh_pwrite(descriptor, 0, MOUNT_STAMP, stamp_length)
        != static_cast<ssize_t>(stamp_length)) {
        (void)fssh::fssh_close(descriptor);
        return fssh::FSSH_IO_ERROR;
    }
    state().device = descriptor;
    return fssh::FSSH_OK;
}

status_code mount(fs_volume* volume, const char* device, uint32_t, const char*,
                  fssh::ino_t* root_id)
{
    status_code claimed = claim_device(device);
    if (claimed != fssh::FSSH_OK)
        return claimed;
    // Every volume points at the single shared state.
    volume->private_volume = &state();
    volume->ops = &volume_hooks;
    status_code status = fssh::publish_vnode(volume, ROOT_ID, find_node(ROOT_ID), &vnode_hooks,
                                             fssh::FSSH_S_IFDIR, 0);
    // The claimed device is released so a failed publish does not leave it open.
    if (status != fssh::FSSH_OK) {
        release_device();
        return status;
    }
    *root_id = ROOT_ID;
    return fssh::FSSH_OK;
}

status_code unmount(fs_volume*)
{
    release_device();
    return fssh::FSSH_OK;
}

status_code read_fs_info(fs_volume*, fssh::fs_info* info)
{
    if (state().fail_fs_info)
        return fssh::FSSH_IO_ERROR;
    info->block_size = state().block_size;
    info->io_size = state().block_size;
    info->total_blocks = TOTAL_BLOCKS;
    info->free_blocks = FREE_BLOCKS;
    // With report_nodes unset both node counts are reported as 0.
    info->total_nodes = state().report_nodes ? TOTAL_NODES : 0;
    info->free_nodes = state().report_nodes ? FREE_NODES : 0;
    info->flags = state().read_only ? fssh::FS_INFO_READ_ONLY : 0;
    strncpy(info->volume_name, VOLUME_NAME, sizeof(info->volume_name) - 1);
    return fssh::FSSH_OK;
}

status_code get_vnode(fs_volume*, fssh::ino_t id, fs_vnode* vnode, uint32_t* type,
                      uint32_t* flags, bool)
{
    node* found = find_node(id);
    if (found == nullptr)
        return fssh::FSSH_NOT_FOUND;
    vnode->private_node = found;
    vnode->ops = &vnode_hooks;
    *type = node_mode(found) & fssh::FSSH_S_IFMT;
    *flags = 0;
    return fssh::FSSH_OK;
}

status_code lookup(fs_volume* volume, fs_vnode* directory, const char* name, fssh::ino_t* id)
{
    // Only the root is a directory; "." and ".." both resolve to it.
    if (as_node(directory)->id != ROOT_ID)
        return fssh::FSSH_NOT_A_DIRECTORY;
    node* found = strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ? find_node(ROOT_ID)
                                                                     : find_entry(name);
    if (found == nullptr)
        return fssh::FSSH_NOT_FOUND;
    void* private_node;
    // The vnode is acquired through fssh::get_vnode before the id is reported, and a failure there
    // is returned instead.
    status_code status = fssh::get_vnode(volume, found->id, &private_node);
    if (status != fssh::FSSH_OK)
        return status;
    *id = found->id;
    return fssh::FSSH_OK;
}

status_code put_vnode(fs_volume*, fs_vnode*, bool)
{
    return fssh::FSSH_OK;
}

// Only "created" can be made; an existing entry is opened unless the open
// mode asks for an exclusive create.
status_code create_file(fs_volume* volume, fs_vnode*, const char* name, uint32_t open_mode,
                        uint32_t permissions, void** cookie, fssh::ino_t* id)
{
    // Recorded before any check, so tests see the mode even when the create fails.
    state().last_open_mode = open_mode;
    node* found = find_entry(name);
    if (found != nullptr && (open_mode & fssh::FSSH_O_EXCL) != 0)
        return fssh::FSSH_FILE_EXISTS;
    // Any new name other than "created" is refused.
    if (found == nullptr && strcmp(name, "created") != 0)
        return fssh::FSSH_NOT_PERMITTED;
    if (found == nullptr) {
        state().created = true;
        // Permissions are masked to 07777 and typed as a regular file; for example 0644 becomes
        // FSSH_S_IFREG | 0644.
        state().created_mode = fssh::FSSH_S_IFREG | (permissions & 07777);
        // Now that the created flag is set, the same lookup finds the node.
        found = find_entry(name);
    }
    void* private_node;
    status_code status = fssh::get_vnode(volume, found->id, &private_node);
    if (status != fssh::FSSH_OK)
        return status;
    *cookie = nullptr;
    *id = found->id;
    return fssh::FSSH_OK;
}

status_code check_access(fs_volume*, fs_vnode*, uint32_t mode)
{
    // Every access check succeeds; the mode is only recorded.
    state().last_access_mode = mode;
    return fssh::FSSH_OK;
}

status_code sync_volume(fs_volume*)
{
    state().sync_count++;
    return fssh::FSSH_OK;
}

status_code read_stat(fs_volume*, fs_vnode* vnode, fssh::kernel_stat* stat)
{
    node* which = as_node(vnode);
    // The unstatable node always fails, giving tests a stat error on demand.
    if (which->id == UNSTATABLE_ID)
        return fssh::FSSH_IO_ERROR;
    stat->st_mode = node_mode(which);
    stat->st_nlink = 1;
    stat->st_size = which->id == FILE_ID ? static_cast<fssh::off_t>(state().file_contents.size())
                                         : 0;
    stat->st_blksize = 65536;
    return fssh::FSSH_OK;
}

status_code write_stat(fs_volume*, fs_vnode* vnode, const fssh::kernel_stat* stat,
                       uint32_t mask)
{
    // Only the plain file accepts attribute changes.
    if (as_node(vnode)->id != FILE_ID)
        return fssh::FSSH_NOT_PERMITTED;
    if ((mask & fssh::FSSH_STAT_SIZE) != 0)
        state().file_contents.resize(static_cast<size_t>(stat->st_size));
    if ((mask & fssh::FSSH_STAT_MODE) != 0)
        state().file_mode = fssh::FSSH_S_IFREG | (stat->st_mode & 0xfff);
    return fssh::FSSH_OK;
}

status_code open_file(fs_volume*, fs_vnode* vnode, uint32_t open_mode, void** cookie)
{
    state().last_open_mode = open_mode;
    // Opening the root succeeds only when the access bits under FSSH_O_RWMASK are all zero.
    if (as_node(vnode)->id == ROOT_ID && (open_mode & fssh::FSSH_O_RWMASK) != 0)
        return fssh::FSSH_IS_A_DIRECTORY;
    if (as_node(vnode)->id == FILE_ID && (open_mode & fssh::FSSH_O_TRUNC) != 0)
        state().file_contents.clear();
    *cookie = nullptr;
    return fssh::FSSH_OK;
}

status_code close_cookie(fs_volume*, fs_vnode*, void*)
{
    return fssh::FSSH_OK;
}

status_code read_file(fs_volume*, fs_vnode* vnode, void*, fssh::off_t position, void* buffer,
                 size_t* length)
{
    if (as_node(vnode)->id != FILE_ID)
        return fssh::FSSH_IS_A_DIRECTORY;
    const std::string& contents = state().file_contents;
    // Clamping the start makes reads past the end return 0 bytes; for example with 10 bytes
    // stored, position 4 and length 100 give 6 bytes.
    size_t start = std::min(static_cast<size_t>(position), contents.size());
    *length = std::min(*length, contents.size() - start);
    memcpy(buffer, contents.data() + start, *length);
    return fssh::FSSH_OK;
}

status_code write_file(fs_volume*, fs_vnode* vnode, void*, fssh::off_t position, const void* buffer,
                  size_t* length)
{
    if (as_node(vnode)->id != FILE_ID)
        return fssh::FSSH_IS_A_DIRECTORY;
    std::string& contents = state().file_contents;
    size_t start = static_cast<size_t>(position);
    // Writing past the end grows the string with zero bytes; for example size 3 and a 2-byte write
    // at 5 give size 7 with bytes 3 and 4 zero.
    if (contents.size() < start + *length)
        contents.resize(start + *length);
    memcpy(contents.data() + start, buffer, *length);
    return fssh::FSSH_OK;
}

status_code open_dir(fs_volume*, fs_vnode* vnode, void** cookie)
{
    if (as_node(vnode)->id != ROOT_ID)
        return fssh::FSSH_NOT_A_DIRECTORY;
    *cookie = new size_t(0);
    return fssh::FSSH_OK;
}

status_code free_dir_cookie(fs_volume*, fs_vnode*, void* cookie)
{
    delete static_cast<size_t*>(cookie);
    return fssh::FSSH_OK;
}

status_code read_dir(fs_volume* volume, fs_vnode*, void* cookie, fssh::kernel_dirent* buffer,
                     size_t buffer_size, uint32_t* count)
{
    size_t* position = static_cast<size_t*>(cookie);
    // One entry is returned per call, and a count of 0 marks the end of the listing.
    if (*position >= listing_size()) {
        *count = 0;
        return fssh::FSSH_OK;
    }
    // The injected failure is checked before the buffer size, so it fires whatever the buffer.
    if (static_cast<int>(*position) == state().failing_read_dir_entry)
        return fssh::FSSH_IO_ERROR;
    const char* name = listing[*position];
    size_t record_length = fssh::DIRENT_NAME_OFFSET + strlen(name) + 1;
    if (buffer_size < record_length)
        return fssh::FSSH_ENOBUFS;
    buffer->d_dev = volume->id;
    buffer->d_pdev = volume->id;
    // Positions 0 and 1 are "." and "..", both the root; position 2 maps to nodes[1], FILE_ID.
    buffer->d_ino = *position < 2 ? ROOT_ID : nodes[*position - 1].id;
    buffer->d_pino = ROOT_ID;
    buffer->d_reclen = static_cast<uint16_t>(record_length);
    memcpy(buffer->d_name, name, strlen(name) + 1);
    ++*position;
    *count = 1;
    return fssh::FSSH_OK;
}

status_code rewind_dir(fs_volume*, fs_vnode*, void* cookie)
{
    *static_cast<size_t*>(cookie) = 0;
    return fssh::FSSH_OK;
}

fssh::volume_ops make_volume_hooks()
{
    // Value-initialization leaves every hook not assigned below as null.
    fssh::volume_ops hooks{};
    hooks.unmount = unmount;
    hooks.read_fs_info = read_fs_info;
    hooks.sync = sync_volume;
    hooks.get_vnode = get_vnode;
    return hooks;
}

fssh::vnode_ops make_vnode_hooks()
{
    fssh::vnode_ops hooks{};
    hooks.lookup = lookup;
    hooks.put_vnode = put_vnode;
    hooks.access = check_access;
    hooks.create = create_file;
    hooks.read_stat = read_stat;
    hooks.write_stat = write_stat;
    hooks.open = open_file;
    hooks.close = close_cookie;
    // Open cookies are always null, so closing and freeing them share one no-op.
    hooks.free_cookie = close_cookie;
    hooks.read = read_file;
    hooks.write = write_file;
    hooks.open_dir = open_dir;
    hooks.close_dir = close_cookie;
    hooks.free_dir_cookie = free_dir_cookie;
    hooks.read_dir = read_dir;
    hooks.rewind_dir = rewind_dir;
    return hooks;
}

fssh::fs_module_info make_module_record()
{
    fssh::fs_module_info record{};
    record.info = {MODULE_NAME, 0, fssh::module_std_ops_without_state};
    record.short_name = "memoryfs";
    record.pretty_name = "Memory Test File System";
    record.mount = mount;
    return record;
}

// These are declared extern above so mount and get_vnode can take their addresses before this
// point.
fssh::volume_ops volume_hooks = make_volume_hooks();
fssh::vnode_ops vnode_hooks = make_vnode_hooks();

}  // namespace

volume_state& state()
{
    // Tests reset the state by assigning a fresh volume_state to this single instance.
    static volume_state the_state;
    return the_state;
}

fssh::fs_module_info module = make_module_record();

// The list ends with a null entry.
fssh::fs_module_info* const module_list[] = {&module, nullptr};

}  // namespace memory_volume
