// Descriptors and the descriptor calls: slots, access modes, positions,
// closing, duplication, control, node locks, directory reading across
// mounts, and the attribute, index and query descriptor kinds.

#include "kernel/debug.h"
#include "kernel/open_mode.h"
#include "tests/vfs/failing_calloc.h"
#include "tests/vfs/vfs_fixture.h"
#include "vfs/attribute_calls.h"
#include "vfs/descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/index_calls.h"
#include "vfs/io_context.h"
#include "vfs/stat_calls.h"
#include "vfs/sync.h"
#include "vfs/write_stat_mask.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vfs_test {
namespace {

using namespace fssh;

// A directory entry as read back: its own device and node, and the parent device and node that the
// read filled in.
struct Entry {
    dev_t dev;
    ino_t ino;
    dev_t pdev;
    ino_t pino;
    std::string name;
};

class DescriptorTest : public VfsTest {
protected:
    int Open(const std::string& relative, uint32_t open_mode)
    {
        // Resolves the path from the test's mount via Path. 0644 only matters when FSSH_O_CREAT
        // creates the file.
        return kern_open(-1, Path(relative).c_str(), open_mode, 0644);
    }

    // Every entry of the directory, read one call at a time with room for
    // `per_call` entries.
    std::vector<Entry> ReadDir(const std::string& path, uint32_t per_call = 1)
    {
        // Stops when a call returns 0 (end) or a negative status, which is also flagged. The
        // descriptor is always closed.
        std::vector<Entry> entries;
        int fd = kern_open_dir(-1, path.c_str());
        EXPECT_GE(fd, 0) << path;
        // The buffer is aligned for kernel_dirent, because records are read through casts into it.
        alignas(8) char buffer[4096];
        for (;;) {
            status_code count = kern_read_dir(fd, reinterpret_cast<kernel_dirent*>(buffer),
                                              sizeof(buffer), per_call);
            EXPECT_GE(count, 0);
            if (count <= 0)
                break;
            size_t offset = 0;
            for (int32_t i = 0; i < count; i++) {
                auto* entry = reinterpret_cast<kernel_dirent*>(buffer + offset);
                entries.push_back(
                    {entry->d_dev, entry->d_ino, entry->d_pdev, entry->d_pino, entry->d_name});
                // Records are variable-length and packed; d_reclen is the step to the next one.
                offset += entry->d_reclen;
            }
        }
        EXPECT_EQ(kern_close(fd), FSSH_OK);
        return entries;
    }

    // The pointer points into the given vector and is only valid while that vector is unchanged.
    // It is nullptr when no entry has that name.
    static const Entry* Find(const std::vector<Entry>& entries, const std::string& name)
    {
        for (const Entry& entry : entries)
            if (entry.name == name)
                return &entry;
        return nullptr;
    }

