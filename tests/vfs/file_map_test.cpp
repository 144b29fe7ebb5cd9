// The file map: fetching extents from get_file_map, merging them, and
// translating file ranges into device extents.

#include "tests/vfs/recording_file_system.h"

#include "vfs/file_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

// Found by argument-dependent lookup; internal to this test program file.
namespace fssh {

// Equality looks only at offset and length, which lets EXPECT_EQ compare whole Extents vectors
// element by element.
static bool operator==(const file_io_vec& a, const file_io_vec& b)
{
    return a.offset == b.offset && a.length == b.length;
}

// Lets gtest print a failing vector as {offset, length} instead of raw bytes.
static void PrintTo(const file_io_vec& v, std::ostream* out)
{
    *out << "{" << v.offset << ", " << v.length << "}";
}

}  // namespace fssh

namespace page_test {
namespace {

using namespace fssh;
using Extents = std::vector<file_io_vec>;

// A MapHolder frees its map through file_map_delete whenever it leaves scope, including when an
// ASSERT ends a test early.
struct file_map_deleter {
    void operator()(file_map* map) const { file_map_delete(map); }
};
using MapHolder = std::unique_ptr<file_map, file_map_deleter>;

class FileMapTest : public RecordingFileTest {
protected:
    // Maps the recorded file at the given size; a null result is recorded as a failure, but the
    // holder is still returned and later uses of it fail too.
    MapHolder create(off_t size)
    {
        MapHolder map(file_map_create(device_, RECORDED_FILE_ID, size));
        EXPECT_NE(map, nullptr);
        return map;
    }

