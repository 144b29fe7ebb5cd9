// Attribute model test: seeded random writes of growing and shrinking
// values of several types on one file of a fixture volume, checked against a
// std::map after every step, so that values cross between the small data
// area and the attribute directory both ways. The attribute indices follow
// every change, and removing the file gives back every block it took.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/inode/index.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// Expected state of one attribute. When map::operator[] creates an entry for a name not written
// yet, type is 0 and bytes is empty, and the delete branch reads that pair as "never written".
struct ModelValue {
    uint32_t type;
    std::vector<uint8_t> bytes;
};

// The names the workload uses, with the type each is written with; two of
// them have an index of their type.
struct ModelName {
    const char* name;
    uint32_t type;
};
// Five names, each written with its own fixed type. The third name uses a bare type code. The test
// body creates indices only for the first two names, each with the same type as here.
constexpr ModelName NAMES[] = {
    {"model:text", wfs::TYPE_STRING}, {"model:number", wfs::TYPE_INT64},
    {"model:raw", 0x52415754},        {"model:other", wfs::TYPE_STRING},
    {"model:mime", wfs::TYPE_MIME},
};

// Lists every attribute through AttributeIterator into a name-to-type map. It then requires the
// same count as the model, and for each model entry the same type and the same whole value as
// read_attribute returns. A name missing from the listing is created by operator[] and reads as
// type 0, so it shows up as a type mismatch.
void expect_matches(wfs::Inode* inode, const std::map<std::string, ModelValue>& model,
                    int step)
{
    std::map<std::string, uint32_t> listed;
    wfs::AttributeIterator iterator(inode);
    char name[256];
    size_t length;
    uint32_t type;
    fssh::ino_t id;
    // The status that ends the loop is not checked here. A listing that stops early shows up in
    // the count check below.
    while (iterator.GetNext(name, &length, &type, &id) == fssh::FSSH_OK)
        listed[name] = type;
    // ASSERT returns from this helper only. The caller checks HasFailure itself.
    ASSERT_EQ(listed.size(), model.size()) << "step " << step;
    for (const auto& [name, value] : model) {
        EXPECT_EQ(listed[name], value.type) << name << " step " << step;
        EXPECT_EQ(wfs_test::read_attribute(inode, name.c_str()), value.bytes)
            << name << " step " << step;
    }
}

