// The control requests of a check on a volume mounted with the wfs module: a
// refused start leaves nothing behind, a check belongs to the descriptor that
// started it and ends when that descriptor is closed, changes wait while it
// runs (refused with FSSH_BUSY, leaving no trace), and a directory entry
// naming an ancestor cannot make the walk endless.

#include "kernel/open_mode.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "tools/wfs/check_run.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/stat_calls.h"
#include "vfs/write_stat_mask.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using fssh::status_code;
using wfs_test::FixtureImage;
using wfs_test::KernelVolume;

// Every field other than magic and flags is zero-initialized, so BEGIN always sees a clean record.
wfs::check_control start_record(uint32_t flags = 0)
{
    wfs::check_control record{};
    record.magic = wfs::CHECK_MAGIC;
    record.flags = flags;
    return record;
}

status_code control(int fd, uint32_t operation, wfs::check_control* record)
{
    // The record is both input and output: BEGIN fills in block_size, STEP fills in inode, name,
    // pass, errors and status, and END fills in stats.
    return fssh::kern_ioctl(fd, operation, record, sizeof(*record));
}

// A descriptor of the volume's root directory, closed with the object.
class RootDescriptor {
public:
    explicit RootDescriptor(const KernelVolume& volume)
        : fd_(fssh::kern_open_dir(-1, volume.mount_point().c_str()))
    {
        EXPECT_GE(fd_, 0);
    }
    ~RootDescriptor() { Close(); }
    RootDescriptor(const RootDescriptor&) = delete;
    RootDescriptor& operator=(const RootDescriptor&) = delete;

    int fd() const { return fd_; }
    void Close()
    {
        // fd_ is set to -1 even when it was already negative, so the destructor after an explicit
        // Close does nothing.
        if (fd_ >= 0) {
            EXPECT_EQ(fssh::kern_close(fd_), fssh::FSSH_OK);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// Ignores every callback, so run_check is used here only for its outcome.
struct NoListener : wfs_tool::check_listener {
    void NodeAtFault(const wfs::check_control&, bool) override {}
    void StepFailed(const wfs::check_control&, status_code) override {}
};

class CheckControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(image_.unpacked());
        // Capture starts before the mount, and TearDown drops the volume before collecting the
        // output, so messages from both mount and unmount are captured.
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path(), 0, "wfs");
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK);
    }
    void TearDown() override
    {
        volume_.reset();
        output_ = testing::internal::GetCapturedStdout();
    }

    std::string Path(const char* name) const { return volume_->mount_point() + "/" + name; }

    // A complete check without repairs.
    wfs_tool::check_outcome CheckThrough(int fd)
    {
        NoListener listener;
        wfs_tool::check_outcome outcome;
        // EXPECT rather than ASSERT, so the outcome is still returned to the caller when the check
        // fails.
        EXPECT_EQ(wfs_tool::run_check(fd, 0, listener, &outcome), fssh::FSSH_OK);
        return outcome;
    }

    // The tests below rely on this image holding hello.txt, last.txt and sub at its root.
    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<KernelVolume> volume_;
    std::string output_;
};

TEST_F(CheckControlTest, WrongMagicIsRefusedAndLeavesNoCheck)
{
    RootDescriptor root(*volume_);
    wfs::check_control record = start_record();
    // A magic off by one is enough for BEGIN to refuse the record.
    record.magic = wfs::CHECK_MAGIC + 1;
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record),
              fssh::FSSH_INVALID_ARGUMENT);
    // NOT_INITIALIZED from STEP and END shows that the refused BEGIN left no check behind.
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record),
              fssh::FSSH_NOT_INITIALIZED);
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record),
              fssh::FSSH_NOT_INITIALIZED);
    // Changes go on, and a proper start works.
    EXPECT_EQ(fssh::kern_create_dir(-1, Path("made").c_str(), 0755), fssh::FSSH_OK);
    wfs_tool::check_outcome outcome = CheckThrough(root.fd());
    // A finished walk reports FSSH_NOT_FOUND as its end status, the same status STEP returns when
    // no node is left.
    EXPECT_EQ(outcome.end_status, fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(outcome.faults_left, 0);
}

