// What the host kernel caches of a wfsmount mount (names, missing names,
// attributes and file pages kept from one open to the next) never shows
// stale data: every change made through the mount is seen at once through
// every other descriptor and name. Each test mounts a new volume once and
// runs its table of cases on it, with a block cache of the smallest size the
// program takes, so that blocks also leave and re-enter the cache; the volume
// checks clean after the unmount.

#include "tests/support/folder_entries.h"
#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/volume_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::folder_entries;
using test_support::FuseMountHarness;

// A file of `size` bytes whose content depends on `seed`.
std::string content(size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; index++)
        bytes[index] = static_cast<char>(seed + index * 7 + index / 4096);
    return bytes;
}

void write_at(int fd, const std::string& bytes, off_t offset)
{
    // An ASSERT in this helper returns only from the helper, while the failure is still recorded
    // for the test. pwrite leaves the descriptor's position alone, and a short write counts as a
    // failure.
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
}

void write_file(const std::string& path, const std::string& bytes)
{
    // O_TRUNC makes a second write_file on the same path replace the old content rather than
    // overlay it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    write_at(fd, bytes, 0);
    EXPECT_EQ(close(fd), 0);
}

// Everything the descriptor reads from offset 0 on.
std::string read_through(int fd)
{
    std::string bytes;
    char buffer[65536];
    // Reads with pread from offset 0, so the descriptor's own position plays no part and each call
    // rereads the whole file as the kernel now shows it. A read of 0 (end) or -1 (error) stops the
    // loop and returns what came before, so an error shows up as short content.
    for (off_t offset = 0;;) {
        ssize_t count = pread(fd, buffer, sizeof(buffer), offset);
        if (count <= 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(count));
        offset += count;
    }
}

// The file's content through a descriptor of its own; "<missing>" when it
// cannot be opened.
std::string read_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    // A failed open stands for a name that is gone, and the name tests compare against this
    // marker.
    if (fd < 0)
        return "<missing>";
    std::string bytes = read_through(fd);
    close(fd);
    return bytes;
}

off_t size_of(const std::string& path)
{
    struct stat status;
    // Returns -1 when stat fails, which the name tests use as the sign of a missing name.
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// A descriptor closed when the holder goes.
class Descriptor {
public:
    // The mode is used only when flags hold O_CREAT. A failed open leaves fd_ at -1, which callers
    // check through get() and the destructor skips. Copying is deleted so each descriptor is
    // closed once.
    Descriptor(const std::string& path, int flags) : fd_(open(path.c_str(), flags, 0644)) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

class KernelCache : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(folder_.created());
        image_ = folder_ / "volume.img";
        // Each test gets a fresh image in its own scratch folder, so no two tests share a volume.
        test_support::CommandResult made =
            test_support::run_program({WFS_PROGRAM, "mkfs", "-s", "64M", image_, "cache"});
        ASSERT_EQ(made.exit_status, 0) << made.error_output;
        harness_ = std::make_unique<FuseMountHarness>(
            WFSMOUNT_PROGRAM,
            std::vector<std::string>{"-f", "-o", "cache_blocks=64", image_});
        ASSERT_TRUE(harness_->start()) << harness_->error() << harness_->program_stderr();
        // Every case folder is made under "myfs" in the mount point, where the mounted volume's
        // content appears.
        volume_ = harness_->mount_point() + "/myfs";
    }

    void TearDown() override
    {
        // SetUp stops before creating the harness when the facility check, the folder or mkfs
        // fails, and then there is nothing to unmount.
        if (harness_ == nullptr)
            return;
        // The unmount comes first, because the exit status and the volume check only mean
        // something once the program has ended.
        ASSERT_TRUE(harness_->unmount()) << harness_->error();
        EXPECT_EQ(harness_->exit_status(), 0) << harness_->program_stderr();
        // A test that has already failed skips the volume check.
        if (!HasFailure())
            wfs_test::check_volume(image_);
    }

    // A folder of its own on the volume for one case.
    std::string case_folder(const std::string& name)
    {
        // Each case works in its own folder, so the cases sharing one volume see none of each
        // other's names. A failed mkdir is only an EXPECT, so the path is still returned and the
        // case's later steps fail on it.
        std::string folder = volume_ + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0) << folder << ": " << strerror(errno);
        return folder;
    }

    test_support::ScratchFolder folder_;
    std::string image_;
    std::unique_ptr<FuseMountHarness> harness_;
    std::string volume_;
};