TEST(AttributeModelTest, RandomWritesAcrossBothStoresMatchAMapAndFreeEverything)
{
    FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    // Mount messages are captured so they are printed only when the mount fails.
    testing::internal::CaptureStdout();
    KernelVolume volume(image.path());
    std::string mount_output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(volume.status(), fssh::FSSH_OK) << mount_output;
    wfs::Volume& mounted = volume.volume();
    fssh::ino_t root_id = mounted.ToVnodeID(mounted.Root());
    InodeReference root(volume, root_id);
    ASSERT_EQ(root.status(), fssh::FSSH_OK);
    {
        // The indices are created, and committed, before used_before is taken. That way their
        // trees count as already used, and the final block comparison measures only the file.
        wfs::Transaction transaction(&mounted, root_id);
        wfs::Index index(&mounted);
        ASSERT_EQ(index.Create(transaction, "model:text", wfs::TYPE_STRING), fssh::FSSH_OK);
        ASSERT_EQ(index.Create(transaction, "model:number", wfs::TYPE_INT64), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    std::set<int64_t> used_before = wfs_test::used_blocks(mounted);
    // Recorded before the file exists. The same set goes to every index check, before and after
    // the file's removal.
    std::set<int64_t> fixture_links = wfs_test::long_links(volume);

    fssh::ino_t id;
    {
        wfs::Transaction transaction(&mounted, root_id);
        ASSERT_EQ(wfs::Inode::Create(transaction,
                                     {.parent = root.get(),
                                      .name = "model-file",
                                      .mode = wfs_test::FILE_MODE},
                                     nullptr, &id, nullptr),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    std::map<std::string, ModelValue> model;
    // A fixed seed replays the same 400 steps on every run, so a failing step number can be
    // reproduced.
    std::mt19937 random(1313);
    int moved_out = 0;
    int moved_back = 0;
    {
        InodeReference file(volume, id);
        ASSERT_EQ(file.status(), fssh::FSSH_OK);
        // Gives back one reference on the new inode, leaving `file` as its holder. The final check
        // relies on the removal dropping the last reference.
        volume.Put(id);
        for (int step = 0; step < 400; step++) {
            const ModelName& name = NAMES[random() % std::size(NAMES)];
            // For a name absent from the model, this inserts an empty type-0 entry. The entry is
            // either overwritten or erased before the step ends.
            ModelValue& value = model[name.name];
            bool was_inode = false;
            wfs::Inode* attribute;
            // GetAttribute succeeds only for a value kept in the attribute directory, not in the
            // small data area. The attribute inode is handed straight back; only the answer is
            // kept.
            if (file->GetAttribute(name.name, &attribute) == fssh::FSSH_OK) {
                was_inode = true;
                file->PutAttributeInode(attribute);
            }
            wfs::Transaction transaction(&mounted, id);
            // About one step in eight deletes the chosen name.
            if (random() % 8 == 0) {
                fssh::status_code status = file->DeleteAttribute(transaction, name.name);
                // FSSH_NOT_FOUND is expected only for a name with no entry before this step. That
                // includes a second delete in a row, because the first one erased the entry and
                // operator[] recreated it empty. A value written with 0 bytes keeps its type and
                // so expects FSSH_OK.
                EXPECT_EQ(status, value.bytes.empty() && value.type == 0 ? fssh::FSSH_NOT_FOUND
                                                                         : fssh::FSSH_OK);
                model.erase(name.name);
            } else {
                // Mostly small values, now and then one past the small data
                // area, written at 0 or somewhere inside or past the end.
                size_t length = random() % 4 == 0 ? 300 + random() % 3000 : random() % 120;
                // In one step of three, the write starts at a random point up to 39 bytes past the
                // current end. For example, a 50-byte value can get a write at 70, leaving a
                // 20-byte gap.
                size_t position = random() % 3 == 0 ? random() % (value.bytes.size() + 40) : 0;
                // Half of the int64 writes are exactly one 8-byte value at 0.
                if (name.type == wfs::TYPE_INT64 && random() % 2 == 0) {
                    length = 8;
                    position = 0;
                }
                std::vector<uint8_t> bytes(length);
                for (uint8_t& byte : bytes)
                    byte = static_cast<uint8_t>(random());
                size_t written = length;
                bool created = false;
                ASSERT_EQ(file->WriteAttributeValue(transaction, name.name, name.type,
                                                    static_cast<int64_t>(position), bytes.data(),
                                                    &written, &created),
                          fssh::FSSH_OK)
                    << "step " << step;
                value.type = name.type;
                // In the model, a write replaces everything from `position` on, and the value ends
                // where the write ends. Resize cuts off the old tail or zero-fills a gap. For
                // example, 100 bytes with 10 written at 20 gives a 30-byte value.
                value.bytes.resize(position, 0);
                value.bytes.insert(value.bytes.end(), bytes.begin(), bytes.end());
                bool is_inode = file->GetAttribute(name.name, &attribute) == fssh::FSSH_OK;
                if (is_inode)
                    file->PutAttributeInode(attribute);
                // A move out is counted only for a write at a nonzero offset, where old bytes must
                // be carried into the attribute directory.
                moved_out += !was_inode && is_inode && position > 0;
                moved_back += was_inode && !is_inode;
            }
            // Each step commits before the comparison, so the check sees the committed state.
            ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
            expect_matches(file.get(), model, step);
            // This also catches ASSERT failures inside expect_matches, which only leave that
            // helper. The test then stops at the first bad step.
            if (testing::Test::HasFailure())
                return;
        }
        wfs_test::expect_indices_match_scan(volume, fixture_links);
        // Both directions must have happened at least once with this seed.
        EXPECT_GT(moved_out, 0);
        EXPECT_GT(moved_back, 0);
    }
    {
        wfs::Transaction transaction(&mounted, root_id);
        ASSERT_EQ(root->Remove(transaction, "model-file", nullptr, false), fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    // The last reference went with the removal: every block is free again,
    // and the indices hold nothing of the file.
    EXPECT_EQ(wfs_test::used_blocks(mounted), used_before);
    wfs_test::expect_indices_match_scan(volume, fixture_links);
}

}  // namespace