    kernel_stat Stat(const std::string& path)
    {
        kernel_stat stat{};
        // false is passed as the last path argument, the same value used for every path stat in
        // this file.
        EXPECT_EQ(kern_read_stat(-1, path.c_str(), false, &stat, sizeof(stat)), FSSH_OK);
        return stat;
    }
};

TEST_F(DescriptorTest, NewDescriptorsTakeTheLowestFreeSlot)
{
    MakeFile("file");
    int first = Open("file", FSSH_O_RDONLY);
    // The table starts empty in each test, so the first open takes slot 0.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(kern_close(first), FSSH_OK);
    EXPECT_EQ(Open("file", FSSH_O_RDONLY), 0);
    EXPECT_EQ(Open("file", FSSH_O_RDONLY), 1);
    EXPECT_EQ(Open("file", FSSH_O_RDONLY), 2);
    // Freeing slot 1 leaves a hole below the highest used slot, and the next descriptor of any
    // kind fills it.
    EXPECT_EQ(kern_close(1), FSSH_OK);
    EXPECT_EQ(kern_open_dir(-1, mount_point_.c_str()), 1);
    for (int fd : {0, 1, 2})
        EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, FullTableRefusesOpensAndCreatesNothing)
{
    MakeFile("file", "keep");
    std::vector<int> fds;
    // Fills every slot 0 .. DEFAULT_FD_TABLE_SIZE-1 in order. The assert stops the test at the
    // first slot out of order.
    for (uint32_t i = 0; i < DEFAULT_FD_TABLE_SIZE; i++) {
        fds.push_back(Open("file", FSSH_O_RDONLY));
        ASSERT_EQ(fds.back(), static_cast<int>(i));
    }
    int opens = volume_->Calls("open");
    EXPECT_EQ(Open("file", FSSH_O_RDONLY), FSSH_TOO_MANY_OPEN_FILES);
    // The open hook ran; its cookie was given back.
    EXPECT_EQ(volume_->Calls("open"), opens + 1);
    // MakeFile's descriptor and this one.
    EXPECT_EQ(volume_->Calls("close"), 2);
    // Both released cookies were freed as well as closed.
    EXPECT_EQ(volume_->Calls("free_cookie"), 2);

    // The create is refused before the file system creates anything, so no "new" appears.
    EXPECT_EQ(Open("new", FSSH_O_CREAT | FSSH_O_RDWR), FSSH_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(volume_->FindPath("new"), nullptr);
    // An existing file that a create would merely open is not removed either.
    EXPECT_EQ(Open("file", FSSH_O_CREAT | FSSH_O_RDWR), FSSH_TOO_MANY_OPEN_FILES);
    ASSERT_NE(volume_->FindPath("file"), nullptr);
    EXPECT_EQ(volume_->FindPath("file")->data, "keep");
    // An attribute create through the table is refused too and leaves the file without attributes.
    EXPECT_EQ(kern_open_attr(fds[0], nullptr, "color", 0, FSSH_O_CREAT | FSSH_O_RDWR),
              FSSH_TOO_MANY_OPEN_FILES);
    EXPECT_TRUE(volume_->FindPath("file")->attributes.empty());
    // Directory opens and dup draw from the same table and fail the same way.
    EXPECT_EQ(kern_open_dir(-1, mount_point_.c_str()), FSSH_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(kern_dup(fds[0]), FSSH_TOO_MANY_OPEN_FILES);

    for (int fd : fds)
        ASSERT_EQ(kern_close(fd), FSSH_OK);
    // Once all slots are free, a create works again and takes slot 0.
    int fd = Open("new", FSSH_O_CREAT | FSSH_O_RDWR);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, CreateWithoutMemoryForItsDescriptorCreatesNothing)
{
    MakeFile("file", "keep");
    int creates = volume_->Calls("create");
    // Makes the next calloc of a descriptor's size fail. calloc_failure_pending turning false
    // proves the open reached that allocation.
    fail_next_calloc(sizeof(file_descriptor));
    EXPECT_EQ(Open("new", FSSH_O_CREAT | FSSH_O_RDWR), FSSH_NO_MEMORY);
    EXPECT_FALSE(calloc_failure_pending());
    EXPECT_EQ(volume_->FindPath("new"), nullptr);
    // The create hook was never called, so the descriptor is allocated before the file system
    // creates the file.
    EXPECT_EQ(volume_->Calls("create"), creates);

    int fd = Open("file", FSSH_O_RDONLY);
    ASSERT_GE(fd, 0);
    fail_next_calloc(sizeof(file_descriptor));
    EXPECT_EQ(kern_open_attr(fd, nullptr, "color", 0, FSSH_O_CREAT | FSSH_O_RDWR),
              FSSH_NO_MEMORY);
    EXPECT_FALSE(calloc_failure_pending());
    EXPECT_TRUE(volume_->FindPath("file")->attributes.empty());

    // A plain open without memory gives its cookie back.
    int closes = volume_->Calls("close");
    int frees = volume_->Calls("free_cookie");
    fail_next_calloc(sizeof(file_descriptor));
    // Here the file system opened the file first, so the failed allocation must close and free its
    // cookie (one more call each).
    EXPECT_EQ(Open("file", FSSH_O_RDONLY), FSSH_NO_MEMORY);
    EXPECT_EQ(volume_->Calls("close"), closes + 1);
    EXPECT_EQ(volume_->Calls("free_cookie"), frees + 1);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    EXPECT_EQ(volume_->FindPath("file")->data, "keep");
}

TEST_F(DescriptorTest, CreateWithoutVnodeIsRefusedWithAMessage)
{
    // Makes the test volume's create report success without publishing a vnode. The flag is reset
    // at the end so later steps in the test see a normal volume.
    volume_->create_skips_get_vnode = true;
    status_code status = 0;
    std::string output = capture_stdout(
        [&] { status = Open("ghost", FSSH_O_CREAT | FSSH_O_RDWR); });
    EXPECT_EQ(status, FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(output, "vfs: fs_create() returned success but there is no vnode!");
    volume_->create_skips_get_vnode = false;
}

TEST_F(DescriptorTest, CreateReportsTheFileSystemsRefusal)
{
    MakeFile("file");
    // O_EXCL on an existing file gives FSSH_FILE_EXISTS, and a missing parent directory gives
    // FSSH_NOT_FOUND.
    EXPECT_EQ(Open("file", FSSH_O_CREAT | FSSH_O_EXCL | FSSH_O_RDWR), FSSH_FILE_EXISTS);
    EXPECT_EQ(Open("none/file", FSSH_O_CREAT | FSSH_O_RDWR), FSSH_NOT_FOUND);
}

TEST_F(DescriptorTest, AccessModeDecidesWhatADescriptorMayDo)
{
    MakeFile("file", "abc");
    char buffer[4];
    int write_only = Open("file", FSSH_O_WRONLY);
    int read_only = Open("file", FSSH_O_RDONLY);
    int read_write = Open("file", FSSH_O_RDWR);
    int directory = kern_open_dir(-1, mount_point_.c_str());

    // Using a descriptor in a direction its mode forbids gives FSSH_BAD_FILE_DESCRIPTOR.
    EXPECT_EQ(kern_read(write_only, 0, buffer, 3), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_write(read_only, 0, "x", 1), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_read(read_write, 0, buffer, 3), 3);
    EXPECT_EQ(kern_write(read_write, 3, "d", 1), 1);
    // "d" at 3 and "e" at 4 extend "abc" to "abcde", so the 4-byte read sees "abcd".
    EXPECT_EQ(kern_write(write_only, 4, "e", 1), 1);
    EXPECT_EQ(kern_read(read_only, 0, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");

    // A directory descriptor refuses read with FSSH_INVALID_ARGUMENT but write with
    // FSSH_BAD_FILE_DESCRIPTOR.
    EXPECT_EQ(kern_read(directory, 0, buffer, 1), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_write(directory, 0, "x", 1), FSSH_BAD_FILE_DESCRIPTOR);
    alignas(8) char entry[DIRENT_BUFFER_SIZE];
    // Directory calls on a file descriptor are not supported rather than bad.
    EXPECT_EQ(kern_read_dir(read_only, reinterpret_cast<kernel_dirent*>(entry), sizeof(entry), 1),
              FSSH_EOPNOTSUPP);
    EXPECT_EQ(kern_rewind_dir(read_only), FSSH_EOPNOTSUPP);

    for (int fd : {write_only, read_only, read_write, directory})
        EXPECT_EQ(kern_close(fd), FSSH_OK);
    // Opening a directory for writing is refused as FSSH_IS_A_DIRECTORY.
    EXPECT_EQ(Open(".", FSSH_O_RDWR), FSSH_IS_A_DIRECTORY);
}

TEST_F(DescriptorTest, UnknownDescriptorNumbersAreBad)
{
    char buffer[4];
    // Negative numbers and numbers with no open descriptor behind them give
    // FSSH_BAD_FILE_DESCRIPTOR for every call.
    for (int fd : {-1, -5, 3, 127, 128, 1000}) {
        EXPECT_EQ(kern_read(fd, 0, buffer, 1), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_write(fd, 0, buffer, 1), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_SET), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_close(fd), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_ioctl(fd, 1, nullptr, 0), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_dup(fd), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFL, 0), FSSH_BAD_FILE_DESCRIPTOR) << fd;
        EXPECT_EQ(kern_fsync(fd), FSSH_BAD_FILE_DESCRIPTOR) << fd;
    }
}

TEST_F(DescriptorTest, CurrentPositionAdvancesWithEveryTransfer)
{
    MakeFile("file", "0123456789");
    int fd = Open("file", FSSH_O_RDWR);
    char buffer[16] = {};
    // Position -1 reads at the descriptor's position and advances it: two 4-byte reads leave it at
    // 8 with "4567" in the buffer.
    EXPECT_EQ(kern_read(fd, -1, buffer, 4), 4);
    EXPECT_EQ(kern_read(fd, -1, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "4567");
    EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_CUR), 8);
    // An explicit position moves the descriptor's position past the bytes.
    EXPECT_EQ(kern_read(fd, 1, buffer, 2), 2);
    // Reading 2 bytes at position 1 leaves the position at 1 + 2 = 3.
    EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_CUR), 3);
    EXPECT_EQ(kern_write(fd, -1, "abc", 3), 3);
    // The write at position 3 overwrites bytes 3..5.
    EXPECT_EQ(volume_->FindPath("file")->data, "012abc6789");
    // From position 6, only 4 bytes remain, and a read at the end returns 0.
    EXPECT_EQ(kern_read(fd, -1, buffer, 16), 4);
    EXPECT_EQ(kern_read(fd, -1, buffer, 16), 0);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, VectorTransfersSumAndStopAtTheFirstFailure)
{
    MakeFile("file");
    int fd = Open("file", FSSH_O_RDWR);
    char one[] = "abc";
    char two[] = "defgh";
    iovec out[] = {{one, 3}, {two, 5}};
    // Writes 3 + 5 = 8 bytes. The explicit position 0 still leaves the descriptor's position at 8.
    EXPECT_EQ(kern_writev(fd, 0, out, 2), 8);
    EXPECT_EQ(volume_->FindPath("file")->data, "abcdefgh");
    EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_CUR), 8);

    char first[2];
    char second[10];
    iovec in[] = {{first, 2}, {second, 10}};
    // The file has 8 bytes, so 7 remain from position 1: 2 go into first and 5 into the start of
    // second.
    EXPECT_EQ(kern_readv(fd, 1, in, 2), 7);
    EXPECT_EQ(std::string(first, 2), "bc");
    EXPECT_EQ(std::string(second, 5), "defgh");

    volume_->failures["read"] = FSSH_IO_ERROR;
    // A failing read hook turns the whole vector call into that status, not into a partial count.
    EXPECT_EQ(kern_readv(fd, 0, in, 2), FSSH_IO_ERROR);
    volume_->failures.clear();
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

