// The file cache: requests cut at the file size and handed to the page hooks
// in transfers of at most 256 KiB counted from a page boundary.

#include "tests/vfs/recording_file_system.h"

#include "kernel/debug.h"
#include "vfs/file_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace page_test {
namespace {

using namespace fssh;

// The position and size of one page-hook call, the form in which the expected cuts are written.
struct transfer {
    off_t position;
    size_t size;
};

// Lets EXPECT_EQ compare vectors of transfers.
bool operator==(const transfer& a, const transfer& b)
{
    return a.position == b.position && a.size == b.size;
}

// Makes gtest print a mismatching transfer as {position, size}.
void PrintTo(const transfer& t, std::ostream* out)
{
    *out << "{" << t.position << ", " << t.size << "}";
}

// Deletes the cache on every exit from a test, including early returns from failed ASSERTs.
struct file_cache_deleter {
    void operator()(file_cache* cache) const { file_cache_delete(cache); }
};
using CacheHolder = std::unique_ptr<file_cache, file_cache_deleter>;

class FileCacheTest : public RecordingFileTest {
protected:
    // Uses EXPECT rather than ASSERT because a value is returned; a failed create yields a null
    // holder.
    CacheHolder create(off_t size)
    {
        CacheHolder cache(file_cache_create(device_, RECORDED_FILE_ID, size));
        EXPECT_NE(cache, nullptr);
        return cache;
    }

    // The transfers the hooks saw, checking that each handed over one vector
    // pointing into `buffer` where its bytes belong.
    std::vector<transfer> transfers(const void* buffer, off_t request_position)
    {
        // With buffer null (zero-fill writes) only the counts and sizes are checked. Otherwise
        // each call's single vector must start at the buffer byte matching the call's file offset.
        std::vector<transfer> seen;
        for (const page_call& call : file_.calls) {
            EXPECT_EQ(call.vector_count, 1u);
            if (buffer != nullptr) {
                EXPECT_EQ(call.base,
                          static_cast<const char*>(buffer) + (call.position - request_position));
            }
            seen.push_back(transfer{call.position, call.size});
        }
        return seen;
    }
};

TEST_F(FileCacheTest, OneMebibyteReadAtOffset100ReachesReadPagesAsFiveTransfers)
{
    CacheHolder cache = create(4 << 20);
    std::vector<uint8_t> buffer(1 << 20);
    size_t length = buffer.size();
    ASSERT_EQ(file_cache_read(cache.get(), nullptr, 100, buffer.data(), &length), FSSH_OK);
    EXPECT_EQ(length, buffer.size());
    // Offset 100 lies in the page at 0, so the first transfer ends at 0 + 262144, giving 262044
    // bytes. Three full 262144 transfers follow, and 1048576 - 262044 - 786432 leaves 100 bytes
    // from 1048576.
    EXPECT_EQ(transfers(buffer.data(), 100),
              (std::vector<transfer>{{100, 262044},
                                     {262144, 262144},
                                     {524288, 262144},
                                     {786432, 262144},
                                     {1048576, 100}}));
    // Sampling every 4099th byte checks that the data matches pattern_byte at its file offset.
    for (size_t i = 0; i < buffer.size(); i += 4099)
        ASSERT_EQ(buffer[i], pattern_byte(100 + static_cast<off_t>(i))) << i;
    EXPECT_FALSE(file_.calls[0].write);
}

// One write request and the transfers it must be cut into.
struct ChunkCase {
    const char* description;
    off_t position;
    size_t length;
    std::vector<transfer> expected;
};

class FileCacheChunkTest : public FileCacheTest,
                           public ::testing::WithParamInterface<ChunkCase> {};

// A write is cut at the same places as a read, and file_.written must end exactly at the request's
// end holding the buffer's bytes.
TEST_P(FileCacheChunkTest, WritesAreCutLikeReads)
{
    const ChunkCase& c = GetParam();
    CacheHolder cache = create(8 << 20);
    std::vector<uint8_t> buffer(c.length);
    for (size_t i = 0; i < buffer.size(); i++)
        buffer[i] = static_cast<uint8_t>(i * 13);
    size_t length = c.length;
    ASSERT_EQ(file_cache_write(cache.get(), nullptr, c.position, buffer.data(), &length),
              FSSH_OK);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(transfers(buffer.data(), c.position), c.expected);
    ASSERT_EQ(file_.written.size(), c.position + c.length);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), file_.written.begin() + c.position));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileCacheChunkTest,
    ::testing::Values(
        ChunkCase{"AlignedHalfMebibyte", 0, 524288, {{0, 262144}, {262144, 262144}}},
        ChunkCase{"WithinOnePage", 4095, 10, {{4095, 10}}},
        // The limit counts from the page holding the first byte, not from a
        // multiple of 256 KiB: these two bytes straddle 262144 in one transfer.
        ChunkCase{"StraddlingAQuarterMebibyteBoundary", 262143, 2, {{262143, 2}}},
        ChunkCase{"UnalignedStart",
                  5000,
                  600000,
                  {{5000, 261240}, {266240, 262144}, {528384, 76616}}},
        ChunkCase{"ExactlyOneTransfer", 8192, 262144, {{8192, 262144}}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.description; });

