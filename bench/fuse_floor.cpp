// The FUSE floor: a minimal file system held in memory, served through
// libfuse's high-level operations on one thread the way wfsmount is. Its
// figures show what the FUSE round trips alone cost on this machine, so that
// the mount comparison can tell the front end's own cost from the protocol's.
//
//   fuse_floor [-o busy_poll_us=N] [libfuse options] <mount point>
//
// It is served by wfsmount's own loop; with busy_poll_us (0 by default, which
// sleeps at once as libfuse's loop does) it polls for the next request as
// wfsmount does.
//
// It keeps regular files, directories and nothing else; every node lives in
// one map keyed by its full path. It lets the host kernel cache entries,
// attributes and file pages, since it is the only writer of its tree.

#define FUSE_USE_VERSION 35

#include "fuse/fuse_entry_point.h"

#include <fuse.h>
#include <fuse_opt.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

// Used for the entry, attribute and negative timeouts alike.
constexpr double CACHE_SECONDS = 60.0;

// mode carries both the type bits and the permission bits; data holds a regular file's contents
// and stays empty for directories.
struct Node {
    mode_t mode = 0;
    std::string data;
    timespec modified = {};
};

// Keyed by full path; in sorted order all paths that start with a directory's path lie in one
// contiguous range after it, which readdir and rmdir rely on.
std::map<std::string, Node> nodes;

timespec now()
{
    timespec time;
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

Node* find(const char* path)
{
    auto found = nodes.find(path);
    return found == nodes.end() ? nullptr : &found->second;
}

// "/a" gives "/" and "/a/b" gives "/a"; paths from FUSE begin with '/', so the slash is always
// found.
std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// True when the path names an entry directly inside `directory`.
bool is_child(const std::string& directory, const std::string& path)
{
    // For "/a": "/a/b" is a child, "/ab" fails the '/' test and "/a/b/c" fails the final search;
    // for "/" the search starts after the leading slash.
    if (path == directory || path.compare(0, directory.size(), directory) != 0)
        return false;
    size_t start = directory == "/" ? 1 : directory.size() + 1;
    if (directory != "/" && path[directory.size()] != '/')
        return false;
    return path.find('/', start) == std::string::npos;
}

// Fails with EEXIST for an existing path and ENOENT when the parent is missing or not a directory;
// otherwise operator[] creates the node.
int add_node(const char* path, mode_t mode)
{
    if (find(path) != nullptr)
        return -EEXIST;
    Node* parent = find(parent_of(path).c_str());
    if (parent == nullptr || !S_ISDIR(parent->mode))
        return -ENOENT;
    Node& node = nodes[path];
    node.mode = mode;
    node.modified = now();
    return 0;
}

// kernel_cache and the timeouts let the host kernel keep pages, entries, attributes and negative
// lookups for a minute.
void* floor_init(fuse_conn_info*, fuse_config* config)
{
    config->kernel_cache = 1;
    config->entry_timeout = CACHE_SECONDS;
    config->attr_timeout = CACHE_SECONDS;
    config->negative_timeout = CACHE_SECONDS;
    return nullptr;
}

int floor_getattr(const char* path, struct stat* stat, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    memset(stat, 0, sizeof(*stat));
    stat->st_mode = node->mode;
    // Directories report two links and files one; no link counts are kept.
    stat->st_nlink = S_ISDIR(node->mode) ? 2 : 1;
    stat->st_size = static_cast<off_t>(node->data.size());
    stat->st_blocks = (stat->st_size + 511) / 512;
    stat->st_mtim = node->modified;
    stat->st_ctim = node->modified;
    stat->st_atim = node->modified;
    return 0;
}

// Starting at upper_bound skips the directory itself; the walk stops at the first path without the
// prefix, and is_child drops deeper paths and siblings like "/ab"; offset is ignored and each
// filler call passes offset 0.
int floor_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t,
                  fuse_file_info*, fuse_readdir_flags)
{
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    std::string directory = path;
    for (auto entry = nodes.upper_bound(directory); entry != nodes.end(); ++entry) {
        if (entry->first.compare(0, directory.size(), directory) != 0)
            break;
        if (is_child(directory, entry->first)) {
            std::string name = entry->first.substr(entry->first.rfind('/') + 1);
            filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        }
    }
    return 0;
}

int floor_mknod(const char* path, mode_t mode, dev_t)
{
    // Only regular files are made; any other node type gets EINVAL.
    return S_ISREG(mode) ? add_node(path, mode) : -EINVAL;
}

