/*
 * Carries out the crash workload's file operations through the in-process kernel's calls on a
 * volume mounted under a root path. Each path is the root joined to the workload's path and is
 * looked up from the current directory (-1). Contents go through a descriptor that write_and_close
 * writes at a position and then closes, so a descriptor opened here is closed before its call
 * returns. Failures come back as the kernel's negative status codes.
 */
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "tests/crash/file_calls.h"
#include "vfs/attribute_calls.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/stat_calls.h"
#include "vfs/sync.h"
#include "vfs/write_stat_mask.h"
#include "wfs/format/inode_record.h"

namespace crash_test {

namespace {

// Writes all of `data` at `position`; the descriptor is closed.
int write_and_close(int fd, int64_t position, const Bytes& data)
{
    // An empty buffer skips the write and counts as fully written, so creating an empty file still
    // succeeds; otherwise `written` is a byte count or a negative status.
    ssize_t written = data.empty() ? 0 : fssh::kern_write(fd, position, data.data(), data.size());
    (void)fssh::kern_close(fd);  // the write's answer is the one that counts
    if (written < 0)
        return static_cast<int>(written);
    // A short write, such as 3000 of 4096 bytes, has no status of its own, so it is reported as an
    // I/O error.
    if (static_cast<size_t>(written) != data.size())
        return fssh::FSSH_IO_ERROR;
    return 0;
}

class KernelFileCalls : public FileCalls {
public:
    explicit KernelFileCalls(std::string root) : root_(std::move(root)) {}

    int Create(const std::string& path, const Bytes& content) override
    {
        // FSSH_O_EXCL makes Create fail when the name already exists instead of writing over that
        // file.
        int fd = fssh::kern_open(-1, On(path), fssh::FSSH_O_CREAT | fssh::FSSH_O_EXCL
                                                   | fssh::FSSH_O_RDWR, 0644);
        return fd < 0 ? fd : write_and_close(fd, 0, content);
    }
    int Write(const std::string& path, int64_t offset, const Bytes& data) override
    {
        int fd = fssh::kern_open(-1, On(path), fssh::FSSH_O_RDWR, 0);
        return fd < 0 ? fd : write_and_close(fd, offset, data);
    }
    int Truncate(const std::string& path, int64_t size) override
    {
        fssh::kernel_stat stat{};
        // Only st_size is applied because the mask is FSSH_STAT_SIZE; the zeroed other fields are
        // ignored.
        stat.st_size = size;
        return fssh::kern_write_stat(-1, On(path), false, &stat, sizeof(stat),
                                     fssh::FSSH_STAT_SIZE);
    }
    int MakeDirectory(const std::string& path) override
    {
        return fssh::kern_create_dir(-1, On(path), 0755);
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        // The target is built here and not with On(), because On() keeps a single buffer and a
        // second call would overwrite the source path still being passed.
        return fssh::kern_rename(-1, On(from), -1, (root_ + to).c_str());
    }
    int Unlink(const std::string& path) override { return fssh::kern_unlink(-1, On(path)); }
    int RemoveDirectory(const std::string& path) override
    {
        return fssh::kern_remove_dir(-1, On(path));
    }
    int ChangeMode(const std::string& path, uint32_t mode) override
    {
        fssh::kernel_stat stat{};
        stat.st_mode = mode;
        return fssh::kern_write_stat(-1, On(path), false, &stat, sizeof(stat),
                                     fssh::FSSH_STAT_MODE);
    }
    int WriteAttribute(const std::string& path, const std::string& name,
                       const Bytes& value) override
    {
        // FSSH_O_CREAT creates a missing attribute with the string type; its value is then written
        // from offset 0.
        int fd = fssh::kern_open_attr(-1, On(path), name.c_str(), wfs::TYPE_STRING,
                                      fssh::FSSH_O_CREAT | fssh::FSSH_O_RDWR);
        return fd < 0 ? fd : write_and_close(fd, 0, value);
    }
    int SyncFile(const std::string& path) override
    {
        // The file is opened read-only only to get a descriptor to sync.
        int fd = fssh::kern_open(-1, On(path), fssh::FSSH_O_RDONLY, 0);
        if (fd < 0)
            return fd;
        int status = fssh::kern_fsync(fd);
        (void)fssh::kern_close(fd);  // the sync's answer is the one that counts
        return status;
    }
    int SyncVolume() override { return fssh::kern_sync(); }

    bool HasAttributes() const override { return true; }
    // The module's fsync only writes the stream back, which file writes have
    // done already: the file's size, blocks and name stay in the unwritten
    // log until the volume is synced.
    bool FsyncIsDurable() const override { return true; }
    bool SyncIsDurable() const override { return true; }

private:
    // The returned pointer points into full_ and stays valid only until the next On() call on this
    // object.
    const char* On(const std::string& path)
    {
        full_ = root_ + path;
        return full_.c_str();
    }

    std::string root_;
    std::string full_;
};

}  // namespace

std::unique_ptr<FileCalls> kernel_file_calls(std::string root)
{
    return std::make_unique<KernelFileCalls>(std::move(root));
}

}  // namespace crash_test
