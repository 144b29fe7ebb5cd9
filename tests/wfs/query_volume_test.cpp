// Queries over the indices of a real volume: the tiny fixture (with its
// "user:number" index) gains files, a directory and attributes made for the
// table below, and every query must return exactly the expected files,
// whether it walks its own index, the "name" index or nothing.

#include "tests/wfs/fixture_image.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/query/query.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// One table row: seconds becomes the modification time stamp, and the number and color become
// attributes when present.
struct QueryFile {
    const char* name;
    bool directory;
    int64_t size;
    int64_t seconds;
    int64_t number;     // -1: no "user:number" attribute
    const char* color;  // null: no "user:color" attribute (which has no index)
};

// Only q-notes.txt and q-apple reach size 1000. q-Banana.txt differs from "Q-" and "b" by case,
// and q-a*b has a literal star in its name. Only q-notes.txt and q-dir carry color "red".
const QueryFile FILES[] = {
    {"q-notes.txt", false, 1000, 1000, 5, "red"},
    {"q-apple", false, 2000, 2000, 7, nullptr},
    {"q-Banana.txt", false, 10, 3000, -1, "yellow"},
    {"q-cherry", false, 0, 4000, -1, nullptr},
    {"q-a*b", false, 5, 5000, 5, nullptr},
    {"q-dir", true, 0, 6000, -1, "red"},
};

// Files whose names start with "q-" only; the fixture's own files are not
// part of the table.
using Names = std::set<std::string>;

class QueryVolume : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(image_.unpacked());
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path());
        std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK) << output;
        root_id_ = volume_->volume().ToVnodeID(volume_->volume().Root());
        InodeReference root(*volume_, root_id_);
        ASSERT_EQ(root.status(), fssh::FSSH_OK);
        for (const QueryFile& file : FILES) {
            // ASSERT in AddFile only returns from AddFile. HasFatalFailure stops the loop after
            // the first file that fails.
            AddFile(root.get(), file);
            if (HasFatalFailure())
                return;
        }
    }

    void TearDown() override { volume_.reset(); }

    void AddFile(wfs::Inode* root, const QueryFile& file)
    {
        wfs::Volume* volume = &volume_->volume();
        // Each file gets its own transaction, committed by Done at the end of AddFile.
        wfs::Transaction transaction(volume, root_id_);
        int32_t mode = file.directory ? (wfs::MODE_DIRECTORY | 0755) : wfs_test::FILE_MODE;
        wfs::Inode* inode;
        fssh::ino_t id;
        ASSERT_EQ(wfs::Inode::Create(transaction,
                      {.parent = root, .name = file.name, .mode = mode}, nullptr, &id, &inode),
            fssh::FSSH_OK);
        wfs::Index index(volume);
        // Only files with content are written, filled with 0x33 bytes. The size index is updated
        // after the write so it sees the new size.
        if (file.size > 0) {
            std::vector<uint8_t> bytes(file.size, 0x33);
            size_t length = bytes.size();
            ASSERT_EQ(inode->WriteAt(transaction, 0, bytes.data(), &length), fssh::FSSH_OK);
            ASSERT_EQ(index.UpdateSize(transaction, inode), fssh::FSSH_OK);
        }
        // A sub-second part, as every stored time stamp has one.
        int64_t stamp = wfs::encode_time_stamp(file.seconds, 987654321);
        // Modes that indexed_in_last_modified rejects only get the stamp in the node. In the
        // table, q-dir (6000) is absent from "last_modified>=4000".
        if (wfs::indexed_in_last_modified(mode))
            ASSERT_EQ(index.UpdateLastModified(transaction, inode, stamp), fssh::FSSH_OK);
        else
            inode->Node().modified_time = stamp;
        // Writes the node so the size and time set above are stored.
        ASSERT_EQ(inode->WriteNode(transaction), fssh::FSSH_OK);
        if (file.number >= 0)
            WriteAttribute(transaction, inode, "user:number", wfs::TYPE_INT64, &file.number, 8);
        if (file.color != nullptr)
            WriteAttribute(transaction, inode, "user:color", wfs::TYPE_STRING, file.color,
                strlen(file.color));
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
        volume_->Put(id);
    }

    void WriteAttribute(wfs::Transaction& transaction, wfs::Inode* inode, const char* name,
        uint32_t type, const void* value, size_t length)
    {
        ASSERT_EQ(inode->WriteAttributeValue(transaction, name, type, 0,
                      static_cast<const uint8_t*>(value), &length, nullptr),
            fssh::FSSH_OK);
    }

    // Every "q-" entry the query returns; *status is the final status.
    Names Run(const char* text, uint32_t flags, fssh::status_code* status)
    {
        Names names;
        wfs::Query* query = nullptr;
        *status = wfs::Query::Create(&volume_->volume(), text, flags, -1, 0, &query);
        if (*status != fssh::FSSH_OK)
            return names;
        alignas(fssh::kernel_dirent) char buffer[fssh::DIRENT_BUFFER_SIZE];
        auto* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
        // Reads until the first status other than FSSH_OK, which the tests expect to be
        // FSSH_NOT_FOUND at the end.
        while ((*status = query->GetNextEntry(entry, sizeof(buffer))) == fssh::FSSH_OK) {
            std::string name = entry->d_name;
            // The record length must be the name offset plus the name plus its terminating byte.
            // For "q-apple" that is the offset + 8.
            EXPECT_EQ(entry->d_reclen, fssh::DIRENT_NAME_OFFSET + name.size() + 1);
            EXPECT_EQ(entry->d_dev, volume_->volume().ID());
            // The fixture's own files are skipped. Each table file must report the root as its
            // parent.
            if (name.rfind("q-", 0) == 0) {
                EXPECT_EQ(entry->d_pino, root_id_) << name;
                names.insert(name);
            }
        }
        delete query;
        return names;
    }

    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<KernelVolume> volume_;
    fssh::ino_t root_id_ = -1;
};

