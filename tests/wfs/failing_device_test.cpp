// Devices that fail while the journal writes: refused writes, a refused
// flush, short writes. The failure reaches the caller, the volume turns
// read-only, memory drops what never became durable, and the image holds
// only committed transactions. A write that fails with a host error reports
// that error, whichever of the journal's writes meets it.

#include "block_cache/cached_block_holder.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/failing_device_io.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/super_block.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::CrashRecorder;
using test_support::DeviceFault;
using wfs_test::Bytes;
using wfs_test::FailingDeviceIo;
using wfs_test::FailingTransfer;
using wfs_test::ImageFile;
using wfs_test::MountedVolume;
using wfs_test::pattern;
using wfs_test::VolumeImage;

using namespace wfs_test::small_volume;
constexpr int64_t DATA = 1000;
// The first transaction is synced before the fault; the second one fails.
constexpr int64_t FIRST_BLOCKS = 3;
// Large enough to be logged as soon as it is done.
constexpr int64_t LARGE_BLOCKS = 249;

// What the failing write or flush belongs to.
enum class Operation { sync, large_commit };

// Where in the operation's run of writes and flushes the fault starts.
enum class FaultPoint { log_write, super_block_write, flush_after_log, flush_after_super_block,
    flush_before_log_start };

struct FailureCase {
    const char* name;
    Operation operation;
    DeviceFault fault;
    FaultPoint point;
    // The failing transaction was on stable storage before the fault: it
    // must survive.
    bool logged;
};

void PrintTo(const FailureCase& failure, std::ostream* stream)
{
    *stream << failure.name;
}

void change_blocks(wfs::Volume& volume, wfs::Transaction& transaction, int64_t count,
    uint32_t version)
{
    for (int64_t block = DATA; block < DATA + count; block++) {
        fssh::CachedBlockHolder holder(volume.BlockCache());
        ASSERT_EQ(holder.SetToWritable(block, transaction.ID()), fssh::FSSH_OK);
        memcpy(holder.WritableData(), pattern(block, version, BLOCK_SIZE).data(), BLOCK_SIZE);
    }
}

fssh::status_code commit(wfs::Volume& volume, int64_t count, uint32_t version)
{
    wfs::Transaction transaction(&volume, DATA);
    change_blocks(volume, transaction, count, version);
    return transaction.Done();
}

int64_t failing_blocks(Operation operation)
{
    return operation == Operation::sync ? FIRST_BLOCKS + 2 : LARGE_BLOCKS;
}

// Content of the `count` blocks from DATA once version 1 (the first
// transaction) or version 2 (the failing one) is committed.
Bytes expected_blocks(int version, int64_t count)
{
    Bytes expected;
    for (int64_t block = DATA; block < DATA + count; block++) {
        Bytes content = version == 2 ? pattern(block, 2, BLOCK_SIZE)
            : block < DATA + FIRST_BLOCKS ? pattern(block, 1, BLOCK_SIZE)
                                          : Bytes(BLOCK_SIZE, 0);
        expected.insert(expected.end(), content.begin(), content.end());
    }
    return expected;
}

// The version the blocks of the image show, or -1 for neither.
int version_shown(const ImageFile& image, int64_t count)
{
    Bytes blocks = image.Read(DATA * BLOCK_SIZE, count * BLOCK_SIZE);
    for (int version = 2; version >= 1; version--) {
        if (blocks == expected_blocks(version, count))
            return version;
    }
    return -1;
}