// In each case, a file of old_size bytes gets length bytes written at offset. In PastTheEnd the
// 20000-byte file gets 5000 bytes at 100000 and grows to 105000, with bytes 20000 to 99999 reading
// as zeros. In AcrossAPageBorder bytes 4090 to 4109 straddle the 4096-byte mark.
struct OverwriteCase {
    const char* name;
    size_t old_size;
    off_t offset;
    size_t length;
};

// Writes that stay inside the old content, straddle page and block borders,
// or grow the file.
const OverwriteCase OVERWRITES[] = {
    {"FirstBytes", 20000, 0, 100},
    {"AcrossAPageBorder", 20000, 4090, 20},
    {"InsideALargeFile", 3 << 20, 1 << 20, 300000},
    {"PastTheEnd", 20000, 100000, 5000},
    {"GrowingFromInside", 20000, 16000, 70000},
    {"IntoAnEmptyFile", 0, 0, 9000},
};

TEST_F(KernelCache, DataWrittenThroughOneDescriptorIsReadThroughAnotherAtOnce)
{
    for (const OverwriteCase& test : OVERWRITES) {
        SCOPED_TRACE(test.name);
        std::string path = case_folder(test.name) + "/file";
        std::string expected = content(test.old_size, 'a');
        write_file(path, expected);
        // Both descriptors have read the old content before the write.
        Descriptor reader(path, O_RDONLY);
        Descriptor writer(path, O_RDWR);
        ASSERT_GE(reader.get(), 0);
        ASSERT_GE(writer.get(), 0);
        ASSERT_EQ(read_through(reader.get()), expected);
        ASSERT_EQ(read_through(writer.get()), expected);

        std::string change = content(test.length, 'Z');
        write_at(writer.get(), change, test.offset);
        // expected is built as the kernel should show the file. It grows with zeros when the write
        // ends past the old size and is then overwritten in place. For IntoAnEmptyFile it grows
        // from 0 to 9000 and every byte is replaced; for FirstBytes the size stays 20000.
        size_t end = static_cast<size_t>(test.offset) + test.length;
        expected.resize(std::max(expected.size(), end), '\0');
        expected.replace(static_cast<size_t>(test.offset), test.length, change);

        // The reader reads again through the same descriptor it used before the write. EXPECT_TRUE
        // on == reports only the message on failure, not both contents, which reach 3 MiB in
        // InsideALargeFile.
        EXPECT_TRUE(read_through(reader.get()) == expected) << "through the other descriptor";
        EXPECT_TRUE(read_file(path) == expected) << "through a new descriptor";
        // The size through stat checks the cached attributes as well as the data.
        EXPECT_EQ(size_of(path), static_cast<off_t>(expected.size()));
    }
}

// The file can be shrunk by name, through a descriptor other than the test's reader, or by opening
// it with O_TRUNC.
enum class Truncation { by_path, by_descriptor, by_open };

struct TruncateCase {
    const char* name;
    Truncation how;
    size_t new_size;
};

// The new sizes cover part of the first page (1000), one byte into the second 4096-byte page
// (4097) and an empty file.
const TruncateCase TRUNCATIONS[] = {
    {"ShrunkByPath", Truncation::by_path, 1000},
    {"ShrunkThroughADescriptor", Truncation::by_descriptor, 4097},
    {"EmptiedByPath", Truncation::by_path, 0},
    {"EmptiedByOpen", Truncation::by_open, 0},
};

