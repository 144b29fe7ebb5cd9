// Setting times through a real FUSE mount: explicit times, UTIME_NOW and
// UTIME_OMIT reach the inode's modification time, with its sub-second part
// as finely as the time stamp keeps it, and the "last_modified" index agrees
// with the inodes after the unmount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/time_stamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using test_support::FuseMountHarness;

// The sub-second part a time stamp keeps: 2^14 ns steps above its low four
// bits, so within 2^18 ns of the requested time.
constexpr int64_t STAMP_NANOSECOND_STEP = 1 << 18;

constexpr timespec OMIT = {0, UTIME_OMIT};
constexpr timespec NOW = {0, UTIME_NOW};

enum class Expected {
    REQUESTED,  // the requested modification time
    NOW,        // the time of the call
    UNCHANGED,  // the time before the call
};

struct TimeCase {
    const char* label;
    const char* kind;  // "file", "dir" or "link"
    timespec access;
    timespec modification;
    Expected expected;
};

const TimeCase time_cases[] = {
    {"explicit_file", "file", {1000000000, 0}, {1234567890, 500000000}, Expected::REQUESTED},
    {"explicit_after_2038", "file", OMIT, {4102444800, 999999999}, Expected::REQUESTED},
    {"explicit_directory", "dir", OMIT, {1500000000, 250000000}, Expected::REQUESTED},
    {"explicit_link_itself", "link", OMIT, {1400000000, 1000}, Expected::REQUESTED},
    {"now_file", "file", NOW, NOW, Expected::NOW},
    {"now_directory", "dir", OMIT, NOW, Expected::NOW},
    {"modification_omitted", "file", {1000000000, 0}, OMIT, Expected::UNCHANGED},
    {"both_omitted", "file", OMIT, OMIT, Expected::UNCHANGED},
};

bool make_node(const std::string& path, const std::string& kind)
{
    if (kind == "dir")
        return mkdir(path.c_str(), 0755) == 0;
    if (kind == "link")
        return symlink("target-of-link", path.c_str()) == 0;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    bool written = write(fd, "data", 4) == 4;
    close(fd);
    return written;
}

int64_t nanoseconds_of(const timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

timespec now()
{
    timespec time;
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

class UtimensMount : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    }
};

// Every case on one mount; the inodes and indices are checked after the
// unmount.
TEST_F(UtimensMount, TimesReachTheInodeAndTheLastModifiedIndex)
{
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    std::map<std::string, int64_t> requested;  // by case: the stamp's time in nanoseconds
    std::map<std::string, std::pair<int64_t, int64_t>> windows;  // NOW: before and after
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        for (const TimeCase& test : time_cases) {
            std::string path = harness.mount_point() + "/myfs/" + test.label;
            ASSERT_TRUE(make_node(path, test.kind)) << path << ": " << strerror(errno);
            struct stat before;
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
            timespec times[2] = {test.access, test.modification};
            int64_t start = nanoseconds_of(now());
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
                << test.label << ": " << strerror(errno);
            int64_t end = nanoseconds_of(now());
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            switch (test.expected) {
                case Expected::REQUESTED:
                    EXPECT_EQ(after.st_mtim.tv_sec, test.modification.tv_sec) << test.label;
                    requested[test.label] = nanoseconds_of(test.modification);
                    break;
                case Expected::NOW:
                    EXPECT_GE(after.st_mtim.tv_sec, start / 1000000000) << test.label;
                    EXPECT_LE(after.st_mtim.tv_sec, end / 1000000000) << test.label;
                    windows[test.label] = {start, end};
                    break;
                case Expected::UNCHANGED:
                    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << test.label;
                    break;
            }
        }
        // A refused request changes nothing and says why.
        timespec times[2] = {OMIT, {1, 0}};
        std::string missing = harness.mount_point() + "/myfs/missing";
        EXPECT_EQ(utimensat(AT_FDCWD, missing.c_str(), times, 0), -1);
        EXPECT_EQ(errno, ENOENT);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        ASSERT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }

    wfs_test::KernelVolume volume(image.path());
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    for (const auto& [label, expected] : requested) {
        wfs_test::InodeReference inode(volume, wfs_test::lookup_path(volume, label));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK) << label;
        int64_t stamp = inode->Node().modified_time;
        int64_t stored = wfs::time_stamp_seconds(stamp) * 1000000000
            + wfs::time_stamp_nanoseconds(stamp);
        EXPECT_LE(stored, expected) << label;
        EXPECT_GT(stored, expected - STAMP_NANOSECOND_STEP) << label;
    }
    for (const auto& [label, window] : windows) {
        wfs_test::InodeReference inode(volume, wfs_test::lookup_path(volume, label));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK) << label;
        int64_t stamp = inode->Node().modified_time;
        int64_t stored = wfs::time_stamp_seconds(stamp) * 1000000000
            + wfs::time_stamp_nanoseconds(stamp);
        EXPECT_GT(stored, window.first - STAMP_NANOSECOND_STEP) << label;
        EXPECT_LE(stored, window.second) << label;
    }
    wfs_test::expect_indices_match_scan(volume, wfs_test::long_links(volume));
}

}  // namespace
