// Reads and writes through the host file layer on real block devices (loop
// devices over image files, with 512- and 4096-byte sectors) and on plain
// image files, checked byte for byte against a model of the medium.

#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "tests/support/device_io_override.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fssh {
namespace {

using test_support::LoopDevice;
using test_support::LoopOptions;
using test_support::ScratchImage;

using bytes = std::vector<uint8_t>;

// Sixteen 4096-byte sectors, 65536 bytes, so every transfer case fits on both sector sizes;
// DeviceEdge's END is this size.
constexpr uint64_t MEDIUM_SIZE = 16 * 4096;
// Fills buffers beyond the requested length, so any byte delivered past it shows up as a changed
// sentinel.
constexpr uint8_t SENTINEL = 0xEE;

// The same seed always gives the same bytes, since mt19937 is a fixed algorithm; each output keeps
// only its low byte.
bytes random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    bytes data(size);
    for (uint8_t& byte : data)
        byte = static_cast<uint8_t>(generator());
    return data;
}

// Reads with plain host calls, apart from the layer under test; a failed open or short read fails
// the expectation but still returns the buffer.
bytes read_host_file(const std::string& path, size_t size)
{
    bytes data(size);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(pread(fd, data.data(), size, 0), static_cast<ssize_t>(size));
    close(fd);
    return data;
}

// The ASSERT_* checks here return only from this helper, not from the calling test or constructor.
void write_host_file(const std::string& path, const bytes& data)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    close(fd);
}

enum class Medium { loop_device, image_file };

// An image file filled with random bytes, reached either through a loop
// device with the given sector size or directly, and opened with fssh_open.
class MediumUnderTest {
public:
    // sector_size matters only for a loop device; an image file is opened directly. Each step
    // stops early on failure and leaves descriptor_ at -1, which problem() then reports. Seed 2026
    // gives every test the same original contents.
    MediumUnderTest(Medium medium, uint32_t sector_size, uint64_t size = MEDIUM_SIZE,
                    uint32_t open_mode = FSSH_O_RDWR)
        : image_(size), contents_(random_bytes(size, 2026))
    {
        if (!image_.created())
            return;
        write_host_file(image_.path(), contents_);
        if (medium == Medium::loop_device) {
            loop_ = std::make_unique<LoopDevice>(image_.path(),
                                                 LoopOptions{.sector_size = sector_size});
            if (!loop_->attached())
                return;
        }
        // path() is the loop device once attached, otherwise the image file.
        descriptor_ = fssh_open(path().c_str(), open_mode, 0);
    }

    // Only an opened descriptor is closed; the members are destroyed after this body in reverse
    // order, so the loop device is detached before the scratch image goes.
    ~MediumUnderTest()
    {
        if (descriptor_ >= 0) {
            EXPECT_EQ(FSSH_OK, fssh_close(descriptor_));
        }
    }

    // Why the medium is not usable, or empty.
    std::string problem() const
    {
        if (!image_.created())
            return image_.error();
        if (loop_ && !loop_->attached())
            return loop_->error();
        if (descriptor_ < 0)
            return "fssh_open failed on " + path();
        return "";
    }
    // Separates a host without usable loop devices from other failures, so REQUIRE_MEDIUM can
    // treat it as a missing facility.
    bool loop_missing() const { return loop_ && !loop_->attached(); }

    int descriptor() const { return descriptor_; }
    const std::string& path() const { return loop_ ? loop_->path() : image_.path(); }
    const std::string& image_path() const { return image_.path(); }
    // What the medium held before the test touched it.
    const bytes& original() const { return contents_; }
    // What the medium holds now, read with plain host calls.
    bytes current() const { return read_host_file(path(), contents_.size()); }

private:
    ScratchImage image_;
    std::unique_ptr<LoopDevice> loop_;
    bytes contents_;
    int descriptor_ = -1;
};

// A loop device that could not be attached goes to REQUIRE_HOST_FACILITY; any other problem fails
// the test with its reason through ASSERT_EQ, which returns from the calling test; the do/while(0)
// lets the macro stand as one statement.
#define REQUIRE_MEDIUM(medium)                                                          \
    do {                                                                                \
        REQUIRE_HOST_FACILITY(!(medium).loop_missing(), (medium).problem());            \
        ASSERT_EQ((medium).problem(), "");                                              \
    } while (0)

// Whence 1 is the current position as in POSIX, so a zero offset just reports it; the tests check
// with it where each transfer leaves the descriptor.
off_t host_position(int descriptor)
{
    return fssh_lseek(descriptor, 0, 1);
}

// A length in terms of the sector size S: sectors x S + eighths x S/8 + bytes.
struct Span {
    int64_t sectors;
    int64_t eighths;
    int64_t bytes;

    // For example {1, 0, -6} is 4096 - 6 = 4090 on 4096-byte sectors and 512 - 6 = 506 on 512-byte
    // ones; negative bytes place a position just before a boundary.
    int64_t in(uint32_t sector_size) const
    {
        return sectors * sector_size + eighths * (sector_size / 8) + bytes;
    }
};

// Spans are counted in sectors so one table serves both sector sizes.
struct TransferCase {
    const char* name;
    Span position;  // negative: counted back from the end of the medium
    Span size;
};

