// read_extent_vecs and write_extent_vecs against a real image file and a loop
// device over it, and a file system's page hook built from them.

#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"
#include "tests/vfs/recording_file_system.h"

#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "vfs/extent_io.h"
#include "vfs/file_cache.h"
#include "vfs/file_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace page_test {
namespace {

using namespace fssh;
using Bytes = std::vector<uint8_t>;

// A 1 MiB image; the tests place extents near its end to provoke short reads.
constexpr uint64_t IMAGE_SIZE = 1 << 20;

// The value depends on the exact offset. The offset / 251 term shifts the otherwise
// 256-byte-periodic offset * 31 pattern, so data read from a place that is a multiple of 256 bytes
// off is still caught.
uint8_t image_byte(uint64_t offset)
{
    return static_cast<uint8_t>(offset * 31 + offset / 251);
}

// An image file filled with image_byte(), and a kernel descriptor for it.
class ExtentImage {
public:
    // The scratch image is created at IMAGE_SIZE. If creation fails, filled_ stays false and
    // ready() reports it, and every test asserts ready() before using the image.
    ExtentImage() : image_(IMAGE_SIZE)
    {
        if (!image_.created())
            return;
        // The whole pattern is built in memory and written with one pwrite. filled_ becomes true
        // only if every byte was written.
        Bytes contents(IMAGE_SIZE);
        for (uint64_t i = 0; i < IMAGE_SIZE; i++)
            contents[i] = image_byte(i);
        int fd = ::open(image_.path().c_str(), O_WRONLY);
        if (fd >= 0) {
            filled_ = ::pwrite(fd, contents.data(), contents.size(), 0)
                == static_cast<ssize_t>(contents.size());
            ::close(fd);
        }
    }

    bool ready() const { return filled_; }
    const std::string& path() const { return image_.path(); }

    // The bytes of the image file as the host sees them.
    Bytes host_bytes(off_t offset, size_t size) const
    {
        // This reads through the host's open/pread rather than the fssh layer, so it shows what
        // actually reached the file. EXPECT is used instead of ASSERT because the function returns
        // a value.
        Bytes bytes(size);
        int fd = ::open(image_.path().c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, bytes.data(), size, offset), static_cast<ssize_t>(size));
        ::close(fd);
        return bytes;
    }

private:
    test_support::ScratchImage image_;
    bool filled_ = false;
};