class FailingDeviceTest : public testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override { ASSERT_EQ(image_.format_status(), fssh::FSSH_OK); }

    // The number of writes or flushes the operation makes before the fault
    // point, found by running it on a healthy copy of the volume.
    size_t SparedCalls(const FailureCase& failure)
    {
        std::string copy = scratch_ / "healthy.img";
        CrashRecorder::WriteFile(copy, image_.Contents());
        CrashRecorder recorder(copy);
        testing::internal::CaptureStdout();
        {
            MountedVolume volume(copy);
            EXPECT_EQ(volume.status(), fssh::FSSH_OK);
            Prepare(volume.volume());
            size_t writes_before = recorder.WriteCount();
            size_t flushes_before = recorder.Flushes().size();
            EXPECT_EQ(Run(volume.volume(), failure.operation), fssh::FSSH_OK);
            testing::internal::GetCapturedStdout();
            return CallsBefore(recorder, failure.point, writes_before, flushes_before);
        }
    }

    // Writes before a failing write, or flushes before a failing flush, of
    // the operation that began after `writes_before` writes and
    // `flushes_before` flushes.
    static size_t CallsBefore(const CrashRecorder& recorder, FaultPoint point,
        size_t writes_before, size_t flushes_before)
    {
        const auto& writes = recorder.Writes();
        size_t super_block = writes_before;
        while (writes[super_block].offset != wfs::SUPER_BLOCK_OFFSET)
            super_block++;
        size_t home = super_block + 1;
        switch (point) {
            case FaultPoint::log_write:
                return 0;
            case FaultPoint::super_block_write:
                return super_block - writes_before;
            case FaultPoint::flush_after_log:
                return FirstFlushAfter(recorder, writes_before + 1) - flushes_before;
            case FaultPoint::flush_after_super_block:
                return FirstFlushAfter(recorder, super_block + 1) - flushes_before;
            case FaultPoint::flush_before_log_start:
                return FirstFlushAfter(recorder, home + 1) - flushes_before;
        }
        return 0;
    }

    // The index of the first flush made with at least `writes` writes done.
    static size_t FirstFlushAfter(const CrashRecorder& recorder, size_t writes)
    {
        const std::vector<size_t>& flushes = recorder.Flushes();
        size_t index = 0;
        while (index < flushes.size() && flushes[index] < writes)
            index++;
        return index;
    }

    // The first transaction, synced: the durable state before the fault.
    void Prepare(wfs::Volume& volume)
    {
        ASSERT_EQ(commit(volume, FIRST_BLOCKS, 1), fssh::FSSH_OK);
        ASSERT_EQ(volume.Sync(), fssh::FSSH_OK);
    }

    static fssh::status_code Run(wfs::Volume& volume, Operation operation)
    {
        if (operation == Operation::large_commit)
            return commit(volume, LARGE_BLOCKS, 2);
        fssh::status_code status = commit(volume, FIRST_BLOCKS + 2, 2);
        return status != fssh::FSSH_OK ? status : volume.Sync();
    }

    Bytes Cached(wfs::Volume& volume, int64_t block)
    {
        fssh::CachedBlockHolder holder(volume.BlockCache());
        EXPECT_EQ(holder.SetTo(block), fssh::FSSH_OK);
        return Bytes(holder.Data(), holder.Data() + BLOCK_SIZE);
    }

    // Mounts `path` cleanly and returns the version it shows.
    int Remount(const std::string& path, int64_t count)
    {
        testing::internal::CaptureStdout();
        bool clean;
        {
            MountedVolume volume(path);
            clean = volume.status() == fssh::FSSH_OK && !volume->IsReadOnly();
        }
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(clean) << output;
        return version_shown(ImageFile(path), count);
    }

    VolumeImage image_{BLOCK_SIZE, SIZE};
    test_support::ScratchFolder scratch_;
};