// On 4096-byte sectors the first two are 1024 bytes at 512 and 10 bytes at 4090.
const TransferCase TRANSFER_CASES[] = {
    {"InsideOneSector", {0, 1, 0}, {0, 2, 0}},
    {"AcrossOneBoundary", {1, 0, -6}, {0, 0, 10}},
    {"EndingOnABoundary", {1, 0, -10}, {0, 0, 10}},
    {"StartingOnABoundary", {1, 0, 0}, {0, 0, 10}},
    {"WholeSectors", {1, 0, 0}, {2, 0, 0}},
    {"HeadWholeSectorsAndTail", {0, 0, 100}, {3, 0, 50}},
    {"HeadAndWholeSectors", {1, 4, 0}, {2, 4, 0}},
    {"WholeSectorsAndTail", {2, 0, 0}, {1, 0, 7}},
    {"HeadAndTailOnly", {1, 7, 0}, {0, 2, 0}},
    {"LastBytesOfTheMedium", {0, 0, -5}, {0, 0, 5}},
    {"Nothing", {0, 0, 3}, {0, 0, 0}},
};

using TransferParameters = std::tuple<Medium, uint32_t, TransferCase>;

// Parameters are the medium, the sector size and the transfer case.
class Transfer : public testing::TestWithParam<TransferParameters> {
protected:
    Medium medium() const { return std::get<0>(GetParam()); }
    uint32_t sector_size() const { return std::get<1>(GetParam()); }
    off_t position() const
    {
        int64_t position = std::get<2>(GetParam()).position.in(sector_size());
        // A negative position counts from MEDIUM_SIZE: LastBytesOfTheMedium's -5 gives 65531, so
        // its 5 bytes end exactly at the medium's end.
        return position < 0 ? static_cast<off_t>(MEDIUM_SIZE) + position : position;
    }
    // Nothing has size 0, which checks that an empty transfer succeeds with 0 and moves nothing.
    size_t size() const { return static_cast<size_t>(std::get<2>(GetParam()).size.in(sector_size())); }
};

TEST_P(Transfer, ReadDeliversExactlyTheRequestedBytes)
{
    MediumUnderTest medium(this->medium(), sector_size());
    REQUIRE_MEDIUM(medium);
    // 64 sentinel bytes past the request show any byte delivered beyond size().
    bytes buffer(size() + 64, SENTINEL);

    ASSERT_EQ(fssh_pread(medium.descriptor(), position(), buffer.data(), size()),
              static_cast<ssize_t>(size()));

    // Expected is the original bytes at the position followed by the same 64 sentinels.
    bytes expected(medium.original().begin() + position(),
                   medium.original().begin() + position() + static_cast<off_t>(size()));
    expected.resize(size() + 64, SENTINEL);
    EXPECT_EQ(buffer, expected);
    // fssh_pread leaves the descriptor's position at the end of the transfer, and this checks that
    // it does.
    EXPECT_EQ(host_position(medium.descriptor()), position() + static_cast<off_t>(size()));
}

TEST_P(Transfer, WriteChangesExactlyTheRequestedBytes)
{
    MediumUnderTest medium(this->medium(), sector_size());
    REQUIRE_MEDIUM(medium);
    bytes data = random_bytes(size(), 7);

    ASSERT_EQ(fssh_pwrite(medium.descriptor(), position(), data.data(), size()),
              static_cast<ssize_t>(size()));

    bytes expected = medium.original();
    std::copy(data.begin(), data.end(), expected.begin() + position());
    // current() reads through path(), the loop device in loop cases, so this checks what the
    // device now shows, every byte outside the range included.
    EXPECT_EQ(medium.current(), expected);
    EXPECT_EQ(host_position(medium.descriptor()), position() + static_cast<off_t>(size()));
}

TEST_P(Transfer, ReadAtTheCurrentPositionAdvancesIt)
{
    MediumUnderTest medium(this->medium(), sector_size());
    REQUIRE_MEDIUM(medium);
    // Whence 0 sets an absolute position, and the call returns it.
    ASSERT_EQ(fssh_lseek(medium.descriptor(), position(), 0), position());
    bytes buffer(size());

    ASSERT_EQ(fssh_read(medium.descriptor(), buffer.data(), size()), static_cast<ssize_t>(size()));

    // fssh_read starts at the position set above and must deliver the original bytes from there.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), medium.original().begin() + position()));
    EXPECT_EQ(host_position(medium.descriptor()), position() + static_cast<off_t>(size()));
}

// Host transfer calls that behave as on a network or FUSE file system under
// signals: every other call is interrupted before it moves a byte, and the
// others move only the first half of what they are asked for.
namespace unsteady_host {

// Counts every call made through these hooks; calls made at an even count are interrupted and the
// others pass on halved.
int calls = 0;

// With calls at 0 the first call fails with EINTR, the second passes, the third fails again, and
// so on.
bool interrupted()
{
    if (calls++ % 2 != 0)
        return false;
    errno = EINTR;
    return true;
}

// Rounds up so every nonzero request makes progress: 1 byte gives (1 + 1) / 2 = 1, and 4096 gives
// 2048.
size_t first_half(size_t size)
{
    return (size + 1) / 2;
}

ssize_t read(int fd, void* buffer, size_t size)
{
    return interrupted() ? -1 : host::host_device_io().read(fd, buffer, first_half(size));
}

ssize_t write(int fd, const void* buffer, size_t size)
{
    return interrupted() ? -1 : host::host_device_io().write(fd, buffer, first_half(size));
}

ssize_t pread(int fd, void* buffer, size_t size, off_t position)
{
    return interrupted() ? -1
                         : host::host_device_io().pread(fd, buffer, first_half(size), position);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t position)
{
    return interrupted() ? -1
                         : host::host_device_io().pwrite(fd, buffer, first_half(size), position);
}

// Read, write, pread and pwrite are replaced; flush is the real host's, unchanged.
const host::device_io_calls CALLS = {read, write, pread, pwrite, host::host_device_io().flush};

}  // namespace unsteady_host

