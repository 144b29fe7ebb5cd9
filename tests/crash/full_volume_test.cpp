// Full and busy volumes through a real wfsmount mount: several client
// processes at once fill a small volume until it refuses with ENOSPC, with
// many small files or with big ones. Everything a process was told was
// written reads back, the volume checks clean, removing everything gives the
// free blocks back, and the volume fills again the same way.

#include "tests/crash/new_volume.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;

constexpr uint32_t BLOCK_SIZE = 1024;
constexpr int64_t UNBOUNDED = INT64_MAX;
constexpr int64_t STREAM_SLACK_BLOCKS = 16;

struct FillCase {
    const char* name;
    int processes;
    int64_t file_size;  // each file is written up to this size, or until ENOSPC
    size_t chunk;       // bytes per write call
};

// What one client process managed before the volume refused.
struct Progress {
    int64_t complete_files = 0;
    int64_t partial_bytes = 0;  // acknowledged bytes of the file it stopped in
    int32_t last_error = 0;     // errno of the refused call
};

uint8_t fill_byte(int process, int64_t file, int64_t offset)
{
    return static_cast<uint8_t>(process * 131 + file * 31 + offset * 7 + offset / 251);
}

std::string file_path(const std::string& volume, int process, int64_t file)
{
    return volume + "/p" + std::to_string(process) + "/f" + std::to_string(file);
}

// Writes file `file` of the process; false with *error set when a call fails.
bool write_file(const std::string& path, int process, int64_t file, const FillCase& fill,
                int64_t* acknowledged, int* error)
{
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    std::vector<uint8_t> chunk(fill.chunk);
    while (*acknowledged < fill.file_size) {
        size_t size = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(chunk.size()), fill.file_size - *acknowledged));
        for (size_t index = 0; index < size; index++)
            chunk[index] = fill_byte(process, file, *acknowledged + static_cast<int64_t>(index));
        ssize_t written = write(fd, chunk.data(), size);
        if (written <= 0) {
            *error = written < 0 ? errno : ENOSPC;
            close(fd);
            return false;
        }
        *acknowledged += written;
    }
    if (close(fd) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

// The body of one client process: fills its folder until a call fails.
Progress fill_until_refused(const std::string& volume, int process, const FillCase& fill)
{
    Progress progress;
    for (;; progress.complete_files++) {
        int64_t acknowledged = 0;
        int error = 0;
        if (!write_file(file_path(volume, process, progress.complete_files), process,
                        progress.complete_files, fill, &acknowledged, &error)) {
            progress.partial_bytes = acknowledged;
            progress.last_error = error;
            return progress;
        }
    }
}

// Runs the client processes at once and collects what each managed.
std::vector<Progress> fill_from_processes(const std::string& volume, const FillCase& fill)
{
    std::vector<Progress> results(static_cast<size_t>(fill.processes));
    std::vector<std::pair<pid_t, int>> children;
    for (int process = 0; process < fill.processes; process++) {
        std::string folder = volume + "/p" + std::to_string(process);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0) << folder << ": " << strerror(errno);
        int pipe_ends[2];
        EXPECT_EQ(pipe(pipe_ends), 0);
        pid_t child = fork();
        if (child == 0) {
            close(pipe_ends[0]);
            Progress progress = fill_until_refused(volume, process, fill);
            bool sent = write(pipe_ends[1], &progress, sizeof(progress))
                == static_cast<ssize_t>(sizeof(progress));
            _exit(sent ? 0 : 1);
        }
        close(pipe_ends[1]);
        EXPECT_GT(child, 0);
        children.emplace_back(child, pipe_ends[0]);
    }
    for (int process = 0; process < fill.processes; process++) {
        auto [child, reader] = children[static_cast<size_t>(process)];
        Progress& progress = results[static_cast<size_t>(process)];
        EXPECT_EQ(read(reader, &progress, sizeof(progress)), static_cast<ssize_t>(sizeof(progress)));
        close(reader);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(test_support::exit_status_of(status), 0) << "client " << process;
    }
    return results;
}

