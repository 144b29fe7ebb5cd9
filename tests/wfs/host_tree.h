#pragma once

// A directory tree as the host sees it (through a FUSE mount or in a local
// folder): every path below the root with its kind, permission bits, owner,
// size, the SHA-256 of a file's contents and a link's target.

#include "tests/wfs/sha256.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace wfs_test {

struct HostEntry {
    std::string kind;  // "dir", "file", "symlink" or "other"
    uint32_t mode = 0;  // permission bits
    int64_t uid = -1;
    int64_t gid = -1;
    int64_t size = -1;
    std::string sha256;  // files
    std::string target;  // links
    std::string error;   // what could not be read, if anything

    bool operator==(const HostEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const HostEntry& entry)
{
    return out << "{" << entry.kind << " " << std::oct << entry.mode << std::dec << " "
               << entry.uid << ":" << entry.gid << " size " << entry.size << " " << entry.sha256
               << entry.target << entry.error << "}";
}

using HostTree = std::map<std::string, HostEntry>;

inline std::string read_host_file(const std::string& path, std::string* error)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *error = "open: " + std::to_string(errno);
        return "";
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0)
            *error = "read: " + std::to_string(errno);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    close(fd);
    return sha256_hex(bytes);
}

inline HostEntry read_host_entry(const std::string& path)
{
    HostEntry entry;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        entry.error = "lstat: " + std::to_string(errno);
        return entry;
    }
    entry.mode = status.st_mode & 07777;
    entry.uid = status.st_uid;
    entry.gid = status.st_gid;
    entry.size = status.st_size;
    if (S_ISDIR(status.st_mode)) {
        entry.kind = "dir";
    } else if (S_ISREG(status.st_mode)) {
        entry.kind = "file";
        entry.sha256 = read_host_file(path, &entry.error);
    } else if (S_ISLNK(status.st_mode)) {
        entry.kind = "symlink";
        std::vector<char> target(static_cast<size_t>(status.st_size) + 2);
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            entry.error = "readlink: " + std::to_string(errno);
        else
            entry.target.assign(target.data(), static_cast<size_t>(length));
    } else {
        entry.kind = "other";
    }
    return entry;
}

// Adds `directory` (as `relative`) and everything below it to `tree`.
inline void read_host_directory(const std::string& directory, const std::string& relative,
                                HostTree* tree)
{
    (*tree)[relative] = read_host_entry(directory);
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        (*tree)[relative].error = "opendir: " + std::to_string(errno);
        return;
    }
    std::vector<std::string> names;
    while (dirent* item = readdir(listing)) {
        std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        std::string child = relative == "." ? name : relative + "/" + name;
        HostEntry entry = read_host_entry(path);
        if (entry.kind == "dir")
            read_host_directory(path, child, tree);
        else
            (*tree)[child] = entry;
    }
}

// The whole tree below `root`, which is listed as ".".
inline HostTree read_host_tree(const std::string& root)
{
    HostTree tree;
    read_host_directory(root, ".", &tree);
    return tree;
}

}  // namespace wfs_test
