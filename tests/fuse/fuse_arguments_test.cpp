/*
 * Tests how wfsmount fills in the argument list it hands libfuse after parsing. add_root_options
 * adds nothing for a plain user, adds default_permissions when that user already allows others,
 * and gives root one "-o" group with allow_other, default_permissions and the device as fsname. On
 * a block device root also gets blkdev and a blksize taken from the mounted volume's block size,
 * clamped by fuse_block_size. take_wfsmount_options removes wfsmount's own options, and
 * add_single_thread_argument appends "-s". The memory volume's state decides the block size the
 * test kernel reports.
 */
#include "fuse/fuse_arguments.h"

#include "fuse/fuse_block_size.h"

#include "tests/fuse/memory_volume.h"
#include "tests/fuse/test_kernel.h"
#include "tests/support/host_facility.h"
#include "tests/support/loop_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wfsmount {
namespace {

using testing::ElementsAre;

// The four ids all 0, the only identity add_root_options treats as root.
constexpr host_identity ROOT = {0, 0, 0, 0};

// A libfuse argument list that starts with the program name and the mount
// point, as the parser leaves it.
class ArgumentList {
public:
    // fuse_opt_add_arg copies each string into a list the list owns, which the destructor frees.
    ArgumentList()
    {
        fuse_opt_add_arg(&args_, "wfsmount");
        fuse_opt_add_arg(&args_, "/mnt");
    }
    ~ArgumentList() { fuse_opt_free_args(&args_); }

    fuse_args* get() { return &args_; }
    std::vector<std::string> arguments() const
    {
        return std::vector<std::string>(args_.argv, args_.argv + args_.argc);
    }

private:
    fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);
};

class FuseArguments : public testing::Test {
protected:
    void SetUp() override
    {
        // The test kernel must be up before add_root_options can mount a device. The memory
        // volume's state is reset so each test starts from its defaults.
        fuse_test::bring_up_test_kernel();
        memory_volume::state() = memory_volume::volume_state{};
    }
};

class NonRootIdentity : public FuseArguments, public testing::WithParamInterface<host_identity> {};

TEST_P(NonRootIdentity, AddsNoOptionsButStillRunsSingleThreaded)
{
    test_support::ScratchImage image(1 << 20);
    ASSERT_TRUE(image.created()) << image.error();
    ArgumentList args;
    ASSERT_EQ(add_root_options(args.get(), GetParam(), image.path().c_str()), fssh::FSSH_OK);
    ASSERT_EQ(add_single_thread_argument(args.get()), fssh::FSSH_OK);
    // A plain user gets no options, but "-s" is still appended after the mount point.
    EXPECT_THAT(args.arguments(), ElementsAre("wfsmount", "/mnt", "-s"));
}

// Root only when all four ids are 0.
INSTANTIATE_TEST_SUITE_P(Identities, NonRootIdentity,
                         testing::Values(host_identity{1000, 1000, 1000, 1000},
                                         host_identity{1000, 0, 0, 0},
                                         host_identity{0, 1000, 0, 0},
                                         host_identity{0, 0, 1000, 0},
                                         host_identity{0, 0, 0, 1000}));

struct OthersAllowedCase {
    const char* name;
    std::vector<std::string> given;     // after the program name and mount point
    std::vector<std::string> expected;  // after the program name
};

class OthersAllowedByAUser : public FuseArguments,
                             public testing::WithParamInterface<OthersAllowedCase> {};

// A user who lets others in gets the host's permission checks with it. The
// options come first, as libfuse's parser leaves them.
TEST_P(OthersAllowedByAUser, GetsDefaultPermissions)
{
    ArgumentList args;
    for (const std::string& argument : GetParam().given)
        ASSERT_EQ(fuse_opt_add_arg(args.get(), argument.c_str()), 0);
    // A non-root identity, so default_permissions can come only from an allow_other already given.
    ASSERT_EQ(add_root_options(args.get(), host_identity{1000, 1000, 1000, 1000}, "/image"),
              fssh::FSSH_OK);
    std::vector<std::string> expected{"wfsmount"};
    expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
    EXPECT_EQ(args.arguments(), expected);
}