TEST_F(CheckControlTest, CheckBelongsToTheDescriptorThatStartedIt)
{
    RootDescriptor owner(*volume_);
    RootDescriptor other(*volume_);
    wfs::check_control record = start_record();
    ASSERT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    // BEGIN writes the volume's block size back into the record.
    EXPECT_EQ(record.block_size, volume_->volume().BlockSize());

    wfs::check_control second = start_record();
    // Only one check runs per volume: a second BEGIN is BUSY, and STEP or END from a descriptor
    // that is not the owner is NOT_PERMITTED rather than NOT_INITIALIZED.
    EXPECT_EQ(control(other.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &second), fssh::FSSH_BUSY);
    EXPECT_EQ(control(other.fd(), wfs_tool::CONTROL_CHECK_STEP, &second),
              fssh::FSSH_NOT_PERMITTED);
    EXPECT_EQ(control(other.fd(), wfs_tool::CONTROL_CHECK_END, &second),
              fssh::FSSH_NOT_PERMITTED);

    EXPECT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_STEP, &record), fssh::FSSH_OK);
    // The first step reports the indices directory, by its vnode ID.
    EXPECT_EQ(record.inode, volume_->volume().ToVnodeID(volume_->volume().Indices()));
    EXPECT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_END, &record), fssh::FSSH_OK);
    // Ended, the other descriptor may start its own.
    wfs_tool::check_outcome outcome = CheckThrough(other.fd());
    EXPECT_EQ(outcome.end_status, fssh::FSSH_NOT_FOUND);
}

TEST_F(CheckControlTest, ChangesWaitWhileACheckRunsAndGoOnAfterIt)
{
    int file = fssh::kern_open(-1, Path("hello.txt").c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(file, 0);
    RootDescriptor root(*volume_);
    // Repairs are requested, yet the steps below must report no errors and the stats must stay
    // zero, so the refused changes leave nothing to repair.
    wfs::check_control record = start_record(wfs_tool::CHECK_REPAIR_ALL);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record), fssh::FSSH_OK);

    EXPECT_NE(fssh::kern_create_dir(-1, Path("during").c_str(), 0755), fssh::FSSH_OK);
    // Only the first byte is 'x' and the rest are zero; the contents do not matter, only the
    // offset and size.
    char bytes[4096] = {'x'};
    // Offset 1 MiB lies beyond the end of hello.txt, so this write would have to grow the file.
    EXPECT_LT(fssh::kern_write(file, 1 << 20, bytes, sizeof(bytes)), 0);
    fssh::kernel_stat stat{};
    // Shows that the refused directory was not made.
    EXPECT_EQ(fssh::kern_read_stat(-1, Path("during").c_str(), false, &stat, sizeof(stat)),
              fssh::FSSH_NOT_FOUND);

    // The rest of the check sees the volume as it was and repairs nothing.
    for (;;) {
        status_code status = control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record);
        if (status == fssh::FSSH_NOT_FOUND)
            break;
        ASSERT_EQ(status, fssh::FSSH_OK);
        EXPECT_EQ(record.errors, 0u) << record.name;
    }
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record), fssh::FSSH_OK);
    EXPECT_EQ(record.stats.missing, 0);
    EXPECT_EQ(record.stats.freed, 0);

    EXPECT_EQ(fssh::kern_create_dir(-1, Path("after").c_str(), 0755), fssh::FSSH_OK);
    // After END the same write succeeds with all 4096 bytes.
    EXPECT_EQ(fssh::kern_write(file, 1 << 20, bytes, sizeof(bytes)),
              static_cast<ssize_t>(sizeof(bytes)));
    EXPECT_EQ(fssh::kern_close(file), fssh::FSSH_OK);
    wfs_tool::check_outcome outcome = CheckThrough(root.fd());
    EXPECT_EQ(outcome.faults_left, 0);
    EXPECT_EQ(outcome.record.stats.freed, 0);
}