// For a file of 10000 bytes, a read of 20000 at 9000 returns only the last 1000.
TEST_F(FileCacheTest, RequestsAreCutAtTheFileSize)
{
    CacheHolder cache = create(10000);
    char buffer[20000];
    size_t length = sizeof(buffer);
    ASSERT_EQ(file_cache_read(cache.get(), nullptr, 9000, buffer, &length), FSSH_OK);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(transfers(buffer, 9000), (std::vector<transfer>{{9000, 1000}}));

    // At or past the end, or at a negative offset, reads and writes both report zero bytes with
    // FSSH_OK and make no hook call. A write does not grow the file.
    for (off_t position : {off_t{10000}, off_t{10001}, off_t{-1}}) {
        file_.calls.clear();
        length = sizeof(buffer);
        EXPECT_EQ(file_cache_read(cache.get(), nullptr, position, buffer, &length), FSSH_OK);
        EXPECT_EQ(length, 0u) << position;
        length = sizeof(buffer);
        EXPECT_EQ(file_cache_write(cache.get(), nullptr, position, buffer, &length), FSSH_OK);
        EXPECT_EQ(length, 0u) << position;
        EXPECT_TRUE(file_.calls.empty()) << position;
    }

    // A zero-length request reaches no hook.
    length = 0;
    EXPECT_EQ(file_cache_read(cache.get(), nullptr, 0, buffer, &length), FSSH_OK);
    EXPECT_TRUE(file_.calls.empty());
}

TEST_F(FileCacheTest, NewSizeBoundsLaterRequests)
{
    CacheHolder cache = create(100);
    // After growing from 100 to 300000 bytes, a 300000-byte write is no longer cut and goes out as
    // 262144 + 37856 in two calls.
    ASSERT_EQ(file_cache_set_size(cache.get(), 300000), FSSH_OK);
    std::vector<char> buffer(300000);
    size_t length = buffer.size();
    ASSERT_EQ(file_cache_write(cache.get(), nullptr, 0, buffer.data(), &length), FSSH_OK);
    EXPECT_EQ(length, 300000u);
    EXPECT_EQ(file_.calls.size(), 2u);
    // A null cache is accepted by file_cache_set_size without error.
    EXPECT_EQ(file_cache_set_size(nullptr, 5), FSSH_OK);
}

TEST_F(FileCacheTest, FirstFailingTransferEndsTheRequest)
{
    CacheHolder cache = create(4 << 20);
    // Call 1 is the second transfer. Its error is returned and no third transfer is made.
    file_.failing_call = 1;
    file_.failure = FSSH_NO_SPACE;
    std::vector<char> buffer(1 << 20);
    size_t length = buffer.size();
    EXPECT_EQ(file_cache_write(cache.get(), nullptr, 0, buffer.data(), &length), FSSH_NO_SPACE);
    EXPECT_EQ(file_.calls.size(), 2u);
}

TEST_F(FileCacheTest, WritingWithoutABufferWritesZeros)
{
    CacheHolder cache = create(1 << 20);
    file_.written.assign(1 << 20, 0xee);
    size_t length = 600000;
    // A null buffer on write means zeros. 1000 lies in page 0, so the cuts are 261144, 262144 and
    // 76712.
    ASSERT_EQ(file_cache_write(cache.get(), nullptr, 1000, nullptr, &length), FSSH_OK);
    EXPECT_EQ(transfers(nullptr, 1000),
              (std::vector<transfer>{{1000, 261144}, {262144, 262144}, {524288, 76712}}));
    for (size_t i = 0; i < file_.written.size(); i++) {
        // Only the 600000 bytes from 1000 become zero; everything else keeps 0xee.
        bool zeroed = i >= 1000 && i < 601000;
        ASSERT_EQ(file_.written[i], zeroed ? 0 : 0xee) << i;
    }
}

TEST_F(FileCacheTest, ReadingIntoNoBufferIsABadAddress)
{
    CacheHolder cache = create(1000);
    size_t length = 10;
    // Rejected before any hook is called.
    EXPECT_EQ(file_cache_read(cache.get(), nullptr, 0, nullptr, &length), FSSH_BAD_ADDRESS);
    EXPECT_TRUE(file_.calls.empty());
}

