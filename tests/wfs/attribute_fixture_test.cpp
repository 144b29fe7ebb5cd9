// Every attribute of the fixture volumes, in the small data area and in the
// attribute directory, lists and reads back with the name, type, size and
// SHA-256 its manifest gives; the extra "user:number" index of the 1024-byte
// volume holds exactly the values of those attributes, and every index of a
// fixture equals what a scan of its inodes says.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

struct AttributeFixture {
    const char* image;
    const char* manifest;
    // Attributes the image keeps in an attribute directory (at least).
    int in_attribute_directory;
};

class FixtureAttributeTest : public testing::TestWithParam<AttributeFixture> {};

TEST_P(FixtureAttributeTest, EveryAttributeListsAndReadsAsItsManifestSays)
{
    const AttributeFixture& fixture = GetParam();
    FixtureImage image(fixture.image);
    ASSERT_TRUE(image.unpacked());
    auto manifest = wfs_test::read_manifest_attributes(fixture.manifest);
    ASSERT_FALSE(manifest.empty());

    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    std::string mount_output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK) << mount_output;
    int in_directory = 0;
    for (const auto& [path, attributes] : manifest) {
        fssh::ino_t id = wfs_test::lookup_path(volume, path);
        ASSERT_GT(id, 0) << path;
        InodeReference inode(volume, id);
        ASSERT_EQ(inode.status(), fssh::FSSH_OK) << path;

        std::map<std::string, uint32_t> listed;
        wfs::AttributeIterator iterator(inode.get());
        char name[256];
        size_t length;
        uint32_t type;
        fssh::ino_t attribute_id;
        fssh::status_code end;
        while ((end = iterator.GetNext(name, &length, &type, &attribute_id)) == fssh::FSSH_OK) {
            EXPECT_EQ(length, strlen(name)) << path;
            listed[name] = type;
        }
        EXPECT_EQ(end, fssh::FSSH_NOT_FOUND) << path;
        ASSERT_EQ(listed.size(), attributes.size()) << path;
        for (const wfs_test::ManifestAttribute& expected : attributes) {
            ASSERT_EQ(listed.count(expected.name), 1u) << path << " " << expected.name;
            EXPECT_EQ(listed[expected.name], expected.type_code) << path << " " << expected.name;
            fssh::status_code status;
            std::vector<uint8_t> value = wfs_test::read_attribute(inode.get(),
                                                                  expected.name.c_str(), &status);
            EXPECT_EQ(status, fssh::FSSH_OK) << path << " " << expected.name;
            EXPECT_EQ(static_cast<int64_t>(value.size()), expected.size) << expected.name;
            EXPECT_EQ(wfs_test::sha256_hex(value), expected.sha256) << path << " " << expected.name;
            wfs::Inode* attribute;
            if (inode->GetAttribute(expected.name.c_str(), &attribute) == fssh::FSSH_OK) {
                in_directory++;
                EXPECT_EQ(attribute->Node().type, expected.type_code);
                inode->PutAttributeInode(attribute);
            }
        }
    }
    EXPECT_GE(in_directory, fixture.in_attribute_directory);
    // The indices of a volume written elsewhere agree with its inodes (but
    // for the long links' stamps its writer got wrong).
    wfs_test::expect_indices_match_scan(volume, wfs_test::long_links(volume));
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureAttributeTest,
    testing::Values(AttributeFixture{"tiny-1k", "tiny-1k", 1},
                    AttributeFixture{"tiny-1k-dirty", "tiny-1k", 1},
                    AttributeFixture{"dirs-4k", "dirs-4k", 1},
                    AttributeFixture{"dirs-4k-dirty", "dirs-4k", 1}),
    [](const testing::TestParamInfo<AttributeFixture>& info) {
        return wfs_test::fixture_test_name(info.param.image);
    });

// The extra index of the 1024-byte volume: type LLNG, and one entry per
// "user:number" attribute with its value as the key.
TEST(FixtureIndexTest, UserNumberIndexHoldsEveryUserNumberValue)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    auto manifest = wfs_test::read_manifest_attributes("tiny-1k");
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    std::string mount_output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK) << mount_output;
    {
        wfs::Index index(&volume.volume());
        ASSERT_EQ(index.SetTo("user:number"), fssh::FSSH_OK);
        EXPECT_EQ(index.Type(), wfs::TYPE_INT64);
        EXPECT_EQ(index.KeySize(), 8u);
    }
    wfs_test::IndexEntries expected;
    for (const auto& [path, attributes] : manifest) {
        for (const wfs_test::ManifestAttribute& attribute : attributes) {
            if (attribute.name != "user:number")
                continue;
            fssh::ino_t id = wfs_test::lookup_path(volume, path);
            InodeReference inode(volume, id);
            ASSERT_EQ(inode.status(), fssh::FSSH_OK);
            std::vector<uint8_t> value = wfs_test::read_attribute(inode.get(), "user:number");
            ASSERT_EQ(wfs_test::sha256_hex(value), attribute.sha256);
            expected.emplace(std::string(value.begin(), value.end()), id);
        }
    }
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(wfs_test::read_indices(volume)["user:number"], expected);
}

}  // namespace