struct VolumeQueryCase {
    const char* query;
    uint32_t flags;
    Names expected;
};

// "Q-*" finds nothing because case counts. user:color has no index, so it alone finds nothing
// without QUERY_NON_INDEXED. Yet "size>100 && user:color==red" finds q-notes.txt, since the size
// index supplies candidates and the color is tested on each. q-dir never shows up in size or
// last_modified results, but does in name results, for example "!(name!=q-dir)".
const VolumeQueryCase CASES[] = {
    {"name==q-*.txt", 0, {"q-notes.txt", "q-Banana.txt"}},
    {"name==*.txt && name==q-*", 0, {"q-notes.txt", "q-Banana.txt"}},
    {"name==q-a*", 0, {"q-apple", "q-a*b"}},
    {"name==q-*e*", 0, {"q-notes.txt", "q-apple", "q-cherry"}},
    {"name==q-?pple", 0, {"q-apple"}},
    {"name==Q-*", 0, {}},
    {"name==q-a\\*b", 0, {"q-a*b"}},
    {"name==q-[a-c]*", 0, {"q-apple", "q-a*b", "q-cherry"}},
    {"name==q-apple", 0, {"q-apple"}},
    {"name>q-cherry && name<q-e", 0, {"q-dir"}},
    {"size==1000", 0, {"q-notes.txt"}},
    {"size>=1000", 0, {"q-notes.txt", "q-apple"}},
    {"size>1000", 0, {"q-apple"}},
    {"size<10", 0, {"q-cherry", "q-a*b"}},
    {"size<=10 && name==q-*", 0, {"q-cherry", "q-a*b", "q-Banana.txt"}},
    {"size!=10", 0, {"q-notes.txt", "q-apple", "q-cherry", "q-a*b"}},
    {"!(size<1000)", 0, {"q-notes.txt", "q-apple"}},
    {"size==1000 || size==10", 0, {"q-notes.txt", "q-Banana.txt"}},
    {"last_modified==2000", 0, {"q-apple"}},
    {"last_modified>=4000", 0, {"q-cherry", "q-a*b"}},
    {"last_modified<=2000 && name==q-*", 0, {"q-notes.txt", "q-apple"}},
    {"last_modified!=2000 && name==q-*", 0, {"q-notes.txt", "q-Banana.txt", "q-cherry",
        "q-a*b"}},
    {"user:number==5", 0, {"q-notes.txt", "q-a*b"}},
    {"user:number>5", 0, {"q-apple"}},
    {"user:number!=5", 0, {"q-apple"}},
    {"user:color==red", 0, {}},
    {"user:color==red", wfs::QUERY_NON_INDEXED, {"q-notes.txt", "q-dir"}},
    {"user:color==*ow", wfs::QUERY_NON_INDEXED, {"q-Banana.txt"}},
    {"name==q-apple || user:color==yellow", 0, {"q-apple"}},
    {"name==q-apple || user:color==yellow", wfs::QUERY_NON_INDEXED, {"q-apple",
        "q-Banana.txt"}},
    {"(size<1000 || user:number==7) && name==q-*", 0, {"q-Banana.txt", "q-cherry", "q-a*b",
        "q-apple"}},
    {"size>100 && user:color==red", 0, {"q-notes.txt"}},
    {"!(name!=q-dir)", 0, {"q-dir"}},
};