int floor_create(const char* path, mode_t mode, fuse_file_info*)
{
    return add_node(path, S_IFREG | (mode & 07777));
}

int floor_mkdir(const char* path, mode_t mode)
{
    return add_node(path, S_IFDIR | (mode & 07777));
}

// Directories are refused with EISDIR.
int floor_unlink(const char* path)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    if (S_ISDIR(node->mode))
        return -EISDIR;
    nodes.erase(path);
    return 0;
}

int floor_rmdir(const char* path)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    std::string prefix = std::string(path) + "/";
    // The first key at or after path + "/" is a descendant exactly when the directory has any
    // entry.
    auto next = nodes.lower_bound(prefix);
    if (next != nodes.end() && next->first.compare(0, prefix.size(), prefix) == 0)
        return -ENOTEMPTY;
    nodes.erase(path);
    return 0;
}

int floor_rename(const char* old_path, const char* new_path, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    Node* node = find(old_path);
    if (node == nullptr)
        return -ENOENT;
    if (S_ISDIR(node->mode))
        return -EXDEV;  // the floor's workloads rename files only
    // The node is moved out before erase because it points into the entry being erased; operator[]
    // then replaces any node already at new_path.
    Node moved = std::move(*node);
    nodes.erase(old_path);
    nodes[new_path] = std::move(moved);
    return 0;
}

int floor_truncate(const char* path, off_t size, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    // Growing pads with zero bytes.
    node->data.resize(static_cast<size_t>(size));
    node->modified = now();
    return 0;
}

int floor_open(const char* path, fuse_file_info* info)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    // O_TRUNC empties the data without updating modified; keep_cache keeps the kernel's pages
    // across opens.
    if (info->flags & O_TRUNC)
        node->data.clear();
    info->keep_cache = 1;
    return 0;
}

int floor_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    // An offset at or past the end returns 0, which reads as end of file.
    size_t start = static_cast<size_t>(offset);
    if (start >= node->data.size())
        return 0;
    size_t count = std::min(size, node->data.size() - start);
    memcpy(buffer, node->data.data() + start, count);
    return static_cast<int>(count);
}

int floor_write(const char* path, const char* buffer, size_t size, off_t offset,
                fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    // A write past the end grows data first, zero-filling the gap; e.g. 10 bytes at offset 100 of
    // an empty file make it 110 bytes with bytes 0 to 99 zero.
    size_t end = static_cast<size_t>(offset) + size;
    if (end > node->data.size())
        node->data.resize(end);
    memcpy(node->data.data() + offset, buffer, size);
    node->modified = now();
    return static_cast<int>(size);
}

int floor_chmod(const char* path, mode_t mode, fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    // S_IFMT keeps the node's type; only the permission bits are replaced.
    node->mode = (node->mode & S_IFMT) | (mode & 07777);
    return 0;
}

int floor_chown(const char* path, uid_t, gid_t, fuse_file_info*)
{
    // Ownership is not stored; the call only checks that the path exists.
    return find(path) == nullptr ? -ENOENT : 0;
}

int floor_utimens(const char* path, const timespec times[2], fuse_file_info*)
{
    Node* node = find(path);
    if (node == nullptr)
        return -ENOENT;
    // Only the modification time, times[1], is kept; getattr reports it for all three times.
    node->modified = times[1];
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The root must exist before any add_node, since every parent lookup ends at "/".
    nodes["/"].mode = S_IFDIR | 0755;
    fuse_operations operations = {};
    operations.init = floor_init;
    operations.getattr = floor_getattr;
    operations.readdir = floor_readdir;
    operations.mknod = floor_mknod;
    operations.create = floor_create;
    operations.mkdir = floor_mkdir;
    operations.unlink = floor_unlink;
    operations.rmdir = floor_rmdir;
    operations.rename = floor_rename;
    operations.truncate = floor_truncate;
    operations.open = floor_open;
    operations.read = floor_read;
    operations.write = floor_write;
    operations.chmod = floor_chmod;
    operations.chown = floor_chown;
    operations.utimens = floor_utimens;
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    uint32_t busy_poll_us = 0;
    // The option's value is written at offset 0 of the busy_poll_us variable passed to
    // fuse_opt_parse.
    const fuse_opt options[] = {{"busy_poll_us=%u", 0, 0}, FUSE_OPT_END};
    if (fuse_opt_parse(&args, &busy_poll_us, options, nullptr) != 0)
        return 1;
    int result = wfsmount::run_fuse_main(&args, &operations, busy_poll_us);
    fuse_opt_free_args(&args);
    return result;
}
