// Inodes of a volume changed by hand: every damage is refused with
// FSSH_CORRUPT_DATA, when the inode is loaded or when its stream is first
// read, never with a crash, an endless loop or a write; the other files of
// the volume stay readable.

#include "tests/wfs/fixture_image.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/sha256.h"
#include "tests/wfs/volume_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

using wfs::block_run;
using wfs_test::Bytes;
using wfs_test::FixtureImage;
using wfs_test::ImageFile;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;

// hello.txt of the tiny-1k volume.
constexpr const char* HELLO_SHA256 =
    "98770236116aaba159ff34c7e5224fe73942745b4f00324e454b6dd74e674e3f";

// The raw image with the inodes of its files found by their names.
class RawVolume {
public:
    // Keeps a reference to the image, so the ImageFile must outlive this object; the superblock is
    // copied once here, so later superblock changes made through the image are not seen by
    // BlockSize or ToBlock.
    explicit RawVolume(const ImageFile& image) : image_(image), super_block_(image.SuperBlock()) {}

    uint32_t BlockSize() const { return super_block_.block_size; }
    // Turns a run (allocation group, start) into an absolute block number with the superblock's
    // group_shift.
    int64_t ToBlock(block_run run) const
    {
        return wfs::run_to_block(run, static_cast<uint32_t>(super_block_.group_shift));
    }

    // The inode block of the file named `name` (its name item), or -1.
    int64_t FindInode(const std::string& name) const
    {
        // One copy of the whole image is taken, so each block is a pointer into that buffer;
        // changes made to the image after this call are not seen by the scan.
        Bytes bytes = image_.Contents();
        for (int64_t block = 0; block < super_block_.block_count; block++) {
            const uint8_t* data = bytes.data() + block * BlockSize();
            wfs::wfs_inode node;
            memcpy(&node, data, sizeof(node));
            // A block counts as an inode only if it has the magic and its own inode_run points
            // back at it, which skips data blocks or copies that merely start with the magic.
            if (node.magic != wfs::INODE_MAGIC || ToBlock(node.inode_run) != block)
                continue;
            const auto* item = reinterpret_cast<const wfs::small_data*>(data
                                                                        + wfs::SMALL_DATA_OFFSET);
            // EndsWalk bounds the walk by inode_size, so a chain of items cannot run past the
            // inode.
            while (!item->EndsWalk(data, node.inode_size)) {
                // The own-name item has a one-byte name equal to SMALL_DATA_OWN_NAME; its data is
                // not NUL-terminated, so it is compared with its exact data_size.
                if (item->name_size == 1 && item->Name()[0] == wfs::SMALL_DATA_OWN_NAME
                    && std::string(reinterpret_cast<const char*>(item->Data()), item->data_size)
                        == name) {
                    return block;
                }
                item = item->Next();
            }
        }
        return -1;
    }

    wfs::wfs_inode Node(int64_t block) const
    {
        wfs::wfs_inode node;
        memcpy(&node, image_.ReadBlock(block, BlockSize()).data(), sizeof(node));
        return node;
    }
    // Read-modify-write of the whole block, so the bytes after the inode structure (its small-data
    // items) stay as they were.
    void SetNode(int64_t block, const wfs::wfs_inode& node) const
    {
        Bytes bytes = image_.ReadBlock(block, BlockSize());
        memcpy(bytes.data(), &node, sizeof(node));
        image_.WriteBlock(block, bytes);
    }
    // Changes run `index` of the run array block `block`.
    void SetArrayRun(int64_t block, int index, block_run run) const
    {
        Bytes bytes = image_.ReadBlock(block, BlockSize());
        // Entries are packed at index * sizeof(block_run), so callers keep index below BlockSize()
        // / sizeof(block_run).
        memcpy(bytes.data() + index * sizeof(block_run), &run, sizeof(run));
        image_.WriteBlock(block, bytes);
    }
    block_run ArrayRun(int64_t block, int index) const
    {
        block_run run;
        memcpy(&run, image_.ReadBlock(block, BlockSize()).data() + index * sizeof(run),
               sizeof(run));
        return run;
    }

private:
    const ImageFile& image_;
    wfs::disk_super_block super_block_;
};

