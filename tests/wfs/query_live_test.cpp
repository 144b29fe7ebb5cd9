// Live queries on a mounted fixture volume: files created, written,
// truncated, renamed, given attributes and removed through the entry points
// the file system hooks use, and exactly the entries that start or stop
// matching announced, "+" and "-", to the query's port.

#include "tests/wfs/fixture_image.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "vfs/announcements.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/query/query.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

constexpr fssh::port_id PORT = 7;
constexpr uint32_t TOKEN = 99;

// listen is a plain function pointer and cannot capture the fixture, so it reaches the current
// test's heard_ through this pointer. SetUp sets it and TearDown clears it.
std::vector<std::string>* s_heard = nullptr;

// Turns each announcement into one line: "+ " for a matched entry, "- " for an unmatched one and
// "~ " for any other kind, which the second test shows as a change to an entry that still matches.
// The device and the two inode ids are ignored; only the name is kept.
void listen(fssh::query_announcement what, fssh::port_id port, uint32_t token, fssh::dev_t,
    fssh::ino_t, const char* name, fssh::ino_t)
{
    const char* sign = what == fssh::QUERY_ENTRY_MATCHED ? "+ "
        : what == fssh::QUERY_ENTRY_UNMATCHED            ? "- "
                                                         : "~ ";
    // An announcement sent to any port or token other than PORT and TOKEN gets " ?" appended, so
    // it can never equal an expected line.
    s_heard->push_back(sign + std::string(name) + (port == PORT && token == TOKEN ? "" : " ?"));
}

