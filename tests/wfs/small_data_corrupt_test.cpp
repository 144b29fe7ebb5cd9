// A small data area read from disk is not trusted: an item whose lengths run
// past the inode, a name that runs off its end, a name longer than 255 bytes
// or items that never end before the inode does make every attribute call on
// that inode fail with FSSH_CORRUPT_DATA, without reading or writing outside
// its block, while the other inodes keep their attributes.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/volume/transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

constexpr size_t BLOCK_SIZE = 1024;  // the block size of tiny-1k
// Where the fixture keeps "attrs" and "sub/hello.txt" (checked after mount).
constexpr int64_t ATTRS_BLOCK = 918;
constexpr int64_t HELLO_BLOCK = 912;

struct ItemHeader {
    uint16_t offset;
    uint16_t name_size;
    uint16_t data_size;
};

struct CorruptArea {
    const char* name;
    std::vector<ItemHeader> items;
};

// A chain of 13-byte items from the start of the area whose last header
// still fits but whose item passes the end of the inode.
std::vector<ItemHeader> endless_items()
{
    std::vector<ItemHeader> items;
    for (size_t offset = wfs::SMALL_DATA_OFFSET; offset + 8 <= BLOCK_SIZE; offset += 13)
        items.push_back({static_cast<uint16_t>(offset), 1, 0});
    return items;
}

class CorruptSmallDataTest : public testing::TestWithParam<CorruptArea> {};

TEST_P(CorruptSmallDataTest, EveryAttributeCallRefusesTheInodeAndOthersStayReadable)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    {
        int fd = open(image.path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> block(BLOCK_SIZE);
        ASSERT_EQ(pread(fd, block.data(), BLOCK_SIZE, ATTRS_BLOCK * BLOCK_SIZE),
                  static_cast<ssize_t>(BLOCK_SIZE));
        memset(block.data() + wfs::SMALL_DATA_OFFSET, 'x', BLOCK_SIZE - wfs::SMALL_DATA_OFFSET);
        for (const ItemHeader& item : GetParam().items) {
            wfs::small_data header{wfs::TYPE_STRING, item.name_size, item.data_size};
            memcpy(block.data() + item.offset, &header, sizeof(header));
        }
        ASSERT_EQ(pwrite(fd, block.data(), BLOCK_SIZE, ATTRS_BLOCK * BLOCK_SIZE),
                  static_cast<ssize_t>(BLOCK_SIZE));
        close(fd);
    }
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    std::string mount_output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK) << mount_output;
    ASSERT_EQ(wfs_test::lookup_path(volume, "attrs"), ATTRS_BLOCK);
    ASSERT_EQ(wfs_test::lookup_path(volume, "sub/hello.txt"), HELLO_BLOCK);

    {
        InodeReference inode(volume, ATTRS_BLOCK);
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        uint8_t buffer[64];
        size_t length = sizeof(buffer);
        EXPECT_EQ(inode->ReadAttributeValue("user:small", 0, buffer, &length),
                  fssh::FSSH_CORRUPT_DATA);
        wfs::AttributeIterator iterator(inode.get());
        char name[256];
        uint32_t type;
        fssh::ino_t id;
        EXPECT_EQ(iterator.GetNext(name, &length, &type, &id), fssh::FSSH_CORRUPT_DATA);
        wfs::Transaction transaction(&volume.volume(), ATTRS_BLOCK);
        length = 4;
        EXPECT_EQ(inode->WriteAttributeValue(transaction, "user:new", wfs::TYPE_STRING, 0,
                                             reinterpret_cast<const uint8_t*>("abcd"), &length,
                                             nullptr),
                  fssh::FSSH_CORRUPT_DATA);
        EXPECT_EQ(inode->DeleteAttribute(transaction, "user:small"), fssh::FSSH_CORRUPT_DATA);
        char own_name[256];
        EXPECT_NE(inode->GetName(own_name, sizeof(own_name)), fssh::FSSH_OK);
    }
    InodeReference other(volume, HELLO_BLOCK);
    ASSERT_EQ(other.status(), fssh::FSSH_OK);
    EXPECT_EQ(wfs_test::read_attribute(other.get(), "user:number").size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, CorruptSmallDataTest,
    testing::Values(
        CorruptArea{"DataPastTheInode", {{wfs::SMALL_DATA_OFFSET, 5, 0xfff0}}},
        CorruptArea{"NameRunningOffTheEnd",
                    {{wfs::SMALL_DATA_OFFSET, 1, 760}, {static_cast<uint16_t>(wfs::SMALL_DATA_OFFSET + 773), 20, 0}}},
        CorruptArea{"NameLongerThan255Bytes", {{wfs::SMALL_DATA_OFFSET, 300, 0}}},
        CorruptArea{"ItemsThatNeverEnd", endless_items()}),
    [](const testing::TestParamInfo<CorruptArea>& info) { return info.param.name; });

}  // namespace