TEST_P(Transfer, ReadCompletesThroughInterruptionsAndShortCounts)
{
    MediumUnderTest medium(this->medium(), sector_size());
    REQUIRE_MEDIUM(medium);
    bytes buffer(size() + 64, SENTINEL);
    {
        // The override holds only inside this block, so the checks below run with the normal host
        // calls again.
        test_support::DeviceIoOverride unsteady(unsteady_host::CALLS);
        // One fssh_pread must retry after EINTR and continue after short counts until all size()
        // bytes have arrived.
        ASSERT_EQ(fssh_pread(medium.descriptor(), position(), buffer.data(), size()),
                  static_cast<ssize_t>(size()));
    }
    bytes expected(medium.original().begin() + position(),
                   medium.original().begin() + position() + static_cast<off_t>(size()));
    expected.resize(size() + 64, SENTINEL);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(host_position(medium.descriptor()), position() + static_cast<off_t>(size()));
}

TEST_P(Transfer, WriteCompletesThroughInterruptionsAndShortCounts)
{
    MediumUnderTest medium(this->medium(), sector_size());
    REQUIRE_MEDIUM(medium);
    bytes data = random_bytes(size(), 11);
    {
        test_support::DeviceIoOverride unsteady(unsteady_host::CALLS);
        ASSERT_EQ(fssh_pwrite(medium.descriptor(), position(), data.data(), size()),
                  static_cast<ssize_t>(size()));
    }
    bytes expected = medium.original();
    std::copy(data.begin(), data.end(), expected.begin() + position());
    EXPECT_EQ(medium.current(), expected);
    EXPECT_EQ(host_position(medium.descriptor()), position() + static_cast<off_t>(size()));
}

// Names come out as, for example, Device4096_AcrossOneBoundary or ImageFile512_Nothing.
std::string transfer_name(const testing::TestParamInfo<TransferParameters>& info)
{
    return std::string(std::get<0>(info.param) == Medium::loop_device ? "Device" : "ImageFile") +
           std::to_string(std::get<1>(info.param)) + "_" + std::get<2>(info.param).name;
}

// Every case runs on both media and both sector sizes, 2 x 2 x 11 = 44 instances for each Transfer
// test; for an image file the sector size changes only the computed positions and lengths.
INSTANTIATE_TEST_SUITE_P(Cases, Transfer,
                         testing::Combine(testing::Values(Medium::loop_device, Medium::image_file),
                                          testing::Values(512u, 4096u),
                                          testing::ValuesIn(TRANSFER_CASES)),
                         transfer_name);

// The device's end and failing host calls, on 4096-byte sectors.
class DeviceEdge : public testing::Test {
protected:
    // The medium's size in bytes, which is also the first position past its last sector.
    static constexpr off_t END = static_cast<off_t>(MEDIUM_SIZE);
};

struct ShortReadCase {
    off_t from_end;  // the position, counted back from the end
    size_t size;
    ssize_t expected;
};

TEST_F(DeviceEdge, ReadPastTheEndDeliversOnlyTheBytesThatExist)
{
    // Each case is {bytes before the end, size asked, result}: from 4101 bytes before the end,
    // 4106 are asked and the 4101 that exist arrive; at the end itself the result is 0, not -1.
    const ShortReadCase cases[] = {{5, 10, 5}, {4096 + 5, 4096 + 10, 4096 + 5}, {0, 10, 0}, {100, 4096, 100}};
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    for (const ShortReadCase& test : cases) {
        SCOPED_TRACE(test.from_end);
        // END - 5 is 65531, inside the last sector.
        off_t position = END - test.from_end;
        bytes buffer(test.size, SENTINEL);
        ASSERT_EQ(fssh_pread(medium.descriptor(), position, buffer.data(), test.size), test.expected);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + test.expected,
                               medium.original().begin() + position));
        // Bytes past what the result counts keep the sentinel: nothing beyond the medium is
        // invented.
        EXPECT_TRUE(std::all_of(buffer.begin() + test.expected, buffer.end(),
                                [](uint8_t byte) { return byte == SENTINEL; }));
        // The position advances only by the bytes delivered, reaching END whenever the read was
        // cut short.
        EXPECT_EQ(host_position(medium.descriptor()), position + test.expected);
    }
}

TEST_F(DeviceEdge, WriteAcrossTheEndChangesOnlyTheBytesInside)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    bytes data = random_bytes(10, 3);

    // Of 10 bytes starting 5 before the end, only the 5 inside are written and counted.
    EXPECT_EQ(fssh_pwrite(medium.descriptor(), END - 5, data.data(), data.size()), 5);

    bytes expected = medium.original();
    std::copy(data.begin(), data.begin() + 5, expected.end() - 5);
    EXPECT_EQ(medium.current(), expected);
    EXPECT_EQ(host_position(medium.descriptor()), END);
}

TEST_F(DeviceEdge, PartialSectorWriteAtTheEndFailsWithNoSpace)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    // Unlike a read at the end, which gives 0, a write at the end gives -1 with FSSH_NO_SPACE.
    EXPECT_EQ(fssh_pwrite(medium.descriptor(), END, "0123456789", 10), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_NO_SPACE);
    EXPECT_EQ(host_position(medium.descriptor()), END);
}

struct FailedWriteCase {
    off_t position;
    size_t size;
};