// Start is set with SEEK_SET first. A negative expected value is a refusal, after which the
// position must still be start.
struct SeekCase {
    const char* label;
    off_t start;  // position set first
    off_t offset;
    int whence;
    off_t expected;  // the new position or a status
};

class SeekTest : public DescriptorTest, public testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTest, MovesOrRefusesWithoutMoving)
{
    const SeekCase& test = GetParam();
    MakeFile("file", "0123456789");
    int fd = Open("file", FSSH_O_RDONLY);
    ASSERT_EQ(kern_seek(fd, test.start, FSSH_SEEK_SET), test.start);
    EXPECT_EQ(kern_seek(fd, test.offset, test.whence), test.expected);
    // A refused seek must not move the position.
    off_t now = test.expected >= 0 ? test.expected : test.start;
    EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_CUR), now);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

// On the 10-byte file: CurrentBeforeTheStart is 4-5=-1, EndBeforeTheStart is 10-11=-1, and both
// are refused. CurrentToTheLargest reaches INT64_MAX exactly, while one more overflows.
// EndOverflow is 10+(INT64_MAX-9)=INT64_MAX+1. Positions past the end, such as 1<<40, are allowed.
// 3 is not a known whence.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekTest,
    testing::Values(SeekCase{"Set", 0, 5, FSSH_SEEK_SET, 5},
                    SeekCase{"SetBeyondTheEnd", 0, int64_t{1} << 40, FSSH_SEEK_SET,
                             int64_t{1} << 40},
                    SeekCase{"Current", 4, 3, FSSH_SEEK_CUR, 7},
                    SeekCase{"CurrentBack", 4, -4, FSSH_SEEK_CUR, 0},
                    SeekCase{"CurrentBeforeTheStart", 4, -5, FSSH_SEEK_CUR,
                             FSSH_INVALID_ARGUMENT},
                    SeekCase{"End", 0, -3, FSSH_SEEK_END, 7},
                    SeekCase{"EndBeforeTheStart", 0, -11, FSSH_SEEK_END, FSSH_INVALID_ARGUMENT},
                    SeekCase{"CurrentOverflow", INT64_MAX - 5, 6, FSSH_SEEK_CUR, FSSH_EOVERFLOW},
                    SeekCase{"CurrentToTheLargest", INT64_MAX - 5, 5, FSSH_SEEK_CUR, INT64_MAX},
                    SeekCase{"EndOverflow", 0, INT64_MAX - 9, FSSH_SEEK_END, FSSH_EOVERFLOW},
                    SeekCase{"NegativeSet", 3, -1, FSSH_SEEK_SET, FSSH_INVALID_ARGUMENT},
                    SeekCase{"UnknownWhence", 3, 0, 3, FSSH_INVALID_ARGUMENT}),
    [](const testing::TestParamInfo<SeekCase>& info) { return info.param.label; });

