// The crash recorder the journal tests build on: what it records on image
// files and loop devices, the crash states it presents, and the faults it
// injects.

#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::CrashRecorder;
using test_support::DeviceFault;
using Bytes = std::vector<uint8_t>;

// Every sample write covers one BLOCK; IMAGE_SIZE holds 64 such blocks, and each state the
// recorder returns is expected to have exactly this size.
constexpr size_t BLOCK = 1024;
constexpr uint64_t IMAGE_SIZE = 64 * 1024;

// filled(0) matches a block that no recorded write touched, which the durable-state checks below
// rely on.
Bytes filled(uint8_t value)
{
    return Bytes(BLOCK, value);
}

// Writes `data` at `offset` through the kernel's device layer.
ssize_t write_block(int device, off_t offset, const Bytes& data)
{
    return fssh::fssh_pwrite(device, offset, data.data(), data.size());
}

// Returns 0 on success; the recorder marks the write count at a successful flush as the point up
// to which writes are durable.
int flush(int device)
{
    return fssh::fssh_ioctl(device, fssh::IOCTL_FLUSH_WRITE_CACHE, nullptr, 0);
}

// offset + BLOCK must stay within the state.
Bytes block_of(const Bytes& state, off_t offset)
{
    return Bytes(state.begin() + offset, state.begin() + offset + BLOCK);
}

// Three writes, a flush, then two more writes that a crash may lose.
void write_sample(int device)
{
    ASSERT_EQ(write_block(device, 0, filled(1)), static_cast<ssize_t>(BLOCK));
    ASSERT_EQ(write_block(device, BLOCK, filled(2)), static_cast<ssize_t>(BLOCK));
    // Block 0 is written a second time, so the durable state has to show the later content 3
    // rather than 1.
    ASSERT_EQ(write_block(device, 0, filled(3)), static_cast<ssize_t>(BLOCK));
    ASSERT_EQ(flush(device), 0);
    ASSERT_EQ(write_block(device, 2 * BLOCK, filled(4)), static_cast<ssize_t>(BLOCK));
    ASSERT_EQ(write_block(device, 3 * BLOCK, filled(5)), static_cast<ssize_t>(BLOCK));
}

void expect_sample_recorded(const CrashRecorder& recorder, const Bytes& device_content)
{
    // Flushes() holds the write count at each flush, here {3}; DurableWrites(n) counts the writes
    // before the last flush at or before n, so 5 gives 3 and 2 gives 0.
    ASSERT_EQ(recorder.WriteCount(), 5u);
    EXPECT_EQ(recorder.Writes()[2].offset, 0);
    EXPECT_EQ(recorder.Writes()[3].offset, static_cast<off_t>(2 * BLOCK));
    EXPECT_EQ(recorder.Flushes(), std::vector<size_t>{3});
    EXPECT_EQ(recorder.DurableWrites(5), 3u);
    EXPECT_EQ(recorder.DurableWrites(2), 0u);
    EXPECT_EQ(recorder.StateAfter(5), device_content);

    // The first three writes applied to a zeroed image: block 0 holds 3, block 1 holds 2, block 2
    // is still zero.
    Bytes durable = recorder.StateAfter(3);
    EXPECT_EQ(block_of(durable, 0), filled(3));
    EXPECT_EQ(block_of(durable, BLOCK), filled(2));
    EXPECT_EQ(block_of(durable, 2 * BLOCK), filled(0));
    EXPECT_EQ(recorder.StateAfter(1).size(), IMAGE_SIZE);
    EXPECT_EQ(block_of(recorder.StateAfter(1), 0), filled(1));

    // Subsets keep every durable write and some of the later ones; over a
    // few seeds every combination of the two later writes shows up.
    bool seen[2][2] = {};
    // StateWithSubset(3, 5, seed) keeps writes 1 to 3 and a seed-chosen subset of writes 4 and 5;
    // seen is indexed by which of those two survived.
    for (uint32_t seed = 0; seed < 64; seed++) {
        Bytes state = recorder.StateWithSubset(3, 5, seed);
        EXPECT_EQ(block_of(state, 0), filled(3));
        bool third = block_of(state, 2 * BLOCK) == filled(4);
        bool fourth = block_of(state, 3 * BLOCK) == filled(5);
        seen[third][fourth] = true;
    }
    EXPECT_TRUE(seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1]);
}