// The device is open for writing only, so reading a sector back fails: the
// write must not go ahead with a sector whose other bytes are unknown.
TEST_F(DeviceEdge, PartialSectorWriteThatCannotReadTheSectorChangesNothing)
{
    // {4090, 10} crosses a boundary, {512, 1024} lies inside one sector, {100, 3 * 4096 + 50} has
    // a head, whole sectors and a tail, and {4096, 4096 + 7} starts aligned with a 7-byte tail.
    const FailedWriteCase cases[] = {{4090, 10}, {512, 1024}, {100, 3 * 4096 + 50}, {4096, 4096 + 7}};
    MediumUnderTest medium(Medium::loop_device, 4096, MEDIUM_SIZE, FSSH_O_WRONLY);
    REQUIRE_MEDIUM(medium);
    for (const FailedWriteCase& test : cases) {
        SCOPED_TRACE(test.position);
        bytes data = random_bytes(test.size, 5);
        // Only the aligned start writes whole sectors before a partial one: for {4096, 4103} that
        // is 4103 / 4096 * 4096 = 4096 bytes.
        if (test.position % 4096 == 0) {
            // The whole sectors at the front are written; the failed tail
            // sector is not, and the result says so.
            EXPECT_EQ(fssh_pwrite(medium.descriptor(), test.position, data.data(), test.size),
                      static_cast<ssize_t>(test.size / 4096 * 4096));
            bytes expected = medium.original();
            // Just the first 4096 data bytes are expected on the medium, since the only aligned
            // case has one whole sector before its tail.
            std::copy(data.begin(), data.begin() + 4096, expected.begin() + test.position);
            EXPECT_EQ(medium.current(), expected);
            continue;
        }
        // An unaligned start needs its head sector read first, which fails at once: nothing is
        // written and the call gives -1.
        EXPECT_EQ(fssh_pwrite(medium.descriptor(), test.position, data.data(), test.size), -1);
        EXPECT_EQ(get_kernel_errno(), FSSH_BAD_FILE_DESCRIPTOR);
        EXPECT_EQ(medium.current(), medium.original());
        // The position stays where the failed write began.
        EXPECT_EQ(host_position(medium.descriptor()), test.position);
    }
}