// A joined "-oallow_other" is split into "-o" and "allow_other". A bare "allow_other" is a
// positional argument, not an option, and adds nothing. default_permissions is appended as its own
// "-o" group after the mount point.
INSTANTIATE_TEST_SUITE_P(
    Options, OthersAllowedByAUser,
    testing::Values(
        OthersAllowedCase{"AllowOtherAlone", {"-o", "allow_other"},
                          {"-o", "allow_other", "/mnt", "-o", "default_permissions"}},
        OthersAllowedCase{"AllowOtherAmongOthers", {"-o", "ro,allow_other,noatime"},
                          {"-o", "ro,allow_other,noatime", "/mnt", "-o", "default_permissions"}},
        OthersAllowedCase{"AllowOtherJoined", {"-oallow_other"},
                          {"-o", "allow_other", "/mnt", "-o", "default_permissions"}},
        OthersAllowedCase{"OtherOptionsOnly", {"-o", "ro,noatime"}, {"-o", "ro,noatime", "/mnt"}},
        OthersAllowedCase{"NotAnOptionButAnArgument", {"allow_other"}, {"/mnt", "allow_other"}}),
    [](const testing::TestParamInfo<OthersAllowedCase>& info) { return info.param.name; });

// An image file is not a block device, so root's group names the image but has no blkdev or
// blksize.
TEST_F(FuseArguments, RootOnImageFileAllowsOthersAndNamesTheImage)
{
    test_support::ScratchImage image(1 << 20);
    ASSERT_TRUE(image.created()) << image.error();
    ArgumentList args;
    ASSERT_EQ(add_root_options(args.get(), ROOT, image.path().c_str()), fssh::FSSH_OK);
    ASSERT_EQ(add_single_thread_argument(args.get()), fssh::FSSH_OK);
    EXPECT_THAT(args.arguments(),
                ElementsAre("wfsmount", "/mnt", "-o",
                            "allow_other,default_permissions,fsname=" + image.path(), "-s"));
}

// A device that cannot be found still appears as fsname, with no block-device options.
TEST_F(FuseArguments, RootOnMissingDeviceStillNamesIt)
{
    ArgumentList args;
    ASSERT_EQ(add_root_options(args.get(), ROOT, "/nonexistent/device"), fssh::FSSH_OK);
    EXPECT_THAT(args.arguments(),
                ElementsAre("wfsmount", "/mnt", "-o",
                            "allow_other,default_permissions,fsname=/nonexistent/device"));
}

// The options form a comma-separated group, so a comma in the path is escaped with a backslash:
// "/images/a,b.img" becomes "fsname=/images/a\,b.img".
TEST_F(FuseArguments, CommaInTheDevicePathIsEscaped)
{
    ArgumentList args;
    ASSERT_EQ(add_root_options(args.get(), ROOT, "/images/a,b.img"), fssh::FSSH_OK);
    EXPECT_THAT(args.arguments(),
                ElementsAre("wfsmount", "/mnt", "-o",
                            "allow_other,default_permissions,fsname=/images/a\\,b.img"));
}

// The options given, the values take_wfsmount_options must find, and the arguments it must leave
// for libfuse.
struct OwnOptionCase {
    const char* name;
    std::vector<std::string> given;  // after the program name and mount point
    uint32_t cache_blocks;
    uint32_t busy_poll_us;
    std::vector<std::string> left;   // what libfuse gets after the program name
};

class OwnOptions : public testing::TestWithParam<OwnOptionCase> {};