    // Translates and returns the vectors; the status goes to *status.
    Extents translate(file_map* map, off_t offset, size_t size, size_t alignment = 0,
                      size_t max = 64, status_code* status = nullptr)
    {
        // The array is sized to max before the call so file_map_translate writes into its storage;
        // count goes in as the capacity and comes back as the number of vectors written.
        Extents vectors(max);
        size_t count = max;
        status_code result =
            file_map_translate(map, offset, size, vectors.data(), &count, alignment);
        // Without a status pointer, any result other than FSSH_OK fails the test.
        if (status != nullptr)
            *status = result;
        else
            EXPECT_EQ(result, FSSH_OK);
        // On FSSH_OK or FSSH_EOVERFLOW, count holds the vectors actually written; any other result
        // yields an empty list, so no value-initialised entries are compared.
        vectors.resize(result == FSSH_OK || result == FSSH_EOVERFLOW ? count : 0);
        return vectors;
    }
};

// The file is 5000 bytes across two one-page extents; with 4096 alignment the end rounds up to
// 8192, so the second extent comes back whole instead of 5000 - 4096 = 904 bytes.
TEST_F(FileMapTest, AlignedTranslationOfAShortFileIsExtendedToTheAlignment)
{
    file_.extents = {{40960, 4096}, {81920, 4096}};
    MapHolder map = create(5000);
    EXPECT_EQ(translate(map.get(), 0, 8192, 4096), (Extents{{40960, 4096}, {81920, 4096}}));
    // Without alignment the range stops at the file size.
    EXPECT_EQ(translate(map.get(), 0, 8192), (Extents{{40960, 4096}, {81920, 904}}));
    // A range that ends before the rounded size is only cut.
    EXPECT_EQ(translate(map.get(), 0, 6000, 4096), (Extents{{40960, 4096}, {81920, 904}}));
    // The range 4096..12288 is clipped to the rounded end 8192, which leaves only the second page.
    EXPECT_EQ(translate(map.get(), 4096, 8192, 4096), (Extents{{81920, 4096}}));
}

TEST_F(FileMapTest, ExtentsContiguousOnTheDeviceAreStoredAsOne)
{
    // The first three extents follow each other on the device (1000 + 100 = 1100, 1100 + 200 =
    // 1300), so they are stored as one 350-byte extent.
    file_.extents = {{1000, 100}, {1100, 200}, {1300, 50}, {5000, 10}};
    MapHolder map = create(360);
    EXPECT_EQ(translate(map.get(), 0, 360), (Extents{{1000, 350}, {5000, 10}}));
    EXPECT_EQ(map->count, 2u);
    // Two extents still fit in the map's inline storage, so no heap array is allocated.
    EXPECT_EQ(map->heap_extents, nullptr);
    // Range 120..355: the merged extent gives 350 - 120 = 230 bytes from 1120, then 5 bytes of the
    // extent at 5000.
    EXPECT_EQ(translate(map.get(), 120, 235), (Extents{{1120, 230}, {5000, 5}}));
}

TEST_F(FileMapTest, HolesMergeWithHolesOnly)
{
    // -1 + 100 == 99: a hole must not merge with an extent at device offset 99.
    file_.extents = {{-1, 100}, {-1, 50}, {99, 10}, {109, 10}, {-1, 5}};
    MapHolder map = create(175);
    // The two holes merge into 150 bytes, and 99 + 10 = 109 joins the device extents into {99,
    // 20}; the trailing hole stays apart.
    EXPECT_EQ(translate(map.get(), 0, 175), (Extents{{-1, 150}, {99, 20}, {-1, 5}}));
    // Range 20..160: 150 - 20 = 130 bytes of hole, then 10 bytes from device offset 99.
    EXPECT_EQ(translate(map.get(), 20, 140), (Extents{{-1, 130}, {99, 10}}));
    EXPECT_EQ(map->count, 3u);
}

TEST_F(FileMapTest, ManyExtentsAreFetchedEightAtATimeAndOverflowTheCallersArray)
{
    // Twenty 100-byte extents spaced 10000 apart on the device, so none of them merge.
    for (int i = 0; i < 20; i++)
        file_.extents.push_back({i * 10000, 100});
    MapHolder map = create(2000);
    status_code status;
    // The range starts halfway into the first extent, and room for only 16 vectors is given.
    Extents vectors = translate(map.get(), 50, 2000, 0, 16, &status);
    EXPECT_EQ(status, FSSH_EOVERFLOW);
    ASSERT_EQ(vectors.size(), 16u);
    EXPECT_EQ(vectors.front(), (file_io_vec{50, 50}));
    // The sixteenth vector is extent 15, at 15 * 10000 on the device.
    EXPECT_EQ(vectors.back(), (file_io_vec{150000, 100}));
    // Each request covers eight 100-byte extents, so the requests start at file offsets 0, 800 and
    // 1600, and the third fetches the last four extents even though the caller's array is already
    // full.
    EXPECT_EQ(file_.map_requests, (std::vector<off_t>{0, 800, 1600}));
    EXPECT_EQ(map->count, 20u);

    // With room for 32 vectors the already-fetched map answers in full.
    vectors = translate(map.get(), 50, 2000, 0, 32, &status);
    EXPECT_EQ(status, FSSH_OK);
    EXPECT_EQ(vectors.size(), 20u);
    EXPECT_EQ(file_.map_requests.size(), 3u);  // nothing fetched twice
}

TEST_F(FileMapTest, ShrinkingCutsTheMapAndGrowingFetchesFromTheCut)
{
    file_.extents = {{0, 100}, {1000, 100}, {2000, 100}, {3000, 100}};
    MapHolder map = create(400);
    // Mapping all four extents moves the map from its inline storage onto the heap.
    translate(map.get(), 0, 400);
    EXPECT_NE(map->heap_extents, nullptr);
    // Cutting to 150 bytes keeps {0, 100} and the first 50 bytes of the second extent.
    file_map_set_size(map.get(), 150);
    EXPECT_EQ(map->count, 2u);
    EXPECT_EQ(map->heap_extents, nullptr);  // back inline
    // The range is clipped to the new size of 150, and the part the map holds is enough, so
    // nothing is fetched.
    EXPECT_EQ(translate(map.get(), 0, 400), (Extents{{0, 100}, {1000, 50}}));
    file_.map_requests.clear();
    // After growing, only the part past the old cut is fetched; it continues {1000, 50} on the
    // device, so the two merge back into {1000, 100}.
    file_map_set_size(map.get(), 400);
    EXPECT_EQ(translate(map.get(), 0, 400),
              (Extents{{0, 100}, {1000, 100}, {2000, 100}, {3000, 100}}));
    EXPECT_EQ(file_.map_requests, (std::vector<off_t>{150}));
}

TEST_F(FileMapTest, InvalidationFetchesTheDroppedPartAgain)
{
    file_.extents = {{0, 100}, {1000, 100}};
    MapHolder map = create(200);
    translate(map.get(), 0, 200);
    file_.extents = {{0, 100}, {7000, 100}};  // the file system moved its second half
    // Everything from file offset 100 is dropped, so the next translation fetches from 100 and
    // sees the moved extent at 7000.
    file_map_invalidate(map.get(), 100, 0);
    EXPECT_EQ(translate(map.get(), 0, 200), (Extents{{0, 100}, {7000, 100}}));
    file_.extents = {{500, 200}};
    // Invalidating from offset 0 empties the map, so the next translation fetches from the start
    // again.
    file_map_invalidate(map.get(), 0, 0);
    EXPECT_EQ(map->count, 0u);
    EXPECT_EQ(translate(map.get(), 0, 200), (Extents{{500, 200}}));
    EXPECT_EQ(file_.map_requests, (std::vector<off_t>{0, 100, 0}));
}

TEST_F(FileMapTest, WholeFileModeMapsAtOnce)
{
    file_.extents = {{0, 100}, {1000, 100}, {2000, 100}};
    MapHolder map = create(300);
    // Mode values outside the two known modes are refused.
    EXPECT_EQ(file_map_set_mode(map.get(), 3), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(file_map_set_mode(map.get(), 0), FSSH_INVALID_ARGUMENT);
    // Switching to whole-file mode fetches every extent at once and marks the map complete.
    ASSERT_EQ(file_map_set_mode(map.get(), FILE_MAP_WHOLE_FILE), FSSH_OK);
    EXPECT_EQ(map->count, 3u);
    EXPECT_TRUE(map->complete);
    // Setting the same mode again succeeds without fetching again, and the later translation is
    // answered from the map, so the request count stays at one.
    EXPECT_EQ(file_map_set_mode(map.get(), FILE_MAP_WHOLE_FILE), FSSH_OK);
    EXPECT_EQ(translate(map.get(), 50, 250), (Extents{{50, 50}, {1000, 100}, {2000, 100}}));
    EXPECT_EQ(file_.map_requests.size(), 1u);
    // Going back to on-demand mode clears the complete mark.
    ASSERT_EQ(file_map_set_mode(map.get(), FILE_MAP_ON_DEMAND), FSSH_OK);
    EXPECT_FALSE(map->complete);
}

// A whole-file map that loses extents or whose file grows no longer holds the
// whole file: its mark goes, and the missing part is mapped on demand instead
// of being refused. A shrink keeps the map whole.
struct CompletenessCase {
    const char* description;
    // Runs against the map after the file system's extents have changed.
    std::function<void(file_map*)> change;
    // Whether the complete mark must survive the change.
    bool stays_complete;
    // For example, growth from 300 to 400 bytes fetches only from 300.
    std::vector<off_t> map_requests;  // after the first, whole-file one
};

class FileMapCompletenessTest : public FileMapTest,
                                public ::testing::WithParamInterface<CompletenessCase> {};

TEST_P(FileMapCompletenessTest, MarkFollowsWhatTheMapHolds)
{
    const CompletenessCase& c = GetParam();
    file_.extents = {{0, 100}, {1000, 100}, {2000, 100}};
    MapHolder map = create(300);
    ASSERT_EQ(file_map_set_mode(map.get(), FILE_MAP_WHOLE_FILE), FSSH_OK);
    // The file system moves its last extent and adds one.
    file_.extents = {{0, 100}, {1000, 100}, {5000, 100}, {7000, 100}};
    // Applies the case's change after the extents moved, so any refetch sees the new layout.
    c.change(map.get());
    EXPECT_EQ(map->complete, c.stays_complete);

    status_code status;
    // Asking for 400 bytes covers the whole file whatever its size is after the change.
    Extents vectors = translate(map.get(), 0, 400, 0, 64, &status);
    ASSERT_EQ(status, FSSH_OK);
    off_t end = 0;
    for (const file_io_vec& vector : vectors)
        end += vector.length;
    // The returned vectors must add up to exactly the file size, so the map neither refused the
    // missing part nor left a gap.
    EXPECT_EQ(end, map->size);
    // The first request is the whole-file fetch made by set_mode, so it is skipped.
    EXPECT_EQ(std::vector<off_t>(file_.map_requests.begin() + 1, file_.map_requests.end()),
              c.map_requests);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileMapCompletenessTest,
    ::testing::Values(
        CompletenessCase{"Growth", [](file_map* map) { file_map_set_size(map, 400); }, false,
                         {300}},
        CompletenessCase{"InvalidationOfTheTail",
                         [](file_map* map) { file_map_invalidate(map, 200, 0); }, false, {200}},
        CompletenessCase{"InvalidationOfEverything",
                         [](file_map* map) { file_map_invalidate(map, 0, 0); }, false, {0}},
        CompletenessCase{"Shrink", [](file_map* map) { file_map_set_size(map, 150); }, true,
                         {}}),
    [](const ::testing::TestParamInfo<CompletenessCase>& info) {
        // The description becomes the test name suffix, so it may hold only letters, digits and
        // underscores.
        return info.param.description;
    });

// Files and extents as long as offsets go: the file system may report extents
// longer than the file, or neighbours whose merged length would pass the
// largest offset. The map holds them only up to the file size, and rounding
// to the alignment stops at the largest offset.
struct LargestOffsetCase {
    const char* description;
    off_t file_size;
    // May run past the file end or sum past the largest off_t.
    Extents extents;  // as get_file_map reports them
    off_t offset;
    size_t size;
    size_t alignment;
    Extents expected;
};

class FileMapLargestOffsetTest : public FileMapTest,
                                 public ::testing::WithParamInterface<LargestOffsetCase> {};

TEST_P(FileMapLargestOffsetTest, TranslatesWithoutOverflow)
{
    const LargestOffsetCase& c = GetParam();
    file_.extents = c.extents;
    MapHolder map = create(c.file_size);
    EXPECT_EQ(translate(map.get(), c.offset, c.size, c.alignment), c.expected);
    ASSERT_GT(map->count, 0u);
    // Reads the map's own storage: inline while the count fits FILE_MAP_INLINE_EXTENTS, otherwise
    // the heap array.
    const file_extent& last = map->count <= FILE_MAP_INLINE_EXTENTS
        ? map->inline_extents[map->count - 1]
        : map->heap_extents[map->count - 1];
    // The last stored extent must end at or before the file size, measured from its file offset.
    EXPECT_LE(last.disk.length, c.file_size - last.offset);
}

// The largest value a 64-bit off_t holds.
constexpr off_t LARGEST = INT64_MAX;

// The holes of LARGEST - 10 and 100 bytes would overflow when merged, yet the last 5 bytes still
// read as a hole. In the second case the contiguous extents sum past LARGEST, and only 4 bytes
// remain before the file end at LARGEST - 1. In the fourth case rounding LARGEST - 100 up to 4096
// would overflow, so the end stays at LARGEST and 200 bytes come back. In the fifth, INT64_MAX is
// 4095 modulo 4096, so LARGEST - 10000 is 2287 modulo 4096, which leaves 1809 bytes to round up.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileMapLargestOffsetTest,
    ::testing::Values(
        LargestOffsetCase{"HolesMergedPastTheLargestOffset",
                          LARGEST,
                          {{-1, LARGEST - 10}, {-1, 100}},
                          LARGEST - 5,
                          5,
                          0,
                          {{-1, 5}}},
        LargestOffsetCase{"ContiguousExtentsMergedPastTheLargestOffset",
                          LARGEST - 1,
                          {{0, LARGEST - 10}, {LARGEST - 10, 100}},
                          LARGEST - 5,
                          1000,
                          0,
                          {{LARGEST - 5, 4}}},
        LargestOffsetCase{"ExtentsBeyondTheFileAndAHoleAfterThem",
                          1 << 20,
                          {{0, LARGEST / 2}, {-1, LARGEST}},
                          (1 << 20) - 10,
                          10,
                          0,
                          {{(1 << 20) - 10, 10}}},
        LargestOffsetCase{"AlignmentRoundingStopsAtTheLargestOffset",
                          LARGEST - 100,
                          {{0, LARGEST}},
                          LARGEST - 200,
                          SIZE_MAX,
                          4096,
                          {{LARGEST - 200, 200}}},
        LargestOffsetCase{"AlignmentRoundingBelowTheLargestOffset",
                          LARGEST - 10000,
                          {{0, LARGEST}},
                          LARGEST - 10100,
                          SIZE_MAX,
                          4096,
                          // The file ends 1809 bytes before a multiple of 4096.
                          {{LARGEST - 10100, 100 + 1809}}}),
    [](const ::testing::TestParamInfo<LargestOffsetCase>& info) {
        return info.param.description;
    });

TEST_F(FileMapTest, OffsetsOutsideTheFile)
{
    file_.extents = {{0, 100}};
    MapHolder map = create(100);
    status_code status;
    // A negative offset is refused as an invalid argument.
    EXPECT_TRUE(translate(map.get(), -1, 10, 0, 8, &status).empty());
    EXPECT_EQ(status, FSSH_INVALID_ARGUMENT);
    // Offsets at or past the file size, and a zero size, give no vectors and FSSH_OK.
    EXPECT_TRUE(translate(map.get(), 100, 10).empty());
    EXPECT_TRUE(translate(map.get(), 5000, 10).empty());
    EXPECT_TRUE(translate(map.get(), 0, 0).empty());
    // None of these ranges cause a request to the file system.
    EXPECT_TRUE(file_.map_requests.empty());
}

TEST_F(FileMapTest, MappingFailuresAreReported)
{
    MapHolder map = create(100);
    // The next get_file_map request fails with this status, which translate passes on.
    file_.map_failure = FSSH_IO_ERROR;
    status_code status;
    translate(map.get(), 0, 10, 0, 8, &status);
    EXPECT_EQ(status, FSSH_IO_ERROR);

    // A file system that maps nothing more must not keep the map asking.
    file_.map_failure = FSSH_OK;
    file_.extents = {{0, 50}};
    // The file system reports only 50 of the 100 bytes; the map asks once more from 50, gets
    // nothing, and fails with FSSH_ERROR instead of asking without end.
    translate(map.get(), 0, 100, 0, 8, &status);
    EXPECT_EQ(status, FSSH_ERROR);
    // The failed first request left nothing in the map, so the second one starts at 0 again.
    EXPECT_EQ(file_.map_requests, (std::vector<off_t>{0, 0, 50}));
}

TEST_F(FileMapTest, MapForAnUnknownNodeIsNotMade)
{
    // No map is made for a node id the device doesn't know.
    EXPECT_EQ(file_map_create(device_, 999, 10), nullptr);
}

// Random extent lists (holes, contiguous neighbours, gaps) and random
// translations, checked byte by byte against the device offset each file byte
// should have; with random invalidations and size changes in between.
TEST_F(FileMapTest, RandomTranslationsMatchAByteModel)
{
    // A fixed seed makes each round reproducible, and the failure message names the round and the
    // query.
    std::mt19937_64 random(31337);
    for (int round = 0; round < 40; round++) {
        file_.extents.clear();
        file_.map_requests.clear();
        std::vector<off_t> device_of;  // per file byte, -1 for a hole
        // Device offsets start at 4096 and only grow, so extents never overlap on the device.
        off_t device = 4096;
        int extent_count = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < extent_count; i++) {
            off_t length = 1 + static_cast<off_t>(random() % 3000);
            // About one extent in five is a hole.
            bool hole = random() % 5 == 0;
            // Two of three device extents get a gap before them; the rest follow the previous one
            // directly and so merge with it in the map.
            if (!hole && random() % 3 != 0)
                device += static_cast<off_t>(random() % 100000);  // a gap
            file_.extents.push_back({hole ? -1 : device, length});
            for (off_t j = 0; j < length; j++)
                device_of.push_back(hole ? -1 : device + j);
            if (!hole)
                device += length;
        }
        auto size = static_cast<off_t>(device_of.size());
        // One map serves all 60 queries, so fetched extents and invalidations carry over from
        // query to query.
        MapHolder map = create(size);
        for (int query = 0; query < 60; query++) {
            if (random() % 10 == 0)
                file_map_invalidate(map.get(), static_cast<off_t>(random() % size), 0);
            off_t offset = static_cast<off_t>(random() % size);
            // The length may run past the file end; wanted_end clips it the same way the map
            // should.
            size_t length = 1 + random() % static_cast<size_t>(size);
            // Between 1 and 12 vectors of room, so FSSH_EOVERFLOW is common.
            size_t max = 1 + random() % 12;
            status_code status;
            Extents vectors = translate(map.get(), offset, length, 0, max, &status);
            ASSERT_TRUE(status == FSSH_OK || status == FSSH_EOVERFLOW) << status;
            off_t at = offset;
            for (const file_io_vec& vector : vectors) {
                ASSERT_GT(vector.length, 0);
                // Checks the first byte and then every length / 7 bytes (at least 1) to keep
                // rounds fast; a 3000-byte vector is checked every 428 bytes.
                for (off_t j = 0; j < vector.length; j += std::max<off_t>(1, vector.length / 7)) {
                    off_t expected = device_of[static_cast<size_t>(at + j)];
                    // A hole vector has a negative offset and is compared with -1 at every sampled
                    // byte.
                    ASSERT_EQ(vector.offset < 0 ? -1 : vector.offset + j, expected)
                        << "round " << round << " query " << query;
                }
                at += vector.length;
            }
            off_t wanted_end = std::min<off_t>(size, offset + static_cast<off_t>(length));
            if (status == FSSH_OK) {
                // A complete answer must reach exactly the clipped end.
                ASSERT_EQ(at, wanted_end);
            } else {
                // An overflow must have filled every slot the caller gave.
                ASSERT_EQ(vectors.size(), max);
            }
        }
    }
}

}  // namespace
}  // namespace page_test