TEST_F(CheckControlTest, ClosingTheOwnerAbortsTheCheck)
{
    RootDescriptor owner(*volume_);
    wfs::check_control record = start_record();
    ASSERT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    ASSERT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_STEP, &record), fssh::FSSH_OK);
    // Closing the owner mid-walk has to end the check: the directory made next succeeds, and a new
    // descriptor can BEGIN.
    owner.Close();

    EXPECT_EQ(fssh::kern_create_dir(-1, Path("after").c_str(), 0755), fssh::FSSH_OK);
    RootDescriptor next(*volume_);
    wfs_tool::check_outcome outcome = CheckThrough(next.fd());
    EXPECT_EQ(outcome.end_status, fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(outcome.faults_left, 0);
}

TEST_F(CheckControlTest, EntryNamingAnAncestorIsReportedOnceAndTheWalkEnds)
{
    fssh::kernel_stat stat{};
    ASSERT_EQ(fssh::kern_read_stat(-1, Path("sub").c_str(), false, &stat, sizeof(stat)),
              fssh::FSSH_OK);
    {
        wfs_test::InodeReference sub(*volume_, stat.st_ino);
        ASSERT_EQ(sub.status(), fssh::FSSH_OK);
        wfs::Transaction transaction(&volume_->volume(), sub->ID());
        ASSERT_TRUE(transaction.IsStarted());
        sub->LockInTransaction(transaction);
        // An entry in sub that names the root makes a cycle in the directory tree.
        ASSERT_EQ(wfs::directory_tree_insert(sub->Tree(), transaction, "loop",
                                             volume_->volume().RootNode()->ID()),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    RootDescriptor root(*volume_);
    wfs::check_control record = start_record();
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    int reports = 0;
    int steps = 0;
    status_code status;
    while ((status = control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record)) == fssh::FSSH_OK
           && steps < 1000) {
        steps++;
        // The cycle must show as CHECK_BLOCKS_ALREADY_SET on the entry named loop, exactly once,
        // while the walk still ends with NOT_FOUND.
        if ((record.errors & wfs::CHECK_BLOCKS_ALREADY_SET) != 0) {
            reports++;
            EXPECT_STREQ(record.name, "loop");
        }
    }
    EXPECT_EQ(status, fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record), fssh::FSSH_OK);
}