// "cache_blocks=" and "busy_poll_us=" are taken out of their option group;
// everything else stays for libfuse, the other options of the group gathered
// in front as libfuse's parser leaves them.
TEST_P(OwnOptions, TakesTheirValuesAndLeaveTheRestForLibfuse)
{
    ArgumentList args;
    for (const std::string& argument : GetParam().given)
        fuse_opt_add_arg(args.get(), argument.c_str());
    wfsmount_options options;
    ASSERT_EQ(take_wfsmount_options(args.get(), &options), fssh::FSSH_OK);
    EXPECT_EQ(options.cache_blocks, GetParam().cache_blocks);
    EXPECT_EQ(options.busy_poll_us, GetParam().busy_poll_us);
    std::vector<std::string> expected = {"wfsmount"};
    expected.insert(expected.end(), GetParam().left.begin(), GetParam().left.end());
    EXPECT_EQ(args.arguments(), expected);
}

constexpr uint32_t POLL = DEFAULT_BUSY_POLL_MICROSECONDS;

// With "LastOneCounts", 5000 is replaced by the later 16777216. A group left empty once the own
// options are taken out is dropped with its "-o", as in "Alone" and "BothTogether".
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OwnOptions,
    testing::Values(
        OwnOptionCase{"NoneGiven", {"-f"}, DEFAULT_CACHE_BLOCKS, POLL, {"/mnt", "-f"}},
        OwnOptionCase{"Alone", {"-o", "cache_blocks=100000"}, 100000, POLL, {"/mnt"}},
        OwnOptionCase{"AmongOthers", {"-f", "-o", "ro,cache_blocks=64,allow_other"}, 64, POLL,
                      {"-o", "ro,allow_other", "/mnt", "-f"}},
        OwnOptionCase{"LastOneCounts", {"-ocache_blocks=5000", "-o", "cache_blocks=16777216"},
                      16777216, POLL, {"/mnt"}},
        OwnOptionCase{"PollingOff", {"-o", "busy_poll_us=0,ro"}, DEFAULT_CACHE_BLOCKS, 0,
                      {"-o", "ro", "/mnt"}},
        OwnOptionCase{"BothTogether", {"-o", "busy_poll_us=10000,cache_blocks=64"}, 64, 10000,
                      {"/mnt"}}),
    [](const testing::TestParamInfo<OwnOptionCase>& info) { return info.param.name; });

// A loop device over a scratch image stands for the block device.
class BlockDevice : public FuseArguments {
protected:
    void SetUp() override
    {
        FuseArguments::SetUp();
        ASSERT_TRUE(image_.created()) << image_.error();
        // The tests of this fixture need a loop device attached over the image.
        REQUIRE_HOST_FACILITY(loop_.attached(), "loop device: " + loop_.error());
    }

    std::vector<std::string> root_arguments()
    {
        ArgumentList args;
        EXPECT_EQ(add_root_options(args.get(), ROOT, loop_.path().c_str()), fssh::FSSH_OK);
        return args.arguments();
    }

    const std::string& device() const { return loop_.path(); }

private:
    test_support::ScratchImage image_{1 << 20};
    // Declared after image_ so the image exists before the loop device is attached over its path.
    test_support::LoopDevice loop_{image_.path()};
};

TEST_F(BlockDevice, RootGetsBlkdevWithTheMountedVolumesBlockSize)
{
    // A volume block size of 4096 is within the sector and page sizes, so it is passed on as it
    // is.
    memory_volume::state().block_size = 4096;
    EXPECT_THAT(root_arguments(),
                ElementsAre("wfsmount", "/mnt", "-o",
                            "allow_other,default_permissions,fsname=" + device()
                                + ",blkdev,blksize=4096"));
}

TEST_F(BlockDevice, BlockSizeFallsBackTo512WhenTheVolumeInformationFails)
{
    // When the volume information cannot be read, blksize falls back to 512.
    memory_volume::state().fail_fs_info = true;
    EXPECT_THAT(root_arguments(),
                ElementsAre("wfsmount", "/mnt", "-o",
                            "allow_other,default_permissions,fsname=" + device()
                                + ",blkdev,blksize=512"));
}