TEST_F(DeviceEdge, PartialSectorReadThatFailsDeliversNothing)
{
    MediumUnderTest medium(Medium::loop_device, 4096, MEDIUM_SIZE, FSSH_O_WRONLY);
    REQUIRE_MEDIUM(medium);
    bytes buffer(1024, SENTINEL);
    // A read inside one sector goes through a whole-sector read, which the write-only descriptor
    // refuses, so the buffer keeps all its sentinels.
    EXPECT_EQ(fssh_pread(medium.descriptor(), 512, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(buffer, bytes(1024, SENTINEL));
    // A failed read leaves the position at the requested start.
    EXPECT_EQ(host_position(medium.descriptor()), 512);
}

struct ReportedFailureCase {
    const char* name;
    uint32_t open_mode;  // read-only makes writes fail, write-only reads
    bool write;
    off_t position;
    size_t size;
    const char* label;  // what the failing step reports itself as
};

class FailureReport : public testing::TestWithParam<ReportedFailureCase> {};

// Each failing host call of a split transfer is reported on standard error
// under the label of its step, followed by the host's reason.
TEST_P(FailureReport, NamesTheStepWhoseHostCallFailed)
{
    const ReportedFailureCase& c = GetParam();
    MediumUnderTest medium(Medium::loop_device, 4096, MEDIUM_SIZE, c.open_mode);
    REQUIRE_MEDIUM(medium);
    bytes buffer(c.size, SENTINEL);

    // gtest's internal capture collects what the transfer prints, so the report line can be
    // compared exactly.
    testing::internal::CaptureStderr();
    if (c.write)
        fssh_pwrite(medium.descriptor(), c.position, buffer.data(), c.size);
    else
        fssh_pread(medium.descriptor(), c.position, buffer.data(), c.size);

    // Exactly one line: the label, ": " and the host's text for EBADF, the error the host gives a
    // call on a descriptor opened in the wrong mode.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(c.label) + ": " + strerror(EBADF) + "\n");
}

// The labels must match the transfer code's reports character for character; a write of 100 bytes
// at 0 is still partial, so its sector is read first even though it starts aligned.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailureReport,
    testing::Values(
        ReportedFailureCase{"ReadInsideOneSector", FSSH_O_WRONLY, false, 512, 1024,
                            "read oneblock"},
        ReportedFailureCase{"ReadHead", FSSH_O_WRONLY, false, 100, 4096 + 100, "read seekDiff"},
        ReportedFailureCase{"ReadWholeSectors", FSSH_O_WRONLY, false, 0, 2 * 4096 + 10,
                            "read between"},
        ReportedFailureCase{"SectorReadBeforeWriteInsideOneSector", FSSH_O_WRONLY, true, 0, 100,
                            "pread oneblock"},
        ReportedFailureCase{"SectorReadBeforeWritingTheHead", FSSH_O_WRONLY, true, 4090, 10,
                            "pread seekDiff"},
        ReportedFailureCase{"SectorReadBeforeWritingTheTail", FSSH_O_WRONLY, true, 4096,
                            4096 + 7, "pread last"},
        ReportedFailureCase{"WriteInsideOneSector", FSSH_O_RDONLY, true, 0, 100,
                            "write oneblock"},
        ReportedFailureCase{"WriteHead", FSSH_O_RDONLY, true, 4090, 10, "write seekDiff"},
        ReportedFailureCase{"WriteWholeSectors", FSSH_O_RDONLY, true, 4096, 4096 + 7,
                            "write between"}),
    [](const testing::TestParamInfo<ReportedFailureCase>& info) { return info.param.name; });

// Host transfer calls of which the one numbered `failing_call` (from 0) fails
// with EIO; all others pass on to the host.
namespace failing_host {

// Only pread and pwrite are counted; read, write and flush pass straight to the host.
int calls = 0;
int failing_call = 0;

// Returns true once, on the call numbered failing_call: with failing_call at 2 the third call
// fails.
bool fails()
{
    if (calls++ != failing_call)
        return false;
    errno = EIO;
    return true;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t position)
{
    return fails() ? -1 : host::host_device_io().pread(fd, buffer, size, position);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t position)
{
    return fails() ? -1 : host::host_device_io().pwrite(fd, buffer, size, position);
}

const host::device_io_calls CALLS = {host::host_device_io().read, host::host_device_io().write,
                                     pread, pwrite, host::host_device_io().flush};

}  // namespace failing_host

// A write of a head, whole sectors and a tail makes five host calls (read and
// write the head sector, write the middle, read and write the tail sector).
// Whichever of them fails, the result counts exactly the bytes that reached
// the device, and nothing after them changes.
TEST_F(DeviceEdge, SplitWriteFailingAtAnyHostCallReportsExactlyWhatWasWritten)
{
    // The write covers 100 to 12438: HEAD is 4096 - 100 = 3996 bytes, the middle two whole sectors
    // of 8192, and the tail 150 bytes.
    constexpr off_t POSITION = 100;
    constexpr size_t SIZE = 3 * 4096 + 50;
    constexpr size_t HEAD = 4096 - POSITION;
    // A failed head sector leaves nothing written; a failed middle, the head;
    // a failed tail sector, the head and the middle.
    const ssize_t EXPECTED_RESULT[] = {-1, -1, HEAD, HEAD + 2 * 4096, HEAD + 2 * 4096};
    // Calls 0 and 1 are the head sector's read and write, 2 the middle write, 3 and 4 the tail
    // sector's read and write; failing at 2 gives 3996, at 3 or 4 gives 3996 + 8192 = 12188.
    for (int failing_call = 0; failing_call < 5; failing_call++) {
        SCOPED_TRACE(failing_call);
        // A fresh medium each round, so what one round wrote does not carry into the next.
        MediumUnderTest medium(Medium::loop_device, 4096);
        REQUIRE_MEDIUM(medium);
        bytes data = random_bytes(SIZE, 13);
        // The counter restarts for this round's write alone.
        failing_host::calls = 0;
        failing_host::failing_call = failing_call;
        ssize_t written;
        testing::internal::CaptureStderr();
        {
            test_support::DeviceIoOverride failing(failing_host::CALLS);
            written = fssh_pwrite(medium.descriptor(), POSITION, data.data(), SIZE);
        }
        // The captured report is only dropped; the result and the medium are what the round
        // checks.
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(written, EXPECTED_RESULT[failing_call]);
        // A -1 result means nothing landed; otherwise exactly the first `written` data bytes from
        // POSITION changed.
        size_t landed = written < 0 ? 0 : static_cast<size_t>(written);
        bytes expected = medium.original();
        std::copy(data.begin(), data.begin() + static_cast<off_t>(landed),
                  expected.begin() + POSITION);
        EXPECT_EQ(medium.current(), expected);
        // The position advances by what landed, and stays at POSITION when nothing did.
        EXPECT_EQ(host_position(medium.descriptor()), POSITION + static_cast<off_t>(landed));
    }
}

// A regular file is read and written with plain host calls whatever the
// alignment: no sector is read back before a write, so a file open for
// writing only takes unaligned writes.
TEST(ImageFile, TakesUnalignedWritesWithoutReadingSectorsBack)
{
    // Opened write-only, so the writes below would fail if an image file had sectors read back
    // before a write.
    MediumUnderTest medium(Medium::image_file, 4096, MEDIUM_SIZE, FSSH_O_WRONLY);
    REQUIRE_MEDIUM(medium);
    bytes expected = medium.original();
    // The cases write one after another into the same medium, later ones over earlier ones where
    // they overlap, and expected takes the same copies in the same order.
    for (const TransferCase& transfer : TRANSFER_CASES) {
        SCOPED_TRACE(transfer.name);
        int64_t position = transfer.position.in(4096);
        // LastBytesOfTheMedium's -5 becomes 65531.
        if (position < 0)
            position += static_cast<int64_t>(MEDIUM_SIZE);
        size_t size = static_cast<size_t>(transfer.size.in(4096));
        // Seeded by position, so cases at different positions write different bytes.
        bytes data = random_bytes(size, static_cast<uint32_t>(position));

        ASSERT_EQ(fssh_pwrite(medium.descriptor(), position, data.data(), size),
                  static_cast<ssize_t>(size));

        std::copy(data.begin(), data.end(), expected.begin() + position);
        EXPECT_EQ(host_position(medium.descriptor()), position + static_cast<off_t>(size));
    }
    EXPECT_EQ(medium.current(), expected);
}

// /dev/zero answers no disk request: it is read in 512-byte sectors rather
// than in sectors of size 0.
TEST(DeviceWithoutSectorSize, IsReadInAssumedSectors)
{
    int descriptor = fssh_open("/dev/zero", FSSH_O_RDONLY, 0);
    ASSERT_GE(descriptor, 0);
    bytes buffer(20, SENTINEL);
    // Only 10 bytes are asked; the 10 after them must stay sentinels, so the sector-sized read
    // underneath does not spill into the caller's buffer.
    EXPECT_EQ(fssh_pread(descriptor, 0, buffer.data(), 10), 10);
    bytes expected(20, SENTINEL);
    std::fill_n(expected.begin(), 10, 0);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(fssh_close(descriptor), FSSH_OK);
}

// Splits buffer into consecutive vectors of the given lengths; the lengths may add up to at most
// the buffer's size, and the vectors point into buffer, so it must outlive them and not be
// resized.
std::vector<iovec> vectors_over(bytes& buffer, const std::vector<size_t>& lengths)
{
    std::vector<iovec> vectors;
    size_t offset = 0;
    for (size_t length : lengths) {
        vectors.push_back({buffer.data() + offset, length});
        offset += length;
    }
    return vectors;
}

TEST_F(DeviceEdge, VectorsAreTransferredInOrder)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    // 100 + 5000 + 0 + 300 + 4096 = 9496 bytes: partial sectors, a vector that crosses a boundary
    // and an empty one.
    const std::vector<size_t> lengths = {100, 5000, 0, 300, 4096};
    bytes buffer(9496);
    std::vector<iovec> vectors = vectors_over(buffer, lengths);

    // From 50 the run ends at 9546, so neither end is on a sector boundary.
    ASSERT_EQ(fssh_preadv(medium.descriptor(), 50, vectors.data(), 5), 9496);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), medium.original().begin() + 50));
    EXPECT_EQ(host_position(medium.descriptor()), 50 + 9496);

    bytes data = random_bytes(buffer.size(), 11);
    std::vector<iovec> data_vectors = vectors_over(data, lengths);
    // From 4000 the write crosses the boundary at 4096 and ends at 13496.
    ASSERT_EQ(fssh_pwritev(medium.descriptor(), 4000, data_vectors.data(), 5), 9496);
    bytes expected = medium.original();
    std::copy(data.begin(), data.end(), expected.begin() + 4000);
    EXPECT_EQ(medium.current(), expected);

    EXPECT_EQ(fssh_lseek(medium.descriptor(), 4000, 0), 4000);
    bytes again(buffer.size());
    std::vector<iovec> again_vectors = vectors_over(again, lengths);
    // readv reads from the current position set just above and advances it.
    EXPECT_EQ(fssh_readv(medium.descriptor(), again_vectors.data(), 5), 9496);
    EXPECT_EQ(again, data);
    // Zero vectors transfer nothing and give 0, not an error.
    EXPECT_EQ(fssh_readv(medium.descriptor(), again_vectors.data(), 0), 0);
}

