// The attribute calls' handle and cookie on the 1024-byte fixture: names the
// cookie cannot hold, the name item, write access of the cookie and of the
// volume, truncation of either store (the index follows), the type an opened
// cookie writes with, and the status of an attribute. Every test unmounts
// its volume at the end, which fails while a vnode reference is left.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/tree_key.h"
#include "wfs/inode/attribute_handle.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using wfs::attribute_cookie;
using wfs::AttributeHandle;
using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// Open modes in the handle's open_mode encoding; OPEN_TRUNCATE is ORed onto READ_WRITE below.
constexpr int32_t READ_ONLY = 0;
constexpr int32_t READ_WRITE = 2;

class AttributeHandleTest : public testing::Test {
protected:
    // flags reach the kernel volume, for example MOUNT_READ_ONLY. Mount output is captured and
    // shown only if the mount fails, and the "attrs" inode stays referenced until TearDown.
    void Mount(uint32_t flags = 0)
    {
        ASSERT_TRUE(image_.unpacked());
        testing::internal::CaptureStdout();
        volume_ = std::make_unique<KernelVolume>(image_.path(), flags);
        std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(volume_->status(), fssh::FSSH_OK) << output;
        attrs_ = std::make_unique<InodeReference>(*volume_,
                                                  wfs_test::lookup_path(*volume_, "attrs"));
        ASSERT_EQ(attrs_->status(), fssh::FSSH_OK);
    }
    void TearDown() override
    {
        // The inode reference is released before Unmount; if the order were reversed, the
        // reference would still be held and the unmount would fail.
        attrs_.reset();
        // volume_ is null when a test never called Mount.
        if (volume_ != nullptr) {
            EXPECT_EQ(volume_->Unmount(), fssh::FSSH_OK);
        }
    }

    fssh::status_code Write(attribute_cookie* cookie, const std::string& value,
                            int64_t position = 0)
    {
        // The transaction is opened on the attrs inode. Done runs only after a successful write;
        // otherwise the write's own status is returned.
        wfs::Transaction transaction(&volume_->volume(), inode()->ID());
        AttributeHandle handle(inode(), cookie->name);
        size_t length = value.size();
        // length goes in as the number of bytes to write and may be updated by the call.
        fssh::status_code status = handle.Write(transaction, cookie, position,
                                                reinterpret_cast<const uint8_t*>(value.data()),
                                                &length, nullptr);
        if (status == fssh::FSSH_OK)
            status = transaction.Done();
        return status;
    }
    std::string Value(const char* name)
    {
        // A missing attribute comes back empty here, which the test of the longest name relies on.
        std::vector<uint8_t> value = wfs_test::read_attribute(inode(), name);
        return std::string(value.begin(), value.end());
    }
    wfs::Inode* inode() { return attrs_->get(); }

    FixtureImage image_{"tiny-1k"};
    std::unique_ptr<KernelVolume> volume_;
    std::unique_ptr<InodeReference> attrs_;
};

TEST_F(AttributeHandleTest, NamesTheCookieCannotHoldAndTheNameItemAreRefused)
{
    Mount();
    // 255 characters is refused and 254 is accepted, so 254 is the longest name the cookie holds.
    const std::string too_long(255, 'n');
    const std::string longest(254, 'n');
    // A one-character name made of the small-data item's own-name marker, terminated.
    const char name_item[] = {wfs::SMALL_DATA_OWN_NAME, 0};
    attribute_cookie* cookie = nullptr;
    AttributeHandle handle(inode());
    EXPECT_EQ(handle.Create(too_long.c_str(), wfs::TYPE_STRING, READ_WRITE, &cookie),
              fssh::FSSH_NAME_TOO_LONG);
    EXPECT_EQ(handle.Open(too_long.c_str(), READ_WRITE, &cookie), fssh::FSSH_NAME_TOO_LONG);
    EXPECT_EQ(handle.Create(name_item, wfs::TYPE_STRING, READ_WRITE, &cookie),
              fssh::FSSH_NOT_PERMITTED);
    EXPECT_EQ(handle.Open(name_item, READ_ONLY, &cookie), fssh::FSSH_NOT_PERMITTED);
    EXPECT_EQ(handle.CheckAccess(name_item, READ_ONLY), fssh::FSSH_NOT_PERMITTED);
    // None of the refused calls stored a cookie.
    EXPECT_EQ(cookie, nullptr);

    // The longest name reaches exactly its own attribute.
    ASSERT_EQ(handle.Create(longest.c_str(), wfs::TYPE_STRING, READ_WRITE, &cookie),
              fssh::FSSH_OK);
    // The caller owns the cookie, and the unique_ptr frees it at the end of the test.
    std::unique_ptr<attribute_cookie> owned(cookie);
    EXPECT_EQ(std::string(cookie->name), longest);
    ASSERT_EQ(Write(cookie, "long name"), fssh::FSSH_OK);
    EXPECT_EQ(Value(longest.c_str()), "long name");
    // A 253-character prefix names a different attribute: the name is stored in full, not matched
    // by prefix.
    EXPECT_EQ(Value(longest.substr(0, 253).c_str()), "");
}

