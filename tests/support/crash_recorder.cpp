/*
 * Records the writes and flushes that reach one file or block device, and rebuilds the content a
 * crash could leave behind. The constructor reads the starting content and installs the static
 * RecorderHooks entries in the host's device I/O table. Each hook asks the single active_recorder
 * whether the descriptor is the recorded one, applies any injected fault, passes the call on to
 * the host's own entries and notes what succeeded. StateAfter and StateWithSubset replay the
 * recorded writes over that starting content.
 */
#include "tests/support/crash_recorder.h"

#include "kernel/host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace test_support {

namespace {

// The one recorder the hooks consult; while it is null, every call goes straight to the host.
CrashRecorder* active_recorder = nullptr;
constexpr size_t SECTOR_SIZE = 512;

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> content;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return content;
    off_t size = lseek(fd, 0, SEEK_END);
    content.resize(static_cast<size_t>(size));
    EXPECT_EQ(pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(size));
    close(fd);
    return content;
}

}  // namespace

// The entries swapped into the host's device I/O table.
struct RecorderHooks {
    static ssize_t Write(int fd, const void* buffer, size_t size)
    {
        const fssh::host::device_io_calls& host = fssh::host::host_device_io();
        if (active_recorder == nullptr || !active_recorder->Records(fd))
            return host.write(fd, buffer, size);
        // write takes no offset, so the current file position is read before the call advances it;
        // that position is where the recorded bytes land.
        off_t offset = lseek(fd, 0, SEEK_CUR);
        size_t allowed;
        if (!active_recorder->AdmitWrite(size, &allowed)) {
            errno = EIO;
            return -1;
        }
        ssize_t written = host.write(fd, buffer, allowed);
        // Only bytes the host accepted are recorded, so a failed host write adds nothing to the
        // record.
        if (written > 0)
            active_recorder->Record(offset, buffer, static_cast<size_t>(written));
        return written;
    }

    static ssize_t PositionedWrite(int fd, const void* buffer, size_t size, off_t offset)
    {
        const fssh::host::device_io_calls& host = fssh::host::host_device_io();
        if (active_recorder == nullptr || !active_recorder->Records(fd))
            return host.pwrite(fd, buffer, size, offset);
        size_t allowed;
        if (!active_recorder->AdmitWrite(size, &allowed)) {
            errno = EIO;
            return -1;
        }
        ssize_t written = host.pwrite(fd, buffer, allowed, offset);
        if (written > 0)
            active_recorder->Record(offset, buffer, static_cast<size_t>(written));
        return written;
    }

    static int Flush(int fd)
    {
        const fssh::host::device_io_calls& host = fssh::host::host_device_io();
        // Skipping is checked before Records, so a skipped file returns success without reaching
        // the host or the fault, even when it is the recorded file.
        if (active_recorder != nullptr && active_recorder->SkipsFlushesOf(fd))
            return 0;
        if (active_recorder == nullptr || !active_recorder->Records(fd))
            return host.flush(fd);
        if (!active_recorder->AdmitFlush()) {
            errno = EIO;
            return -1;
        }
        int result = host.flush(fd);
        if (result == 0)
            active_recorder->NoteFlush();
        return result;
    }
};

CrashRecorder::CrashRecorder(const std::string& path) : initial_(read_file(path))
{
    EXPECT_EQ(active_recorder, nullptr) << "only one recorder at a time";
    struct stat file;
    EXPECT_EQ(stat(path.c_str(), &file), 0) << path;
    device_ = file.st_dev;
    inode_ = file.st_ino;
    special_device_ = file.st_rdev;
    // A block device is matched by its device number, since another node for the same device has a
    // different inode; a regular file is matched by device and inode.
    block_device_ = S_ISBLK(file.st_mode);
    active_recorder = this;
    fssh::host::device_io_calls& calls = fssh::host::device_io();
    calls.write = &RecorderHooks::Write;
    calls.pwrite = &RecorderHooks::PositionedWrite;
    calls.flush = &RecorderHooks::Flush;
}