// The index pass walks every node from the root (which has no name) on, and
// a node it cannot open ends its own step with its name and status while
// the rebuild goes on with the rest.
TEST_F(CheckControlTest, IndexPassReportsANodeItCannotOpenAndRebuildsTheRest)
{
    // Taken before the volume is changed and passed to the final comparison of indices against the
    // scan.
    std::set<int64_t> long_links = wfs_test::long_links(*volume_);
    wfs::Volume& volume = volume_->volume();
    fssh::ino_t ghost = -1;
    // Scans down from the last block, stopping before block 0, for a block whose bit VerifyBits
    // finds unset; the first such block becomes the ID that the ghost entry names.
    for (int64_t block = volume.NumBlocks() - 1; block > 0 && ghost < 0; block--) {
        if (volume.Allocator().VerifyBits(block, 1, false, nullptr) == fssh::FSSH_OK)
            ghost = block;
    }
    ASSERT_GT(ghost, 0);
    {
        wfs::Inode* root = volume.RootNode();
        wfs::Transaction transaction(&volume, root->ID());
        ASSERT_TRUE(transaction.IsStarted());
        root->LockInTransaction(transaction);
        // The root entry names a free block, so opening it as a node must fail during the walk.
        ASSERT_EQ(wfs::directory_tree_insert(root->Tree(), transaction, "ghost", ghost),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    {
        fssh::kernel_stat stat{};
        ASSERT_EQ(fssh::kern_read_stat(-1, Path("hello.txt").c_str(), false, &stat, sizeof(stat)),
                  fssh::FSSH_OK);
        wfs::Index index(&volume);
        ASSERT_EQ(index.SetTo("name"), fssh::FSSH_OK);
        wfs::Transaction transaction(&volume, index.Node()->ID());
        ASSERT_TRUE(transaction.IsStarted());
        index.Node()->LockInTransaction(transaction);
        // The key length 9 is the length of "hello.txt"; taking the entry out of the name index
        // leaves the index short one entry for the check to find.
        ASSERT_EQ(index.Node()->Tree()->Remove(transaction, "hello.txt", 9, stat.st_ino),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }

    RootDescriptor root(*volume_);
    // Only tree repairs are asked for, so the index is rebuilt while the ghost entry stays.
    wfs::check_control record = start_record(wfs::CHECK_FIX_TREES);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    int index_faults = 0;
    int unopened_in_index_pass = 0;
    int index_pass_nodes = 0;
    status_code status;
    for (int steps = 0; steps < 1000; steps++) {
        status = control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record);
        if (status != fssh::FSSH_OK)
            break;
        // The missing index entry is reported once, on the index named "name".
        if ((record.errors & wfs::CHECK_INDEX_ENTRIES) != 0) {
            index_faults++;
            EXPECT_STREQ(record.name, "name");
        }
        // Only index-pass steps are counted and checked for unopened nodes.
        if (record.pass != wfs::CHECK_INDEX_PASS)
            continue;
        index_pass_nodes++;
        // The unopened node gets its own step with its name, its ID and a failing status.
        if ((record.errors & wfs::CHECK_COULD_NOT_OPEN) != 0) {
            unopened_in_index_pass++;
            EXPECT_STREQ(record.name, "ghost");
            EXPECT_EQ(record.inode, ghost);
            EXPECT_NE(record.status, fssh::FSSH_OK);
        }
    }
    EXPECT_EQ(status, fssh::FSSH_NOT_FOUND);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record), fssh::FSSH_OK);
    EXPECT_EQ(index_faults, 1);
    EXPECT_EQ(unopened_in_index_pass, 1);
    // More than ten nodes in the index pass show that the walk went on past ghost.
    EXPECT_GT(index_pass_nodes, 10);
    // The entry stays (no entry repairs were asked for); the index is whole.
    fssh::kernel_stat stat{};
    EXPECT_EQ(fssh::kern_read_stat(-1, Path("hello.txt").c_str(), false, &stat, sizeof(stat)),
              fssh::FSSH_OK);
    // Matching the scan shows the rebuild put hello.txt back into the name index.
    wfs_test::expect_indices_match_scan(*volume_, long_links);
}

// A change tried while a check runs: `fd` is hello.txt, open for writing
// since before the check.
struct RefusedChange {
    const char* name;
    // Each change returns its status, which the test expects to be FSSH_BUSY.
    std::function<status_code(const std::string& root, int fd)> change;
};

fssh::kernel_stat stat_of(const std::string& path)
{
    fssh::kernel_stat stat{};
    EXPECT_EQ(fssh::kern_read_stat(-1, path.c_str(), false, &stat, sizeof(stat)), fssh::FSSH_OK)
        << path;
    return stat;
}

bool exists(const std::string& path)
{
    fssh::kernel_stat stat{};
    return fssh::kern_read_stat(-1, path.c_str(), false, &stat, sizeof(stat)) == fssh::FSSH_OK;
}

const RefusedChange REFUSED_CHANGES[] = {
    {"CreateFile",
     [](const std::string& root, int) -> fssh::status_code {
         int fd = fssh::kern_open(-1, (root + "/new.txt").c_str(),
                                  fssh::FSSH_O_RDWR | fssh::FSSH_O_CREAT, 0644);
         if (fd < 0)
             return fd;
         // The open is what is refused; a file made all the same fails the test.
         (void)fssh::kern_close(fd);
         return fssh::FSSH_OK;
     }},
    {"MakeDirectory",
     [](const std::string& root, int) {
         return fssh::kern_create_dir(-1, (root + "/new-dir").c_str(), 0755);
     }},
    {"MakeSymbolicLink",
     [](const std::string& root, int) {
         return fssh::kern_create_symlink(-1, (root + "/new-link").c_str(), "hello.txt", 0777);
     }},
    {"WriteBeyondTheEnd",
     [](const std::string&, int fd) {
         char bytes[4096] = {'x'};
         ssize_t written = fssh::kern_write(fd, 1 << 20, bytes, sizeof(bytes));
         // A negative result from kern_write is the status code; any count written counts as
         // success.
         return written < 0 ? static_cast<status_code>(written) : fssh::FSSH_OK;
     }},
    {"Truncate",
     [](const std::string& root, int) {
         fssh::kernel_stat stat{};
         stat.st_size = 0;
         // Only the size field is written, so this truncates hello.txt to zero bytes.
         return fssh::kern_write_stat(-1, (root + "/hello.txt").c_str(), false, &stat,
                                      sizeof(stat), fssh::FSSH_STAT_SIZE);
     }},
    {"Unlink",
     [](const std::string& root, int) {
         return fssh::kern_unlink(-1, (root + "/last.txt").c_str());
     }},
    {"RemoveDirectory",
     [](const std::string& root, int) {
         return fssh::kern_remove_dir(-1, (root + "/sub").c_str());
     }},
    {"Rename",
     [](const std::string& root, int) {
         return fssh::kern_rename(-1, (root + "/last.txt").c_str(), -1,
                                  (root + "/renamed.txt").c_str());
     }},
};