// The journal writes the log with one vector write; interruptions and short
// host counts inside it do not cut it short.
TEST_F(DeviceEdge, VectorsCompleteThroughInterruptionsAndShortCounts)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    const std::vector<size_t> lengths = {100, 5000, 0, 300, 4096};
    bytes data = random_bytes(9496, 19);
    std::vector<iovec> data_vectors = vectors_over(data, lengths);
    bytes buffer(data.size());
    std::vector<iovec> vectors = vectors_over(buffer, lengths);
    {
        test_support::DeviceIoOverride unsteady(unsteady_host::CALLS);
        // Each vector call must move all 9496 bytes though the hooks interrupt every other host
        // call and halve the rest.
        ASSERT_EQ(fssh_pwritev(medium.descriptor(), 4000, data_vectors.data(), 5), 9496);
        ASSERT_EQ(fssh_preadv(medium.descriptor(), 4000, vectors.data(), 5), 9496);
    }
    // The read back through the same hooks must return the data, and a plain read of the medium
    // must show it too.
    EXPECT_EQ(buffer, data);
    bytes expected = medium.original();
    std::copy(data.begin(), data.end(), expected.begin() + 4000);
    EXPECT_EQ(medium.current(), expected);
}

TEST_F(DeviceEdge, VectorsEndAtTheFirstShortOne)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    bytes buffer(450, SENTINEL);
    std::vector<iovec> vectors = vectors_over(buffer, {100, 300, 50});

    // From 200 bytes before the end the first vector takes 100, the second only 100 of its 300,
    // and the third is left untouched: the total is 200.
    EXPECT_EQ(fssh_preadv(medium.descriptor(), END - 200, vectors.data(), 3), 200);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 200, medium.original().end() - 200));
    EXPECT_TRUE(std::all_of(buffer.begin() + 200, buffer.end(),
                            [](uint8_t byte) { return byte == SENTINEL; }));

    // A vector that fails after others succeeded gives the total so far.
    bytes data = random_bytes(15, 13);
    std::vector<iovec> data_vectors = vectors_over(data, {5, 10});
    // From END - 5 the first vector of 5 fits and the second of 10 finds no room, so the result is
    // 5.
    EXPECT_EQ(fssh_pwritev(medium.descriptor(), END - 5, data_vectors.data(), 2), 5);
    // A failure in the first vector gives -1.
    EXPECT_EQ(fssh_pwritev(medium.descriptor(), END, data_vectors.data(), 2), -1);
    // The -1 from a failure in the first vector comes with FSSH_NO_SPACE as the kernel errno.
    EXPECT_EQ(get_kernel_errno(), FSSH_NO_SPACE);
}

namespace counting_host {

// Counts only read and write; pread, pwrite and flush pass through uncounted.
int calls = 0;

ssize_t write(int fd, const void* buffer, size_t size)
{
    calls++;
    return host::host_device_io().write(fd, buffer, size);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    calls++;
    return host::host_device_io().read(fd, buffer, size);
}

const host::device_io_calls CALLS = {read, write, host::host_device_io().pread,
                                     host::host_device_io().pwrite,
                                     host::host_device_io().flush};

}  // namespace counting_host