CrashRecorder::~CrashRecorder()
{
    fssh::host::device_io() = fssh::host::host_device_io();
    active_recorder = nullptr;
}

void CrashRecorder::InjectFault(DeviceFault fault, size_t spared)
{
    fault_ = fault;
    spared_ = spared;
}

bool CrashRecorder::Records(int fd) const
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return false;
    if (block_device_)
        return S_ISBLK(file.st_mode) && file.st_rdev == special_device_;
    return file.st_dev == device_ && file.st_ino == inode_;
}

void CrashRecorder::SkipFlushesOf(const std::string& path)
{
    struct stat file;
    ASSERT_EQ(stat(path.c_str(), &file), 0) << path;
    skipped_device_ = file.st_dev;
    skipped_inode_ = file.st_ino;
}

bool CrashRecorder::SkipsFlushesOf(int fd) const
{
    struct stat file;
    return skipped_inode_ != 0 && fstat(fd, &file) == 0 && file.st_dev == skipped_device_
        && file.st_ino == skipped_inode_;
}

bool CrashRecorder::AdmitWrite(size_t size, size_t* allowed)
{
    *allowed = size;
    if (fault_ != DeviceFault::refuse_writes && fault_ != DeviceFault::short_writes)
        return true;
    if (spared_ > 0) {
        spared_--;
        return true;
    }
    // Past the spared calls, refusal fails the write, and a short write passes on half the whole
    // sectors: 4096 bytes pass on 2048, 1500 pass on 512, and 600 pass on none.
    if (fault_ == DeviceFault::refuse_writes)
        return false;
    // Devices write whole sectors: half of the sectors, rounded down.
    *allowed = size / 2 / SECTOR_SIZE * SECTOR_SIZE;
    return true;
}

bool CrashRecorder::AdmitFlush()
{
    if (fault_ != DeviceFault::refuse_flush)
        return true;
    // spared_ is one counter shared by writes and flushes; only calls of the injected kind use it
    // up.
    if (spared_ > 0) {
        spared_--;
        return true;
    }
    return false;
}

void CrashRecorder::Record(off_t offset, const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    writes_.push_back(RecordedWrite{offset, std::vector<uint8_t>(bytes, bytes + size)});
}

size_t CrashRecorder::DurableWrites(size_t count) const
{
    // flushes_ grows with the write count, so the last entry not above count wins: with flushes
    // {3, 7}, count 5 gives 3, count 10 gives 7 and count 2 gives 0.
    size_t durable = 0;
    for (size_t flushed : flushes_) {
        if (flushed <= count)
            durable = flushed;
    }
    return durable;
}

void CrashRecorder::Apply(std::vector<uint8_t>* content, const RecordedWrite& write) const
{
    size_t end = static_cast<size_t>(write.offset) + write.data.size();
    // A write past the end grows the content, filling any gap with zero bytes.
    if (content->size() < end)
        content->resize(end);
    std::copy(write.data.begin(), write.data.end(), content->begin() + write.offset);
}

std::vector<uint8_t> CrashRecorder::StateAfter(size_t count) const
{
    std::vector<uint8_t> content = initial_;
    for (size_t index = 0; index < count && index < writes_.size(); index++)
        Apply(&content, writes_[index]);
    return content;
}

std::vector<uint8_t> CrashRecorder::StateWithSubset(size_t durable, size_t end,
    uint32_t seed) const
{
    std::vector<uint8_t> content = StateAfter(durable);
    // The generator depends only on the seed, so a seed picks the same subset every time; writes
    // are applied in order, so a later kept write covers an earlier one.
    std::mt19937 random(seed);
    for (size_t index = durable; index < end && index < writes_.size(); index++) {
        if (random() % 2 == 0)
            Apply(&content, writes_[index]);
    }
    return content;
}

void CrashRecorder::WriteFile(const std::string& path, const std::vector<uint8_t>& content)
{
    // Overwritten in place and cut to size rather than truncated first: a
    // file truncated and written again is flushed by some host file systems
    // when it is closed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    // Truncating after the write shortens a file that was longer than the new content.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
    close(fd);
}

}  // namespace test_support
