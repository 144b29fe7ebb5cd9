#pragma once

// A seeded random sequence of file system calls applied the same way below
// two host folders (a FUSE mount and a local folder): creates, writes at
// random offsets, appends, truncations up and down, renames of files and
// directories (across directories and over existing targets), directories
// made and removed, short and long symbolic links, unlinks, permission and
// owner changes. Each call's result (byte count, 0, or -errno) is returned
// for both folders so that the caller can compare them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wfs_test {

struct StepResult {
    std::string description;
    int64_t first;
    int64_t second;
};

class HostWorkload {
public:
    // Paths are made below the folders `first` and `second`; files stay
    // below `max_size` bytes.
    HostWorkload(uint32_t seed, std::string first, std::string second, int64_t max_size)
        : random_(seed), first_(std::move(first)), second_(std::move(second)),
          max_size_(max_size)
    {
    }

    StepResult Step()
    {
        int choice = Pick(100);
        std::string path = RandomPath();
        if (choice < 10)
            return Both("create " + path, [&](const std::string& root) {
                return CreateFile(root + path);
            });
        if (choice < 25)
            return Write(path, false);
        if (choice < 33)
            return Write(path, true);
        if (choice < 41) {
            int64_t size = RandomSize();
            return Both("truncate " + path + " to " + std::to_string(size),
                        [&](const std::string& root) {
                            return Result(truncate((root + path).c_str(), size));
                        });
        }
        if (choice < 53) {
            // Sometimes below the source itself.
            std::string target = Pick(6) == 0 ? path + "/" + Name() : RandomPath();
            return Both("rename " + path + " to " + target, [&](const std::string& root) {
                return Result(rename((root + path).c_str(), (root + target).c_str()));
            });
        }
        if (choice < 65)
            return Both("mkdir " + path, [&](const std::string& root) {
                return Result(mkdir((root + path).c_str(), 0755));
            });
        if (choice < 71)
            return Both("rmdir " + path, [&](const std::string& root) {
                return Result(rmdir((root + path).c_str()));
            });
        if (choice < 75) {
            std::string target = LinkTarget();
            return Both("symlink " + path + " (" + std::to_string(target.size()) + " bytes)",
                        [&](const std::string& root) {
                            return Result(symlink(target.c_str(), (root + path).c_str()));
                        });
        }
        if (choice < 88)
            return Both("unlink " + path, [&](const std::string& root) {
                return Result(unlink((root + path).c_str()));
            });
        if (choice < 95) {
            mode_t mode = static_cast<mode_t>(0700 | Pick(0100));
            return Both("chmod " + path, [&](const std::string& root) {
                return Result(chmod((root + path).c_str(), mode));
            });
        }
        uid_t uid = static_cast<uid_t>(Pick(1000));
        gid_t gid = static_cast<gid_t>(Pick(1000));
        return Both("chown " + path, [&](const std::string& root) {
            // New entries take the group of their directory on one side and
            // of the caller on the other: directories keep their group.
            struct stat status;
            bool directory = lstat((root + path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            return Result(lchown((root + path).c_str(), uid, directory ? static_cast<gid_t>(-1) : gid));
        });
    }

private:
    int Pick(int count) { return static_cast<int>(random_() % static_cast<uint32_t>(count)); }

    std::string Name()
    {
        static const char* const names[] = {"a", "b", "c", "d"};
        return names[Pick(4)];
    }

    // Up to three levels below the folder, most often one or two, so that
    // most paths have a parent that exists.
    std::string RandomPath()
    {
        std::string path = "/" + Name();
        int roll = Pick(20);
        for (int depth = roll < 10 ? 0 : roll < 17 ? 1 : 2; depth > 0; depth--)
            path += "/" + Name();
        return path;
    }

    // Sizes that reach the indirect and double indirect levels now and then.
    int64_t RandomSize()
    {
        switch (Pick(4)) {
            case 0:
                return Pick(4096);
            case 1:
                return Pick(65536);
            default:
                return static_cast<int64_t>(random_() % static_cast<uint64_t>(max_size_));
        }
    }

    // Short targets stay in the inode, long ones go to the data stream; none
    // names anything that exists.
    std::string LinkTarget()
    {
        size_t length = Pick(2) == 0 ? 1 + Pick(100) : 144 + Pick(800);
        std::string target;
        while (target.size() < length)
            target += "t" + std::to_string(Pick(1000000)) + "/";
        target.resize(length);
        if (target.back() == '/')
            target.back() = 'z';
        return target;
    }

    StepResult Write(const std::string& path, bool append)
    {
        int64_t offset = append ? 0 : RandomSize();
        size_t length = 1 + static_cast<size_t>(Pick(append ? 16384 : 65536));
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random_());
        std::string description = (append ? "append " : "write ") + std::to_string(length)
            + " bytes at " + std::to_string(offset) + " to " + path;
        return Both(description, [&](const std::string& root) -> int64_t {
            int fd = open((root + path).c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : 0), 0644);
            if (fd < 0)
                return -errno;
            ssize_t written = append ? write(fd, bytes.data(), bytes.size())
                                     : pwrite(fd, bytes.data(), bytes.size(), offset);
            int64_t result = written < 0 ? -errno : written;
            if (close(fd) != 0 && result >= 0)
                result = -errno;
            return result;
        });
    }

    static int64_t CreateFile(const std::string& path)
    {
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0)
            return -errno;
        return close(fd) == 0 ? 0 : -errno;
    }

    static int64_t Result(int result) { return result == 0 ? 0 : -errno; }

    template <typename Call>
    StepResult Both(std::string description, Call call)
    {
        int64_t first = call(first_);
        int64_t second = call(second_);
        return {std::move(description), first, second};
    }

    std::mt19937 random_;
    std::string first_;
    std::string second_;
    int64_t max_size_;
};

}  // namespace wfs_test