// The journal and the block cache write runs of blocks as many block-sized
// vectors: small vectors reach the host as one call, large ones one by one,
// and either way every byte lands where it belongs.
TEST_F(DeviceEdge, SmallVectorsReachTheHostAsOneCall)
{
    struct VectorCase {
        size_t vector_length;
        int vector_count;
        int host_calls;  // for each of the write and the read
    };
    // 2048 x 25 = 51200 and 4096 x 64 = 262144 bytes go as one host call each way; two vectors of
    // 200 KiB, 409600 bytes, go as two.
    const VectorCase cases[] = {{2048, 25, 1}, {4096, 64, 1}, {200 * 1024, 2, 2}};
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.vector_length);
        size_t total = c.vector_length * static_cast<size_t>(c.vector_count);
        // An image file with 8192 bytes to spare, enough for a run that starts at 4096.
        MediumUnderTest medium(Medium::image_file, 4096, total + 8192);
        REQUIRE_MEDIUM(medium);
        bytes data = random_bytes(total, 23);
        std::vector<iovec> data_vectors =
            vectors_over(data, std::vector<size_t>(c.vector_count, c.vector_length));
        bytes buffer(total, SENTINEL);
        std::vector<iovec> vectors =
            vectors_over(buffer, std::vector<size_t>(c.vector_count, c.vector_length));
        test_support::DeviceIoOverride counting(counting_host::CALLS);
        // Reset after the override is installed, so only the write's calls are counted, and again
        // below only the read's.
        counting_host::calls = 0;
        ASSERT_EQ(fssh_pwritev(medium.descriptor(), 4096, data_vectors.data(), c.vector_count),
                  static_cast<ssize_t>(total));
        EXPECT_EQ(counting_host::calls, c.host_calls);
        counting_host::calls = 0;
        ASSERT_EQ(fssh_preadv(medium.descriptor(), 4096, vectors.data(), c.vector_count),
                  static_cast<ssize_t>(total));
        EXPECT_EQ(counting_host::calls, c.host_calls);
        EXPECT_EQ(buffer, data);
        // The vector calls leave the position at the end of the run, 4096 + total.
        EXPECT_EQ(host_position(medium.descriptor()), static_cast<off_t>(4096 + total));
        bytes expected = medium.original();
        std::copy(data.begin(), data.end(), expected.begin() + 4096);
        EXPECT_EQ(medium.current(), expected);
    }
}

TEST_F(DeviceEdge, MoreThan1024VectorsAreRefusedBeforeAnyIO)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    bytes buffer(1025, SENTINEL);
    // 1025 one-byte vectors, one more than the 1024 that are accepted.
    std::vector<iovec> vectors = vectors_over(buffer, std::vector<size_t>(1025, 1));
    // A known position of 7 shows that the refusals below move nothing.
    ASSERT_EQ(fssh_lseek(medium.descriptor(), 7, 0), 7);

    EXPECT_EQ(fssh_preadv(medium.descriptor(), 100, vectors.data(), 1025), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(fssh_pwritev(medium.descriptor(), 100, vectors.data(), 1025), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
    // A negative vector count is refused the same way.
    EXPECT_EQ(fssh_preadv(medium.descriptor(), 100, vectors.data(), -1), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(host_position(medium.descriptor()), 7);
    EXPECT_EQ(buffer, bytes(1025, SENTINEL));
    EXPECT_EQ(medium.current(), medium.original());

    // Exactly 1024 vectors pass and read 1024 bytes from position 100.
    EXPECT_EQ(fssh_preadv(medium.descriptor(), 100, vectors.data(), 1024), 1024);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1024, medium.original().begin() + 100));
}

struct GeometryCase {
    uint32_t sector_size;
    uint64_t media_size;
    uint32_t cylinders;
};

class Geometry : public testing::TestWithParam<GeometryCase> {};

// Loop devices report no firmware geometry: 64 sectors per track and 16
// heads stand in, and the cylinders cover the whole medium.
TEST_P(Geometry, DescribesTheWholeDevice)
{
    MediumUnderTest medium(Medium::loop_device, GetParam().sector_size, GetParam().media_size);
    REQUIRE_MEDIUM(medium);
    disk_geometry geometry;
    // The 0xA5 fill makes any field the request leaves unset show up as a wrong value.
    memset(&geometry, 0xA5, sizeof(geometry));

    ASSERT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry)), 0);

    EXPECT_EQ(geometry.sector_size, GetParam().sector_size);
    EXPECT_EQ(geometry.sectors_per_track, 64u);
    EXPECT_EQ(geometry.heads, 16u);
    EXPECT_EQ(geometry.cylinders, GetParam().cylinders);
    EXPECT_EQ(geometry.media_type, 0);
    EXPECT_FALSE(geometry.removable);
    EXPECT_FALSE(geometry.read_only);
    EXPECT_FALSE(geometry.write_once);
}

// 64 x 16 = 1024 sectors per cylinder: 1 MiB on 512-byte sectors is 2048 sectors, 2 cylinders, and
// 1.25 MiB is 2560, rounded up to 3; 4 MiB on 4096-byte sectors is 1024 sectors, 1 cylinder, and 5
// MiB is 1280, rounded up to 2.
INSTANTIATE_TEST_SUITE_P(Devices, Geometry,
                         testing::Values(GeometryCase{512, 1024 * 1024, 2},
                                         GeometryCase{512, 1280 * 1024, 3},
                                         GeometryCase{4096, 4096 * 1024, 1},
                                         GeometryCase{4096, 5120 * 1024, 2}));

TEST(GeometryReadOnly, ReadOnlyDeviceSaysSo)
{
    ScratchImage image(1024 * 1024);
    ASSERT_TRUE(image.created()) << image.error();
    // Read-only here is the loop device's own setting, not the open mode used below.
    LoopDevice loop(image.path(), LoopOptions{.sector_size = 512, .read_only = true});
    REQUIRE_HOST_FACILITY(loop.attached(), loop.error());
    // The host lets a read-only block device be opened for writing.
    int descriptor = fssh_open(loop.path().c_str(), FSSH_O_RDWR, 0);
    ASSERT_GE(descriptor, 0);
    disk_geometry geometry = {};

    ASSERT_EQ(fssh_ioctl(descriptor, IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry)), 0);

    EXPECT_TRUE(geometry.read_only);
    EXPECT_EQ(FSSH_OK, fssh_close(descriptor));
}

