// The module's initialize hook: its volume name check, its parameter string
// (defaults, block size text, "noindex" and "verbose" with and without
// values) and its verbose summary, on real image files.

#include "tests/support/loop_device.h"
#include "tests/wfs/volume_image.h"
#include "wfs/hooks.h"
#include "wfs/initialize_options.h"
#include "wfs/volume.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

constexpr uint64_t IMAGE_SIZE = 8 * 1024 * 1024;

struct HookRun {
    fssh::status_code status;
    std::string output;
    wfs::disk_super_block super_block;
    bool untouched;
};

// Runs the hook on a fresh image of zeros.
HookRun initialize(const char* name, const char* parameters)
{
    wfs_test::init_block_cache_once();
    test_support::ScratchImage image(IMAGE_SIZE);
    EXPECT_TRUE(image.created());
    int device = fssh::fssh_open(image.path().c_str(), fssh::FSSH_O_RDWR, 0);
    EXPECT_GE(device, 0);
    HookRun run;
    testing::internal::CaptureStdout();
    run.status = wfs::wfs_initialize(device, -1, name, parameters, 0, -1);
    run.output = testing::internal::GetCapturedStdout();
    fssh::fssh_close(device);
    wfs_test::ImageFile file(image.path());
    run.super_block = file.SuperBlock();
    run.untouched = file.Contents() == wfs_test::Bytes(IMAGE_SIZE, 0);
    return run;
}

struct ParameterCase {
    const char* label;
    const char* parameters;
    fssh::status_code status;
    uint32_t block_size;
    uint32_t flags;
    bool verbose;
};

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
    EXPECT_EQ(run.output.find("Disk was initialized"), std::string::npos) << run.output;
}

TEST(InitializeHook, VerbosePrintsEightLinesEachAfterItsOwnPrefix)
{
    HookRun run = initialize("summary", "verbose\nblock_size 0x1000");
    ASSERT_EQ(run.status, fssh::FSSH_OK) << run.output;
    const wfs::disk_super_block& super_block = run.super_block;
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
    HookRun run = initialize(test.name, nullptr);
    EXPECT_EQ(run.status, test.status);
    if (test.status == fssh::FSSH_OK) {
        EXPECT_EQ(std::string(run.super_block.volume_name), test.name);
    } else {
        EXPECT_TRUE(run.untouched);
    }
}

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
    HookRun run = initialize("sized", "block_size 3000");
    EXPECT_EQ(run.status, fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_TRUE(run.untouched);
}

}  // namespace
