// The control requests of a check on a volume mounted with the wfs module: a
// refused start leaves nothing behind, a check belongs to the descriptor that
// started it and ends when that descriptor is closed, changes wait while it
// runs, and a directory entry naming an ancestor cannot make the walk endless.

#include "kernel/open_mode.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/kernel_volume.h"
#include "tools/wfs/check_run.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/stat_calls.h"
#include "wfs/directory_tree.h"
#include "wfs/transaction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fssh::status_code;
using wfs_test::FixtureImage;
using wfs_test::KernelVolume;

wfs::check_control start_record(uint32_t flags = 0)
{
    wfs::check_control record{};
    record.magic = wfs::CHECK_MAGIC;
    record.flags = flags;
    return record;
}

status_code control(int fd, uint32_t operation, wfs::check_control* record)
{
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
        if (fd_ >= 0) {
            EXPECT_EQ(fssh::kern_close(fd_), fssh::FSSH_OK);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

struct NoListener : wfs_tool::check_listener {
    void NodeAtFault(const wfs::check_control&, bool) override {}
    void StepFailed(const wfs::check_control&, status_code) override {}
};

class CheckControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(image_.unpacked());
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
        EXPECT_EQ(wfs_tool::run_check(fd, 0, listener, &outcome), fssh::FSSH_OK);
        return outcome;
    }

    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<KernelVolume> volume_;
    std::string output_;
};

TEST_F(CheckControlTest, WrongMagicIsRefusedAndLeavesNoCheck)
{
    RootDescriptor root(*volume_);
    wfs::check_control record = start_record();
    record.magic = wfs::CHECK_MAGIC + 1;
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record),
              fssh::FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record),
              fssh::FSSH_NOT_INITIALIZED);
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record),
              fssh::FSSH_NOT_INITIALIZED);
    // Changes go on, and a proper start works.
    EXPECT_EQ(fssh::kern_create_dir(-1, Path("made").c_str(), 0755), fssh::FSSH_OK);
    wfs_tool::check_outcome outcome = CheckThrough(root.fd());
    EXPECT_EQ(outcome.end_status, fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(outcome.faults_left, 0);
}

TEST_F(CheckControlTest, CheckBelongsToTheDescriptorThatStartedIt)
{
    RootDescriptor owner(*volume_);
    RootDescriptor other(*volume_);
    wfs::check_control record = start_record();
    ASSERT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    EXPECT_EQ(record.block_size, volume_->volume().BlockSize());

    wfs::check_control second = start_record();
    EXPECT_EQ(control(other.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &second), fssh::FSSH_BUSY);
    EXPECT_EQ(control(other.fd(), wfs_tool::CONTROL_CHECK_STEP, &second),
              fssh::FSSH_NOT_PERMITTED);
    EXPECT_EQ(control(other.fd(), wfs_tool::CONTROL_CHECK_END, &second),
              fssh::FSSH_NOT_PERMITTED);

    EXPECT_EQ(control(owner.fd(), wfs_tool::CONTROL_CHECK_STEP, &record), fssh::FSSH_OK);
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
    wfs::check_control record = start_record(wfs_tool::CHECK_REPAIR_ALL);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_BEGIN, &record), fssh::FSSH_OK);
    ASSERT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_STEP, &record), fssh::FSSH_OK);

    EXPECT_NE(fssh::kern_create_dir(-1, Path("during").c_str(), 0755), fssh::FSSH_OK);
    char bytes[4096] = {'x'};
    EXPECT_LT(fssh::kern_write(file, 1 << 20, bytes, sizeof(bytes)), 0);
    fssh::kernel_stat stat{};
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
        if ((record.errors & wfs::CHECK_BLOCKS_ALREADY_SET) != 0) {
            reports++;
            EXPECT_STREQ(record.name, "loop");
        }
    }
    EXPECT_EQ(status, fssh::FSSH_NOT_FOUND);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(control(root.fd(), wfs_tool::CONTROL_CHECK_END, &record), fssh::FSSH_OK);
}

}  // namespace