TEST_F(DescriptorTest, SeekToTheEndOfAnEmptyFileMinusOneIsRefused)
{
    MakeFile("empty");
    int fd = Open("empty", FSSH_O_RDONLY);
    // The size is 0, so 0-1 is negative and refused.
    EXPECT_EQ(kern_seek(fd, -1, FSSH_SEEK_END), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_END), 0);
    volume_->failures["read_stat"] = FSSH_IO_ERROR;
    // SEEK_END asks the file system for the size through read_stat, so that hook's failure is
    // returned as is.
    EXPECT_EQ(kern_seek(fd, 0, FSSH_SEEK_END), FSSH_IO_ERROR);
    volume_->failures.clear();
    EXPECT_EQ(kern_close(fd), FSSH_OK);

    int directory = kern_open_dir(-1, mount_point_.c_str());
    // Directory descriptors have no position.
    EXPECT_EQ(kern_seek(directory, 0, FSSH_SEEK_SET), FSSH_ESPIPE);
    EXPECT_EQ(kern_close(directory), FSSH_OK);
}

TEST_F(DescriptorTest, ClosingTwiceIsABadDescriptor)
{
    MakeFile("file");
    int fd = Open("file", FSSH_O_RDONLY);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    EXPECT_EQ(kern_close(fd), FSSH_BAD_FILE_DESCRIPTOR);
    // The second close never reached the file system.
    EXPECT_EQ(volume_->Calls("close"), 2);  // MakeFile's and this one, once each
}

TEST_F(DescriptorTest, DuplicatesShareOneDescriptorClosedByTheLastSlot)
{
    MakeFile("file", "abcdef");
    int fd = Open("file", FSSH_O_RDONLY);
    int copy = kern_dup(fd);
    // The duplicate takes the lowest free slot, here the one after fd.
    EXPECT_EQ(copy, fd + 1);
    char buffer[2];
    EXPECT_EQ(kern_read(fd, -1, buffer, 2), 2);
    EXPECT_EQ(kern_seek(copy, 0, FSSH_SEEK_CUR), 2);  // one position for both

    // Closing one of two slots that share a descriptor must not reach the file system. Only the
    // last slot's close calls the close hook.
    int closes = volume_->Calls("close");
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    EXPECT_EQ(volume_->Calls("close"), closes);
    EXPECT_EQ(kern_read(copy, -1, buffer, 2), 2);
    EXPECT_EQ(kern_close(copy), FSSH_OK);
    EXPECT_EQ(volume_->Calls("close"), closes + 1);
}

// What a file system reports when it lets go of an open object (the close
// hook when the last slot goes, the free hook when the descriptor goes) is
// the answer of kern_close, the close hook's first; the slot and the cookie
// are given back all the same.
struct CloseFailureCase {
    // Opens one kind of descriptor on the test file or volume. Each kind uses only one of the two
    // arguments.
    const char* label;
    int (*open)(const std::string& file, dev_t volume);
    // Names of the hooks, used both as keys into volume_->failures and as counters for Calls.
    const char* close_hook;
    const char* free_hook;
};

void PrintTo(const CloseFailureCase& test, std::ostream* out)
{
    *out << test.label;
}

class CloseFailureTest : public DescriptorTest,
                         public testing::WithParamInterface<CloseFailureCase> {};