// size is ignored for by_open, where O_TRUNC empties the file, and the table uses by_open only
// with size 0. by_descriptor opens and closes a second descriptor of its own. A failed open there
// makes ftruncate fail, and the assertion reports it.
void truncate_file(const std::string& path, Truncation how, size_t size)
{
    switch (how) {
        case Truncation::by_path:
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << strerror(errno);
            return;
        case Truncation::by_descriptor: {
            Descriptor other(path, O_WRONLY);
            ASSERT_EQ(ftruncate(other.get(), static_cast<off_t>(size)), 0) << strerror(errno);
            return;
        }
        case Truncation::by_open: {
            Descriptor other(path, O_WRONLY | O_TRUNC);
            ASSERT_GE(other.get(), 0) << strerror(errno);
            return;
        }
    }
}

// A file read, then truncated, shows its new size everywhere; grown again,
// it reads zeros where the old bytes were, never the pages read before.
TEST_F(KernelCache, TruncatedFileShowsItsNewSizeAndNoneOfItsOldBytes)
{
    // 200000 bytes span many 4096-byte pages, all read through the reader before the truncation.
    constexpr size_t OLD_SIZE = 200000;
    for (const TruncateCase& test : TRUNCATIONS) {
        SCOPED_TRACE(test.name);
        std::string path = case_folder(test.name) + "/file";
        std::string old_content = content(OLD_SIZE, 'k');
        write_file(path, old_content);
        Descriptor reader(path, O_RDONLY);
        ASSERT_GE(reader.get(), 0);
        ASSERT_EQ(read_through(reader.get()), old_content);
        ASSERT_EQ(size_of(path), static_cast<off_t>(OLD_SIZE));

        truncate_file(path, test.how, test.new_size);
        std::string expected = old_content.substr(0, test.new_size);
        EXPECT_EQ(size_of(path), static_cast<off_t>(test.new_size));
        struct stat status;
        // fstat on the descriptor opened before the truncation checks that an open file's
        // attributes change too, not only those reached through the name.
        ASSERT_EQ(fstat(reader.get(), &status), 0);
        EXPECT_EQ(status.st_size, static_cast<off_t>(test.new_size));
        EXPECT_TRUE(read_through(reader.get()) == expected) << "through the open descriptor";
        EXPECT_TRUE(read_file(path) == expected) << "through a new descriptor";

        // Growing back by path leaves zeros from the new size up. ShrunkByPath keeps 1000 bytes
        // and then expects 199000 zeros, where pages kept from the first read would still show the
        // old bytes.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(OLD_SIZE)), 0);
        expected.resize(OLD_SIZE, '\0');
        EXPECT_TRUE(read_through(reader.get()) == expected) << "grown again";
        EXPECT_TRUE(read_file(path) == expected) << "grown again, new descriptor";
    }
}

// Each value is one change made by change_names and used by one NAME_CASES row.
enum class NameChange {
    rename_file,
    rename_over_file,
    unlink_file,
    rename_folder,
    remove_folder,
    create_missing,
};

// gone lists the names, relative to the case folder, that must no longer be found after the
// change.
struct NameCase {
    const char* name;
    NameChange change;
    std::vector<const char*> gone;
    // Names still there with their contents, after the change.
    std::vector<std::pair<const char*, const char*>> present;
};

