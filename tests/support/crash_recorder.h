#pragma once

// Records every write and flush that reaches one device or image file through
// the host's device I/O table, and presents the states a power cut could leave
// behind: every write up to some point, or the writes made before a flush plus
// any subset of those after it. It can also make the device misbehave: refuse
// writes, refuse a flush, or write only part of what it is given.
//
// One recorder is active at a time; it puts the host's table back when it goes
// away. Writes to other files pass through untouched.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

enum class DeviceFault {
    none,
    refuse_writes,  // writes fail with EIO
    refuse_flush,   // flushes fail with EIO
    short_writes,   // writes keep only the first half of their 512-byte sectors
};

struct RecordedWrite {
    off_t offset;
    std::vector<uint8_t> data;
};

class CrashRecorder {
public:
    // Starts recording the file at `path`; its content now is the state
    // before the first recorded write.
    explicit CrashRecorder(const std::string& path);
    ~CrashRecorder();
    CrashRecorder(const CrashRecorder&) = delete;
    CrashRecorder& operator=(const CrashRecorder&) = delete;

    // From now on the device misbehaves as `fault`, after letting `spared`
    // more calls of the kind it affects (writes, or flushes) pass.
    void InjectFault(DeviceFault fault, size_t spared = 0);

    // Flushes of the file at `path` (which must exist) succeed at once,
    // without reaching the host: a scratch image whose content is thrown away
    // needs no stable storage, and host flushes are slow.
    void SkipFlushesOf(const std::string& path);

    // Writes that reached the file, in order (a short write with the bytes it
    // kept).
    const std::vector<RecordedWrite>& Writes() const { return writes_; }
    size_t WriteCount() const { return writes_.size(); }

    // For each successful flush, the number of writes made before it.
    const std::vector<size_t>& Flushes() const { return flushes_; }

    // The writes on stable storage when `count` writes have been made: those
    // before the last flush among them.
    size_t DurableWrites(size_t count) const;

    // The file as a crash after the first `count` writes leaves it.
    std::vector<uint8_t> StateAfter(size_t count) const;

    // The file as a crash leaves it that kept the first `durable` writes and,
    // of the writes from there up to `end`, a random subset chosen by `seed`.
    std::vector<uint8_t> StateWithSubset(size_t durable, size_t end, uint32_t seed) const;

    // Replaces the content of the file at `path` by `content`.
    static void WriteFile(const std::string& path, const std::vector<uint8_t>& content);

private:
    friend struct RecorderHooks;

    bool Records(int fd) const;
    bool SkipsFlushesOf(int fd) const;
    // Applies the fault to a write of `size` bytes: false when it is refused,
    // otherwise the bytes to pass on in *allowed.
    bool AdmitWrite(size_t size, size_t* allowed);
    bool AdmitFlush();
    void Record(off_t offset, const void* data, size_t size);
    void NoteFlush() { flushes_.push_back(writes_.size()); }
    void Apply(std::vector<uint8_t>* content, const RecordedWrite& write) const;

    dev_t device_;
    ino_t inode_;
    dev_t special_device_;
    bool block_device_;
    dev_t skipped_device_ = 0;
    ino_t skipped_inode_ = 0;
    std::vector<uint8_t> initial_;
    std::vector<RecordedWrite> writes_;
    std::vector<size_t> flushes_;
    DeviceFault fault_ = DeviceFault::none;
    size_t spared_ = 0;
};

}  // namespace test_support