// Reads the host path directly rather than through the kernel layer, so the recorder's rebuilt
// state can be compared with what really reached the device; EXPECT is used because ASSERT cannot
// return a value.
Bytes read_all(const std::string& path)
{
    Bytes content(IMAGE_SIZE);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(IMAGE_SIZE));
    close(fd);
    return content;
}

// The second image gets a write and a flush too, yet the recorder must still report only the
// sample's five writes and one flush.
TEST(CrashRecorder, RecordsWritesAndFlushesOfAnImageFileOnly)
{
    test_support::ScratchImage image(IMAGE_SIZE);
    test_support::ScratchImage other(IMAGE_SIZE);
    ASSERT_TRUE(image.created() && other.created());
    CrashRecorder recorder(image.path());
    int device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDWR, 0);
    int unrecorded = fssh::fssh_open(other.path().c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0);
    ASSERT_GE(unrecorded, 0);
    write_sample(device);
    ASSERT_EQ(write_block(unrecorded, 0, filled(9)), static_cast<ssize_t>(BLOCK));
    ASSERT_EQ(flush(unrecorded), 0);
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    EXPECT_EQ(fssh::fssh_close(unrecorded), fssh::FSSH_OK);
    expect_sample_recorded(recorder, read_all(image.path()));
}

// A loop device path must yield the same record as the image file; the guard reports the loop's
// error when it could not be attached.
TEST(CrashRecorder, RecordsWritesAndFlushesOfALoopDevice)
{
    test_support::ScratchImage image(IMAGE_SIZE);
    ASSERT_TRUE(image.created());
    test_support::LoopDevice loop(image.path());
    REQUIRE_HOST_FACILITY(loop.attached(), loop.error());
    CrashRecorder recorder(loop.path());
    int device = fssh::fssh_open(loop.path().c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0);
    write_sample(device);
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    expect_sample_recorded(recorder, read_all(loop.path()));
}

// spared is the number of calls of the fault's kind let through before it acts, e.g. refuse_writes
// with 2 passes writes 1 and 2 and fails the rest; recorded_writes is how many writes the recorder
// should have logged.
struct FaultCase {
    const char* name;
    DeviceFault fault;
    size_t spared;
    // Results of the sample's five writes and its flush.
    ssize_t write_results[5];
    int flush_result;
    size_t recorded_writes;
};

void PrintTo(const FaultCase& fault, std::ostream* stream)
{
    *stream << fault.name;
}

class CrashRecorderFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(CrashRecorderFaultTest, MisbehavesFromTheChosenCallOn)
{
    const FaultCase& fault = GetParam();
    test_support::ScratchImage image(IMAGE_SIZE);
    ASSERT_TRUE(image.created());
    CrashRecorder recorder(image.path());
    recorder.InjectFault(fault.fault, fault.spared);
    int device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0);
    // The flush comes before the fourth write, so three writes precede it as in write_sample.
    for (int index = 0; index < 5; index++) {
        if (index == 3) {
            EXPECT_EQ(flush(device), fault.flush_result);
        }
        EXPECT_EQ(write_block(device, index * BLOCK, filled(static_cast<uint8_t>(index + 1))),
            fault.write_results[index])
            << index;
    }
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    EXPECT_EQ(recorder.WriteCount(), fault.recorded_writes);
    // Only a successful flush is recorded; a refused one leaves Flushes() empty.
    EXPECT_EQ(recorder.Flushes().size(), fault.flush_result == 0 ? 1u : 0u);
    // Refused writes add nothing and short writes are still recorded, so the rebuilt state must
    // agree with the file's content.
    EXPECT_EQ(recorder.StateAfter(recorder.WriteCount()), read_all(image.path()));
}

// HALF is what each faulted short write returns.
constexpr ssize_t FULL = BLOCK;
constexpr ssize_t HALF = BLOCK / 2;

const FaultCase fault_cases[] = {
    {"None", DeviceFault::none, 0, {FULL, FULL, FULL, FULL, FULL}, 0, 5},
    {"RefusedWritesAfterTwo", DeviceFault::refuse_writes, 2, {FULL, FULL, -1, -1, -1}, 0, 2},
    {"ShortWritesAfterOne", DeviceFault::short_writes, 1, {FULL, HALF, HALF, HALF, HALF}, 0, 5},
    {"RefusedFlush", DeviceFault::refuse_flush, 0, {FULL, FULL, FULL, FULL, FULL}, -1, 5},
    {"FlushSpared", DeviceFault::refuse_flush, 1, {FULL, FULL, FULL, FULL, FULL}, 0, 5},
};

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Faults, CrashRecorderFaultTest, testing::ValuesIn(fault_cases),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