// Every case starts from "a" (alpha), "b" (beta) and "d/c" (gamma), each
// looked up, read and listed first, and "x" looked up while missing.
const NameCase NAME_CASES[] = {
    {"RenamedFile", NameChange::rename_file, {"a"}, {{"n", "alpha"}, {"b", "beta"}}},
    {"RenamedOverAnotherFile", NameChange::rename_over_file, {"a"}, {{"b", "alpha"}}},
    {"RemovedFile", NameChange::unlink_file, {"a"}, {{"b", "beta"}}},
    {"RenamedFolder", NameChange::rename_folder, {"d", "d/c"}, {{"e/c", "gamma"}}},
    {"RemovedFolder", NameChange::remove_folder, {"d", "d/c"}, {{"a", "alpha"}}},
    {"CreatedAfterAMissedLookup", NameChange::create_missing, {}, {{"x", "new"}}},
};

void change_names(const std::string& folder, NameChange change)
{
    auto at = [&](const char* name) { return folder + "/" + name; };
    switch (change) {
        case NameChange::rename_file:
            ASSERT_EQ(rename(at("a").c_str(), at("n").c_str()), 0) << strerror(errno);
            return;
        case NameChange::rename_over_file:
            ASSERT_EQ(rename(at("a").c_str(), at("b").c_str()), 0) << strerror(errno);
            return;
        case NameChange::unlink_file:
            ASSERT_EQ(unlink(at("a").c_str()), 0) << strerror(errno);
            return;
        case NameChange::rename_folder:
            ASSERT_EQ(rename(at("d").c_str(), at("e").c_str()), 0) << strerror(errno);
            return;
        case NameChange::remove_folder:
            // rmdir needs an empty folder, so its one file is removed first.
            ASSERT_EQ(unlink(at("d/c").c_str()), 0) << strerror(errno);
            ASSERT_EQ(rmdir(at("d").c_str()), 0) << strerror(errno);
            return;
        case NameChange::create_missing:
            // "x" was looked up while missing just before this, so a remembered miss would hide
            // the new file.
            write_file(at("x"), "new");
            return;
    }
}

// Paths here are always folder + "/" + name, so rfind finds a slash. For ".../d/c" the parent is
// ".../d" and base_name gives "c".
std::string parent_folder(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

TEST_F(KernelCache, RenamedAndRemovedNamesDisappearAndNewNamesAppear)
{
    for (const NameCase& test : NAME_CASES) {
        SCOPED_TRACE(test.name);
        std::string folder = case_folder(test.name);
        ASSERT_EQ(mkdir((folder + "/d").c_str(), 0755), 0);
        write_file(folder + "/a", "alpha");
        write_file(folder + "/b", "beta");
        write_file(folder + "/d/c", "gamma");
        // Opening and reading each name fills the kernel's name, attribute and page caches before
        // the change.
        for (const char* name : {"a", "b", "d/c"})
            ASSERT_NE(read_file(folder + "/" + name), "<missing>") << name;
        ASSERT_EQ(folder_entries(folder), (std::set<std::string>{"a", "b", "d"}));
        // This is the missed lookup of "x" that create_missing later fills.
        ASSERT_EQ(size_of(folder + "/x"), -1);

        change_names(folder, test.change);

        for (const char* name : test.gone) {
            std::string path = folder + "/" + name;
            struct stat status;
            // Each gone name must fail lookup with ENOENT, fail to open, and be absent from its
            // parent's listing.
            EXPECT_EQ(lstat(path.c_str(), &status), -1) << name;
            EXPECT_EQ(errno, ENOENT) << name;
            EXPECT_EQ(read_file(path), "<missing>") << name;
            EXPECT_EQ(folder_entries(parent_folder(path)).count(base_name(path)), 0u) << name;
        }
        for (const auto& [name, expected] : test.present) {
            std::string path = folder + "/" + name;
            EXPECT_EQ(read_file(path), expected) << name;
            // The size must match the new content, so attributes kept for an old file under the
            // name would show. In RenamedOverAnotherFile "b" had 4 bytes and must now have 5.
            EXPECT_EQ(size_of(path), static_cast<off_t>(strlen(expected))) << name;
            EXPECT_EQ(folder_entries(parent_folder(path)).count(base_name(path)), 1u) << name;
        }
    }
}

}  // namespace
