#pragma once

// The calls a crash workload makes, two ways: through the in-process
// kernel's calls on a mounted volume, or through the host's system calls on a
// FUSE mount. Paths are below the root each was made for ("/a/b"; "" is the
// root itself). Each call gives 0, or a negative code (kernel status or
// -errno) on failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace crash_test {

using Bytes = std::vector<uint8_t>;

class FileCalls {
public:
    virtual ~FileCalls() = default;

    // Creates the file (it must not exist) and writes `content` into it.
    virtual int Create(const std::string& path, const Bytes& content) = 0;
    virtual int Write(const std::string& path, int64_t offset, const Bytes& data) = 0;
    virtual int Truncate(const std::string& path, int64_t size) = 0;
    virtual int MakeDirectory(const std::string& path) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int RemoveDirectory(const std::string& path) = 0;
    virtual int ChangeMode(const std::string& path, uint32_t mode) = 0;
    // Creates or overwrites a string attribute of the node.
    virtual int WriteAttribute(const std::string& path, const std::string& name,
                               const Bytes& value) = 0;
    virtual int SyncFile(const std::string& path) = 0;
    virtual int SyncVolume() = 0;

    // Whether attribute writes reach the volume this way; a workload leaves
    // them out when they do not.
    virtual bool HasAttributes() const = 0;
    // Whether a returned fsync, or a returned volume sync, promises that the
    // file's content (or every file's) survives a crash.
    virtual bool FsyncIsDurable() const = 0;
    virtual bool SyncIsDurable() const = 0;
};

// The kernel's calls below the kernel path `root`.
std::unique_ptr<FileCalls> kernel_file_calls(std::string root);
// The host's calls below the host folder `root`.
std::unique_ptr<FileCalls> host_file_calls(std::string root);

}  // namespace crash_test