// Every byte a client was told was written reads back through the mount.
void expect_nothing_lost(const std::string& volume, const FillCase& fill,
                         const std::vector<Progress>& results)
{
    for (int process = 0; process < fill.processes; process++) {
        const Progress& progress = results[static_cast<size_t>(process)];
        EXPECT_EQ(progress.last_error, ENOSPC)
            << "client " << process << " stopped with " << strerror(progress.last_error);
        for (int64_t file = 0; file <= progress.complete_files; file++) {
            bool complete = file < progress.complete_files;
            int64_t expected = complete ? fill.file_size : progress.partial_bytes;
            std::string path = file_path(volume, process, file);
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                // The file it stopped in may not have been created.
                EXPECT_FALSE(complete || expected > 0) << path << ": " << strerror(errno);
                continue;
            }
            std::vector<uint8_t> content(static_cast<size_t>(expected) + 1);
            ssize_t read_bytes = pread(fd, content.data(), content.size(), 0);
            close(fd);
            EXPECT_GE(read_bytes, expected) << path;
            if (complete) {
                EXPECT_EQ(read_bytes, expected) << path;
            }
            for (int64_t offset = 0; offset < std::min<int64_t>(read_bytes, expected); offset++) {
                if (content[static_cast<size_t>(offset)] != fill_byte(process, file, offset)) {
                    ADD_FAILURE() << path << " differs at byte " << offset;
                    break;
                }
            }
        }
    }
}

void expect_check_clean(const std::string& image)
{
    test_support::CommandResult checked
        = test_support::run_program({WFS_PROGRAM, "check", "-n", image});
    EXPECT_EQ(checked.exit_status, 0) << checked.output << checked.error_output;
}

// Fills the volume through a fresh mount, checks what reached it and
// unmounts; the bytes the clients wrote.
int64_t fill_and_verify(const std::string& image, const FillCase& fill)
{
    FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
    EXPECT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
    if (testing::Test::HasFailure())
        return 0;
    std::string volume = harness.mount_point() + "/myfs";
    std::vector<Progress> results = fill_from_processes(volume, fill);
    expect_nothing_lost(volume, fill, results);
    EXPECT_TRUE(harness.unmount()) << harness.error();
    EXPECT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    int64_t bytes = 0;
    for (const Progress& progress : results) {
        bytes += progress.partial_bytes
            + (fill.file_size == UNBOUNDED ? 0 : progress.complete_files * fill.file_size);
    }
    return bytes;
}

void PrintTo(const FillCase& fill, std::ostream* stream)
{
    *stream << fill.name;
}

class FullVolume : public testing::TestWithParam<FillCase> {};

TEST_P(FullVolume, RefusesWithNoSpaceLosesNothingAndGivesTheSpaceBack)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    const FillCase& fill = GetParam();
    test_support::ScratchFolder scratch;
    std::string image = scratch / "volume.img";
    crash_test::make_new_volume(image, BLOCK_SIZE);
    ASSERT_FALSE(HasFailure());
    // A first mount trims the blocks the new root directory holds beyond its
    // size; the free blocks after it are the measure.
    {
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        ASSERT_TRUE(harness.unmount()) << harness.error();
    }
    int64_t free_blocks = wfs_test::check_volume(image);

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("fill " + std::to_string(round));
        int64_t bytes = fill_and_verify(image, fill);
        ASSERT_FALSE(HasFailure());
        // Most of the free space took data.
        EXPECT_GT(bytes, free_blocks * BLOCK_SIZE / 2);
        expect_check_clean(image);
        // A write is refused whole when its blocks do not fit: less than a
        // write's blocks (and the stream blocks that index them) stay free.
        EXPECT_LT(wfs_test::check_volume(image),
                  static_cast<int64_t>(fill.chunk / BLOCK_SIZE) + STREAM_SLACK_BLOCKS);

        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        EXPECT_EQ(harness.run("rm -r \"$MNT\"/myfs/p*").exit_status, 0);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        expect_check_clean(image);
        EXPECT_EQ(wfs_test::check_volume(image), free_blocks);
    }
}

const FillCase fill_cases[] = {
    {"ManySmallFilesFromFourProcesses", 4, 3000, 3000},
    {"OneBigFile", 1, UNBOUNDED, 65536},
    {"OneBigFileEachFromThreeProcesses", 3, UNBOUNDED, 16384},
};

INSTANTIATE_TEST_SUITE_P(Fills, FullVolume, testing::ValuesIn(fill_cases),
                         [](const testing::TestParamInfo<FillCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
