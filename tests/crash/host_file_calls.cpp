/*
 * Carries out each FileCalls call through host system calls on paths under a folder, returning 0
 * or -errno. Writes open the file, pwrite at the given offset and close it. Attribute writes are
 * always refused, and a volume sync calls sync() and reports success.
 */
#include "tests/crash/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace crash_test {

namespace {

// A negative return means failure, so errno is read only then; any other return becomes 0. For
// example, mkdir returning -1 with errno EEXIST gives -EEXIST.
int result(int value)
{
    return value < 0 ? -errno : 0;
}

// Writes all of `data` at `position`; the descriptor is closed.
int write_and_close(int fd, int64_t position, const Bytes& data)
{
    // Empty data skips pwrite, so written stays 0, matches size 0 and the call returns 0.
    ssize_t written = data.empty() ? 0 : pwrite(fd, data.data(), data.size(), position);
    // errno is saved before close, which could overwrite it.
    int error = errno;
    close(fd);
    if (written < 0)
        return -error;
    // A short write, such as 100 of 4096 bytes, gives -EIO.
    return static_cast<size_t>(written) == data.size() ? 0 : -EIO;
}

class HostFileCalls : public FileCalls {
public:
    explicit HostFileCalls(std::string root) : root_(std::move(root)) {}

    int Create(const std::string& path, const Bytes& content) override
    {
        // O_EXCL makes an existing path fail with -EEXIST, as Create requires.
        int fd = open(On(path).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        return fd < 0 ? -errno : write_and_close(fd, 0, content);
    }
    int Write(const std::string& path, int64_t offset, const Bytes& data) override
    {
        int fd = open(On(path).c_str(), O_RDWR);
        return fd < 0 ? -errno : write_and_close(fd, offset, data);
    }
    int Truncate(const std::string& path, int64_t size) override
    {
        return result(truncate(On(path).c_str(), size));
    }
    int MakeDirectory(const std::string& path) override
    {
        return result(mkdir(On(path).c_str(), 0755));
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        return result(rename(On(from).c_str(), On(to).c_str()));
    }
    int Unlink(const std::string& path) override { return result(unlink(On(path).c_str())); }
    int RemoveDirectory(const std::string& path) override
    {
        return result(rmdir(On(path).c_str()));
    }
    int ChangeMode(const std::string& path, uint32_t mode) override
    {
        return result(chmod(On(path).c_str(), mode));
    }
    int WriteAttribute(const std::string&, const std::string&, const Bytes&) override
    {
        return -ENOTSUP;
    }
    int SyncFile(const std::string& path) override
    {
        int fd = open(On(path).c_str(), O_RDONLY);
        if (fd < 0)
            return -errno;
        // The fsync status is taken before close, so close cannot change it.
        int status = result(fsync(fd));
        close(fd);
        return status;
    }
    int SyncVolume() override
    {
        // sync() returns nothing, so there is no status to pass on.
        sync();
        return 0;
    }

    // The mount has no attribute calls, and neither fsync nor sync reach the
    // volume's log through it.
    bool HasAttributes() const override { return false; }
    bool FsyncIsDurable() const override { return true; }
    bool SyncIsDurable() const override { return false; }

private:
    // Paths start with "/" or are "" for the root, so "/mnt" and "/a/b" give "/mnt/a/b".
    std::string On(const std::string& path) const { return root_ + path; }

    std::string root_;
};

}  // namespace

std::unique_ptr<FileCalls> host_file_calls(std::string root)
{
    return std::make_unique<HostFileCalls>(std::move(root));
}

}  // namespace crash_test