// load: the damage is seen when the inode is loaded; read: the inode loads and only the first
// ReadAt of its stream reports it.
enum class Stage { load, read };

struct HostileCase {
    const char* name;
    const char* file;
    Stage refused_at;
    // Damages the file's inode (at `block`) or what it names.
    std::function<void(const RawVolume&, int64_t block)> damage;
};

// Lets gtest print a parameter by its case name instead of its raw bytes.
void PrintTo(const HostileCase& hostile, std::ostream* stream)
{
    *stream << hostile.name;
}

// Read-modify-write of the inode record; every load-stage case damages its inode through this.
void change_node(const RawVolume& raw, int64_t block,
                 const std::function<void(wfs::wfs_inode&)>& change)
{
    wfs::wfs_inode node = raw.Node(block);
    change(node);
    raw.SetNode(block, node);
}

class HostileInodeTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInodeTest, DamagedInodeIsRefusedAndTheRestStaysReadable)
{
    const HostileCase& hostile = GetParam();
    FixtureImage fixture("tiny-1k");
    ASSERT_TRUE(fixture.unpacked());
    ImageFile image(fixture.path());
    RawVolume raw(image);
    // Both inodes are found before the damage, since a damaged magic or own block would stop
    // FindInode from finding the target afterwards; -1 means not found and block 0 holds the
    // superblock, hence the checks for > 0.
    int64_t target = raw.FindInode(hostile.file);
    int64_t hello = raw.FindInode("hello.txt");
    ASSERT_GT(target, 0);
    ASSERT_GT(hello, 0);
    hostile.damage(raw, target);
    // Snapshot after the damage: the final comparison proves that mounting, the refusal and the
    // read of hello.txt wrote nothing.
    Bytes damaged = image.Contents();