struct DeviceBlockSizeCase {
    uint32_t sector_size;
    int32_t volume_block_size;  // 0: the volume information cannot be read
    int32_t expected;           // with 4096-byte pages
};

class BlockDeviceBlockSize : public FuseArguments,
                             public testing::WithParamInterface<DeviceBlockSizeCase> {};

// The host refuses "blksize" below the device's sector size or above the page
// size: the option stays within both whatever the volume's block size.
TEST_P(BlockDeviceBlockSize, StaysBetweenTheSectorSizeAndThePageSize)
{
    // The expected sizes assume 4096-byte pages, so they would be wrong on a host with other page
    // sizes.
    if (host_page_size() != 4096)
        GTEST_SKIP() << "the expected sizes are those of 4096-byte pages";
    test_support::ScratchImage image(1 << 20);
    ASSERT_TRUE(image.created()) << image.error();
    test_support::LoopDevice loop(image.path(), {.sector_size = GetParam().sector_size});
    REQUIRE_HOST_FACILITY(loop.attached(), "loop device: " + loop.error());
    memory_volume::state().block_size = GetParam().volume_block_size;
    // A volume block size of 0 in a case stands for volume information that cannot be read.
    memory_volume::state().fail_fs_info = GetParam().volume_block_size == 0;

    ArgumentList args;
    ASSERT_EQ(add_root_options(args.get(), ROOT, loop.path().c_str()), fssh::FSSH_OK);

    EXPECT_THAT(args.arguments(),
                ElementsAre("wfsmount", "/mnt", "-o",
                            "allow_other,default_permissions,fsname=" + loop.path() +
                                ",blkdev,blksize=" + std::to_string(GetParam().expected)));
}

// 1024 on 512-byte sectors stays 1024; 8192 is cut to the 4096-byte page; 1024 on 4096-byte
// sectors is raised to 4096; the 512 fallback on 4096-byte sectors is raised to 4096 too.
INSTANTIATE_TEST_SUITE_P(
    SectorAndVolumeBlockSizes, BlockDeviceBlockSize,
    testing::Values(DeviceBlockSizeCase{512, 1024, 1024}, DeviceBlockSizeCase{512, 8192, 4096},
                    DeviceBlockSizeCase{4096, 1024, 4096}, DeviceBlockSizeCase{4096, 2048, 4096},
                    DeviceBlockSizeCase{4096, 8192, 4096}, DeviceBlockSizeCase{4096, 0, 4096}),
    [](const testing::TestParamInfo<DeviceBlockSizeCase>& info) {
        return "Sectors" + std::to_string(info.param.sector_size) + "_Volume" +
               std::to_string(info.param.volume_block_size);
    });

struct BlockSizeRule {
    int32_t volume_block_size;
    uint32_t sector_size;
    uint32_t page_size;
    int32_t expected;
};

TEST(FuseBlockSize, IsAPowerOfTwoBetweenSectorAndPageSize)
{
    // Each rule gives the volume block size, sector size and page size, and the expected result. A
    // size that is not a power of two is rounded down, 3000 becoming 2048; 0 and negative sizes
    // end at the sector size.
    const BlockSizeRule rules[] = {
        {1024, 512, 4096, 1024},     // fits as it is
        {8192, 512, 4096, 4096},     // above the page size
        {1024, 4096, 4096, 4096},    // below the sector size
        {512, 4096, 65536, 4096},    // the fallback on a 4096-byte-sector device
        {8192, 4096, 65536, 8192},   // larger pages take it
        {3000, 512, 4096, 2048},     // not a power of two
        {0, 512, 4096, 512},         // nonsense from the volume
        {-4096, 4096, 4096, 4096},
    };
    for (const BlockSizeRule& rule : rules) {
        // Labels any failure with the volume block size of the rule that failed.
        SCOPED_TRACE(rule.volume_block_size);
        EXPECT_EQ(fuse_block_size(rule.volume_block_size, rule.sector_size, rule.page_size),
                  rule.expected);
    }
}

}  // namespace
}  // namespace wfsmount
