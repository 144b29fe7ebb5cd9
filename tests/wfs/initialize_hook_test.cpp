// The module's initialize hook: its volume name check, its parameter string
// (defaults, block size text, "noindex" and "verbose" with and without
// values) and its verbose summary, on real image files.

#include "tests/support/loop_device.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/new_volume_layout.h"
#include "tests/wfs/volume_check.h"
#include "tests/wfs/volume_image.h"
#include "wfs/hooks/hooks.h"
#include "wfs/volume/initialize_options.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Size of every scratch image made by initialize().
constexpr uint64_t IMAGE_SIZE = 8 * 1024 * 1024;

// Result of one hook run: its status, what it printed, the superblock read back from the file, and
// whether the file is still all zeros.
struct HookRun {
    fssh::status_code status;
    std::string output;
    wfs::disk_super_block super_block;
    bool untouched;
};

// Runs the hook on an image of zeros (`untouched` compares with them).
HookRun initialize_image(const std::string& path, const char* name, const char* parameters)
{
    // The block cache has to be set up before the device is opened, and only once per process.
    wfs_test::init_block_cache_once();
    int device = fssh::fssh_open(path.c_str(), fssh::FSSH_O_RDWR, 0);
    EXPECT_GE(device, 0);
    HookRun run;
    testing::internal::CaptureStdout();
    // Stdout is captured around the hook alone, so the summary and error checks see only its
    // output.
    run.status = wfs::wfs_initialize(device, -1, name, parameters, 0, -1);
    run.output = testing::internal::GetCapturedStdout();
    // The device is closed before ImageFile reads the image, so the checks run on the file as the
    // hook left it.
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    wfs_test::ImageFile file(path);
    run.super_block = file.SuperBlock();
    // The whole file is compared with zeros of the same size, so a single written byte makes
    // untouched false.
    run.untouched = file.Contents() == wfs_test::Bytes(file.Size(), 0);
    return run;
}

// Runs the hook on a fresh image of zeros that goes away afterwards.
HookRun initialize(const char* name, const char* parameters)
{
    // The scratch image is deleted when this function returns, after its contents have been read
    // into the HookRun.
    test_support::ScratchImage image(IMAGE_SIZE);
    EXPECT_TRUE(image.created());
    return initialize_image(image.path(), name, parameters);
}

struct ParameterCase {
    const char* label;
    const char* parameters;
    // Expected status from read_initialize_options; block_size, flags and verbose are checked only
    // when it is FSSH_OK.
    fssh::status_code status;
    uint32_t block_size;
    uint32_t flags;
    bool verbose;
};