class LiveQuery : public testing::Test {
protected:
    void SetUp() override
    {
        // s_heard is set before the listener is installed, so an announcement arriving at once
        // still has somewhere to go. The listener that was there before is saved so TearDown can
        // put it back.
        s_heard = &heard_;
        previous_ = fssh::set_query_listener(listen);
        ASSERT_TRUE(image_.unpacked());
        // Mounting may print to stdout. The output is captured and shown only if mounting fails.
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path());
        std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK) << output;
        root_id_ = volume_->volume().ToVnodeID(volume_->volume().Root());
    }

    void TearDown() override
    {
        // The volume is destroyed while listen and s_heard are still installed. Anything reported
        // during that teardown goes into heard_ rather than through a null pointer.
        volume_.reset();
        fssh::set_query_listener(previous_);
        s_heard = nullptr;
    }

    // Returns null when Create fails. EXPECT_EQ lets the test go on, so each caller checks the
    // result with ASSERT_NE. The default flags make the query live without change announcements.
    wfs::Query* Open(const char* text, uint32_t flags = wfs::QUERY_LIVE)
    {
        wfs::Query* query = nullptr;
        EXPECT_EQ(wfs::Query::Create(&volume_->volume(), text, flags, PORT, TOKEN, &query),
            fssh::FSSH_OK);
        return query;
    }

    // Runs `step` on the root directory in a transaction that commits.
    template <typename Step>
    void Change(Step step)
    {
        InodeReference root(*volume_, root_id_);
        ASSERT_EQ(root.status(), fssh::FSSH_OK);
        wfs::Transaction transaction(&volume_->volume(), root_id_);
        // An ASSERT that fails inside step only returns from the lambda. transaction.Done() still
        // runs and is still checked afterwards.
        step(transaction, root.get());
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }

    // Looks the name up in the root directory's tree. If the name is absent, it records a failure
    // and returns -1.
    fssh::ino_t Lookup(const char* name)
    {
        InodeReference root(*volume_, root_id_);
        int64_t id = -1;
        EXPECT_EQ(root->Tree()->Find(name, strlen(name), &id), fssh::FSSH_OK) << name;
        return id;
    }

    void Create(const char* name)
    {
        Change([&](wfs::Transaction& transaction, wfs::Inode* root) {
            fssh::ino_t id;
            wfs::Inode* inode;
            ASSERT_EQ(wfs::Inode::Create(transaction,
                          {.parent = root, .name = name, .mode = wfs_test::FILE_MODE}, nullptr,
                          &id, &inode),
                fssh::FSSH_OK);
            // Put is reached only after Create succeeded, because a failed ASSERT returns from the
            // lambda before this line.
            volume_->Put(id);
        });
    }

    void Resize(const char* name, size_t size)
    {
        InodeReference inode(*volume_, Lookup(name));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        Change([&](wfs::Transaction& transaction, wfs::Inode*) {
            // The inode is locked into the transaction before its size changes. UpdateSize then
            // brings the size index up to date with the new size in the same commit.
            inode->LockInTransaction(transaction);
            ASSERT_EQ(inode->SetSize(transaction, static_cast<int64_t>(size)), fssh::FSSH_OK);
            wfs::Index index(&volume_->volume());
            ASSERT_EQ(index.UpdateSize(transaction, inode.get()), fssh::FSSH_OK);
        });
    }

    // The old directory entry is removed and the new one inserted before the inode takes its new
    // name. UpdateName gets both names, and the first test expects the old one to leave before the
    // new one arrives.
    void Rename(const char* from, const char* to)
    {
        fssh::ino_t id = Lookup(from);
        InodeReference inode(*volume_, id);
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        Change([&](wfs::Transaction& transaction, wfs::Inode* root) {
            root->LockInTransaction(transaction);
            inode->LockInTransaction(transaction);
            ASSERT_EQ(wfs::directory_tree_remove(root->Tree(), transaction, from, id),
                fssh::FSSH_OK);
            ASSERT_EQ(wfs::directory_tree_insert(root->Tree(), transaction, to, id),
                fssh::FSSH_OK);
            ASSERT_EQ(inode->SetName(transaction, to), fssh::FSSH_OK);
            wfs::Index index(&volume_->volume());
            ASSERT_EQ(index.UpdateName(transaction, from, to, inode.get()), fssh::FSSH_OK);
        });
    }

    void SetNumber(const char* name, int64_t number)
    {
        InodeReference inode(*volume_, Lookup(name));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        Change([&](wfs::Transaction& transaction, wfs::Inode*) {
            // Writes the 8 bytes of the int64 in host order. No Index call follows, so the second
            // test relies on the attribute write alone to make the announcements.
            size_t length = sizeof(number);
            ASSERT_EQ(inode->WriteAttributeValue(transaction, "user:number", wfs::TYPE_INT64, 0,
                          reinterpret_cast<const uint8_t*>(&number), &length, nullptr),
                fssh::FSSH_OK);
        });
    }

    void Remove(const char* name)
    {
        Change([&](wfs::Transaction& transaction, wfs::Inode* root) {
            ASSERT_EQ(root->Remove(transaction, name, nullptr, false), fssh::FSSH_OK);
        });
    }

    // Swapping with an empty vector both returns and clears the lines, so each check sees only
    // what was announced since the previous check.
    std::vector<std::string> Heard()
    {
        std::vector<std::string> heard;
        heard.swap(heard_);
        return heard;
    }

    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<KernelVolume> volume_;
    fssh::ino_t root_id_ = -1;
    std::vector<std::string> heard_;
    fssh::query_listener previous_ = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(LiveQuery, AnnouncesExactlyTheEntriesThatStartOrStopMatching)
{
    // Both conditions must hold: a ".txt" name and a size above 100.
    wfs::Query* query = Open("name==*.txt && size>100");
    ASSERT_NE(query, nullptr);
    Create("a.txt");
    EXPECT_EQ(Heard(), Lines{}) << "empty, so not matching yet";
    Resize("a.txt", 200);
    EXPECT_EQ(Heard(), Lines{"+ a.txt"});
    // b.dat passes the size test (300 > 100) but not the name test, so nothing is announced.
    Create("b.dat");
    Resize("b.dat", 300);
    EXPECT_EQ(Heard(), Lines{});
    // A.txt matches under both names, yet the rename is announced as the old name leaving and the
    // new name arriving.
    Rename("a.txt", "c.txt");
    EXPECT_EQ(Heard(), (Lines{"- a.txt", "+ c.txt"}));
    Rename("c.txt", "c.dat");
    EXPECT_EQ(Heard(), Lines{"- c.txt"}) << "only the old name matched";
    Rename("b.dat", "b.txt");
    EXPECT_EQ(Heard(), Lines{"+ b.txt"}) << "only the new name matches";
    // Going from 150 to 400 keeps b.txt matching. Without QUERY_ANNOUNCE_CHANGES that is silent.
    Resize("b.txt", 400);
    EXPECT_EQ(Heard(), Lines{}) << "changes are announced only when asked for";
    Resize("b.txt", 50);
    EXPECT_EQ(Heard(), Lines{"- b.txt"});
    Resize("b.txt", 150);
    EXPECT_EQ(Heard(), Lines{"+ b.txt"});
    Remove("c.dat");
    EXPECT_EQ(Heard(), Lines{});
    Remove("b.txt");
    EXPECT_EQ(Heard(), Lines{"- b.txt"}) << "a removed entry is announced once";
    // After delete, the create and resize of late.txt match the old query text but must reach no
    // listener.
    delete query;
    Create("late.txt");
    Resize("late.txt", 500);
    EXPECT_EQ(Heard(), Lines{}) << "a deleted query hears nothing";
}

TEST_F(LiveQuery, FollowsAttributesAndAnnouncesChangesWhenAskedFor)
{
    wfs::Query* query = Open("user:number>=10", wfs::QUERY_LIVE | wfs::QUERY_ANNOUNCE_CHANGES);
    ASSERT_NE(query, nullptr);
    // Quiet uses the same port and token. If it announced anything, it would show up as duplicate
    // lines in the checks below.
    wfs::Query* quiet = Open("user:number>=10", 0);  // not live: never announces
    ASSERT_NE(quiet, nullptr);
    Create("n");
    // 5 is below 10, so this does not match.
    SetNumber("n", 5);
    EXPECT_EQ(Heard(), Lines{});
    SetNumber("n", 12);
    EXPECT_EQ(Heard(), Lines{"+ n"});
    // 12 to 13 keeps n matching. QUERY_ANNOUNCE_CHANGES makes this a "~" line.
    SetNumber("n", 13);
    EXPECT_EQ(Heard(), Lines{"~ n"});
    SetNumber("n", 1);
    EXPECT_EQ(Heard(), Lines{"- n"});
    delete quiet;
    delete query;
}

}  // namespace