TEST_F(QueryVolume, EveryQueryReturnsExactlyItsFiles)
{
    for (const VolumeQueryCase& c : CASES) {
        fssh::status_code status;
        Names names = Run(c.query, c.flags, &status);
        // Every query must end its entries with FSSH_NOT_FOUND, not an error.
        EXPECT_EQ(status, fssh::FSSH_NOT_FOUND) << c.query;
        EXPECT_EQ(names, c.expected) << c.query << " flags " << c.flags;
    }
}

TEST_F(QueryVolume, AMalformedQueryPrintsWhereItStopped)
{
    testing::internal::CaptureStdout();
    fssh::status_code status;
    Run("size>1 && (name==x", 0, &status);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, fssh::FSSH_INVALID_ARGUMENT);
    // The unclosed parenthesis is only found at the end of the text, so "stopped at" quotes an
    // empty rest.
    EXPECT_NE(output.find("Could not parse query \"size>1 && (name==x\", stopped at: \"\""),
        std::string::npos)
        << output;

    testing::internal::CaptureStdout();
    // "1k" is refused as a number, as in the value conversion table, so the query itself is
    // refused.
    Run("size>1k", 0, &status);
    output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, fssh::FSSH_INVALID_ARGUMENT) << "a value the size index cannot take";
}

TEST_F(QueryVolume, ABufferTooSmallForOneEntryIsAnOverflow)
{
    wfs::Query* query = nullptr;
    ASSERT_EQ(wfs::Query::Create(&volume_->volume(), "name==q-apple", 0, -1, 0, &query), fssh::FSSH_OK);
    // The name offset + 4 bytes cannot hold "q-apple" and its terminator.
    alignas(fssh::kernel_dirent) char buffer[fssh::DIRENT_NAME_OFFSET + 4];
    EXPECT_EQ(query->GetNextEntry(reinterpret_cast<fssh::kernel_dirent*>(buffer),
                  sizeof(buffer)),
        fssh::FSSH_EOVERFLOW);
    alignas(fssh::kernel_dirent) char big[fssh::DIRENT_BUFFER_SIZE];
    auto* entry = reinterpret_cast<fssh::kernel_dirent*>(big);
    // The overflow did not use up the entry, so a large enough buffer still gets it.
    ASSERT_EQ(query->GetNextEntry(entry, sizeof(big)), fssh::FSSH_OK) << "nothing was lost";
    EXPECT_STREQ(entry->d_name, "q-apple");
    EXPECT_EQ(query->GetNextEntry(entry, sizeof(big)), fssh::FSSH_NOT_FOUND);
    // Rewind starts the same query over without creating it again.
    query->Rewind();
    ASSERT_EQ(query->GetNextEntry(entry, sizeof(big)), fssh::FSSH_OK) << "rewound";
    EXPECT_STREQ(entry->d_name, "q-apple");
    delete query;
}

}  // namespace