TEST_F(FileCacheTest, HooksMayUseTheCacheWhileATransferRuns)
{
    CacheHolder cache = create(1 << 20);
    // The hook calls back into the same cache mid-transfer. The read must still complete in its
    // two transfers of 262144 and 37856.
    file_.during_call = [&] { EXPECT_EQ(FSSH_OK, file_cache_set_size(cache.get(), 1 << 20)); };
    std::vector<char> buffer(300000);
    size_t length = buffer.size();
    EXPECT_EQ(file_cache_read(cache.get(), nullptr, 0, buffer.data(), &length), FSSH_OK);
    EXPECT_EQ(file_.calls.size(), 2u);
}

TEST_F(FileCacheTest, CacheForAnUnknownNodeIsNotMade)
{
    ::testing::internal::CaptureStdout();
    // Node 999 does not exist on the recording device, so creation fails with null and prints the
    // message below to stdout.
    file_cache* cache = file_cache_create(device_, 999, 10);
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(output, "file_cache_create(): Failed get vnode " + std::to_string(device_)
                          + ":999: " + status_text(FSSH_NOT_FOUND) + "\n");
}

TEST_F(FileCacheTest, SyncHasNothingToWrite)
{
    CacheHolder cache = create(10);
    // No hook is called for sync, and a null cache is FSSH_INVALID_ARGUMENT.
    EXPECT_EQ(file_cache_sync(cache.get()), FSSH_OK);
    EXPECT_EQ(file_cache_sync(nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_TRUE(file_.calls.empty());
}

enum class request_kind { read, write, zero_fill };
enum class delivery { all, half, none };

struct ShortTransferCase {
    const char* description;
    request_kind kind;
    delivery delivered;
    // Counted from zero, so 1 is the second transfer.
    int short_call;  // the page call that comes back short
    status_code expected_status;
    // Bytes reported as moved, also the length the written file must reach for writes.
    size_t expected_length;  // bytes reported as moved
};

class FileCacheShortTransferTest : public FileCacheTest,
                                   public ::testing::WithParamInterface<ShortTransferCase> {};

// 600,000 bytes at offset 1000 go out as transfers of 261,144, 262,144 and
// 76,712 bytes; one of them moves all, half or none of its bytes. The request
// reports exactly the bytes moved before the shortfall and stops there; only
// a read that delivered something succeeds.
TEST_P(FileCacheShortTransferTest, ReportsOnlyTheBytesThePageHooksMoved)
{
    const ShortTransferCase& c = GetParam();
    constexpr off_t POSITION = 1000;
    constexpr size_t LENGTH = 600000;
    CacheHolder cache = create(1 << 20);
    file_.short_call = c.short_call;
    // Decides how many of the bytes asked for the short call moves: all, half, or none.
    file_.short_bytes = [&](size_t asked) {
        return c.delivered == delivery::all ? asked : c.delivered == delivery::half ? asked / 2 : 0;
    };
    std::vector<uint8_t> buffer(LENGTH, 0xcc);  // what the caller's buffer held before
    // The written record starts with POSITION bytes of 0xee, so its size afterwards shows how far
    // the write reached.
    file_.written.assign(POSITION, 0xee);
    size_t length = LENGTH;
    status_code status;
    switch (c.kind) {
    case request_kind::read:
        status = file_cache_read(cache.get(), nullptr, POSITION, buffer.data(), &length);
        break;
    case request_kind::write:
        status = file_cache_write(cache.get(), nullptr, POSITION, buffer.data(), &length);
        break;
    case request_kind::zero_fill:
        status = file_cache_write(cache.get(), nullptr, POSITION, nullptr, &length);
        break;
    }
    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(length, c.expected_length);
    // A short transfer ends the request, so only the calls up to and including it are made. With
    // delivery::all nothing is short and all three run.
    size_t calls = c.delivered == delivery::all ? 3 : static_cast<size_t>(c.short_call) + 1;
    EXPECT_EQ(file_.calls.size(), calls);

    if (c.kind == request_kind::read) {
        // Every byte reported as read came from the file, none is stale.
        for (size_t i = 0; i < length; i++)
            ASSERT_EQ(buffer[i], pattern_byte(POSITION + static_cast<off_t>(i))) << i;
        return;
    }
    // Exactly the bytes reported as written reached the file.
    ASSERT_EQ(file_.written.size(), POSITION + c.expected_length);
    // Written bytes come from the 0xcc buffer; zero-fill bytes are zero.
    uint8_t expected = c.kind == request_kind::write ? 0xcc : 0;
    for (size_t i = POSITION; i < file_.written.size(); i++)
        ASSERT_EQ(file_.written[i], expected) << i;
}

// The first cut of a request at 1000: 262144 - 1000.
constexpr size_t FIRST = 261144;
// A full transfer.
constexpr size_t SECOND = 262144;

INSTANTIATE_TEST_SUITE_P(
    Cases, FileCacheShortTransferTest,
    ::testing::Values(
        ShortTransferCase{"ReadAll", request_kind::read, delivery::all, 1, FSSH_OK, 600000},
        ShortTransferCase{"ReadHalfFirst", request_kind::read, delivery::half, 0, FSSH_OK,
                          FIRST / 2},
        ShortTransferCase{"ReadNoneFirst", request_kind::read, delivery::none, 0, FSSH_IO_ERROR,
                          0},
        ShortTransferCase{"ReadHalfSecond", request_kind::read, delivery::half, 1, FSSH_OK,
                          FIRST + SECOND / 2},
        ShortTransferCase{"ReadNoneSecond", request_kind::read, delivery::none, 1, FSSH_OK,
                          FIRST},
        ShortTransferCase{"WriteAll", request_kind::write, delivery::all, 1, FSSH_OK, 600000},
        ShortTransferCase{"WriteHalfFirst", request_kind::write, delivery::half, 0,
                          FSSH_IO_ERROR, FIRST / 2},
        ShortTransferCase{"WriteNoneFirst", request_kind::write, delivery::none, 0,
                          FSSH_IO_ERROR, 0},
        ShortTransferCase{"WriteHalfSecond", request_kind::write, delivery::half, 1,
                          FSSH_IO_ERROR, FIRST + SECOND / 2},
        ShortTransferCase{"ZeroFillAll", request_kind::zero_fill, delivery::all, 1, FSSH_OK,
                          600000},
        ShortTransferCase{"ZeroFillHalfSecond", request_kind::zero_fill, delivery::half, 1,
                          FSSH_IO_ERROR, FIRST + SECOND / 2},
        ShortTransferCase{"ZeroFillNoneFirst", request_kind::zero_fill, delivery::none, 0,
                          FSSH_IO_ERROR, 0}),
    [](const ::testing::TestParamInfo<ShortTransferCase>& info) {
        return info.param.description;
    });

// A file as large as offsets go: transfers near the largest offset are cut at
// the file size without the page arithmetic overflowing.
TEST_F(FileCacheTest, RequestsNearTheLargestOffsetAreCutWithoutOverflow)
{
    // The largest file size. The read at INT64_MAX - 100 is cut to the last 100 bytes.
    CacheHolder cache = create(INT64_MAX);
    std::vector<uint8_t> buffer(1000);
    size_t length = buffer.size();
    ASSERT_EQ(file_cache_read(cache.get(), nullptr, INT64_MAX - 100, buffer.data(), &length),
              FSSH_OK);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(transfers(buffer.data(), INT64_MAX - 100),
              (std::vector<transfer>{{INT64_MAX - 100, 100}}));
    EXPECT_EQ(buffer[99], pattern_byte(INT64_MAX - 1));

    // Two transfers, the second ending at the file size.
    file_.calls.clear();
    constexpr off_t position = INT64_MAX - 300000;
    // The first transfer ends 262144 bytes after the page holding position. That stays below
    // INT64_MAX, and the second transfer ends exactly at the file size.
    constexpr off_t first_end = (position & ~off_t{4095}) + 262144;
    buffer.resize(300000);
    length = buffer.size();
    ASSERT_EQ(file_cache_read(cache.get(), nullptr, position, buffer.data(), &length), FSSH_OK);
    EXPECT_EQ(length, buffer.size());
    EXPECT_EQ(transfers(buffer.data(), position),
              (std::vector<transfer>{{position, static_cast<size_t>(first_end - position)},
                                     {first_end, static_cast<size_t>(INT64_MAX - first_end)}}));
}

TEST(FileCacheDeathTest, ProcessEndingCalls)
{
    char buffer[4];
    size_t length = sizeof(buffer);
    // A regex, so the parentheses are escaped. file_cache_read and file_cache_write both panic
    // with this message on a null cache.
    const char* null_cache = "cache_io\\(\\) called with NULL ref!";
    EXPECT_EXIT((void)file_cache_read(nullptr, nullptr, 0, buffer, &length),
                ::testing::ExitedWithCode(PANIC_EXIT_STATUS), null_cache);
    EXPECT_EXIT((void)file_cache_write(nullptr, nullptr, 0, buffer, &length),
                ::testing::ExitedWithCode(PANIC_EXIT_STATUS), null_cache);
    // file_cache_enable and file_cache_disable end the process with PANIC_EXIT_STATUS whenever
    // they are called.
    EXPECT_EXIT(file_cache_enable(), ::testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "fssh_file_cache_enable\\(\\) called");
    EXPECT_EXIT(file_cache_disable(), ::testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "fssh_file_cache_disable\\(\\) called");
}

}  // namespace
}  // namespace page_test