// The bytes the image holds at [offset, offset + size) as long as nothing has written there.
Bytes expected_image(off_t offset, size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = image_byte(static_cast<uint64_t>(offset) + i);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    // The parts are joined in order, so each test can spell out the expected memory piece by
    // piece.
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Memory split into vectors of the given sizes.
struct Vectors {
    // All vectors point into one contiguous buffer, laid out back to back, so memory shows the
    // whole scatter target in order. Zero sizes give zero-length iovecs. The fill marks bytes that
    // were never touched. The list holds raw pointers into memory, so memory must not be resized
    // after construction.
    explicit Vectors(const std::vector<size_t>& sizes, uint8_t fill = 0xaa)
    {
        size_t total = 0;
        for (size_t size : sizes)
            total += size;
        memory.assign(total, fill);
        size_t at = 0;
        for (size_t size : sizes) {
            list.push_back(iovec{memory.data() + at, size});
            at += size;
        }
    }
    Bytes memory;
    std::vector<iovec> list;
};

// In/out cursor for the extent helpers. index and offset name the vector and the byte inside it
// where transfer starts and, on return, where it stopped. bytes is the count asked for on entry
// and the count moved on return.
struct Position {
    size_t index = 0;
    size_t offset = 0;
    size_t bytes = 0;
};

// Unpacks the extent list, vector list and cursor into the pointer-and-count form that
// read_extent_vecs takes.
status_code read_extents(int fd, const std::vector<file_io_vec>& extents, Vectors& vectors,
                         Position& position)
{
    return read_extent_vecs(fd, extents.data(), extents.size(), vectors.list.data(),
                            vectors.list.size(), &position.index, &position.offset,
                            &position.bytes);
}

// The same unpacking for write_extent_vecs, sharing the cursor rules.
status_code write_extents(int fd, const std::vector<file_io_vec>& extents, Vectors& vectors,
                          Position& position)
{
    return write_extent_vecs(fd, extents.data(), extents.size(), vectors.list.data(),
                             vectors.list.size(), &position.index, &position.offset,
                             &position.bytes);
}

// Runs each test on the image file itself and on a loop device over it (where
// the host file layer turns the requests into whole-sector I/O).
class ExtentIoTest : public ::testing::TestWithParam<bool> {
protected:
    // With the parameter true, a loop device is attached over the image and opened instead of the
    // file. The descriptor is opened read-write so both helpers can run on it.
    void SetUp() override
    {
        ASSERT_TRUE(image_.ready());
        std::string device = image_.path();
        if (GetParam()) {
            loop_ = std::make_unique<test_support::LoopDevice>(image_.path());
            REQUIRE_HOST_FACILITY(loop_->attached(), "loop device: " + loop_->error());
            device = loop_->path();
        }
        fd_ = fssh_open(device.c_str(), FSSH_O_RDWR, 0);
        // On failure, the message carries the kernel errno's text.
        ASSERT_GE(fd_, 0) << status_text(get_kernel_errno());
    }

    void TearDown() override
    {
        // fd_ stays -1 when SetUp failed before opening, so nothing is closed then.
        if (fd_ >= 0) {
            EXPECT_EQ(fssh_close(fd_), FSSH_OK);
        }
    }

    // The device's bytes read back through the helper itself.
    Bytes device_bytes(off_t offset, size_t size)
    {
        // One vector and one extent of the same size, so a full read returns exactly the device's
        // bytes there.
        Vectors vectors({size});
        Position position{0, 0, size};
        EXPECT_EQ(read_extents(fd_, {{offset, static_cast<off_t>(size)}}, vectors, position),
                  FSSH_OK);
        EXPECT_EQ(position.bytes, size);
        return vectors.memory;
    }

    ExtentImage image_;
    std::unique_ptr<test_support::LoopDevice> loop_;
    int fd_ = -1;
};

TEST_P(ExtentIoTest, ReadsExtentsAndHolesIntoScatteredVectors)
{
    // 1000 + 500 + 3000 = 4500 bytes. The -1 offset marks a hole, which must arrive as zeros.
    std::vector<file_io_vec> extents = {{4099, 1000}, {-1, 500}, {65553, 3000}};
    Vectors vectors(std::vector<size_t>(7, 700));
    // Seven vectors of 700 give 4900 bytes. 4500 bytes fill six whole vectors (4200) and 300 of
    // the seventh, so the cursor ends at index 6, offset 300, and the last 400 bytes keep 0xaa.
    Position position{0, 0, 4500};
    ASSERT_EQ(read_extents(fd_, extents, vectors, position), FSSH_OK);
    EXPECT_EQ(position.bytes, 4500u);
    EXPECT_EQ(position.index, 6u);
    EXPECT_EQ(position.offset, 300u);
    Bytes expected = concat({expected_image(4099, 1000), Bytes(500, 0),
                             expected_image(65553, 3000), Bytes(400, 0xaa)});
    EXPECT_EQ(vectors.memory, expected);
}

TEST_P(ExtentIoTest, ContinuesAtTheGivenVectorPositionAndStopsWhenMemoryRunsOut)
{
    // Starting at index 1, offset 250, the room left is 150 + 0 + 400 = 550 bytes. The zero-length
    // vector must be stepped over.
    Vectors vectors({400, 400, 0, 400});
    Position position{1, 250, 2000};
    ASSERT_EQ(read_extents(fd_, {{1000, 2000}}, vectors, position), FSSH_OK);
    EXPECT_EQ(position.bytes, 550u);
    EXPECT_EQ(position.index, 4u);
    EXPECT_EQ(position.offset, 0u);
    // The first 400 + 250 = 650 bytes lie before the start position and stay untouched.
    EXPECT_EQ(vectors.memory, concat({Bytes(650, 0xaa), expected_image(1000, 550)}));
}

TEST_P(ExtentIoTest, ManySmallVectorsAreGatheredInBatches)
{
    // 601 = 46 * 13 + 3, so the boundary between the two extents falls inside a 13-byte vector.
    Vectors vectors(std::vector<size_t>(100, 13));
    std::vector<file_io_vec> extents = {{777, 601}, {300001, 699}};
    Position position{0, 0, 1300};
    ASSERT_EQ(read_extents(fd_, extents, vectors, position), FSSH_OK);
    EXPECT_EQ(position.bytes, 1300u);
    EXPECT_EQ(position.index, 100u);
    EXPECT_EQ(vectors.memory, concat({expected_image(777, 601), expected_image(300001, 699)}));
}

TEST_P(ExtentIoTest, ShortReadAtTheEndOfTheDeviceEndsTheCall)
{
    Vectors vectors({1000, 1000});
    Position position{0, 0, 2000};
    // Only 100 bytes of the first extent lie inside the image. The short read stops the call with
    // FSSH_OK, and the second extent at offset 0 is never read.
    ASSERT_EQ(read_extents(fd_, {{IMAGE_SIZE - 100, 1000}, {0, 1000}}, vectors, position),
              FSSH_OK);
    EXPECT_EQ(position.bytes, 100u);
    EXPECT_EQ(position.index, 0u);
    EXPECT_EQ(position.offset, 100u);
    EXPECT_EQ(Bytes(vectors.memory.begin(), vectors.memory.begin() + 100),
              expected_image(IMAGE_SIZE - 100, 100));
}

TEST_P(ExtentIoTest, WritesLandWhereTheExtentsSayAndNowhereElse)
{
    // 1000 + 3234 bytes. The first extent of 3000 bytes consumes vector 0 and 2000 bytes of vector
    // 1.
    Vectors vectors({1000, 3234});
    for (size_t i = 0; i < vectors.memory.size(); i++)
        vectors.memory[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<file_io_vec> extents = {{8197, 3000}, {200001, 1234}};
    Position position{0, 0, 4234};
    ASSERT_EQ(write_extents(fd_, extents, vectors, position), FSSH_OK);
    EXPECT_EQ(position.bytes, 4234u);
    EXPECT_EQ(position.index, 2u);

    Bytes first(vectors.memory.begin(), vectors.memory.begin() + 3000);
    Bytes second(vectors.memory.begin() + 3000, vectors.memory.end());
    // Five bytes on each side of the 8197..11197 range must keep the image pattern, which shows
    // the write neither started early nor ran long.
    EXPECT_EQ(device_bytes(8192, 3010),
              concat({expected_image(8192, 5), first, expected_image(11197, 5)}));
    // The second extent covers 200001..201235, with one guard byte checked on each side.
    EXPECT_EQ(device_bytes(200000, 1236),
              concat({expected_image(200000, 1), second, expected_image(201235, 1)}));
}

TEST_P(ExtentIoTest, WritingIntoAHoleIsRefusedBeforeAnythingIsWritten)
{
    Vectors vectors({300}, 0x55);
    Position position{0, 0, 300};
    // The hole lies inside the 300 bytes asked for, so the whole write is refused. The cursor
    // keeps its 300 and the first extent at 4096 is left unwritten.
    EXPECT_EQ(write_extents(fd_, {{4096, 100}, {-1, 100}, {8192, 100}}, vectors, position),
              FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(position.bytes, 300u);
    EXPECT_EQ(device_bytes(4096, 100), expected_image(4096, 100));

    // A hole beyond the bytes asked for is never reached.
    position = Position{0, 0, 100};
    ASSERT_EQ(write_extents(fd_, {{4096, 100}, {-1, 100}}, vectors, position), FSSH_OK);
    EXPECT_EQ(position.bytes, 100u);
    // This time the first extent is written, confirming the refusal above was not caused by the
    // extent itself.
    EXPECT_EQ(device_bytes(4096, 100), Bytes(100, 0x55));
}

TEST_P(ExtentIoTest, NoExtentsOrNoDeviceAreErrors)
{
    Vectors vectors({10});
    Position position{0, 0, 10};
    // An empty extent list is rejected for both directions.
    EXPECT_EQ(read_extents(fd_, {}, vectors, position), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(write_extents(fd_, {}, vectors, position), FSSH_INVALID_ARGUMENT);
    // Descriptor 12345 is expected not to be open. The result must be a specific negative error,
    // not the generic FSSH_ERROR.
    status_code status = read_extents(12345, {{0, 10}}, vectors, position);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, FSSH_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Devices, ExtentIoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two instances after the device kind they run on.
                             return info.param ? "LoopDevice" : "ImageFile";
                         });

// Random extent layouts and vector splits: what is written through one split
// reads back through another, and the image file holds exactly the model.
TEST(ExtentIoModelTest, RandomWritesAndReadsMatchAModel)
{
    ExtentImage image;
    ASSERT_TRUE(image.ready());
    int fd = fssh_open(image.path().c_str(), FSSH_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    Bytes model = expected_image(0, IMAGE_SIZE);
    // A fixed seed, so a failing round can be reproduced.
    std::mt19937_64 random(4242);

    // Sizes summing to total, each 1..900 bytes or, about one time in three, zero. A zero-length
    // entry leaves total unchanged, so the loop simply draws again.
    auto random_split = [&](size_t total) {
        std::vector<size_t> sizes;
        while (total > 0) {
            size_t size = std::min<size_t>(total, random() % 3 == 0 ? 0 : 1 + random() % 900);
            sizes.push_back(size);
            total -= size;
        }
        return sizes;
    };

    // Disjoint extents in random order over the image: one per 16 KiB slot,
    // starting in its first 4000 bytes and at most 5000 bytes long.
    constexpr off_t SLOT = IMAGE_SIZE / 64;
    for (int round = 0; round < 200; round++) {
        std::vector<file_io_vec> extents;
        size_t total = 0;
        int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; i++) {
            // The slot is chosen first. A slot already used in this round is skipped, so a round
            // may hold fewer than count extents, but always at least one.
            off_t slot = static_cast<off_t>(random() % 64) * SLOT;
            bool taken = false;
            for (const file_io_vec& extent : extents)
                taken |= extent.offset - extent.offset % SLOT == slot;
            if (taken)
                continue;
            off_t length = 1 + static_cast<off_t>(random() % 5000);
            extents.push_back({slot + static_cast<off_t>(random() % 4000), length});
            total += static_cast<size_t>(length);
        }

        // The total is split at random into vectors, and the source is filled with random bytes.
        Vectors source(random_split(total));
        for (uint8_t& byte : source.memory)
            byte = static_cast<uint8_t>(random());
        Position written{0, 0, total};
        ASSERT_EQ(write_extents(fd, extents, source, written), FSSH_OK);
        ASSERT_EQ(written.bytes, total);
        size_t at = 0;
        // The source memory is consumed in extent order, mirroring how write_extent_vecs walks the
        // vectors, and the model is updated at each extent's offset.
        for (const file_io_vec& extent : extents) {
            std::copy(source.memory.begin() + at, source.memory.begin() + at + extent.length,
                      model.begin() + extent.offset);
            at += static_cast<size_t>(extent.length);
        }

        // The read-back uses a different random split, so vector boundaries fall elsewhere than
        // during the write.
        Vectors target(random_split(total));
        Position read{0, 0, total};
        ASSERT_EQ(read_extents(fd, extents, target, read), FSSH_OK);
        ASSERT_EQ(read.bytes, total);
        ASSERT_EQ(target.memory, source.memory) << "round " << round;
    }
    EXPECT_EQ(fssh_close(fd), FSSH_OK);
    // Comparing the whole host file with the model catches any stray byte written outside the
    // extents, in any round.
    EXPECT_EQ(image.host_bytes(0, IMAGE_SIZE), model);
}

// A page hook built like a disk file system's: translate through the file map
// (eight extents at a time), then move the bytes with read_extent_vecs,
// continuing at the memory position where the last batch stopped, and report
// the bytes that arrived.
class PageHookOverImageTest : public RecordingFileTest {
protected:
    void SetUp() override
    {
        // The base fixture must be set up first, because the hook is installed on its file_.
        ASSERT_NO_FATAL_FAILURE(RecordingFileTest::SetUp());
        ASSERT_TRUE(image_.ready());
        fd_ = fssh_open(image_.path().c_str(), FSSH_O_RDONLY, 0);
        ASSERT_GE(fd_, 0);
        // The recording file system's read hook is replaced by ReadThroughMap, so cache reads
        // reach the real image through the map.
        file_.read_contents = [this](off_t position, const iovec* vectors, size_t count,
                                     size_t* byte_count) {
            return ReadThroughMap(position, vectors, count, byte_count);
        };
    }

    void TearDown() override
    {
        // Cache and map go before the descriptor and before the base TearDown.
        file_cache_delete(cache_);
        file_map_delete(map_);
        if (fd_ >= 0) {
            EXPECT_EQ(fssh_close(fd_), FSSH_OK);
        }
        RecordingFileTest::TearDown();
    }

    // Gives the recorded file these extents and makes its map and cache.
    void MakeFile(const std::vector<file_io_vec>& extents)
    {
        // The file size is the sum of all extent lengths, holes included. Map and cache are
        // created at that size.
        file_.extents = extents;
        off_t size = 0;
        for (const file_io_vec& extent : extents)
            size += extent.length;
        map_ = file_map_create(device_, RECORDED_FILE_ID, size);
        cache_ = file_cache_create(device_, RECORDED_FILE_ID, size);
        ASSERT_NE(map_, nullptr);
        ASSERT_NE(cache_, nullptr);
    }

    // Fills vectors with byte_count bytes from file offset position. The vector cursor (index,
    // offset) lives outside the loop, so each batch continues where the last one stopped in
    // memory.
    status_code ReadThroughMap(off_t position, const iovec* vectors, size_t count,
                               size_t* byte_count)
    {
        size_t left = *byte_count;
        size_t index = 0;
        size_t offset = 0;
        size_t total = 0;
        while (left > 0) {
            file_io_vec extents[8];
            // Room for eight extents. FSSH_EOVERFLOW is accepted like FSSH_OK, using the
            // extent_count extents returned, and the loop asks again for the rest.
            size_t extent_count = 8;
            status_code translated =
                file_map_translate(map_, position, left, extents, &extent_count, 0);
            if (translated != FSSH_OK && translated != FSSH_EOVERFLOW)
                return translated;
            if (extent_count == 0)
                break;
            size_t asked = 0;
            for (size_t i = 0; i < extent_count; i++)
                asked += static_cast<size_t>(extents[i].length);
            // The last extent translated may reach past the request, so at most left bytes are
            // asked for.
            size_t wanted = std::min(asked, left);
            size_t bytes = wanted;
            status_code status = read_extent_vecs(fd_, extents, extent_count, vectors, count,
                                                  &index, &offset, &bytes);
            if (status != FSSH_OK)
                return status;
            total += bytes;
            position += static_cast<off_t>(bytes);
            left -= bytes;
            // A short batch means the device ran out. The hook stops and reports only what
            // arrived; the cache decides whether zero is an error.
            if (bytes < wanted)
                break;
        }
        *byte_count = total;
        return FSSH_OK;
    }

    ExtentImage image_;
    int fd_ = -1;
    file_map* map_ = nullptr;
    file_cache* cache_ = nullptr;
};

// A file cache read over a fragmented file with holes returns the file's bytes.
TEST_F(PageHookOverImageTest, FileCacheReadThroughFileMapAndExtentsReturnsTheFile)
{
    // 40 fragments of 5000 bytes, every fifth a hole, scattered over the image.
    std::vector<file_io_vec> extents;
    Bytes contents;
    for (int i = 0; i < 40; i++) {
        // 37 and 40 share no factor, so fragment slots are distinct, and 5000-byte fragments fit
        // inside 20000-byte slots. The largest ends at 39 * 20000 + 123 + 5000 = 785123, inside
        // the image.
        off_t device = i % 5 == 4 ? -1 : static_cast<off_t>((i * 37 % 40) * 20000 + 123);
        extents.push_back({device, 5000});
        Bytes part = device < 0 ? Bytes(5000, 0) : expected_image(device, 5000);
        contents.insert(contents.end(), part.begin(), part.end());
    }
    ASSERT_NO_FATAL_FAILURE(MakeFile(extents));

    // 100 bytes beyond the file size, so the read must be cut to 200000.
    Bytes buffer(contents.size() + 100, 0xcc);
    size_t length = buffer.size();
    ASSERT_EQ(file_cache_read(cache_, nullptr, 0, buffer.data(), &length), FSSH_OK);
    EXPECT_EQ(length, contents.size());
    buffer.resize(length);
    EXPECT_EQ(buffer, contents);
    // 200000 bytes is below the 256 KiB transfer limit. ReadThroughMap then takes it in five
    // batches of eight extents, or 40000 bytes each.
    EXPECT_EQ(file_.calls.size(), 1u);  // 200000 bytes: one transfer

    Bytes middle(70001);
    length = middle.size();
    // An unaligned range crossing many fragments and holes.
    ASSERT_EQ(file_cache_read(cache_, nullptr, 12345, middle.data(), &length), FSSH_OK);
    EXPECT_EQ(middle, Bytes(contents.begin() + 12345, contents.begin() + 12345 + 70001));
}

// Extents that reach past the end of the image: the device delivers less, and
// the read reports only what arrived (nothing at all is an I/O error), never
// the caller's old buffer contents as file bytes.
TEST_F(PageHookOverImageTest, ExtentsBeyondTheEndOfTheImageGiveTheShorterCountOrAnError)
{
    // The file is 14000 bytes. Only 3000 of the middle extent's 8000 lie inside the image, and the
    // extent at offset 0 comes after the gap.
    ASSERT_NO_FATAL_FAILURE(MakeFile({{4096, 5000}, {IMAGE_SIZE - 3000, 8000}, {0, 1000}}));

    Bytes buffer(14000, 0xcc);
    size_t length = buffer.size();
    ASSERT_EQ(file_cache_read(cache_, nullptr, 0, buffer.data(), &length), FSSH_OK);
    // 5000 from the first extent plus 3000 from the second. The short batch stops the read before
    // the third extent.
    ASSERT_EQ(length, 8000u);
    buffer.resize(length);
    EXPECT_EQ(buffer, concat({expected_image(4096, 5000), expected_image(IMAGE_SIZE - 3000, 3000)}));

    // Starting where the image has ended, nothing arrives.
    buffer.assign(4000, 0xcc);
    length = buffer.size();
    // File offset 9000 is 4000 bytes into the second extent, which maps to device offset
    // IMAGE_SIZE + 1000, so no bytes arrive.
    EXPECT_EQ(file_cache_read(cache_, nullptr, 9000, buffer.data(), &length), FSSH_IO_ERROR);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace page_test