class RefusedChangeTest : public CheckControlTest,
                          public testing::WithParamInterface<RefusedChange> {};

TEST_P(RefusedChangeTest, ChangeDuringACheckIsBusyAndLeavesNoTrace)
{
    const std::string root_path = volume_->mount_point();
    int file = fssh::kern_open(-1, Path("hello.txt").c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(file, 0);
    fssh::kernel_stat hello = stat_of(Path("hello.txt"));
    fssh::kernel_stat last = stat_of(Path("last.txt"));
    // Sizes, times, last.txt's inode and the used block count are saved so that the test can show
    // afterwards that nothing changed.
    int64_t used_blocks = volume_->volume().UsedBlocks();

    RootDescriptor root(*volume_);
    wfs::check_control record = start_record(wfs_tool::CHECK_REPAIR_ALL);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    // One step is taken first, so the change comes while the check is part way through.
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record), fssh::FSSH_OK);
    EXPECT_EQ(GetParam().change(root_path, file), fssh::FSSH_BUSY);
    status_code status;
    while ((status = control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record)) == fssh::FSSH_OK)
        EXPECT_EQ(record.errors, 0u) << record.name;
    EXPECT_EQ(status, fssh::FSSH_NOT_FOUND);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record), fssh::FSSH_OK);
    EXPECT_EQ(fssh::kern_close(file), fssh::FSSH_OK);

    // renamed.txt must not exist, and last.txt keeps its inode below, so the rename left no trace.
    for (const char* name : {"new.txt", "new-dir", "new-link", "renamed.txt"})
        EXPECT_FALSE(exists(Path(name))) << name;
    fssh::kernel_stat hello_after = stat_of(Path("hello.txt"));
    EXPECT_EQ(hello_after.st_size, hello.st_size);
    EXPECT_EQ(hello_after.st_mtim.tv_sec, hello.st_mtim.tv_sec);
    EXPECT_EQ(hello_after.st_mtim.tv_nsec, hello.st_mtim.tv_nsec);
    EXPECT_EQ(stat_of(Path("last.txt")).st_ino, last.st_ino);
    EXPECT_TRUE(exists(Path("sub")));
    // An unchanged used block count shows that neither the write nor the truncate allocated or
    // freed blocks.
    EXPECT_EQ(volume_->volume().UsedBlocks(), used_blocks);
    // The same descriptor, whose check ended above, can run a new full check.
    wfs_tool::check_outcome outcome = CheckThrough(root.fd());
    EXPECT_EQ(outcome.faults_left, 0);
    EXPECT_EQ(outcome.record.stats.freed, 0);
    EXPECT_EQ(outcome.record.stats.missing, 0);
}

INSTANTIATE_TEST_SUITE_P(Checker, RefusedChangeTest, testing::ValuesIn(REFUSED_CHANGES),
                         [](const testing::TestParamInfo<RefusedChange>& info) {
                             // The change's name becomes the test name suffix, so each name must
                             // be a valid googletest name.
                             return std::string(info.param.name);
                         });

}  // namespace