TEST_P(FailingDeviceTest, ReportsTheErrorTurnsReadOnlyAndKeepsOnlyCommittedData)
{
    const FailureCase& failure = GetParam();
    size_t spared = SparedCalls(failure);
    int64_t count = failing_blocks(failure.operation);
    CrashRecorder recorder(image_.path());
    testing::internal::CaptureStdout();
    {
        MountedVolume volume(image_.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        Prepare(volume.volume());
        recorder.InjectFault(failure.fault, spared);
        EXPECT_EQ(Run(volume.volume(), failure.operation), fssh::FSSH_IO_ERROR);
        EXPECT_TRUE(volume->IsReadOnly());
        if (!failure.logged) {
            // Memory holds what the device holds, not the lost transaction.
            EXPECT_EQ(Cached(volume.volume(), DATA), pattern(DATA, 1, BLOCK_SIZE));
            EXPECT_EQ(Cached(volume.volume(), DATA + count - 1), Bytes(BLOCK_SIZE, 0));
        }
        // Nothing more is committed or written until the volume is mounted
        // again.
        EXPECT_NE(commit(volume.volume(), 1, 3), fssh::FSSH_OK);
        EXPECT_NE(volume->Sync(), fssh::FSSH_OK);
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("wfs: "), std::string::npos) << output;
    recorder.InjectFault(DeviceFault::none);

    // Both the image as the failing device left it and the part of it that
    // reached stable storage mount to a committed state.
    int lowest = failure.logged ? 2 : 1;
    int shown = Remount(image_.path(), count);
    EXPECT_GE(shown, lowest);
    std::string durable = scratch_ / "durable.img";
    CrashRecorder::WriteFile(durable, recorder.StateAfter(recorder.DurableWrites(recorder.WriteCount())));
    EXPECT_GE(Remount(durable, count), lowest);
}

const FailureCase failure_cases[] = {
    {"SyncRefusedLogWrite", Operation::sync, DeviceFault::refuse_writes, FaultPoint::log_write, false},
    {"SyncRefusedSuperBlockWrite", Operation::sync, DeviceFault::refuse_writes,
        FaultPoint::super_block_write, false},
    {"SyncShortLogWrite", Operation::sync, DeviceFault::short_writes, FaultPoint::log_write, false},
    {"SyncShortSuperBlockWrite", Operation::sync, DeviceFault::short_writes,
        FaultPoint::super_block_write, false},
    {"CommitShortSuperBlockWrite", Operation::large_commit, DeviceFault::short_writes,
        FaultPoint::super_block_write, false},
    {"SyncRefusedFlushAfterLog", Operation::sync, DeviceFault::refuse_flush,
        FaultPoint::flush_after_log, false},
    {"SyncRefusedFlushAfterSuperBlock", Operation::sync, DeviceFault::refuse_flush,
        FaultPoint::flush_after_super_block, false},
    {"SyncRefusedFlushBeforeLogStart", Operation::sync, DeviceFault::refuse_flush,
        FaultPoint::flush_before_log_start, true},
    {"CommitRefusedLogWrite", Operation::large_commit, DeviceFault::refuse_writes,
        FaultPoint::log_write, false},
    {"CommitShortLogWrite", Operation::large_commit, DeviceFault::short_writes,
        FaultPoint::log_write, false},
    {"CommitRefusedSuperBlockWrite", Operation::large_commit, DeviceFault::refuse_writes,
        FaultPoint::super_block_write, false},
    {"CommitRefusedFlushAfterLog", Operation::large_commit, DeviceFault::refuse_flush,
        FaultPoint::flush_after_log, false},
    {"CommitRefusedFlushAfterSuperBlock", Operation::large_commit, DeviceFault::refuse_flush,
        FaultPoint::flush_after_super_block, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailingDeviceTest, testing::ValuesIn(failure_cases),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Which of the journal's writes meets the failing device.
enum class FailingWrite {
    log,         // the log entry a sync writes
    home,        // the home blocks a sync writes after the logged entry
    write_back,  // the home blocks a commit writes back to make room in the log
};

struct DeviceErrorCase {
    const char* name;
    FailingWrite write;
    int error;
    fssh::status_code status;
    // Once the device works again, a sync writes what was owed; after a
    // failed log write the volume stays read-only instead.
    bool recovers;
};

void PrintTo(const DeviceErrorCase& error_case, std::ostream* stream)
{
    *stream << error_case.name;
}

class DeviceErrorTest : public testing::TestWithParam<DeviceErrorCase> {
protected:
    void SetUp() override { ASSERT_EQ(image_.format_status(), fssh::FSSH_OK); }

    // Commits version `version` of `count` blocks from `first` in one
    // transaction.
    static fssh::status_code CommitAt(wfs::Volume& volume, int64_t first, int64_t count,
                                      uint32_t version)
    {
        wfs::Transaction transaction(&volume, first);
        for (int64_t block = first; block < first + count; block++) {
            fssh::CachedBlockHolder holder(volume.BlockCache());
            EXPECT_EQ(holder.SetToWritable(block, transaction.ID()), fssh::FSSH_OK);
            memcpy(holder.WritableData(), pattern(block, version, BLOCK_SIZE).data(), BLOCK_SIZE);
        }
        return transaction.Done();
    }

    VolumeImage image_{BLOCK_SIZE, SIZE};
};

// The failing write's own error reaches the caller: neither a generic code
// nor, for a home block a sync could not write, a success.
TEST_P(DeviceErrorTest, CallerHearsTheDevicesOwnError)
{
    const DeviceErrorCase& error_case = GetParam();
    testing::internal::CaptureStdout();
    MountedVolume volume(image_.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    ASSERT_EQ(CommitAt(volume.volume(), DATA, FIRST_BLOCKS, 1), fssh::FSSH_OK);
    ASSERT_EQ(volume->Sync(), fssh::FSSH_OK);
    fssh::status_code status;
    if (error_case.write == FailingWrite::write_back) {
        // Two transactions logged at once fill the log; the third must
        // write their home blocks back first.
        ASSERT_EQ(CommitAt(volume.volume(), DATA, LARGE_BLOCKS, 2), fssh::FSSH_OK);
        ASSERT_EQ(CommitAt(volume.volume(), DATA + LARGE_BLOCKS, LARGE_BLOCKS, 2),
                  fssh::FSSH_OK);
        FailingDeviceIo failing(FailingTransfer::writes, error_case.error, DATA * BLOCK_SIZE,
                                (DATA + 2 * LARGE_BLOCKS) * BLOCK_SIZE);
        status = CommitAt(volume.volume(), DATA + 2 * LARGE_BLOCKS, LARGE_BLOCKS, 2);
    } else {
        ASSERT_EQ(CommitAt(volume.volume(), DATA, FIRST_BLOCKS, 2), fssh::FSSH_OK);
        bool log = error_case.write == FailingWrite::log;
        int64_t first = log ? LOG_START_BLOCK : DATA;
        int64_t end = log ? LOG_START_BLOCK + LOG_SIZE : DATA + FIRST_BLOCKS;
        FailingDeviceIo failing(FailingTransfer::writes, error_case.error, first * BLOCK_SIZE,
                                end * BLOCK_SIZE);
        status = volume->Sync();
    }
    EXPECT_EQ(status, error_case.status);
    fssh::status_code later = volume->Sync();
    testing::internal::GetCapturedStdout();
    if (error_case.recovers) {
        EXPECT_EQ(later, fssh::FSSH_OK);
        EXPECT_EQ(version_shown(image_, FIRST_BLOCKS), 2);
    } else {
        EXPECT_NE(later, fssh::FSSH_OK);
        EXPECT_TRUE(volume->IsReadOnly());
    }
}

const DeviceErrorCase device_error_cases[] = {
    {"LogWriteEIO", FailingWrite::log, EIO, fssh::FSSH_IO_ERROR, false},
    {"LogWriteENOSPC", FailingWrite::log, ENOSPC, fssh::FSSH_NO_SPACE, false},
    {"LogWriteEDQUOT", FailingWrite::log, EDQUOT, fssh::FSSH_EDQUOT, false},
    {"HomeWriteEIO", FailingWrite::home, EIO, fssh::FSSH_IO_ERROR, true},
    {"HomeWriteENOSPC", FailingWrite::home, ENOSPC, fssh::FSSH_NO_SPACE, true},
    {"WriteBackEIO", FailingWrite::write_back, EIO, fssh::FSSH_IO_ERROR, false},
    {"WriteBackENOSPC", FailingWrite::write_back, ENOSPC, fssh::FSSH_NO_SPACE, false},
};

INSTANTIATE_TEST_SUITE_P(Errors, DeviceErrorTest, testing::ValuesIn(device_error_cases),
    [](const testing::TestParamInfo<DeviceErrorCase>& info) {
        return std::string(info.param.name);
    });

// Format on a failing device reports the failure.
struct FormatFailure {
    const char* name;
    DeviceFault fault;
    size_t spared;
    fssh::status_code result;
};

// Format wipes the old superblock area and writes the empty bitmap directly
// (one write each on this volume), then logs its transaction, writes its
// home blocks and, last of all, the superblock.
constexpr size_t FORMAT_DIRECT_WRITES = 2;
// Spares every write of a whole format but the last one.
constexpr size_t ALL_BUT_LAST_WRITE = SIZE_MAX;

class FailingFormatTest : public testing::TestWithParam<FormatFailure> {};

// Formats the image behind `recorder`; the status Format returned.
fssh::status_code format_recorded(const std::string& path)
{
    int device = fssh::fssh_open(path.c_str(), fssh::FSSH_O_RDWR, 0);
    EXPECT_GE(device, 0);
    fssh::status_code status;
    testing::internal::CaptureStdout();
    {
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        status = volume.Format(device, "failing", BLOCK_SIZE, wfs::FORMAT_NO_INDICES);
    }
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    return status;
}

// The writes a whole format of a blank image makes.
size_t format_write_count()
{
    test_support::ScratchImage blank(static_cast<uint64_t>(SIZE));
    CrashRecorder recorder(blank.path());
    EXPECT_EQ(format_recorded(blank.path()), fssh::FSSH_OK);
    return recorder.WriteCount();
}

TEST_P(FailingFormatTest, ReportsTheErrorAndLeavesNoVolume)
{
    wfs_test::init_block_cache_once();
    const FormatFailure& failure = GetParam();
    size_t spared = failure.spared == ALL_BUT_LAST_WRITE ? format_write_count() - 1
                                                          : failure.spared;
    test_support::ScratchImage blank(static_cast<uint64_t>(SIZE));
    ASSERT_TRUE(blank.created());
    CrashRecorder recorder(blank.path());
    recorder.InjectFault(failure.fault, spared);
    EXPECT_EQ(format_recorded(blank.path()), failure.result);
    wfs::disk_super_block super_block = wfs_test::ImageFile(blank.path()).SuperBlock();
    EXPECT_FALSE(wfs::super_block_has_magic(super_block)) << "a failed format left a superblock";
}

const FormatFailure format_failures[] = {
    // The old superblock cannot be wiped.
    {"RefusedWipe", DeviceFault::refuse_writes, 0, fssh::FSSH_IO_ERROR},
    {"ShortWipe", DeviceFault::short_writes, 0, fssh::FSSH_IO_ERROR},
    // The empty bitmap cannot be written.
    {"RefusedBitmapWrite", DeviceFault::refuse_writes, 1, fssh::FSSH_ERROR},
    {"ShortBitmapWrite", DeviceFault::short_writes, 1, fssh::FSSH_ERROR},
    // The superblock, written after everything else.
    {"RefusedSuperBlockWrite", DeviceFault::refuse_writes, ALL_BUT_LAST_WRITE,
        fssh::FSSH_IO_ERROR},
    // The transaction's log write.
    {"RefusedLogWrite", DeviceFault::refuse_writes, FORMAT_DIRECT_WRITES, fssh::FSSH_IO_ERROR},
    {"ShortLogWrite", DeviceFault::short_writes, FORMAT_DIRECT_WRITES, fssh::FSSH_IO_ERROR},
    {"RefusedFlush", DeviceFault::refuse_flush, 0, fssh::FSSH_IO_ERROR},
    {"RefusedFlushBeforeLogStart", DeviceFault::refuse_flush, 2, fssh::FSSH_IO_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailingFormatTest, testing::ValuesIn(format_failures),
    [](const testing::TestParamInfo<FormatFailure>& info) { return std::string(info.param.name); });

}  // namespace