TEST_F(AttributeHandleTest, WritesNeedACookieOpenedForWriting)
{
    Mount();
    attribute_cookie* cookie;
    AttributeHandle handle(inode());
    ASSERT_EQ(handle.Open("user:small", READ_ONLY, &cookie), fssh::FSSH_OK);
    std::unique_ptr<attribute_cookie> owned(cookie);
    std::string before = Value("user:small");
    // The cookie was opened read-only, so the write is refused and the value stays as it was.
    EXPECT_EQ(Write(cookie, "changed"), fssh::FSSH_BAD_FILE_DESCRIPTOR);
    EXPECT_EQ(Value("user:small"), before);
}

TEST_F(AttributeHandleTest, ReadOnlyVolumeRefusesAttributeWritesWithoutTouchingABlock)
{
    Mount(wfs::MOUNT_READ_ONLY);
    ASSERT_TRUE(volume_->volume().IsReadOnly());
    attribute_cookie* cookie = nullptr;
    AttributeHandle handle(inode());
    EXPECT_EQ(handle.Create("user:new", wfs::TYPE_STRING, READ_WRITE, &cookie),
              fssh::FSSH_READ_ONLY_FILE_SYSTEM);
    // A cookie made for writing before (as one kept open across a switch to
    // read-only would be) is refused as well.
    attribute_cookie stale = {};
    // Built by hand to stand for a cookie opened for writing before the volume became read-only.
    strcpy(stale.name, "user:small");
    stale.type = wfs::TYPE_STRING;
    stale.open_mode = READ_WRITE;
    EXPECT_EQ(Write(&stale, "changed"), fssh::FSSH_READ_ONLY_FILE_SYSTEM);
    // A transaction that was never started: the read-only check refuses the delete before the
    // transaction is used.
    wfs::Transaction not_started;
    EXPECT_EQ(inode()->DeleteAttribute(not_started, "user:small"),
              fssh::FSSH_READ_ONLY_FILE_SYSTEM);
}

struct TruncateCase {
    const char* name;
    const char* attribute;
};

class AttributeTruncateTest : public AttributeHandleTest,
                              public testing::WithParamInterface<TruncateCase> {};

TEST_P(AttributeTruncateTest, OpenWithTruncateEmptiesTheValueAndItsIndexEntry)
{
    Mount();
    // The long links' set is passed on so that the index check below skips their stamps.
    std::set<int64_t> links = wfs_test::long_links(*volume_);
    const char* name = GetParam().attribute;
    ASSERT_FALSE(Value(name).empty());
    attribute_cookie* cookie;
    {
        // The handle lives only for the Open; the cookie it hands back outlives it.
        AttributeHandle handle(inode());
        ASSERT_EQ(handle.Open(name, READ_WRITE | wfs::OPEN_TRUNCATE, &cookie), fssh::FSSH_OK);
    }
    std::unique_ptr<attribute_cookie> owned(cookie);
    EXPECT_EQ(Value(name), "");
    wfs_test::expect_indices_match_scan(*volume_, links);
    // The index keeps only the other file's number.
    if (std::string(name) == "user:number") {
        // The fixture holds two "user:number" values, so truncating one leaves exactly one index
        // entry.
        EXPECT_EQ(wfs_test::read_indices(*volume_)["user:number"].size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, AttributeTruncateTest,
                         testing::Values(TruncateCase{"SmallData", "user:number"},
                                         TruncateCase{"AttributeInode", "user:large"}),
                         [](const testing::TestParamInfo<TruncateCase>& info) {
                             // The case name becomes the suffix of the test name.
                             return info.param.name;
                         });

TEST_F(AttributeHandleTest, OpenedCookieWritesWithTheAttributesOwnType)
{
    Mount();
    attribute_cookie* cookie;
    AttributeHandle handle(inode());
    ASSERT_EQ(handle.Open("user:large", READ_WRITE, &cookie), fssh::FSSH_OK);
    std::unique_ptr<attribute_cookie> owned(cookie);
    EXPECT_EQ(cookie->type, 0x52415754u);  // "RAWT"
    // The handle is released before Write builds its own handle from the cookie's name.
    handle.Put();
    // The cookie carries the type it read at Open, so the write keeps the attribute's own type.
    ASSERT_EQ(Write(cookie, "short now"), fssh::FSSH_OK);
    AttributeHandle again(inode(), "user:large");
    fssh::kernel_stat stat;
    ASSERT_EQ(again.Stat(&stat), fssh::FSSH_OK);
    EXPECT_EQ(stat.st_type, 0x52415754u);
    // "short now" is 9 bytes; the stored size is 9 even though the value had 3000 bytes before.
    EXPECT_EQ(stat.st_size, 9);
}

TEST_F(AttributeHandleTest, StatReportsTypeAndSizeOfEitherStore)
{
    Mount();
    fssh::kernel_stat stat;
    {
        AttributeHandle small(inode(), "user:small");
        ASSERT_EQ(small.Stat(&stat), fssh::FSSH_OK);
        EXPECT_EQ(stat.st_type, wfs::TYPE_STRING);
        EXPECT_EQ(stat.st_size, 10);
    }
    {
        AttributeHandle large(inode(), "user:large");
        ASSERT_EQ(large.Stat(&stat), fssh::FSSH_OK);
        EXPECT_EQ(stat.st_size, 3000);
    }
    AttributeHandle missing(inode(), "user:missing");
    // A handle for an attribute that does not exist stays uninitialized, and Stat reports the same
    // status.
    EXPECT_EQ(missing.InitCheck(), fssh::FSSH_NOT_INITIALIZED);
    EXPECT_EQ(missing.Stat(&stat), fssh::FSSH_NOT_INITIALIZED);
}

}  // namespace