TEST_P(CloseFailureTest, IsReportedAndTheDescriptorGoesAllTheSame)
{
    const CloseFailureCase& test = GetParam();
    MakeFile("file");
    struct Failures {
        status_code close;
        status_code free;
        status_code reported;
    };
    // Each triple is: close hook status, free hook status, and what kern_close must return. When
    // both fail, the close hook's status wins.
    for (const Failures& failures : {Failures{FSSH_IO_ERROR, FSSH_OK, FSSH_IO_ERROR},
                                     Failures{FSSH_OK, FSSH_NO_SPACE, FSSH_NO_SPACE},
                                     Failures{FSSH_IO_ERROR, FSSH_NO_SPACE, FSSH_IO_ERROR}}) {
        SCOPED_TRACE(testing::Message() << "close " << failures.close << ", free " << failures.free);
        int fd = test.open(Path("file"), mount_id_);
        ASSERT_GE(fd, 0);
        // Counted before the close so the check below sees exactly one more free.
        int frees = volume_->Calls(test.free_hook);
        volume_->failures[test.close_hook] = failures.close;
        volume_->failures[test.free_hook] = failures.free;
        EXPECT_EQ(kern_close(fd), failures.reported);
        volume_->failures.clear();
        // The free hook runs even when the close hook failed.
        EXPECT_EQ(volume_->Calls(test.free_hook), frees + 1);
        // The slot is released whatever was reported.
        EXPECT_EQ(kern_close(fd), FSSH_BAD_FILE_DESCRIPTOR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CloseFailureTest,
    testing::Values(
        CloseFailureCase{"File",
                         [](const std::string& file, dev_t) {
                             return kern_open(-1, file.c_str(), FSSH_O_RDWR, 0);
                         },
                         "close", "free_cookie"},
        CloseFailureCase{"Directory",
                         [](const std::string& file, dev_t) {
                             // Opens the directory holding the file, by cutting the path at its
                             // last '/'.
                             std::string directory = file.substr(0, file.rfind('/'));
                             return kern_open_dir(-1, directory.c_str());
                         },
                         "close_dir", "free_dir_cookie"},
        CloseFailureCase{"Attribute",
                         [](const std::string& file, dev_t) {
                             return kern_open_attr(-1, file.c_str(), "color", 0x43535452,
                                                   FSSH_O_CREAT | FSSH_O_RDWR);
                         },
                         "close_attr", "free_attr_cookie"},
        CloseFailureCase{"AttributeDirectory",
                         [](const std::string& file, dev_t) {
                             return kern_open_attr_dir(-1, file.c_str());
                         },
                         "close_attr_dir", "free_attr_dir_cookie"},
        CloseFailureCase{"IndexDirectory",
                         [](const std::string&, dev_t volume) {
                             // Index directories and queries both release through the volume
                             // cookie hooks.
                             return kern_open_index_dir(volume);
                         },
                         "close_volume_cookie", "free_volume_cookie"},
        CloseFailureCase{"Query",
                         [](const std::string&, dev_t volume) {
                             return kern_open_query(volume, "file", 0, -1, 0);
                         },
                         "close_volume_cookie", "free_volume_cookie"}),
    [](const testing::TestParamInfo<CloseFailureCase>& info) { return info.param.label; });

TEST_F(DescriptorTest, Dup2ReplacesTheTargetSlot)
{
    MakeFile("a", "aaa");
    MakeFile("b", "bbb");
    int a = Open("a", FSSH_O_RDONLY);
    int b = Open("b", FSSH_O_RDONLY);
    // Duplicating a slot onto itself returns it and closes nothing.
    EXPECT_EQ(kern_dup2(a, a), a);
    int closes = volume_->Calls("close");
    // Replacing an open target closes its old descriptor: exactly one more close.
    EXPECT_EQ(kern_dup2(a, b), b);
    EXPECT_EQ(volume_->Calls("close"), closes + 1);  // b's descriptor went
    char buffer[3];
    EXPECT_EQ(kern_read(b, 0, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "aaa");
    // A free slot far above the used ones can be the target.
    EXPECT_EQ(kern_dup2(a, 40), 40);
    // 128 is refused as a target, and a source slot with nothing open is refused too.
    EXPECT_EQ(kern_dup2(a, 128), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_dup2(41, 42), FSSH_BAD_FILE_DESCRIPTOR);
    for (int fd : {a, b, 40})
        EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, FcntlControlsSlotsAndModeBits)
{
    MakeFile("file");
    int fd = Open("file", FSSH_O_RDWR);
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFD, 0), 0);
    // Only the value 1 is kept as the slot's mark: setting 2 reads back 0.
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_SETFD, 1), FSSH_OK);
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFD, 0), 1);
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_SETFD, 2), FSSH_OK);
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFD, 0), 0);

    EXPECT_EQ(kern_fcntl(fd, FSSH_F_SETFD, 1), FSSH_OK);
    // The copy is placed at slot 10 although lower slots are free, and the slot's mark is not
    // copied with it.
    int copy = kern_fcntl(fd, FSSH_F_DUPFD, 10);
    EXPECT_EQ(copy, 10);
    EXPECT_EQ(kern_fcntl(copy, FSSH_F_GETFD, 0), 0);  // the copy is not marked
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFD, 0), 1);

    EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFL, 0), static_cast<int>(FSSH_O_RDWR));
    // FSSH_O_TRUNC is dropped, and only FSSH_O_APPEND and FSSH_O_NONBLOCK reach the set_flags
    // hook. The copy shares the descriptor, so it sees them too.
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_SETFL, FSSH_O_APPEND | FSSH_O_NONBLOCK | FSSH_O_TRUNC),
              FSSH_OK);
    EXPECT_EQ(volume_->last_set_flags, FSSH_O_APPEND | FSSH_O_NONBLOCK);
    EXPECT_EQ(kern_fcntl(copy, FSSH_F_GETFL, 0),
              static_cast<int>(FSSH_O_RDWR | FSSH_O_APPEND | FSSH_O_NONBLOCK));
    volume_->failures["set_flags"] = FSSH_IO_ERROR;
    // A failing hook leaves the descriptor's flags as they were.
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_SETFL, 0), FSSH_IO_ERROR);
    EXPECT_EQ(kern_fcntl(fd, FSSH_F_GETFL, 0),
              static_cast<int>(FSSH_O_RDWR | FSSH_O_APPEND | FSSH_O_NONBLOCK));
    volume_->failures.clear();
    // 3 is not a command this call knows.
    EXPECT_EQ(kern_fcntl(fd, 3, 0), FSSH_INVALID_ARGUMENT);

    // Closing a slot clears its mark for the next descriptor there.
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    int again = Open("file", FSSH_O_RDONLY);
    EXPECT_EQ(again, fd);
    EXPECT_EQ(kern_fcntl(again, FSSH_F_GETFD, 0), 0);
    EXPECT_EQ(kern_close(again), FSSH_OK);
    EXPECT_EQ(kern_close(copy), FSSH_OK);
}