TEST(GeometryRefusal, RegularFileIsNotADisk)
{
    MediumUnderTest medium(Medium::image_file, 512);
    REQUIRE_MEDIUM(medium);
    disk_geometry geometry;
    // A regular file is refused with FSSH_INVALID_ARGUMENT, unlike the character device below,
    // which gives FSSH_ENOTTY.
    EXPECT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry)), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
}

TEST(GeometryRefusal, CharacterDeviceIsRefusedRatherThanGivenSectorSizeZero)
{
    int descriptor = fssh_open("/dev/null", FSSH_O_RDWR, 0);
    ASSERT_GE(descriptor, 0);
    disk_geometry geometry = {};
    EXPECT_EQ(fssh_ioctl(descriptor, IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry)), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_ENOTTY);
    // The zeroed record comes back unchanged: the refusal writes no sector size into it.
    EXPECT_EQ(geometry.sector_size, 0u);
    EXPECT_EQ(fssh_close(descriptor), FSSH_OK);
}

TEST(GeometryRefusal, MissingOrShortRecordIsAnInvalidArgument)
{
    MediumUnderTest medium(Medium::loop_device, 512);
    REQUIRE_MEDIUM(medium);
    disk_geometry geometry;
    // A null record and one a byte shorter than disk_geometry are both refused with
    // FSSH_INVALID_ARGUMENT.
    EXPECT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_QUERY_GEOMETRY, nullptr, sizeof(geometry)), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_QUERY_GEOMETRY, &geometry, sizeof(geometry) - 1), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
}

// Without the flush the written sector would still sit in the device's cache
// and the image file would show its old content.
TEST(DeviceRequest, FlushWritesTheDevicesDataThroughToTheImageFile)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    bytes data = random_bytes(10, 17);
    // The 10 bytes at 4090 straddle the sector boundary at 4096.
    ASSERT_EQ(fssh_pwrite(medium.descriptor(), 4090, data.data(), data.size()), 10);

    ASSERT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_FLUSH_WRITE_CACHE, nullptr, 0), 0);

    bytes expected = medium.original();
    std::copy(data.begin(), data.end(), expected.begin() + 4090);
    // Read from the image file behind the loop device, not from the device itself.
    EXPECT_EQ(read_host_file(medium.image_path(), MEDIUM_SIZE), expected);
}

// A flush whose wait a signal interrupts is asked for again.
namespace interrupted_flush {

// Counts flush calls; only the first fails with EINTR, later ones go to the host.
int calls = 0;

int flush(int fd)
{
    if (calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    return host::host_device_io().flush(fd);
}

}  // namespace interrupted_flush

TEST(DeviceRequest, FlushInterruptedByASignalIsAskedForAgain)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    // A copy of the host table with only flush replaced.
    host::device_io_calls calls = host::host_device_io();
    calls.flush = interrupted_flush::flush;
    test_support::DeviceIoOverride interrupted(calls);

    EXPECT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_FLUSH_WRITE_CACHE, nullptr, 0), 0);
    // Two calls: the interrupted one and the one asked for again.
    EXPECT_EQ(interrupted_flush::calls, 2);
}

TEST(DeviceRequest, FlushThatTheHostCannotDoIsAFailure)
{
    // /dev/null takes writes but the host cannot flush it, and that failure comes back as
    // FSSH_INVALID_ARGUMENT.
    int descriptor = fssh_open("/dev/null", FSSH_O_WRONLY, 0);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(fssh_ioctl(descriptor, IOCTL_FLUSH_WRITE_CACHE, nullptr, 0), -1);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(fssh_close(descriptor), FSSH_OK);
}

TEST(DeviceRequest, FlushOfAnImageFileSucceeds)
{
    MediumUnderTest medium(Medium::image_file, 512);
    REQUIRE_MEDIUM(medium);
    // An image file's flush succeeds too.
    EXPECT_EQ(fssh_ioctl(medium.descriptor(), IOCTL_FLUSH_WRITE_CACHE, nullptr, 0), 0);
}

struct RequestCase {
    uint32_t operation;
    int result;
};

class OtherRequests : public testing::TestWithParam<RequestCase> {};

TEST_P(OtherRequests, AreIgnoredOrRefused)
{
    MediumUnderTest medium(Medium::loop_device, 4096);
    REQUIRE_MEDIUM(medium);
    uint8_t argument[64] = {};
    // errno is cleared first, so a request that succeeds has to leave it at FSSH_OK.
    set_kernel_errno(FSSH_OK);
    EXPECT_EQ(fssh_ioctl(medium.descriptor(), GetParam().operation, argument, sizeof(argument)),
              GetParam().result);
    EXPECT_EQ(get_kernel_errno(), GetParam().result == 0 ? FSSH_OK : FSSH_INVALID_ARGUMENT);
    // Neither an ignored nor a refused request may change the medium.
    EXPECT_EQ(medium.current(), medium.original());
}

// IOCTL_IGNORED succeeds without doing anything; IOCTL_TRIM_RANGES and the codes 8 and 0 are
// refused with -1 and FSSH_INVALID_ARGUMENT.
INSTANTIATE_TEST_SUITE_P(Operations, OtherRequests,
                         testing::Values(RequestCase{IOCTL_IGNORED, 0},
                                         RequestCase{IOCTL_TRIM_RANGES, -1},
                                         RequestCase{8, -1}, RequestCase{0, -1}));

}  // namespace
}  // namespace fssh
