/*
 * Implements an in-memory file system, registered as the module "testfs", that VFS tests mount to
 * watch how the layer drives file system hooks. test_mount builds a TestVolume whose TestNode tree
 * is owned by its id map, and it hands the layer tables of hook functions that reach that state
 * through the private pointers of fs_volume and fs_vnode. Nearly every hook first goes through
 * enter, which counts the call by name and returns any failure a test injected for that name.
 * Open, directory, attribute, index and query hooks allocate DirCookie or OpenCookie objects that
 * only the matching free hooks delete. Mount arguments select reduced hook tables or failure
 * paths, and unmount moves the volume into a second registry so tests can still inspect it.
 */
#include "tests/vfs/test_fs.h"

#include "kernel/module.h"
#include "kernel/open_mode.h"
#include "vfs/announcements.h"
#include "vfs/vnode_services.h"
#include "vfs/write_stat_mask.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace vfs_test {

using namespace fssh;

namespace {

// Maps each mounted device to its TestVolume without owning it; the object is created in
// test_mount and ownership passes to the unmounted registry in retire_volume.
std::map<dev_t, TestVolume*>& volumes()
{
    // A function-local static is built on first use, so the registry exists before any test or
    // static initializer reaches it.
    static std::map<dev_t, TestVolume*> registry;
    return registry;
}

// Volumes stay readable after their unmount, so that tests can check what the
// unmount did.
std::map<dev_t, std::unique_ptr<TestVolume>>& unmounted_volumes()
{
    // Owns every retired TestVolume; a later retirement under the same device id replaces and
    // deletes the earlier one.
    static std::map<dev_t, std::unique_ptr<TestVolume>> graveyard;
    return graveyard;
}

TestVolume* volume_of(fs_volume* volume)
{
    return static_cast<TestVolume*>(volume->private_volume);
}

TestNode* node_of(fs_vnode* vnode)
{
    return static_cast<TestNode*>(vnode->private_node);
}

// Counts the call and reports the failure the test asked for, if any.
status_code enter(fs_volume* volume, const char* hook)
{
    // Counting comes before the failure lookup, so a call is recorded even when it is made to
    // fail.
    TestVolume* test = volume_of(volume);
    test->calls[hook]++;
    // Failures are found, not erased, so an injected status keeps failing every later call of that
    // hook until the test removes it.
    auto failure = test->failures.find(hook);
    return failure != test->failures.end() ? failure->second : FSSH_OK;
}

bool is_directory(const TestNode* node)
{
    return FSSH_S_ISDIR(node->mode);
}

// A directory cookie: the names still to be returned, "." and ".." first.
struct DirCookie {
    // Pairs of name and node id, built once per open or rewind, so entries added or removed later
    // are not seen until the next rewind.
    std::vector<std::pair<std::string, ino_t>> entries;
    // Index of the next entry to return; equal to entries.size() once the listing is exhausted.
    size_t next = 0;
};

// Rebuilds the list from the directory's current children. The root is its own parent (see
// AddNode), so ".." of the root gives the root's id.
void fill_dir_cookie(const TestNode* directory, DirCookie* cookie)
{
    cookie->entries.clear();
    cookie->entries.emplace_back(".", directory->id);
    cookie->entries.emplace_back("..", directory->parent->id);
    for (const auto& [name, child] : directory->children)
        cookie->entries.emplace_back(name, child->id);
    cookie->next = 0;
}

// Writes as many entries as fit, up to *count.
status_code write_entries(fs_volume* volume, DirCookie* cookie, kernel_dirent* buffer,
                          size_t buffer_size, uint32_t* count)
{
    // Entries go one after another from the start of the buffer; each record's d_reclen tells the
    // reader where the next one begins.
    uint32_t written = 0;
    size_t offset = 0;
    while (written < *count && cookie->next < cookie->entries.size()) {
        const auto& [name, id] = cookie->entries[cookie->next];
        // Records are padded to 8 bytes so that every one is aligned.
        size_t length = (DIRENT_NAME_OFFSET + name.size() + 1 + 7) & ~size_t{7};
        // Rounding example: if the header offset plus name plus terminator come to 27 bytes, the
        // record takes 32; an entry that does not fit ends this call and stays at cookie->next for
        // the next one.
        if (offset + length > buffer_size)
            break;
        auto* entry = reinterpret_cast<kernel_dirent*>(reinterpret_cast<char*>(buffer) + offset);
        entry->d_dev = volume->id;
        entry->d_pdev = -7;  // the layer fills the parent fields
        entry->d_ino = id;
        entry->d_pino = -7;
        entry->d_reclen = static_cast<uint16_t>(length);
        memcpy(entry->d_name, name.c_str(), name.size() + 1);
        offset += length;
        written++;
        cookie->next++;
    }
    // Too small a buffer for even one remaining entry is an error, while an exhausted cookie
    // reports success with *count set to 0, which marks the end of the listing.
    if (written == 0 && cookie->next < cookie->entries.size())
        return FSSH_ENOBUFS;
    *count = written;
    return FSSH_OK;
}

// A file or attribute cookie.
struct OpenCookie {
    // The node the cookie was opened on; attribute hooks reach the attribute's value through it.
    TestNode* node;
    // The open flags as passed in; only open_cookie inspects them, and only the access-mode bits.
    uint32_t open_mode;
    // Empty for file cookies; for attribute cookies, the name looked up anew on each read or
    // write.
    std::string attribute;
};

// Hooks that only count their call (and fail on request), named by Hook.
// A free hook told to fail frees its cookie all the same, as the layer
// expects of every file system.
template <const char* Hook>
status_code counted_close(fs_volume* volume, fs_vnode*, void*)
{
    // Serves close, close_dir, close_attr_dir and close_attr alike; the cookie is left for the
    // matching free hook.
    return enter(volume, Hook);
}

// Both directory and attribute-directory cookies are DirCookies, so one template frees either
// kind.
template <const char* Hook>
status_code counted_free_dir_cookie(fs_volume* volume, fs_vnode*, void* cookie)
{
    // The delete comes before enter, so an injected failure still frees the cookie.
    delete static_cast<DirCookie*>(cookie);
    return enter(volume, Hook);
}

// Shared by read_dir and read_attr_dir, since both list a DirCookie through write_entries.
template <const char* Hook>
status_code counted_read_dir(fs_volume* volume, fs_vnode*, void* cookie, kernel_dirent* buffer,
                             size_t buffer_size, uint32_t* count)
{
    // A failing read leaves the cookie position untouched, so the next successful read resumes
    // where the last one stopped.
    status_code status = enter(volume, Hook);
    if (status != FSSH_OK)
        return status;
    return write_entries(volume, static_cast<DirCookie*>(cookie), buffer, buffer_size, count);
}

// A string literal cannot be a template argument, so each hook name is a named array with linkage
// that counted_close and its siblings take by address.
constexpr char CLOSE[] = "close";
constexpr char CLOSE_DIR[] = "close_dir";
constexpr char FREE_DIR_COOKIE[] = "free_dir_cookie";
constexpr char READ_DIR[] = "read_dir";
constexpr char CLOSE_ATTR_DIR[] = "close_attr_dir";
constexpr char FREE_ATTR_DIR_COOKIE[] = "free_attr_dir_cookie";
constexpr char READ_ATTR_DIR[] = "read_attr_dir";
constexpr char CLOSE_ATTR[] = "close_attr";

// Vnode hooks.

status_code test_lookup(fs_volume* volume, fs_vnode* directory, const char* name, ino_t* id)
{
    // Resolves ".", ".." and child names, then takes a vnode reference for the found node, which
    // is the reference lookup hands back to the layer.
    status_code status = enter(volume, "lookup");
    if (status != FSSH_OK)
        return status;
    TestNode* dir = node_of(directory);
    if (!is_directory(dir))
        return FSSH_NOT_A_DIRECTORY;
    TestNode* found;
    if (strcmp(name, ".") == 0) {
        found = dir;
    } else if (strcmp(name, "..") == 0) {
        found = dir->parent;
    } else {
        auto child = dir->children.find(name);
        if (child == dir->children.end())
            return FSSH_NOT_FOUND;
        found = child->second;
    }
    // With lookup_skips_get_vnode set, the id is returned without a reference, so tests can see
    // how the layer copes with a lookup that did not get the vnode.
    if (!volume_of(volume)->lookup_skips_get_vnode) {
        status = get_vnode(volume, found->id, nullptr);
        if (status != FSSH_OK)
            return status;
    }
    (void)name_cache_add(volume->id, dir->id, name, found->id);
    *id = found->id;
    // The name cache result is ignored, so a failing cache insert never fails the lookup.
    return FSSH_OK;
}

// Counts directly instead of going through enter, so a test cannot make put_vnode fail; it never
// frees the node either.
status_code test_put_vnode(fs_volume* volume, fs_vnode* vnode, bool reenter)
{
    TestVolume* test = volume_of(volume);
    test->calls["put_vnode"]++;
    test->put_vnode_calls[node_of(vnode)->id]++;
    // put_vnode and remove_vnode push their reenter flag onto the same list, so tests can check
    // the order and reentrancy of both kinds of release.
    test->put_vnode_reenter.push_back(reenter);
    return FSSH_OK;
}

// Called when the last reference to a node marked removed goes away; it frees the node only once
// remove_entry has set its link count to zero.
status_code test_remove_vnode(fs_volume* volume, fs_vnode* vnode, bool reenter)
{
    TestVolume* test = volume_of(volume);
    TestNode* node = node_of(vnode);
    test->calls["remove_vnode"]++;
    test->remove_vnode_calls[node->id]++;
    test->put_vnode_reenter.push_back(reenter);
    // nodes owns each TestNode through a unique_ptr, so erasing the entry deletes the node.
    if (node->link_count == 0)
        test->nodes.erase(node->id);
    return FSSH_OK;
}

// Copies the operation code back into the caller's buffer when it is large enough, letting a test
// check that the layer passed both the code and the buffer through.
status_code test_ioctl(fs_volume* volume, fs_vnode*, void*, uint32_t operation, void* buffer,
                       size_t length)
{
    status_code status = enter(volume, "ioctl");
    if (status != FSSH_OK)
        return status;
    if (buffer != nullptr && length >= sizeof(operation))
        memcpy(buffer, &operation, sizeof(operation));
    return FSSH_OK;
}

status_code test_set_flags(fs_volume* volume, fs_vnode*, void*, uint32_t flags)
{
    status_code status = enter(volume, "set_flags");
    // The flags are recorded only when the hook succeeds, so an injected failure leaves the last
    // recorded value in place.
    if (status == FSSH_OK)
        volume_of(volume)->last_set_flags = flags;
    return status;
}

status_code test_fsync(fs_volume* volume, fs_vnode* vnode)
{
    // The per-node count is taken before enter, so it grows even when fsync is made to fail.
    volume_of(volume)->fsync_calls[node_of(vnode)->id]++;
    return enter(volume, "fsync");
}

// Fails with an invalid argument for anything but a symbolic link.
status_code test_read_symlink(fs_volume* volume, fs_vnode* vnode, char* buffer, size_t* size)
{
    status_code status = enter(volume, "read_symlink");
    if (status != FSSH_OK)
        return status;
    TestNode* node = node_of(vnode);
    if (!FSSH_S_ISLNK(node->mode))
        return FSSH_INVALID_ARGUMENT;
    // Copies at most *size bytes, with no terminator added, and then sets *size to the full target
    // length so the caller can see truncation: a target of 7 bytes read with *size 4 copies 4
    // bytes and reports 7.
    memcpy(buffer, node->link_target.data(), std::min(*size, node->link_target.size()));
    *size = node->link_target.size();
    return FSSH_OK;
}

// Creates the entry `name` in `directory`.
status_code create_entry(fs_volume* volume, TestNode* directory, const char* name, uint32_t mode,
                         TestNode** out)
{
    // Shared by create, create_dir and create_symlink; the new node's id comes from the volume's
    // counter and it starts with a link count of 1, so it can be removed through remove_entry.
    if (!is_directory(directory))
        return FSSH_NOT_A_DIRECTORY;
    // "." and ".." are always reported as existing, since lookup resolves them without any child
    // entry.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || directory->children.count(name))
        return FSSH_FILE_EXISTS;
    *out = volume_of(volume)->AddNode(directory, name, mode);
    return FSSH_OK;
}

status_code test_create_symlink(fs_volume* volume, fs_vnode* directory, const char* name,
                                const char* target, uint32_t mode)
{
    status_code status = enter(volume, "create_symlink");
    if (status != FSSH_OK)
        return status;
    TestNode* link;
    // Only the permission bits 0777 of the requested mode are kept, and the type is forced to a
    // symbolic link.
    status = create_entry(volume, node_of(directory), name, FSSH_S_IFLNK | (mode & 0777), &link);
    if (status == FSSH_OK)
        link->link_target = target;
    return status;
}

// Adds a second name for an existing node in the same node table; the raised link count keeps
// remove_entry from releasing the node until its last name is removed.
status_code test_link(fs_volume* volume, fs_vnode* directory, const char* name, fs_vnode* target)
{
    status_code status = enter(volume, "link");
    if (status != FSSH_OK)
        return status;
    TestNode* dir = node_of(directory);
    if (dir->children.count(name))
        return FSSH_FILE_EXISTS;
    // The target keeps its old parent, so ".." of a linked directory still names the directory it
    // was created in.
    dir->children[name] = node_of(target);
    node_of(target)->link_count++;
    return FSSH_OK;
}

// Removes an entry the way a real file system does: the node is marked
// removed through the kernel and deleted when its last reference goes.
status_code remove_entry(fs_volume* volume, TestNode* directory, const char* name,
                         bool as_directory)
{
    // Only names in children are searched, so "." and ".." give not found.
    auto entry = directory->children.find(name);
    if (entry == directory->children.end())
        return FSSH_NOT_FOUND;
    TestNode* node = entry->second;
    if (as_directory && !is_directory(node))
        return FSSH_NOT_A_DIRECTORY;
    if (!as_directory && is_directory(node))
        return FSSH_IS_A_DIRECTORY;
    if (as_directory && !node->children.empty())
        return FSSH_DIRECTORY_NOT_EMPTY;
    // Example: a node with two names keeps existing after one unlink, which only drops the count
    // to 1 and erases that entry; the next unlink takes this branch and releases it.
    if (node->link_count == 1) {
        // A reference is held while the node is marked removed, so remove_vnode has a live vnode
        // to mark.
        status_code status = get_vnode(volume, node->id, nullptr);
        if (status != FSSH_OK)
            return status;
        // The entry is erased only after remove_vnode succeeds, so a failed removal leaves the
        // name in place.
        status = remove_vnode(volume, node->id);
        if (status != FSSH_OK) {
            (void)put_vnode(volume, node->id);  // the failure to report is remove_vnode's
            return status;
        }
        directory->children.erase(entry);
        // The count must reach zero before the final put_vnode, because test_remove_vnode, which
        // runs once the last reference goes, deletes the node only at zero.
        node->link_count = 0;
        (void)put_vnode(volume, node->id);  // the reference taken above
        return FSSH_OK;
    }
    node->link_count--;
    directory->children.erase(entry);
    return FSSH_OK;
}

status_code test_unlink(fs_volume* volume, fs_vnode* directory, const char* name)
{
    status_code status = enter(volume, "unlink");
    if (status != FSSH_OK)
        return status;
    return remove_entry(volume, node_of(directory), name, false);
}

// Moves an entry between directories, first removing any entry already using the target name.
status_code test_rename(fs_volume* volume, fs_vnode* from_directory, const char* from_name,
                        fs_vnode* to_directory, const char* to_name)
{
    status_code status = enter(volume, "rename");
    if (status != FSSH_OK)
        return status;
    TestNode* from = node_of(from_directory);
    TestNode* to = node_of(to_directory);
    auto entry = from->children.find(from_name);
    if (entry == from->children.end())
        return FSSH_NOT_FOUND;
    TestNode* node = entry->second;
    // An existing target goes through remove_entry with its own type, so the type checks pass and
    // only a non-empty target directory, or a failing removal, stops the rename.
    if (to->children.count(to_name)) {
        status = remove_entry(volume, to, to_name, is_directory(to->children[to_name]));
        if (status != FSSH_OK)
            return status;
    }
    from->children.erase(entry);
    to->children[to_name] = node;
    // parent is what ".." reports for a directory, so a moved directory's ".." now names its new
    // directory.
    node->parent = to;
    return FSSH_OK;
}

status_code test_access(fs_volume* volume, fs_vnode*, uint32_t mode)
{
    // Access modes are logged before enter, so a test sees what was asked even when access is made
    // to fail.
    volume_of(volume)->access_modes.push_back(mode);
    return enter(volume, "access");
}

status_code test_read_stat(fs_volume* volume, fs_vnode* vnode, kernel_stat* stat)
{
    status_code status = enter(volume, "read_stat");
    if (status != FSSH_OK)
        return status;
    TestNode* node = node_of(vnode);
    stat->st_dev = -5;  // the layer sets the device and the id
    stat->st_ino = -5;
    stat->st_mode = node->mode;
    stat->st_nlink = node->link_count;
    stat->st_uid = node->user_id;
    stat->st_gid = node->group_id;
    // A symbolic link reports its target length as its size; every other node reports its data
    // length, which is 0 for directories.
    stat->st_size = FSSH_S_ISLNK(node->mode) ? static_cast<off_t>(node->link_target.size())
                                             : static_cast<off_t>(node->data.size());
    stat->st_blksize = 65536;
    return FSSH_OK;
}

status_code test_write_stat(fs_volume* volume, fs_vnode* vnode, const kernel_stat* stat,
                            uint32_t mask)
{
    status_code status = enter(volume, "write_stat");
    if (status != FSSH_OK)
        return status;
    TestNode* node = node_of(vnode);
    // The type bits are kept and the low twelve bits are replaced: a regular file given a st_mode
    // whose type says directory stays a regular file and takes only its permission, set-id and
    // sticky bits.
    if (mask & FSSH_STAT_MODE)
        node->mode = (node->mode & FSSH_S_IFMT) | (stat->st_mode & 07777);
    if (mask & FSSH_STAT_UID)
        node->user_id = stat->st_uid;
    if (mask & FSSH_STAT_GID)
        node->group_id = stat->st_gid;
    // Growing pads the data with zero bytes; shrinking drops the tail.
    if (mask & FSSH_STAT_SIZE)
        node->data.resize(static_cast<size_t>(stat->st_size));
    return FSSH_OK;
}

status_code open_cookie(TestNode* node, uint32_t open_mode, void** cookie)
{
    // A directory may be opened only for reading; any other access mode fails before a cookie is
    // made.
    if (is_directory(node) && (open_mode & FSSH_O_RWMASK) != FSSH_O_RDONLY)
        return FSSH_IS_A_DIRECTORY;
    *cookie = new OpenCookie{node, open_mode, {}};
    return FSSH_OK;
}

status_code test_create(fs_volume* volume, fs_vnode* directory, const char* name,
                        uint32_t open_mode, uint32_t permissions, void** cookie, ino_t* new_id)
{
    status_code status = enter(volume, "create");
    if (status != FSSH_OK)
        return status;
    TestNode* dir = node_of(directory);
    TestNode* node;
    // An existing name is opened as it is, unless O_EXCL was given; a new one becomes a regular
    // file with the given permission bits.
    auto existing = dir->children.find(name);
    if (existing != dir->children.end()) {
        if (open_mode & FSSH_O_EXCL)
            return FSSH_FILE_EXISTS;
        node = existing->second;
    } else {
        status = create_entry(volume, dir, name, FSSH_S_IFREG | (permissions & 07777), &node);
        if (status != FSSH_OK)
            return status;
    }
    *new_id = node->id;
    // new_id is already set at this point, so the layer learns the node's id even when no vnode
    // reference is taken.
    if (volume_of(volume)->create_skips_get_vnode) {
        // The layer cannot give back a cookie for a node it does not know.
        *cookie = nullptr;
        return FSSH_OK;
    }
    // This reference is the one the layer inherits with the cookie; when the open fails it is put
    // back below, so no reference is left behind.
    status = get_vnode(volume, node->id, nullptr);
    if (status != FSSH_OK)
        return status;
    status = open_cookie(node, open_mode, cookie);
    if (status != FSSH_OK)
        (void)put_vnode(volume, node->id);  // the failure to report is the open's
    return status;
}

status_code test_open(fs_volume* volume, fs_vnode* vnode, uint32_t open_mode, void** cookie)
{
    status_code status = enter(volume, "open");
    if (status != FSSH_OK)
        return status;
    return open_cookie(node_of(vnode), open_mode, cookie);
}

// The delete comes before enter, so an injected failure still frees the cookie.
status_code test_free_cookie(fs_volume* volume, fs_vnode*, void* cookie)
{
    delete static_cast<OpenCookie*>(cookie);
    return enter(volume, "free_cookie");
}

// Shared by file and attribute reads; on return *length holds the number of bytes copied.
status_code read_from(const std::string& data, off_t position, void* buffer, size_t* length)
{
    // A negative position is rejected before it can be converted to an unsigned offset.
    if (position < 0)
        return FSSH_INVALID_ARGUMENT;
    // A start past the end is clamped to the end, so the read copies nothing: data of 10 bytes
    // read at position 12 gives *length 0 and success.
    size_t start = std::min(static_cast<size_t>(position), data.size());
    *length = std::min(*length, data.size() - start);
    // With *length 0 the copy moves nothing, so empty data and end-of-file reads are both plain
    // successes.
    memcpy(buffer, data.data() + start, *length);
    return FSSH_OK;
}

// Shared by file and attribute writes; the caller's *length is left as given, which reports every
// byte as written.
void write_to(std::string& data, off_t position, const void* buffer, size_t length)
{
    size_t start = static_cast<size_t>(position);
    // Writing past the end fills the gap with zero bytes: data "ab" written with "xy" at position
    // 4 becomes "ab", two zero bytes, then "xy".
    if (data.size() < start + length)
        data.resize(start + length);
    memcpy(data.data() + start, buffer, length);
}

status_code test_read(fs_volume* volume, fs_vnode* vnode, void*, off_t position, void* buffer,
                      size_t* length)
{
    status_code status = enter(volume, "read");
    if (status != FSSH_OK)
        return status;
    // A directory's data string is never read; reading one fails with IS_A_DIRECTORY.
    if (is_directory(node_of(vnode)))
        return FSSH_IS_A_DIRECTORY;
    return read_from(node_of(vnode)->data, position, buffer, length);
}

status_code test_write(fs_volume* volume, fs_vnode* vnode, void*, off_t position,
                       const void* buffer, size_t* length)
{
    status_code status = enter(volume, "write");
    if (status != FSSH_OK)
        return status;
    write_to(node_of(vnode)->data, position, buffer, *length);
    return FSSH_OK;
}

status_code test_create_dir(fs_volume* volume, fs_vnode* parent, const char* name,
                            uint32_t permissions)
{
    status_code status = enter(volume, "create_dir");
    if (status != FSSH_OK)
        return status;
    TestNode* node;
    // No vnode reference is taken for the new directory; the node is found later through lookup
    // and get_vnode.
    return create_entry(volume, node_of(parent), name, FSSH_S_IFDIR | (permissions & 07777),
                        &node);
}

status_code test_remove_dir(fs_volume* volume, fs_vnode* parent, const char* name)
{
    status_code status = enter(volume, "remove_dir");
    if (status != FSSH_OK)
        return status;
    return remove_entry(volume, node_of(parent), name, true);
}

status_code test_open_dir(fs_volume* volume, fs_vnode* vnode, void** cookie)
{
    status_code status = enter(volume, "open_dir");
    if (status != FSSH_OK)
        return status;
    if (!is_directory(node_of(vnode)))
        return FSSH_NOT_A_DIRECTORY;
    // The cookie belongs to the layer from here until free_dir_cookie deletes it.
    auto* dir_cookie = new DirCookie;
    fill_dir_cookie(node_of(vnode), dir_cookie);
    *cookie = dir_cookie;
    return FSSH_OK;
}

status_code test_rewind_dir(fs_volume* volume, fs_vnode* vnode, void* cookie)
{
    status_code status = enter(volume, "rewind_dir");
    // A rewind re-reads the directory's children, so names created or removed since the open
    // become visible.
    if (status == FSSH_OK)
        fill_dir_cookie(node_of(vnode), static_cast<DirCookie*>(cookie));
    return status;
}

// Attribute directories list the attribute names.
status_code test_open_attr_dir(fs_volume* volume, fs_vnode* vnode, void** cookie)
{
    // The list holds attribute names with id 0 and no "." or "..", taken once at open.
    status_code status = enter(volume, "open_attr_dir");
    if (status != FSSH_OK)
        return status;
    auto* dir_cookie = new DirCookie;
    for (const auto& attribute : node_of(vnode)->attributes)
        dir_cookie->entries.emplace_back(attribute.first, 0);
    *cookie = dir_cookie;
    return FSSH_OK;
}

status_code test_rewind_attr_dir(fs_volume* volume, fs_vnode*, void* cookie)
{
    // Unlike test_rewind_dir, this only resets the position, so the list stays the one taken at
    // open; it is reset even when the hook is made to fail.
    static_cast<DirCookie*>(cookie)->next = 0;
    return enter(volume, "rewind_attr_dir");
}

status_code test_create_attr(fs_volume* volume, fs_vnode* vnode, const char* name, uint32_t,
                             uint32_t open_mode, void** cookie)
{
    status_code status = enter(volume, "create_attr");
    if (status != FSSH_OK)
        return status;
    TestNode* node = node_of(vnode);
    // An existing attribute is opened as it is unless O_EXCL was given.
    if (node->attributes.count(name) && (open_mode & FSSH_O_EXCL))
        return FSSH_FILE_EXISTS;
    // operator[] inserts an empty value when the name is missing and leaves an existing value
    // untouched.
    node->attributes[name];
    *cookie = new OpenCookie{node, open_mode, name};
    return FSSH_OK;
}

status_code test_open_attr(fs_volume* volume, fs_vnode* vnode, const char* name,
                           uint32_t open_mode, void** cookie)
{
    status_code status = enter(volume, "open_attr");
    if (status != FSSH_OK)
        return status;
    TestNode* node = node_of(vnode);
    // Opening needs an existing attribute; creating one is test_create_attr's job.
    if (!node->attributes.count(name))
        return FSSH_NOT_FOUND;
    *cookie = new OpenCookie{node, open_mode, name};
    return FSSH_OK;
}

status_code test_free_attr_cookie(fs_volume* volume, fs_vnode*, void* cookie)
{
    // The delete comes before enter, so an injected failure still frees the cookie.
    delete static_cast<OpenCookie*>(cookie);
    return enter(volume, "free_attr_cookie");
}

std::string& attribute_of(void* cookie)
{
    auto* open = static_cast<OpenCookie*>(cookie);
    // The value is looked up by name on every call, so a cookie follows whatever value the name
    // maps to at the time.
    return open->node->attributes[open->attribute];
}

status_code test_read_attr(fs_volume* volume, fs_vnode*, void* cookie, off_t position,
                           void* buffer, size_t* length)
{
    status_code status = enter(volume, "read_attr");
    if (status != FSSH_OK)
        return status;
    return read_from(attribute_of(cookie), position, buffer, length);
}

status_code test_write_attr(fs_volume* volume, fs_vnode*, void* cookie, off_t position,
                            const void* buffer, size_t* length)
{
    status_code status = enter(volume, "write_attr");
    if (status != FSSH_OK)
        return status;
    write_to(attribute_of(cookie), position, buffer, *length);
    return FSSH_OK;
}

status_code test_read_attr_stat(fs_volume* volume, fs_vnode*, void* cookie, kernel_stat* stat)
{
    status_code status = enter(volume, "read_attr_stat");
    // Only st_size is filled; every other field stays as the caller left it.
    if (status == FSSH_OK)
        stat->st_size = static_cast<off_t>(attribute_of(cookie).size());
    return status;
}

status_code test_rename_attr(fs_volume* volume, fs_vnode* from, const char* from_name,
                             fs_vnode* to, const char* to_name)
{
    status_code status = enter(volume, "rename_attr");
    if (status != FSSH_OK)
        return status;
    auto& attributes = node_of(from)->attributes;
    auto entry = attributes.find(from_name);
    if (entry == attributes.end())
        return FSSH_NOT_FOUND;
    // The value is copied under the new name, replacing any value already there, before the old
    // entry goes.
    node_of(to)->attributes[to_name] = entry->second;
    attributes.erase(entry);
    return FSSH_OK;
}

status_code test_remove_attr(fs_volume* volume, fs_vnode* vnode, const char* name)
{
    status_code status = enter(volume, "remove_attr");
    if (status != FSSH_OK)
        return status;
    // erase returns how many entries it removed, 0 or 1, which picks the status.
    return node_of(vnode)->attributes.erase(name) != 0 ? FSSH_OK : FSSH_NOT_FOUND;
}

// Designated initializers leave every hook that is not named null; test_get_vnode and test_mount
// pick this table unless the volume was mounted with the "minimal" argument.
vnode_ops s_vnode_ops = {
    .lookup = test_lookup,
    .put_vnode = test_put_vnode,
    .remove_vnode = test_remove_vnode,
    .ioctl = test_ioctl,
    .set_flags = test_set_flags,
    .fsync = test_fsync,
    .read_symlink = test_read_symlink,
    .create_symlink = test_create_symlink,
    .link = test_link,
    .unlink = test_unlink,
    .rename = test_rename,
    .access = test_access,
    .read_stat = test_read_stat,
    .write_stat = test_write_stat,
    .create = test_create,
    .open = test_open,
    .close = counted_close<CLOSE>,
    .free_cookie = test_free_cookie,
    .read = test_read,
    .write = test_write,
    .create_dir = test_create_dir,
    .remove_dir = test_remove_dir,
    .open_dir = test_open_dir,
    .close_dir = counted_close<CLOSE_DIR>,
    .free_dir_cookie = counted_free_dir_cookie<FREE_DIR_COOKIE>,
    .read_dir = counted_read_dir<READ_DIR>,
    .rewind_dir = test_rewind_dir,
    .open_attr_dir = test_open_attr_dir,
    .close_attr_dir = counted_close<CLOSE_ATTR_DIR>,
    .free_attr_dir_cookie = counted_free_dir_cookie<FREE_ATTR_DIR_COOKIE>,
    .read_attr_dir = counted_read_dir<READ_ATTR_DIR>,
    .rewind_attr_dir = test_rewind_attr_dir,
    .create_attr = test_create_attr,
    .open_attr = test_open_attr,
    .close_attr = counted_close<CLOSE_ATTR>,
    .free_attr_cookie = test_free_attr_cookie,
    .read_attr = test_read_attr,
    .write_attr = test_write_attr,
    .read_attr_stat = test_read_attr_stat,
    .rename_attr = test_rename_attr,
    .remove_attr = test_remove_attr,
};

// Only what a node must have to be found, read and listed.
vnode_ops s_minimal_vnode_ops = {
    .lookup = test_lookup,
    .put_vnode = test_put_vnode,
    .remove_vnode = test_remove_vnode,
    .read_stat = test_read_stat,
    .open = test_open,
    .close = counted_close<CLOSE>,
    .free_cookie = test_free_cookie,
    .read = test_read,
    .open_dir = test_open_dir,
    .close_dir = counted_close<CLOSE_DIR>,
    .free_dir_cookie = counted_free_dir_cookie<FREE_DIR_COOKIE>,
    .read_dir = counted_read_dir<READ_DIR>,
};

// Volume hooks.

const std::vector<std::string> s_index_names = {"name", "size"};

// Moves the volume among the unmounted ones, where tests can still read it.
void retire_volume(fs_volume* volume)
{
    // The TestVolume was allocated in test_mount; from here the unmounted registry owns it and
    // deletes it when the same device id is retired again.
    TestVolume* test = volume_of(volume);
    volumes().erase(volume->id);
    unmounted_volumes()[volume->id].reset(test);
}

// The volume is retired whatever status enter reports, and that status is still passed back to the
// layer.
status_code test_unmount(fs_volume* volume)
{
    status_code status = enter(volume, "unmount");
    retire_volume(volume);
    return status;
}

status_code test_read_fs_info(fs_volume* volume, fs_info* info)
{
    status_code status = enter(volume, "read_fs_info");
    if (status != FSSH_OK)
        return status;
    TestVolume* test = volume_of(volume);
    info->dev = -3;  // the layer overwrites device, root and names
    info->root = -3;
    info->block_size = 4096;
    info->total_blocks = 100;
    // Each node counts as one used block out of 100: a root and two files leave 97 free.
    info->free_blocks = static_cast<off_t>(100 - test->nodes.size());
    snprintf(info->volume_name, sizeof(info->volume_name), "%s", test->volume_name.c_str());
    snprintf(info->fsh_name, sizeof(info->fsh_name), "bogus");
    return FSSH_OK;
}

// Only the volume name is taken from the info; the mask argument is not read.
status_code test_write_fs_info(fs_volume* volume, const fs_info* info, uint32_t)
{
    status_code status = enter(volume, "write_fs_info");
    if (status == FSSH_OK)
        volume_of(volume)->volume_name = info->volume_name;
    return status;
}

status_code test_sync(fs_volume* volume)
{
    return enter(volume, "sync");
}

// Builds a vnode for an id on the layer's request; the failure check repeats enter's so the call
// is also counted per id.
status_code test_get_vnode(fs_volume* volume, ino_t id, fs_vnode* vnode, uint32_t* type,
                           uint32_t* flags, bool)
{
    TestVolume* test = volume_of(volume);
    test->calls["get_vnode"]++;
    test->get_vnode_calls[id]++;
    auto failure = test->failures.find("get_vnode");
    if (failure != test->failures.end())
        return failure->second;
    TestNode* node = test->Find(id);
    if (node == nullptr)
        return FSSH_NOT_FOUND;
    // With get_vnode_leaves_node_null set, private_node keeps whatever value the layer gave it, so
    // tests can see how the layer handles an empty node pointer.
    if (!test->get_vnode_leaves_node_null)
        vnode->private_node = node;
    // The table follows the volume's "minimal" setting, matching the one test_mount publishes for
    // the root.
    vnode->ops = test->minimal ? &s_minimal_vnode_ops : &s_vnode_ops;
    *type = node->mode & FSSH_S_IFMT;
    *flags = 0;
    return FSSH_OK;
}

status_code test_open_index_dir(fs_volume* volume, void** cookie)
{
    status_code status = enter(volume, "open_index_dir");
    if (status != FSSH_OK)
        return status;
    auto* dir_cookie = new DirCookie;
    // Index names are listed with id 0, taken once when the cookie is made.
    for (const auto& name : s_index_names)
        dir_cookie->entries.emplace_back(name, 0);
    *cookie = dir_cookie;
    return FSSH_OK;
}

// Shared by index directories and queries, whose cookies are both DirCookies.
status_code test_close_volume_cookie(fs_volume* volume, void*)
{
    return enter(volume, "close_volume_cookie");
}

// Frees index-directory and query cookies alike; the delete comes before enter, so an injected
// failure still frees it.
status_code test_free_volume_cookie(fs_volume* volume, void* cookie)
{
    delete static_cast<DirCookie*>(cookie);
    return enter(volume, "free_volume_cookie");
}

// Reads index directories and queries through the same write_entries as directory listings.
status_code test_read_volume_dir(fs_volume* volume, void* cookie, kernel_dirent* buffer,
                                 size_t buffer_size, uint32_t* count)
{
    status_code status = enter(volume, "read_volume_dir");
    if (status != FSSH_OK)
        return status;
    return write_entries(volume, static_cast<DirCookie*>(cookie), buffer, buffer_size, count);
}

// Resets the position before enter, so even a failing rewind starts the listing over.
status_code test_rewind_volume_dir(fs_volume* volume, void* cookie)
{
    static_cast<DirCookie*>(cookie)->next = 0;
    return enter(volume, "rewind_volume_dir");
}

// Index creation and removal only count and fail on request; the index list stays fixed.
status_code test_create_index(fs_volume* volume, const char*, uint32_t, uint32_t)
{
    return enter(volume, "create_index");
}

status_code test_remove_index(fs_volume* volume, const char*)
{
    return enter(volume, "remove_index");
}

status_code test_read_index_stat(fs_volume* volume, const char* name, kernel_stat* stat)
{
    status_code status = enter(volume, "read_index_stat");
    // The reported size is the length of the index name: "size" gives 4.
    if (status == FSSH_OK)
        stat->st_size = static_cast<off_t>(strlen(name));
    return status;
}

// A query lists the nodes whose names contain the query text.
status_code test_open_query(fs_volume* volume, const char* query, uint32_t, port_id, uint32_t,
                            void** cookie)
{
    // Lists names found in directories when the query is opened; the root, which is in no
    // directory, never appears, and a node with two matching names appears twice.
    status_code status = enter(volume, "open_query");
    if (status != FSSH_OK)
        return status;
    auto* dir_cookie = new DirCookie;
    for (const auto& [id, node] : volume_of(volume)->nodes) {
        for (const auto& [name, child] : node->children) {
            // Substring match: the query "lo" matches "hello" and "log", and an empty query
            // matches every name.
            if (name.find(query) != std::string::npos)
                dir_cookie->entries.emplace_back(name, child->id);
        }
    }
    *cookie = dir_cookie;
    return FSSH_OK;
}

// The full volume table; index and query hooks share the same cookie functions because both use
// DirCookies.
volume_ops s_volume_ops = {
    .unmount = test_unmount,
    .read_fs_info = test_read_fs_info,
    .write_fs_info = test_write_fs_info,
    .sync = test_sync,
    .get_vnode = test_get_vnode,
    .open_index_dir = test_open_index_dir,
    .close_index_dir = test_close_volume_cookie,
    .free_index_dir_cookie = test_free_volume_cookie,
    .read_index_dir = test_read_volume_dir,
    .rewind_index_dir = test_rewind_volume_dir,
    .create_index = test_create_index,
    .remove_index = test_remove_index,
    .read_index_stat = test_read_index_stat,
    .open_query = test_open_query,
    .close_query = test_close_volume_cookie,
    .free_query_cookie = test_free_volume_cookie,
    .read_query = test_read_volume_dir,
    .rewind_query = test_rewind_volume_dir,
};

// Only unmount and get_vnode are set, for volumes mounted with "minimal".
volume_ops s_minimal_volume_ops = {
    .unmount = test_unmount,
    .get_vnode = test_get_vnode,
};

// Arguments are a comma-separated list matched whole: "minimal,no_root" contains both words, while
// "fail" does not match "fail_mount". Null arguments match nothing.
bool has_argument(const char* arguments, const std::string& wanted)
{
    if (arguments == nullptr)
        return false;
    std::stringstream list(arguments);
    std::string argument;
    while (std::getline(list, argument, ','))
        if (argument == wanted)
            return true;
    return false;
}

// Each argument word selects a behaviour: "fail_mount" fails before any state exists, "minimal"
// picks the reduced tables, "no_root" skips publishing the root, and "release_then_fail" or
// "publish_then_fail" publish the root and then fail.
status_code test_mount(fs_volume* volume, const char*, uint32_t, const char* arguments,
                       ino_t* root_id)
{
    if (has_argument(arguments, "fail_mount"))
        return FSSH_IO_ERROR;
    // Neither registry owns this object yet; only retire_volume moves it under ownership.
    auto* test = new TestVolume;
    test->volume = volume;
    test->minimal = has_argument(arguments, "minimal");
    // A null parent makes the root its own parent, so ".." at the root stays at the root.
    test->root = test->AddNode(nullptr, "", FSSH_S_IFDIR | 0755);
    volume->private_volume = test;
    volume->ops = test->minimal ? &s_minimal_volume_ops : &s_volume_ops;
    // The volume is registered before the root is published, so hooks the layer calls during
    // publish_vnode find a complete TestVolume.
    volumes()[volume->id] = test;
    *root_id = test->root->id;
    // With "no_root" the root id is still returned but no vnode is published, so the layer has to
    // obtain it through get_vnode.
    if (has_argument(arguments, "no_root"))
        return FSSH_OK;
    status_code status =
        publish_vnode(volume, test->root->id, test->root,
                      test->minimal ? &s_minimal_vnode_ops : &s_vnode_ops, test->root->mode, 0);
    if (status != FSSH_OK)
        return status;
    // "release_then_fail" gives back the published root before failing, while "publish_then_fail"
    // keeps its reference, so tests cover a failed mount in both states.
    bool release = has_argument(arguments, "release_then_fail");
    if (release)
        (void)put_vnode(volume, test->root->id);  // the root published above
    if (release || has_argument(arguments, "publish_then_fail")) {
        // Its nodes stay valid until the layer puts them.
        retire_volume(volume);
        return FSSH_IO_ERROR;
    }
    return FSSH_OK;
}

// The module registers with module_std_ops_without_state, so loading and unloading it needs no
// setup of its own; test_mount is its only entry point.
fs_module_info s_module = {
    .info = {"file_systems/testfs/v1", 0, module_std_ops_without_state},
    .short_name = "testfs",
    .pretty_name = "Test File System",
    .flags = 0,
    .mount = test_mount,
};

}  // namespace