TEST_F(DescriptorTest, NodeLockKeepsOtherDescriptorsOut)
{
    MakeFile("file");
    int holder = Open("file", FSSH_O_RDWR);
    int other = Open("file", FSSH_O_RDONLY);
    EXPECT_EQ(kern_lock_node(holder), FSSH_OK);
    // The lock belongs to one descriptor. Another descriptor on the same node can neither take it
    // nor release it.
    EXPECT_EQ(kern_lock_node(other), FSSH_BUSY);
    EXPECT_EQ(kern_unlock_node(other), FSSH_INVALID_ARGUMENT);

    int frees = volume_->Calls("free_cookie");
    // New opens of a locked node are refused after the file system has opened them, so the refused
    // open's cookie is freed.
    EXPECT_EQ(Open("file", FSSH_O_RDONLY), FSSH_BUSY);
    EXPECT_EQ(volume_->Calls("free_cookie"), frees + 1);  // the refused open's cookie

    EXPECT_EQ(kern_unlock_node(holder), FSSH_OK);
    EXPECT_EQ(kern_lock_node(other), FSSH_OK);
    EXPECT_EQ(kern_close(other), FSSH_OK);  // closing drops the lock
    int again = Open("file", FSSH_O_RDONLY);
    EXPECT_GE(again, 0);
    for (int fd : {holder, again})
        EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, DescriptorStatReportsTheNode)
{
    MakeFile("file", "1234");
    int fd = Open("file", FSSH_O_RDWR);
    kernel_stat stat;
    // Filling with 0x33 shows which fields the call writes, for example that tv_nsec becomes 0.
    memset(&stat, 0x33, sizeof(stat));
    ASSERT_EQ(kern_read_stat(fd, nullptr, false, &stat, sizeof(stat)), FSSH_OK);
    EXPECT_EQ(stat.st_dev, mount_id_);
    EXPECT_EQ(stat.st_ino, volume_->FindPath("file")->id);
    EXPECT_EQ(stat.st_size, 4);
    EXPECT_EQ(stat.st_mtim.tv_nsec, 0);

    kernel_stat change{};
    change.st_size = 2;
    // FSSH_STAT_SIZE selects st_size only, which truncates "1234" to "12".
    ASSERT_EQ(kern_write_stat(fd, nullptr, false, &change, sizeof(change), FSSH_STAT_SIZE),
              FSSH_OK);
    EXPECT_EQ(volume_->FindPath("file")->data, "12");
    EXPECT_EQ(kern_fsync(fd), FSSH_OK);
    EXPECT_EQ(volume_->fsync_calls[volume_->FindPath("file")->id], 1);
    uint32_t answer = 0;
    // The check expects the test volume's ioctl hook to write the command number into the buffer.
    EXPECT_EQ(kern_ioctl(fd, 77, &answer, sizeof(answer)), FSSH_OK);
    EXPECT_EQ(answer, 77u);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, DirectoryReadsFillInTheParentFields)
{
    MakeDir("d");
    MakeFile("d/x");
    MakeFile("d/y");
    ino_t dir = volume_->FindPath("d")->id;
    for (uint32_t per_call : {1u, 8u}) {
        std::vector<Entry> entries = ReadDir(Path("d"), per_call);
        // ".", "..", "x" and "y", whether read one per call or eight per call.
        ASSERT_EQ(entries.size(), 4u) << per_call;
        for (const Entry& entry : entries) {
            EXPECT_EQ(entry.pdev, mount_id_);
            // Every entry, ".." included, names the directory being read as its parent.
            EXPECT_EQ(entry.pino, dir);
        }
        EXPECT_EQ(Find(entries, "x")->ino, volume_->FindPath("d/x")->id);
        // ".." of d is the volume's root.
        EXPECT_EQ(Find(entries, "..")->ino, volume_->root->id);
    }
}

TEST_F(DescriptorTest, DotDotAtAMountRootReportsTheDirectoryAboveTheMountPoint)
{
    kernel_stat above = Stat("/");
    std::vector<Entry> entries = ReadDir(mount_point_);
    const Entry* dot_dot = Find(entries, "..");
    ASSERT_NE(dot_dot, nullptr);
    // At a mount root, ".." is rewritten to the directory above the mount point, as "/" reports
    // it.
    EXPECT_EQ(dot_dot->dev, above.st_dev);
    EXPECT_EQ(dot_dot->ino, above.st_ino);
    const Entry* dot = Find(entries, ".");
    EXPECT_EQ(dot->dev, mount_id_);
    EXPECT_EQ(dot->ino, volume_->root->id);

    // Several entries per call are fixed up too.
    entries = ReadDir(mount_point_, 8);
    EXPECT_EQ(Find(entries, "..")->dev, above.st_dev);
    EXPECT_EQ(Find(entries, "..")->ino, above.st_ino);
}

TEST_F(DescriptorTest, MountPointEntriesReportTheMountedRoot)
{
    MakeDir("mnt");
    MakeDir("plain");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    for (uint32_t per_call : {1u, 8u}) {
        std::vector<Entry> entries = ReadDir(mount_point_, per_call);
        const Entry* mnt = Find(entries, "mnt");
        ASSERT_NE(mnt, nullptr);
        // A mount point's entry shows the mounted volume's root, while its parent fields stay in
        // the outer volume.
        EXPECT_EQ(mnt->dev, inner);
        EXPECT_EQ(mnt->ino, test_volume(inner)->root->id);
        EXPECT_EQ(mnt->pdev, mount_id_);
        EXPECT_EQ(Find(entries, "plain")->dev, mount_id_);
    }
    // And the mounted root's ".." leads back into this volume.
    std::vector<Entry> inside = ReadDir(Path("mnt"));
    const Entry* dot_dot = Find(inside, "..");
    EXPECT_EQ(dot_dot->dev, mount_id_);
    EXPECT_EQ(dot_dot->ino, volume_->root->id);
    // The inner volume is unmounted before the test ends.
    EXPECT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
}