// Prints the label, so a failing case is named by it rather than by its bytes.
void PrintTo(const ParameterCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class InitializeParameters : public testing::TestWithParam<ParameterCase> {};

TEST_P(InitializeParameters, AreReadAsTheTextSays)
{
    const ParameterCase& test = GetParam();
    wfs::initialize_options options;
    ASSERT_EQ(wfs::read_initialize_options(test.parameters, &options), test.status);
    if (test.status != fssh::FSSH_OK)
        return;
    EXPECT_EQ(options.block_size, test.block_size);
    EXPECT_EQ(options.flags, test.flags);
    EXPECT_EQ(options.verbose, test.verbose);
}

// Numbers are read with their base prefixes: 0x1000 gives 4096 and 02000 gives 1024. 4294971392 is
// 2^32 + 4096, which would wrap to 4096, and is refused. An unknown word after noindex leaves the
// flag unset.
const ParameterCase parameter_cases[] = {
    {"NullTextGivesTheDefaults", nullptr, fssh::FSSH_OK, 2048, 0, false},
    {"EmptyTextGivesTheDefaults", "", fssh::FSSH_OK, 2048, 0, false},
    {"HexadecimalBlockSize", "block_size 0x1000", fssh::FSSH_OK, 4096, 0, false},
    {"OctalBlockSize", "block_size 02000", fssh::FSSH_OK, 1024, 0, false},
    {"BlockSizeWithoutValueIsTheDefault", "block_size", fssh::FSSH_OK, 2048, 0, false},
    {"UnsupportedBlockSize", "block_size 3000", fssh::FSSH_INVALID_ARGUMENT, 0, 0, false},
    {"BlockSizeWithTrailingText", "block_size 4096k", fssh::FSSH_INVALID_ARGUMENT, 0, 0, false},
    {"BlockSizeThatWrapsTo4096", "block_size 4294971392", fssh::FSSH_INVALID_ARGUMENT, 0, 0,
     false},
    {"NegativeBlockSize", "block_size -4096", fssh::FSSH_INVALID_ARGUMENT, 0, 0, false},
    {"NoindexWithoutValue", "noindex", fssh::FSSH_OK, 2048, wfs::FORMAT_NO_INDICES, false},
    {"NoindexOn", "noindex on", fssh::FSSH_OK, 2048, wfs::FORMAT_NO_INDICES, false},
    {"NoindexOff", "noindex off", fssh::FSSH_OK, 2048, 0, false},
    {"NoindexUnknownWord", "noindex maybe", fssh::FSSH_OK, 2048, 0, false},
    {"VerboseWithoutValue", "verbose", fssh::FSSH_OK, 2048, 0, true},
    {"AllTogether", "block_size 8192\nnoindex\nverbose yes", fssh::FSSH_OK, 8192,
     wfs::FORMAT_NO_INDICES, true},
    {"TextThatDoesNotParse", "block_size {", fssh::FSSH_ERROR, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InitializeParameters, testing::ValuesIn(parameter_cases),
                         [](const testing::TestParamInfo<ParameterCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(InitializeHook, NullParametersFormatWithTheDefaultsAndPrintNoSummary)
{
    HookRun run = initialize("plain", nullptr);
    EXPECT_EQ(run.status, fssh::FSSH_OK) << run.output;
    EXPECT_EQ(run.super_block.block_size, 2048u);
    EXPECT_EQ(std::string(run.super_block.volume_name), "plain");
    // With null parameters the hook prints no summary at all.
    EXPECT_EQ(run.output.find("Disk was initialized"), std::string::npos) << run.output;
}

TEST(InitializeHook, VerbosePrintsEightLinesEachAfterItsOwnPrefix)
{
    HookRun run = initialize("summary", "verbose\nblock_size 0x1000");
    ASSERT_EQ(run.status, fssh::FSSH_OK) << run.output;
    const wfs::disk_super_block& super_block = run.super_block;
    // Each number is taken from the superblock read back. The group size is 1 << group_shift, so a
    // shift of 13 prints 8192 blocks.
    std::string expected = "wfs: Disk was initialized successfully.\n"
                           "wfs: \tname: \"summary\"\n"
                           "wfs: \tnum blocks: " + std::to_string(super_block.block_count) + "\n"
                           "wfs: \tused blocks: " + std::to_string(super_block.used_block_count)
        + "\n"
          "wfs: \tblock size: 4096 bytes\n"
          "wfs: \tnum allocation groups: " + std::to_string(super_block.group_count) + "\n"
          "wfs: \tallocation group size: "
        + std::to_string(int64_t{1} << super_block.group_shift) + " blocks\n"
          "wfs: \tlog size: " + std::to_string(super_block.log_area.length) + " blocks\n";
    // Output before the first summary line is ignored, but everything from it to the end must
    // match exactly.
    size_t start = run.output.find("wfs: Disk was initialized");
    ASSERT_NE(start, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(start), expected);
}

struct NameCase {
    const char* label;
    const char* name;
    fssh::status_code status;
};

class InitializeName : public testing::TestWithParam<NameCase> {};

TEST_P(InitializeName, IsCheckedBeforeAnythingIsWritten)
{
    const NameCase& test = GetParam();
    // A refused name must leave every byte of the image zero, so the check happens before any
    // write.
    HookRun run = initialize(test.name, nullptr);
    EXPECT_EQ(run.status, test.status);
    if (test.status == fssh::FSSH_OK) {
        EXPECT_EQ(std::string(run.super_block.volume_name), test.name);
    } else {
        EXPECT_TRUE(run.untouched);
    }
}

// A 31-character name is accepted and 32 characters are refused, as are a slash and a null name.
const NameCase name_cases[] = {
    {"ThirtyOneCharacters", "abcdefghijklmnopqrstuvwxyz01234", fssh::FSSH_OK},
    {"ThirtyTwoCharacters", "abcdefghijklmnopqrstuvwxyz012345", fssh::FSSH_INVALID_ARGUMENT},
    {"Slash", "a/b", fssh::FSSH_INVALID_ARGUMENT},
    {"Null", nullptr, fssh::FSSH_INVALID_ARGUMENT},
};

INSTANTIATE_TEST_SUITE_P(Names, InitializeName, testing::ValuesIn(name_cases),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(InitializeHook, BadBlockSizeWritesNothing)
{
    // A block size the options reject also stops the hook before it writes anything.
    HookRun run = initialize("sized", "block_size 3000");
    EXPECT_EQ(run.status, fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_TRUE(run.untouched);
}

// What the hook leaves on the device by its parameters: the default indices
// (each an empty tree that validates) or, with "noindex", no index root; a
// volume id on the root either way; and a volume whose used blocks are
// exactly those its inodes own.
struct ContentsCase {
    const char* label;
    const char* parameters;
    // Whether the index root and the default indices are expected.
    bool indices;
};

void PrintTo(const ContentsCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class InitializeContents : public testing::TestWithParam<ContentsCase> {};

TEST_P(InitializeContents, NewVolumeHoldsTheIndicesAskedForAndAVolumeId)
{
    const ContentsCase& test = GetParam();
    test_support::ScratchImage image(IMAGE_SIZE);
    ASSERT_TRUE(image.created());
    HookRun run = initialize_image(image.path(), "contents", test.parameters);
    ASSERT_EQ(run.status, fssh::FSSH_OK) << run.output;

    // The index root is empty exactly when no indices were asked for.
    EXPECT_EQ(run.super_block.index_root.IsEmpty(), !test.indices);
    wfs_test::expect_new_volume_layout(wfs_test::read_volume_layout(image.path()), test.indices);

    // check_volume returns the free block count. Blocks minus free must equal the superblock's
    // used count, so nothing is allocated without an owner.
    int64_t free_blocks = wfs_test::check_volume(image.path());
    EXPECT_EQ(run.super_block.block_count - free_blocks, run.super_block.used_block_count);
}

const ContentsCase contents_cases[] = {
    {"DefaultsMakeTheDefaultIndices", nullptr, true},
    {"NoindexWithoutValueMakesNoIndexRoot", "noindex", false},
    {"NoindexOffStillMakesTheIndices", "noindex off", true},
    {"SmallestBlocksWithIndices", "block_size 1024", true},
    {"LargestBlocksWithIndices", "block_size 8192", true},
    {"LargestBlocksWithoutIndices", "block_size 8192\nnoindex", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InitializeContents, testing::ValuesIn(contents_cases),
                         [](const testing::TestParamInfo<ContentsCase>& info) {
                             return std::string(info.param.label);
                         });

// The smallest device that holds a volume: the superblock, the bitmap, the
// log, and three blocks (at 1024-byte blocks) or two (at 8192) for each
// directory: the root, and with indices the index root and four indices.
struct MinimumSizeCase {
    const char* label;
    const char* parameters;
    uint32_t block_size;
    // Expected block count of the smallest accepted device, compared with the hook's printed
    // minimum.
    int64_t minimum_blocks;
    bool indices;
};

void PrintTo(const MinimumSizeCase& test, std::ostream* stream)
{
    *stream << test.label;
}

class InitializeMinimumSize : public testing::TestWithParam<MinimumSizeCase> {};

TEST_P(InitializeMinimumSize, OneBlockLessIsRefusedUntouchedAndTheMinimumMounts)
{
    const MinimumSizeCase& test = GetParam();
    {
        // One block short: for 1024 with indices, 531 blocks, or 543744 bytes. This must fail with
        // FSSH_NO_SPACE, write nothing and print the minimum, 532, followed by a newline.
        test_support::ScratchImage image((test.minimum_blocks - 1) * test.block_size);
        ASSERT_TRUE(image.created());
        HookRun run = initialize_image(image.path(), "tight", test.parameters);
        EXPECT_EQ(run.status, fssh::FSSH_NO_SPACE);
        EXPECT_TRUE(run.untouched);
        EXPECT_NE(run.output.find("a volume needs at least "
                                  + std::to_string(test.minimum_blocks) + "\n"),
                  std::string::npos) << run.output;
    }
    test_support::ScratchImage image(test.minimum_blocks * test.block_size);
    ASSERT_TRUE(image.created());
    HookRun run = initialize_image(image.path(), "tight", test.parameters);
    ASSERT_EQ(run.status, fssh::FSSH_OK) << run.output;
    wfs_test::VolumeLayout layout = wfs_test::read_volume_layout(image.path());
    // At the exact minimum the volume is made, with four index types if indices were asked for.
    EXPECT_EQ(layout.index_types.size(), test.indices ? 4u : 0u);
    EXPECT_NE(wfs_test::volume_id_of(layout), 0u);
    wfs_test::check_volume(image.path());
}

// Example: 8192-byte blocks with indices need 516 + 5 * 2 = 526 blocks, which is 4308992 bytes.
const MinimumSizeCase minimum_size_cases[] = {
    {"Blocks1024WithIndices", "block_size 1024", 1024, 517 + 5 * 3, true},
    {"Blocks1024WithoutIndices", "block_size 1024\nnoindex", 1024, 517, false},
    {"Blocks8192WithIndices", "block_size 8192", 8192, 516 + 5 * 2, true},
    {"Blocks8192WithoutIndices", "block_size 8192\nnoindex", 8192, 516, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InitializeMinimumSize, testing::ValuesIn(minimum_size_cases),
                         [](const testing::TestParamInfo<MinimumSizeCase>& info) {
                             return std::string(info.param.label);
                         });

// Each run of the wfs command is a process of its own; volumes made one
// right after another, within the same second, still get ids of their own.
TEST(InitializeHook, VolumesMadeOneAfterAnotherGetIdsOfTheirOwn)
{
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    constexpr int VOLUMES = 3;
    std::vector<std::string> paths;
    for (int volume = 0; volume < VOLUMES; volume++) {
        paths.push_back(folder / ("volume" + std::to_string(volume) + ".img"));
        // Each volume is made by a separate run of the program's mkfs command with the same
        // arguments, size and name.
        test_support::CommandResult made = test_support::run_program(
            {WFS_PROGRAM, "mkfs", "-n", "-s", "8M", paths.back(), "same second"});
        ASSERT_EQ(made.exit_status, 0) << made.error_output;
    }
    // The set keeps only distinct ids, so its size equals VOLUMES only if no two runs share one,
    // and zero must be absent.
    std::set<uint64_t> ids;
    for (const std::string& path : paths)
        ids.insert(wfs_test::volume_id_of(wfs_test::read_volume_layout(path)));
    EXPECT_EQ(ids.size(), static_cast<size_t>(VOLUMES));
    EXPECT_EQ(ids.count(0), 0u);
}

}  // namespace