// A hook never called returns 0; find is used instead of operator[] so the const map is not
// touched.
int TestVolume::Calls(const std::string& hook) const
{
    auto entry = calls.find(hook);
    return entry != calls.end() ? entry->second : 0;
}

TestNode* TestVolume::Find(ino_t id) const
{
    auto entry = nodes.find(id);
    return entry != nodes.end() ? entry->second.get() : nullptr;
}

// Walks from the root one component at a time; empty components are skipped, so "/a//b/" resolves
// like "a/b" and an empty path gives the root.
TestNode* TestVolume::FindPath(const std::string& path) const
{
    TestNode* node = root;
    std::stringstream components(path);
    std::string name;
    // "." and ".." are looked up as ordinary child names, and the walk returns null at the first
    // missing component.
    while (node != nullptr && std::getline(components, name, '/')) {
        if (name.empty())
            continue;
        auto child = node->children.find(name);
        node = child != node->children.end() ? child->second : nullptr;
    }
    return node;
}

// The new node's link count and data are the TestNode defaults; callers that need more set them
// afterwards.
TestNode* TestVolume::AddNode(TestNode* parent, const std::string& name, uint32_t mode)
{
    auto node = std::make_unique<TestNode>();
    // Ids come from a counter that only increases, so an id is never reused after its node is
    // erased.
    node->id = next_id++;
    node->mode = mode;
    // A null parent makes the node its own parent, which is how test_mount creates the root.
    node->parent = parent != nullptr ? parent : node.get();
    TestNode* result = node.get();
    if (parent != nullptr)
        parent->children[name] = result;
    // An existing child of the same name would be replaced in the parent's map without a check
    // here, which is why create_entry rejects duplicate names first.
    nodes[result->id] = std::move(node);
    return result;
}

void register_test_fs()
{
    // A static flag makes repeated calls register the module once.
    static bool registered = false;
    if (registered)
        return;
    register_builtin_module(&s_module.info);
    registered = true;
}

// Finds mounted volumes only; after unmount or a failed mount the volume is reached through
// unmounted_test_volume.
TestVolume* test_volume(dev_t id)
{
    auto entry = volumes().find(id);
    return entry != volumes().end() ? entry->second : nullptr;
}

TestVolume* unmounted_test_volume(dev_t id)
{
    auto entry = unmounted_volumes().find(id);
    return entry != unmounted_volumes().end() ? entry->second.get() : nullptr;
}

}  // namespace vfs_test