TEST_F(DescriptorTest, RewindStartsTheDirectoryOver)
{
    int fd = kern_open_dir(-1, mount_point_.c_str());
    alignas(8) char buffer[DIRENT_BUFFER_SIZE];
    auto* entry = reinterpret_cast<kernel_dirent*>(buffer);
    EXPECT_EQ(kern_read_dir(fd, entry, sizeof(buffer), 1), 1);
    EXPECT_EQ(kern_read_dir(fd, entry, sizeof(buffer), 1), 1);
    // The test volume's root holds only "." and "..", so the third read returns 0.
    EXPECT_EQ(kern_read_dir(fd, entry, sizeof(buffer), 1), 0);
    EXPECT_EQ(kern_rewind_dir(fd), FSSH_OK);
    EXPECT_EQ(kern_read_dir(fd, entry, sizeof(buffer), 1), 1);
    EXPECT_STREQ(entry->d_name, ".");
    // Room up to the name offset leaves no space for the name, so the read is refused rather than
    // cut short.
    EXPECT_EQ(kern_read_dir(fd, entry, DIRENT_NAME_OFFSET, 1), FSSH_ENOBUFS);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
    EXPECT_EQ(volume_->Calls("close_dir"), 1);
    EXPECT_EQ(volume_->Calls("free_dir_cookie"), 1);
}

TEST_F(DescriptorTest, ChildContextInheritsWhatIsNotCloseOnExec)
{
    MakeFile("file");
    io_context* parent = get_global_io_context();
    int kept = Open("file", FSSH_O_RDONLY);
    int dropped = Open("file", FSSH_O_RDONLY);
    ASSERT_EQ(kern_fcntl(dropped, FSSH_F_SETFD, 1), FSSH_OK);
    ASSERT_EQ(kern_setcwd(-1, mount_point_.c_str()), FSSH_OK);

    // The child gets a table of the same size with only descriptors not marked close-on-exec. It
    // shares the same descriptor objects and the same working directory.
    io_context* child = vfs_new_io_context(parent);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->table_size, parent->table_size);
    EXPECT_EQ(child->used_count, 1u);
    EXPECT_EQ(child->fds[kept], parent->fds[kept]);
    EXPECT_EQ(child->fds[dropped], nullptr);
    EXPECT_EQ(child->cwd, parent->cwd);

    // The parent's slot closes; the shared descriptor lives on in the child.
    int closes = volume_->Calls("close");
    // The child still holds the descriptor, so the parent's close does not reach the file system.
    // Freeing the child does.
    EXPECT_EQ(kern_close(kept), FSSH_OK);
    EXPECT_EQ(volume_->Calls("close"), closes);
    vfs_free_io_context(child);
    EXPECT_EQ(volume_->Calls("close"), closes + 1);
    EXPECT_EQ(kern_close(dropped), FSSH_OK);
}