    testing::internal::CaptureStdout();
    {
        KernelVolume volume(image.path());
        // Damage to one inode must not stop the mount itself.
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        {
            InodeReference inode(volume, target);
            if (hostile.refused_at == Stage::load) {
                EXPECT_EQ(inode.status(), fssh::FSSH_CORRUPT_DATA);
            } else {
                ASSERT_EQ(inode.status(), fssh::FSSH_OK);
                // The buffer is sized from the inode's own size; length is passed in and may be
                // changed by ReadAt.
                Bytes contents(static_cast<size_t>(inode->Size()));
                size_t length = contents.size();
                EXPECT_EQ(inode->ReadAt(0, contents.data(), &length), fssh::FSSH_CORRUPT_DATA);
            }
        }
        // The undamaged file is opened after the damaged one is released and must still read back
        // with its known hash.
        InodeReference other(volume, hello);
        ASSERT_EQ(other.status(), fssh::FSSH_OK);
        Bytes contents(static_cast<size_t>(other->Size()));
        size_t length = contents.size();
        ASSERT_EQ(other->ReadAt(0, contents.data(), &length), fssh::FSSH_OK);
        EXPECT_EQ(wfs_test::sha256_hex(contents), HELLO_SHA256);
    }
    std::string output = testing::internal::GetCapturedStdout();
    // The volume is unmounted at the closing brace above, so writes made on unmount are caught
    // too; the captured diagnostics are shown on failure.
    EXPECT_EQ(image.Contents(), damaged) << "the volume was written to\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Damages, HostileInodeTest,
    testing::Values(
        HostileCase{"wrong_magic", "direct.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                // Flipping the lowest bit is enough to make the magic differ.
                change_node(raw, block, [](wfs::wfs_inode& node) { node.magic ^= 1; });
            }},
        HostileCase{"wrong_own_block", "direct.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                // The inode now names the next block as its own, so it no longer agrees with where
                // it lies.
                change_node(raw, block, [](wfs::wfs_inode& node) { node.inode_run.start++; });
            }},
        HostileCase{"run_beyond_the_volume", "direct.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                // The first direct run is moved to group 1000, which the case expects to lie past
                // the last allocation group.
                change_node(raw, block,
                            [](wfs::wfs_inode& node) { node.data.direct[0].allocation_group = 1000; });
            }},
        HostileCase{"run_over_the_reserved_area", "direct.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                change_node(raw, block, [](wfs::wfs_inode& node) {
                    // The run keeps its length but now starts at block 0 of group 0, over the
                    // superblock and the blocks reserved after it.
                    node.data.direct[0] = block_run::Run(0, 0, node.data.direct[0].length);
                });
            }},
        HostileCase{"size_beyond_the_runs", "direct.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                change_node(raw, block, [](wfs::wfs_inode& node) {
                    // The size claims one byte more than the direct runs cover.
                    node.data.size = node.data.direct_end + 1;
                });
            }},
        HostileCase{"direct_end_disagrees", "direct.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                // direct_end grows by 1024 bytes while the runs stay the same, so it no longer
                // matches what they hold.
                change_node(raw, block, [](wfs::wfs_inode& node) { node.data.direct_end += 1024; });
            }},
        HostileCase{"indirect_end_before_direct_end", "indirect.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                change_node(raw, block, [](wfs::wfs_inode& node) {
                    // The indirect range would end before the direct range does.
                    node.data.indirect_end = node.data.direct_end - 1024;
                });
            }},
        HostileCase{"double_indirect_end_not_whole_runs", "double.bin", Stage::load,
            [](const RawVolume& raw, int64_t block) {
                change_node(raw, block,
                            [](wfs::wfs_inode& node) { node.data.double_indirect_end += 1; });
            }},
        HostileCase{"indirect_array_naming_itself", "indirect.bin", Stage::read,
            [](const RawVolume& raw, int64_t block) {
                // Entry 0 of the indirect array is set to the array's own run, so following it
                // would read the array as data.
                block_run array = raw.Node(block).data.indirect;
                raw.SetArrayRun(raw.ToBlock(array), 0, array);
            }},
        HostileCase{"indirect_run_beyond_the_volume", "indirect.bin", Stage::read,
            [](const RawVolume& raw, int64_t block) {
                // Only the first indirect entry changes, to a one-block run in group 1000.
                raw.SetArrayRun(raw.ToBlock(raw.Node(block).data.indirect), 0,
                                block_run::Run(1000, 0, 1));
            }},
        // The search passes the earlier runs by their lengths alone: the run it
        // stops at, the last one here, is still checked.
        HostileCase{"last_indirect_run_over_the_inode", "indirect.bin", Stage::read,
            [](const RawVolume& raw, int64_t block) {
                // Finds the last non-empty entry: the loop stops at the end of the array block or
                // at the first empty entry after entry 0.
                int64_t array = raw.ToBlock(raw.Node(block).data.indirect);
                int last = 0;
                while (last + 1 < static_cast<int>(raw.BlockSize() / sizeof(block_run))
                       && !raw.ArrayRun(array, last + 1).IsEmpty())
                    last++;
                // At least two runs are needed so the search passes an earlier run by its length
                // before reaching the damaged one.
                ASSERT_GT(last, 0);
                block_run run = raw.ArrayRun(array, last);
                block_run own = raw.Node(block).inode_run;
                // The length is kept so the lengths the search adds up still reach this run, but
                // its blocks now start at the file's own inode block.
                raw.SetArrayRun(array, last, block_run::Run(own.allocation_group, own.start,
                                                             run.length));
            }},
        HostileCase{"empty_double_indirect_entry", "double.bin", Stage::read,
            [](const RawVolume& raw, int64_t block) {
                // The first entry of the double-indirect array is emptied, leaving a hole the read
                // must meet.
                raw.SetArrayRun(raw.ToBlock(raw.Node(block).data.double_indirect), 0,
                                block_run::Empty());
            }},
        HostileCase{"double_indirect_run_of_wrong_length", "double.bin", Stage::read,
            [](const RawVolume& raw, int64_t block) {
                block_run array = raw.ArrayRun(raw.ToBlock(raw.Node(block).data.double_indirect), 0);
                block_run run = raw.ArrayRun(raw.ToBlock(array), 0);
                // One block more than the run had; the cast keeps the sum in 16 bits (65535 + 1
                // would wrap to 0).
                run.length = static_cast<uint16_t>(run.length + 1);
                raw.SetArrayRun(raw.ToBlock(array), 0, run);
            }}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