TEST_F(DescriptorTest, AttributesAreReadWrittenAndListedThroughDescriptors)
{
    MakeFile("file");
    int fd = Open("file", FSSH_O_RDONLY);
    int attribute = kern_open_attr(fd, nullptr, "color", 0x43535452,
                                   FSSH_O_CREAT | FSSH_O_RDWR);
    ASSERT_GE(attribute, 0);
    EXPECT_EQ(kern_write(attribute, 0, "blue", 4), 4);
    // The attribute is 4 bytes after "blue", so the end minus 1 is 3.
    EXPECT_EQ(kern_seek(attribute, -1, FSSH_SEEK_END), 3);
    char buffer[8];
    EXPECT_EQ(kern_read(attribute, 0, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "blue");
    EXPECT_EQ(kern_close(attribute), FSSH_OK);
    EXPECT_EQ(volume_->Calls("close_attr"), 1);
    EXPECT_EQ(volume_->Calls("free_attr_cookie"), 1);

    attribute = kern_open_attr(-1, Path("file").c_str(), "color", 0, FSSH_O_RDONLY);
    ASSERT_GE(attribute, 0);
    // An attribute opened read-only refuses writes, as a file does.
    EXPECT_EQ(kern_write(attribute, 0, "x", 1), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_close(attribute), FSSH_OK);
    EXPECT_EQ(kern_open_attr(fd, nullptr, "none", 0, FSSH_O_RDONLY), FSSH_NOT_FOUND);

    int list = kern_open_attr_dir(fd, nullptr);
    ASSERT_GE(list, 0);
    alignas(8) char entry[DIRENT_BUFFER_SIZE];
    // The attribute directory lists "color" once, then ends until it is rewound. It has no
    // position to seek.
    EXPECT_EQ(kern_read_dir(list, reinterpret_cast<kernel_dirent*>(entry), sizeof(entry), 1), 1);
    EXPECT_STREQ(reinterpret_cast<kernel_dirent*>(entry)->d_name, "color");
    EXPECT_EQ(kern_read_dir(list, reinterpret_cast<kernel_dirent*>(entry), sizeof(entry), 1), 0);
    EXPECT_EQ(kern_rewind_dir(list), FSSH_OK);
    EXPECT_EQ(kern_read_dir(list, reinterpret_cast<kernel_dirent*>(entry), sizeof(entry), 1), 1);
    EXPECT_EQ(kern_seek(list, 0, FSSH_SEEK_SET), FSSH_ESPIPE);
    EXPECT_EQ(kern_close(list), FSSH_OK);

    EXPECT_EQ(kern_rename_attr(fd, "color", fd, "colour"), FSSH_OK);
    EXPECT_EQ(volume_->FindPath("file")->attributes.count("colour"), 1u);
    EXPECT_EQ(kern_remove_attr(fd, "colour"), FSSH_OK);
    EXPECT_TRUE(volume_->FindPath("file")->attributes.empty());
    // A null attribute name gives FSSH_INVALID_ARGUMENT, and a 256-character name gives
    // FSSH_NAME_TOO_LONG.
    EXPECT_EQ(kern_remove_attr(fd, nullptr), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_open_attr(fd, nullptr, std::string(256, 'a').c_str(), 0, FSSH_O_RDONLY),
              FSSH_NAME_TOO_LONG);
    EXPECT_EQ(kern_close(fd), FSSH_OK);
}

TEST_F(DescriptorTest, AttributeRenameStaysOnOneVolume)
{
    MakeFile("file");
    MakeDir("mnt");
    dev_t inner = fs_mount(Path("mnt").c_str(), nullptr, "testfs", 0, nullptr);
    ASSERT_GT(inner, 0);
    int here = Open("file", FSSH_O_RDONLY);
    int there = kern_open_dir(-1, Path("mnt").c_str());
    // The two descriptors are on different volumes, so the rename is refused before the file
    // system is asked.
    EXPECT_EQ(kern_rename_attr(here, "a", there, "b"), FSSH_CROSS_DEVICE_LINK);
    for (int fd : {here, there})
        EXPECT_EQ(kern_close(fd), FSSH_OK);
    EXPECT_EQ(vfs_unmount(Path("mnt").c_str(), 0), FSSH_OK);
}

TEST_F(DescriptorTest, IndexDirectoryAndQueryDescriptorsHoldTheirVolume)
{
    MakeFile("apple");
    MakeFile("banana");
    int indices = kern_open_index_dir(mount_id_);
    ASSERT_GE(indices, 0);
    // Of "apple" and "banana", the test volume's query for "an" returns only "banana".
    int query = kern_open_query(mount_id_, "an", 0, -1, 0);
    ASSERT_GE(query, 0);

    alignas(8) char buffer[DIRENT_BUFFER_SIZE];
    auto* entry = reinterpret_cast<kernel_dirent*>(buffer);
    EXPECT_EQ(kern_read_dir(indices, entry, sizeof(buffer), 1), 1);
    EXPECT_STREQ(entry->d_name, "name");
    EXPECT_EQ(kern_read_dir(query, entry, sizeof(buffer), 1), 1);
    EXPECT_STREQ(entry->d_name, "banana");
    EXPECT_EQ(kern_read_dir(query, entry, sizeof(buffer), 1), 0);
    EXPECT_EQ(kern_rewind_dir(query), FSSH_OK);
    EXPECT_EQ(kern_read_dir(query, entry, sizeof(buffer), 1), 1);

    // Neither kind has a node, a position or a stat.
    kernel_stat stat;
    EXPECT_EQ(kern_read_stat(query, nullptr, false, &stat, sizeof(stat)), FSSH_EOPNOTSUPP);
    EXPECT_EQ(kern_write_stat(indices, nullptr, false, &stat, sizeof(stat), 1), FSSH_EOPNOTSUPP);
    EXPECT_EQ(kern_seek(query, 0, FSSH_SEEK_SET), FSSH_ESPIPE);
    EXPECT_EQ(kern_read(query, 0, buffer, 1), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_ioctl(query, 1, nullptr, 0), FSSH_EOPNOTSUPP);
    // Query and index directory descriptors refuse these calls, each with the status shown.
    EXPECT_EQ(kern_fcntl(query, FSSH_F_GETFL, 0), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_fsync(indices), FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(kern_read_stat(indices, "x", false, &stat, sizeof(stat)), FSSH_BAD_FILE_DESCRIPTOR);

    // The volume cannot go while they are open.
    EXPECT_EQ(vfs_unmount(mount_point_.c_str(), 0), FSSH_BUSY);
    EXPECT_EQ(kern_close(indices), FSSH_OK);
    EXPECT_EQ(vfs_unmount(mount_point_.c_str(), 0), FSSH_BUSY);
    EXPECT_EQ(kern_close(query), FSSH_OK);
    EXPECT_EQ(volume_->Calls("close_volume_cookie"), 2);
    EXPECT_EQ(volume_->Calls("free_volume_cookie"), 2);

    // 9999 is not a mounted volume, and a null query string is refused.
    EXPECT_EQ(kern_open_index_dir(9999), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_open_query(mount_id_, nullptr, 0, -1, 0), FSSH_INVALID_ARGUMENT);
}

TEST_F(DescriptorTest, IndexCallsReachTheVolume)
{
    EXPECT_EQ(kern_create_index(mount_id_, "size", 0x4c4c4e47, 0), FSSH_OK);
    EXPECT_EQ(volume_->Calls("create_index"), 1);
    EXPECT_EQ(kern_remove_index(mount_id_, "size"), FSSH_OK);
    EXPECT_EQ(volume_->Calls("remove_index"), 1);
    kernel_stat stat{};
    EXPECT_EQ(kern_read_index_stat(mount_id_, "four", &stat), FSSH_OK);
    // The size read back comes from the test volume's read_index_stat hook.
    EXPECT_EQ(stat.st_size, 4);
    EXPECT_EQ(kern_create_index(mount_id_, nullptr, 0, 0), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(kern_remove_index(9999, "size"), FSSH_INVALID_ARGUMENT);
    // A file system failure when opening the index directory is passed through unchanged.
    volume_->failures["open_index_dir"] = FSSH_NOT_FOUND;
    EXPECT_EQ(kern_open_index_dir(mount_id_), FSSH_NOT_FOUND);
    volume_->failures.clear();
}

using DescriptorDeathTest = DescriptorTest;

TEST_F(DescriptorDeathTest, RequestIoIsNotAvailable)
{
    // These entry points panic, so the process exits with PANIC_EXIT_STATUS and the message names
    // the call.
    EXPECT_EXIT((void)do_fd_io(0, nullptr), testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "fssh_do_fd_io\\(\\) not yet implemented");
    EXPECT_EXIT((void)do_iterative_fd_io(0, nullptr, nullptr, nullptr, nullptr),
                testing::ExitedWithCode(PANIC_EXIT_STATUS),
                "fssh_do_iterative_fd_io\\(\\) not yet implemented");
}

}  // namespace
}  // namespace vfs_test
