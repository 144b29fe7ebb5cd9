// The checker driven through the control requests of an open directory on
// volumes mounted with the wfs module: fixture volumes check clean, and a
// table of volumes broken by hand shows each fault reported with its message,
// the bitmap faults repaired, a second run clean and nothing else changed.

#include "kernel/open_mode.h"
#include "tests/support/run_program.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "tools/wfs/check_run.h"
#include "vfs/descriptor_calls.h"
#include "vfs/entry_calls.h"
#include "vfs/stat_calls.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using fssh::status_code;
using wfs_test::FixtureImage;
using wfs_test::InodeReference;
using wfs_test::KernelVolume;
using Bytes = std::vector<uint8_t>;

// Gathers what the checker reports through its listener: each fault record it is handed and the
// status of each step that failed. The bool passed with a fault is not kept.
struct Findings : wfs_tool::check_listener {
    void NodeAtFault(const wfs::check_control& record, bool) override
    {
        faults.push_back(record);
    }
    void StepFailed(const wfs::check_control&, status_code status) override
    {
        failures.push_back(status);
    }
    // ORs together the error bits of every record reported at inode `id`. For example, records at
    // inode 7 carrying 0x1 and 0x4 give 0x5, and an inode with no record gives 0. The test masks
    // this with the expected bits, so other bits reported at the same node do not matter.
    uint32_t ErrorsAt(int64_t id) const
    {
        uint32_t errors = 0;
        for (const wfs::check_control& record : faults) {
            if (record.inode == id)
                errors |= record.errors;
        }
        return errors;
    }

    // Kept in the order the checker reported them, duplicates included.
    std::vector<wfs::check_control> faults;
    std::vector<status_code> failures;
};

// One checker run: the call's status, the outcome the tool fills in, the listener's findings and
// everything printed to stdout during the run.
struct CheckResult {
    // Starts as an error so that a result returned before the checker ran never looks successful.
    status_code status = fssh::FSSH_ERROR;
    wfs_tool::check_outcome outcome;
    Findings findings;
    std::string output;

    // Clean needs all of these: the call succeeded, the run ended with FSSH_NOT_FOUND (the end
    // status every run in these tests is expected to reach), no fault is left or mended, the three
    // bitmap counters are zero and no step failed.
    bool Clean() const
    {
        const wfs::check_statistics& stats = outcome.record.stats;
        return status == fssh::FSSH_OK && outcome.end_status == fssh::FSSH_NOT_FOUND
            && outcome.faults_left == 0 && outcome.faults_mended == 0 && stats.missing == 0
            && stats.already_set == 0 && stats.freed == 0 && findings.failures.empty();
    }
};

// Opens the mount point as a directory, because the checker is driven through the control requests
// of an open directory.
CheckResult run_check(const KernelVolume& volume, uint32_t flags)
{
    CheckResult result;
    int fd = fssh::kern_open_dir(-1, volume.mount_point().c_str());
    // A failed open is stored as the result's status, so callers asserting FSSH_OK stop there.
    if (fd < 0) {
        result.status = fd;
        return result;
    }
    // Output is captured so that tests can search the checker's messages. Capture and retrieval
    // must stay paired around the single run_check call.
    testing::internal::CaptureStdout();
    result.status = wfs_tool::run_check(fd, flags, result.findings, &result.outcome);
    result.output = testing::internal::GetCapturedStdout();
    // The descriptor is closed after the output is taken, whatever the checker returned.
    EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
    return result;
}

// Used with SCOPED_TRACE so that any failing expectation in a block prints the outcome counters
// followed by the checker's full output.
std::string describe(const CheckResult& result)
{
    return "status " + std::to_string(result.status) + ", end "
        + std::to_string(result.outcome.end_status) + ", left "
        + std::to_string(result.outcome.faults_left) + ", mended "
        + std::to_string(result.outcome.faults_mended) + ", missing "
        + std::to_string(result.outcome.record.stats.missing) + ", already set "
        + std::to_string(result.outcome.record.stats.already_set) + ", freed "
        + std::to_string(result.outcome.record.stats.freed) + "\n" + result.output;
}

std::string path_on(const KernelVolume& volume, const char* path)
{
    return volume.mount_point() + "/" + path;
}

// If the stat fails, the failure is recorded with the path and the zero-initialised st_ino, 0, is
// returned.
fssh::ino_t id_of(const KernelVolume& volume, const char* path)
{
    fssh::kernel_stat stat{};
    EXPECT_EQ(fssh::kern_read_stat(-1, path_on(volume, path).c_str(), false, &stat, sizeof(stat)),
              fssh::FSSH_OK)
        << path;
    return stat.st_ino;
}

// The contents of the regular files `paths`.
std::map<std::string, Bytes> read_files(const KernelVolume& volume,
                                        const std::vector<const char*>& paths)
{
    // Keyed by the relative path as given. A file that cannot be opened is flagged and left out,
    // so a later comparison of two maps shows it as missing.
    std::map<std::string, Bytes> contents;
    for (const char* path : paths) {
        int fd = fssh::kern_open(-1, path_on(volume, path).c_str(), fssh::FSSH_O_RDONLY, 0);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0)
            continue;
        Bytes bytes;
        uint8_t buffer[65536];
        // Reads at explicit positions until a read returns 0 at the end of the file. A negative
        // read is flagged and also ends the loop, leaving the bytes read so far.
        for (fssh::off_t position = 0;;) {
            ssize_t read = fssh::kern_read(fd, position, buffer, sizeof(buffer));
            EXPECT_GE(read, 0) << path;
            if (read <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + read);
            position += read;
        }
        EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
        contents[path] = bytes;
    }
    return contents;
}

// Host access to the image while it is not mounted.
Bytes read_image(const std::string& path, off_t offset, size_t size)
{
    // The vector always has `size` bytes. On a failed open or a short read the expectation fails
    // and the unread bytes stay zero.
    Bytes bytes(size);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), size, offset), static_cast<ssize_t>(size));
    close(fd);
    return bytes;
}

// Uses ASSERT, which returns only from this helper. Callers in the breakers rely on the test body
// checking HasFatalFailure afterwards.
void write_image(const std::string& path, off_t offset, const void* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, size, offset), static_cast<ssize_t>(size));
    close(fd);
}

// Takes the bitmap to begin at the second block, byte offset `block_size`, with block n at bit n%8
// of byte n/8. For example, block size 1024 and block 21 give offset 1024 + 2 = 1026 and mask 1 <<
// 5 = 0x20. It changes only that one bit, through a read-modify-write of the byte on the unmounted
// image.
void set_bitmap_bit(const std::string& path, uint32_t block_size, int64_t block, bool used)
{
    off_t offset = block_size + block / 8;
    Bytes byte = read_image(path, offset, 1);
    uint8_t bit = static_cast<uint8_t>(1 << (block % 8));
    byte[0] = used ? byte[0] | bit : byte[0] & ~bit;
    write_image(path, offset, byte.data(), 1);
}

// A block the on-disk bitmap shows free, searched from the end.
int64_t free_block(wfs::Volume& volume)
{
    // The search counts down and stops before block 0. VerifyBits with `false` succeeding means
    // the block's bit is clear. Callers also use the number found as an inode id that names no
    // allocated node.
    for (int64_t block = volume.NumBlocks() - 1; block > 0; block--) {
        if (volume.Allocator().VerifyBits(block, 1, false, nullptr) == fssh::FSSH_OK)
            return block;
    }
    ADD_FAILURE() << "no free block";
    return 0;
}

// Adds entry `name` naming `id` to the root directory, as a broken directory
// would hold it.
void add_root_entry(KernelVolume& volume, const char* name, fssh::ino_t id)
{
    // Inserts only the directory entry; no inode is created or linked. The root is locked in the
    // transaction before its tree changes, and Done commits the change.
    wfs::Inode* root = volume.volume().RootNode();
    wfs::Transaction transaction(&volume.volume(), root->ID());
    ASSERT_TRUE(transaction.IsStarted());
    root->LockInTransaction(transaction);
    ASSERT_EQ(wfs::directory_tree_insert(root->Tree(), transaction, name, id), fssh::FSSH_OK);
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
}

// The byte offset on the device of position `position` of an inode's stream.
off_t device_offset(wfs::Inode* inode, int64_t position)
{
    // FindRun gives the run holding `position` and the stream offset where that run begins. The
    // byte offset is the run's first block times the block size plus the distance into the run.
    // For example, a run at block 500 with block size 4096, beginning at stream offset 8192, puts
    // position 9000 at 500*4096 + 808 = 2048808.
    wfs::block_run run;
    int64_t run_offset;
    EXPECT_EQ(inode->FindRun(position, run, run_offset), fssh::FSSH_OK);
    wfs::Volume* volume = inode->GetVolume();
    return static_cast<off_t>(volume->RunToBlock(run)) * volume->BlockSize()
        + (position - run_offset);
}

// What a broken volume must show, filled in by its breaker.
struct Expectation {
    // When this is negative, the per-node error check in the test is skipped.
    fssh::ino_t node = -1;  // the node the fault is reported at, -1 for none
    // Every bit here must appear among the bits reported at `node`.
    uint32_t errors = 0;
    // Searched for as a substring of the checker's output, and of the command's output.
    std::string message;
    // Compared exactly with the checker's statistics, as is `freed`.
    int64_t missing = 0;
    int64_t freed = 0;
    int64_t already_set = 0;  // -1: some
    const char* gone_entry = nullptr;  // removed by the repair
    // Whether the root directory's own record carries CHECK_TREE_FAULTS. It is compared both ways,
    // so an unexpected root fault also fails.
    bool root_tree_fault = false;
    // For a broken index: every index as the repair must leave it.
    wfs_test::IndexContents indices;
};

// One row of the parameterised tests: the name also becomes the test name, the fixture is unpacked
// afresh for each test, and the breaker fills an Expectation.
struct BrokenVolume {
    const char* name;
    const char* fixture;
    // Breaks the unmounted image at `image`; may mount it to find its way.
    std::function<void(const std::string& image, Expectation& expected)> break_volume;
    // Whether the repaired volume checks clean.
    bool repaired;
    // The exit status of "wfs check -y" on the broken volume.
    int repair_exit_status;
};

// Only the tiny-1k fixture holds these files. Their contents are read before the first check and
// must be byte-identical after repair.
const std::vector<const char*> TINY_FILES = {"hello.txt", "direct.bin", "indirect.bin",
                                             "double.bin", "last.txt", "sub/hello.txt"};

// Mounts only long enough to find a block inside direct.bin's first direct run. The scope ends
// before the host write, so the bit is cleared on the unmounted image. The checker should count
// that one block as missing from the bitmap.
void used_block_marked_free(const std::string& image, Expectation& expected)
{
    int64_t block;
    uint32_t block_size;
    {
        KernelVolume volume(image, 0, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        InodeReference inode(volume, id_of(volume, "direct.bin"));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        block = volume.volume().RunToBlock(inode->Node().data.direct[0]) + 1;
        block_size = volume.volume().BlockSize();
    }
    set_bitmap_bit(image, block_size, block, false);
    expected.missing = 1;
}

// Sets the bit of a block no node owns, which the checker must count as one freed block.
void free_block_marked_used(const std::string& image, Expectation& expected)
{
    int64_t block;
    uint32_t block_size;
    {
        KernelVolume volume(image, 0, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        block = free_block(volume.volume());
        block_size = volume.volume().BlockSize();
    }
    set_bitmap_bit(image, block_size, block, true);
    expected.freed = 1;
}

// The free block's number serves as the inode id, so the entry names no allocated node. The repair
// is expected to drop the entry.
void entry_naming_freed_inode(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    expected.node = free_block(volume.volume());
    add_root_entry(volume, "ghost", expected.node);
    expected.errors = wfs::CHECK_COULD_NOT_OPEN;
    expected.message = "Could not open inode at " + std::to_string(expected.node) + ":";
    expected.gone_entry = "ghost";
}

void entry_naming_inode_outside_volume(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    // 100 past the last block, so the id lies beyond the volume's end.
    expected.node = volume.volume().NumBlocks() + 100;
    add_root_entry(volume, "far-away", expected.node);
    expected.errors = wfs::CHECK_COULD_NOT_OPEN;
    expected.message = "Could not open inode at " + std::to_string(expected.node) + ":";
    expected.gone_entry = "far-away";
    // The directory's tree validation sees the value outside the volume too.
    expected.root_tree_fault = true;
}

// Points a root entry at the node of the "name" index, taken from the indices directory. A
// directory entry must not reach an index node, so this is reported as the wrong kind of node.
void entry_naming_index(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    wfs::Inode* indices = volume.volume().IndicesNode();
    ASSERT_NE(indices, nullptr);
    fssh::ino_t index;
    ASSERT_EQ(wfs::directory_tree_find(indices->Tree(), "name", &index), fssh::FSSH_OK);
    add_root_entry(volume, "stray-index", index);
    expected.node = index;
    expected.errors = wfs::CHECK_WRONG_KIND;
    expected.message = "inode at " + std::to_string(index) + " is of wrong type";
    // The index is reached from the index root as well.
    expected.already_set = -1;
    expected.gone_entry = "stray-index";
}

// Reads the many directory's B+ tree straight from the image while the volume is mounted. It uses
// the mounted inode only to turn stream positions into device offsets, then writes the bad link
// after the scope has unmounted the volume.
void broken_tree_node(const std::string& image, Expectation& expected)
{
    off_t link_offset;
    int64_t wrong_link;
    {
        KernelVolume volume(image, 0, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        expected.node = id_of(volume, "many");
        InodeReference directory(volume, expected.node);
        ASSERT_EQ(directory.status(), fssh::FSSH_OK);
        Bytes header_bytes = read_image(image, device_offset(directory.get(), 0),
                                        sizeof(wfs::btree_header));
        const wfs::btree_header* header
            = reinterpret_cast<const wfs::btree_header*>(header_bytes.data());
        // The header's root_node is a stream position within the directory's tree. It is mapped to
        // the device the same way as position 0.
        Bytes root_bytes = read_image(image, device_offset(directory.get(), header->root_node),
                                      sizeof(wfs::btree_node));
        const wfs::btree_node* root = reinterpret_cast<const wfs::btree_node*>(root_bytes.data());
        ASSERT_NE(root->last_child, wfs::BPLUSTREE_NULL) << "the tree has one level";
        // The last child's left link names its left sibling; make it name the
        // header instead.
        link_offset = device_offset(directory.get(), root->last_child)
            + offsetof(wfs::btree_node, left_node);
        wrong_link = header->node_size;
        // The link must currently be nonzero, so that the write replaces a real sibling link.
        ASSERT_NE(read_image(image, link_offset, 8), Bytes(8, 0)) << "no left sibling";
    }
    // Writes the eight bytes of the int64 in host byte order over the left_node field.
    write_image(image, link_offset, &wrong_link, sizeof(wrong_link));
    expected.errors = wfs::CHECK_TREE_FAULTS;
    expected.message = "has wrong left link";
}

// Points last.txt's first direct run at hello.txt's first run. Equal lengths keep the counts
// exact. The shared length is the number of blocks claimed twice, and last.txt's former run
// becomes blocks that are marked used but owned by nothing, which gives `freed`.
void files_sharing_a_block(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    InodeReference first(volume, id_of(volume, "hello.txt"));
    InodeReference second(volume, id_of(volume, "last.txt"));
    ASSERT_EQ(first.status(), fssh::FSSH_OK);
    ASSERT_EQ(second.status(), fssh::FSSH_OK);
    wfs::block_run shared = first->Node().data.direct[0];
    wfs::block_run own = second->Node().data.direct[0];
    ASSERT_EQ(shared.length, own.length);
    wfs::Transaction transaction(&volume.volume(), second->ID());
    ASSERT_TRUE(transaction.IsStarted());
    second->LockInTransaction(transaction);
    // Written through the inode, inside a transaction, so the log records the change like any
    // other node update.
    second->Node().data.direct[0] = shared;
    ASSERT_EQ(second->WriteNode(transaction), fssh::FSSH_OK);
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    expected.node = second->ID();
    expected.errors = wfs::CHECK_BLOCKS_ALREADY_SET;
    expected.message = "are already set!";
    expected.already_set = shared.length;
    expected.freed = own.length;
}

// Inserts (or removes) key -> id in index `name`, as a broken index would
// hold it (or lack it).
void change_index(KernelVolume& volume, const char* name, bool insert, const void* key,
                  size_t length, fssh::ino_t id)
{
    wfs::Index index(&volume.volume());
    ASSERT_EQ(index.SetTo(name), fssh::FSSH_OK);
    wfs::Transaction transaction(&volume.volume(), index.Node()->ID());
    ASSERT_TRUE(transaction.IsStarted());
    index.Node()->LockInTransaction(transaction);
    wfs::BPlusTree* tree = index.Node()->Tree();
    uint16_t key_length = static_cast<uint16_t>(length);
    ASSERT_EQ(insert ? tree->Insert(transaction, key, key_length, id)
                     : tree->Remove(transaction, key, key_length, id),
              fssh::FSSH_OK);
    ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
}

// Returns -1 when the index cannot be set, after flagging the failure.
fssh::ino_t index_id(KernelVolume& volume, const char* name)
{
    wfs::Index index(&volume.volume());
    EXPECT_EQ(index.SetTo(name), fssh::FSSH_OK);
    return index.Node() != nullptr ? index.Node()->ID() : -1;
}

// The indices are snapshotted before the removal, so that the snapshot is exactly what the rebuild
// must restore. The entry removed is hello.txt's current size under that file's id.
void index_entry_missing(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    expected.indices = wfs_test::read_indices(volume);
    InodeReference file(volume, id_of(volume, "hello.txt"));
    ASSERT_EQ(file.status(), fssh::FSSH_OK);
    int64_t size = file->Size();
    change_index(volume, "size", false, &size, sizeof(size), file->ID());
    expected.node = index_id(volume, "size");
    expected.errors = wfs::CHECK_INDEX_ENTRIES;
    expected.message = "index \"size\": 1 entries missing!";
}

void index_entry_naming_freed_inode(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    expected.indices = wfs_test::read_indices(volume);
    fssh::ino_t freed = free_block(volume.volume());
    // The five bytes of "ghost" without its terminator, entered for an id that names no node.
    change_index(volume, "name", true, "ghost", 5, freed);
    expected.node = index_id(volume, "name");
    expected.errors = wfs::CHECK_INDEX_ENTRIES;
    expected.message
        = "index \"name\": entry for inode at " + std::to_string(freed) + " matches no node!";
}

// "user:number" holds 64-bit numbers; a string value of eight bytes has the
// right size but not the right type, so it must not be in the index (nor be
// entered by the rebuild, which also enters the sound values again).
void attribute_index_value_of_wrong_type(const std::string& image, Expectation& expected)
{
    KernelVolume volume(image, 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    InodeReference file(volume, id_of(volume, "hello.txt"));
    ASSERT_EQ(file.status(), fssh::FSSH_OK);
    // Eight characters; the length of 8 below leaves out the terminating NUL.
    const char value[] = "abcdefgh";
    {
        wfs::Transaction transaction(&volume.volume(), file->ID());
        ASSERT_TRUE(transaction.IsStarted());
        size_t length = 8;
        ASSERT_EQ(file->WriteAttributeValue(transaction, "user:number", wfs::TYPE_STRING, 0,
                                            reinterpret_cast<const uint8_t*>(value), &length,
                                            nullptr),
                  fssh::FSSH_OK);
        ASSERT_EQ(transaction.Done(), fssh::FSSH_OK);
    }
    // The snapshot is taken after the attribute write and before the bad entry is inserted. The
    // assertion confirms the index then holds just the two entries the rebuild must reproduce.
    expected.indices = wfs_test::read_indices(volume);
    ASSERT_EQ(expected.indices["user:number"].size(), 2u) << "the sound values";
    change_index(volume, "user:number", true, value, 8, file->ID());
    expected.node = index_id(volume, "user:number");
    expected.errors = wfs::CHECK_INDEX_ENTRIES;
    expected.message = "index \"user:number\": entry for inode at "
        + std::to_string(file->ID()) + " matches no node!";
}

// Gives the node at `path` the type bits `type` in its mode, keeping all else.
fssh::ino_t set_node_type(const std::string& image, const char* path, int32_t type)
{
    KernelVolume volume(image, 0, "wfs");
    EXPECT_EQ(volume.status(), fssh::FSSH_OK);
    InodeReference node(volume, id_of(volume, path));
    EXPECT_EQ(node.status(), fssh::FSSH_OK);
    if (node.status() != fssh::FSSH_OK)
        return -1;
    wfs::Transaction transaction(&volume.volume(), node->ID());
    EXPECT_TRUE(transaction.IsStarted());
    node->LockInTransaction(transaction);
    node->Node().mode = (node->Node().mode & ~wfs::MODE_TYPE_MASK) | type;
    EXPECT_EQ(node->WriteNode(transaction), fssh::FSSH_OK);
    EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
    return node->ID();
}

// A FIFO has no contents; one that owns the blocks of a long link's text
// is reported (and keeps them, so that nothing is freed under it).
void special_node_owning_blocks(const std::string& image, Expectation& expected)
{
    // long-link is turned into a FIFO while keeping the block runs that held its text.
    expected.node = set_node_type(image, "long-link", wfs::MODE_FIFO);
    expected.errors = wfs::CHECK_INVALID_BLOCK_RUN;
    expected.message = "special node at " + std::to_string(expected.node) + " owns blocks!";
}

// 0xe000 is no node type at all.
void entry_of_unknown_type(const std::string& image, Expectation& expected)
{
    // The repair is expected to drop the directory entry "empty" that leads to the node.
    expected.node = set_node_type(image, "empty", 0xe000);
    expected.errors = wfs::CHECK_WRONG_KIND;
    expected.message = "inode at " + std::to_string(expected.node) + " is of wrong type";
    expected.gone_entry = "empty";
}

// Each row gives the name, the fixture, the breaker, whether a later plain check finds the volume
// clean, and the exit status of the fsck program run with -y. Per the rows' own comments, 4 goes
// with faults that the repairing run still sees.
const BrokenVolume BROKEN_VOLUMES[] = {
    {"IndexEntryMissing", "tiny-1k", index_entry_missing, true, 1},
    {"IndexEntryNamingFreedInode", "tiny-1k", index_entry_naming_freed_inode, true, 1},
    {"AttributeIndexValueOfWrongType", "tiny-1k", attribute_index_value_of_wrong_type, true, 1},
    {"UsedBlockMarkedFree", "tiny-1k", used_block_marked_free, true, 1},
    {"FreeBlockMarkedUsed", "tiny-1k", free_block_marked_used, true, 1},
    {"EntryNamingFreedInode", "tiny-1k", entry_naming_freed_inode, true, 1},
    // The root's tree validation reports the value outside the volume as
    // well, which the entry's removal mends only for the next run.
    {"EntryNamingInodeOutsideVolume", "tiny-1k", entry_naming_inode_outside_volume, true, 4},
    // The index is claimed twice in the run that removes the entry.
    {"EntryOfWrongKind", "tiny-1k", entry_naming_index, true, 4},
    {"BrokenTreeNode", "dirs-4k", broken_tree_node, false, 4},
    {"FilesSharingBlocks", "tiny-1k", files_sharing_a_block, false, 4},
    {"SpecialNodeOwningBlocks", "tiny-1k", special_node_owning_blocks, false, 4},
    // The repair drops the entry; the node's block and index entries are
    // only found unclaimed by the next run.
    {"EntryOfUnknownType", "tiny-1k", entry_of_unknown_type, false, 1},
};

// Parameterised over BROKEN_VOLUMES. Each test unpacks its own copy of the fixture, so the rows do
// not affect one another.
class BrokenVolumeCheck : public testing::TestWithParam<BrokenVolume> {};

// Every block outside the superblock, the bitmap and the log.
Bytes blocks_behind_log(const std::string& image)
{
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    Bytes super_block = read_image(image, 512, sizeof(wfs::disk_super_block));
    const wfs::disk_super_block* super
        = reinterpret_cast<const wfs::disk_super_block*>(super_block.data());
    off_t log_end
        = (static_cast<off_t>(super->log_area.allocation_group) << super->group_shift)
        + super->log_area.start + super->log_area.length;
    off_t start = log_end * super->block_size;
    return read_image(image, start, static_cast<size_t>(size - start));
}

TEST_P(BrokenVolumeCheck, FaultReportedRepairedAndSecondRunClean)
{
    const BrokenVolume& broken = GetParam();
    FixtureImage image(broken.fixture);
    ASSERT_TRUE(image.unpacked());
    Expectation expected;
    broken.break_volume(image.path(), expected);
    // A fatal failure inside the breaker returns only from the breaker, so it has to be checked
    // here before anything uses the image.
    if (HasFatalFailure())
        return;

    std::map<std::string, Bytes> files;
    {
        KernelVolume volume(image.path(), 0, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        // Only tiny-1k has the files listed in TINY_FILES.
        if (std::string(broken.fixture) == "tiny-1k")
            files = read_files(volume, TINY_FILES);
        // With flags 0 the run must report the fault and mend nothing.
        CheckResult result = run_check(volume, 0);
        SCOPED_TRACE(describe(result));
        ASSERT_EQ(result.status, fssh::FSSH_OK);
        EXPECT_EQ(result.outcome.end_status, fssh::FSSH_NOT_FOUND);
        EXPECT_EQ(result.outcome.record.stats.missing, expected.missing);
        EXPECT_EQ(result.outcome.record.stats.freed, expected.freed);
        // An already_set of -1 only requires some doubly claimed blocks, because the exact count
        // depends on how many blocks the index node holds.
        if (expected.already_set >= 0) {
            EXPECT_EQ(result.outcome.record.stats.already_set, expected.already_set);
        } else {
            EXPECT_GT(result.outcome.record.stats.already_set, 0);
        }
        EXPECT_GT(result.outcome.faults_left, 0);
        EXPECT_EQ(result.outcome.faults_mended, 0);
        if (expected.node >= 0) {
            EXPECT_EQ(result.findings.ErrorsAt(expected.node) & expected.errors,
                      expected.errors);
        }
        EXPECT_NE(result.output.find(expected.message), std::string::npos);
        // Turns the root's block run into the vnode id under which its records are reported. The
        // root must carry tree faults exactly when the breaker said it would.
        EXPECT_EQ((result.findings.ErrorsAt(volume.volume().ToVnodeID(volume.volume().Root()))
                   & wfs::CHECK_TREE_FAULTS) != 0,
                  expected.root_tree_fault);
    }
    // A check without repair options changes nothing.
    Bytes before_repair = blocks_behind_log(image.path());
    {
        KernelVolume volume(image.path(), 0, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        CheckResult result = run_check(volume, wfs_tool::CHECK_REPAIR_ALL);
        SCOPED_TRACE(describe(result));
        ASSERT_EQ(result.status, fssh::FSSH_OK);
        // Either some fault is mended or some is left. Rows with repaired false may mend nothing.
        EXPECT_GT(result.outcome.faults_mended + result.outcome.faults_left, 0);
    }
    // A rebuilt index changes its own tree only.
    if (expected.gone_entry == nullptr && broken.repaired && expected.indices.empty()) {
        EXPECT_EQ(blocks_behind_log(image.path()), before_repair);
    }
    {
        KernelVolume volume(image.path(), 0, "wfs");
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        CheckResult result = run_check(volume, 0);
        SCOPED_TRACE(describe(result));
        // Must match the row's flag both ways, so a row marked unrepairable that checks clean also
        // fails.
        EXPECT_EQ(result.Clean(), broken.repaired);
        if (!files.empty()) {
            EXPECT_EQ(read_files(volume, TINY_FILES), files);
        }
        if (!expected.indices.empty()) {
            EXPECT_EQ(wfs_test::read_indices(volume), expected.indices);
        }
        if (expected.gone_entry != nullptr) {
            fssh::kernel_stat stat{};
            // The removed entry must no longer resolve under the mount point.
            EXPECT_EQ(fssh::kern_read_stat(-1, path_on(volume, expected.gone_entry).c_str(),
                                           false, &stat, sizeof(stat)),
                      fssh::FSSH_NOT_FOUND);
        }
    }
}

// Reads the whole image file, to compare it byte for byte before and after commands.
Bytes whole_image(const std::string& image)
{
    int fd = open(image.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    return read_image(image, 0, static_cast<size_t>(size));
}

// The check subcommand word is added only for WFS_PROGRAM. Any other program, such as the fsck
// program, takes the arguments directly. The comparison is by string contents, not by pointer.
test_support::CommandResult run_wfs_check(const std::vector<std::string>& arguments,
                                          const char* program = WFS_PROGRAM)
{
    std::vector<std::string> command{program};
    if (program == std::string(WFS_PROGRAM))
        command.push_back("check");
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::run_program(command);
}

// Runs the breaker on a fresh copy, then drives the command-line tools as separate programs. The
// -n run must exit 4, print the fault message and leave every byte of the image unchanged.
TEST_P(BrokenVolumeCheck, CheckCommandExitStatusFollowsTheFaults)
{
    const BrokenVolume& broken = GetParam();
    FixtureImage image(broken.fixture);
    ASSERT_TRUE(image.unpacked());
    Expectation expected;
    broken.break_volume(image.path(), expected);
    if (HasFatalFailure())
        return;

    Bytes broken_image = whole_image(image.path());
    test_support::CommandResult result = run_wfs_check({"-n", image.path()});
    EXPECT_EQ(result.exit_status, 4) << result.output << result.error_output;
    EXPECT_NE(result.output.find(expected.message), std::string::npos) << result.output;
    EXPECT_EQ(whole_image(image.path()), broken_image);

    // The repair runs through the fsck program with -y, and its exit status depends on the row.
    result = run_wfs_check({"-y", image.path()}, FSCK_WFS_PROGRAM);
    EXPECT_EQ(result.exit_status, broken.repair_exit_status)
        << result.output << result.error_output;
    // Without options the check exits 0 only if the row expects a clean volume, and 4 otherwise.
    result = run_wfs_check({image.path()});
    EXPECT_EQ(result.exit_status, broken.repaired ? 0 : 4)
        << result.output << result.error_output;
}

// Names each instance after its row's `name` field.
INSTANTIATE_TEST_SUITE_P(Checker, BrokenVolumeCheck, testing::ValuesIn(BROKEN_VOLUMES),
                         [](const testing::TestParamInfo<BrokenVolume>& info) {
                             return std::string(info.param.name);
                         });

class FixtureCheck : public testing::TestWithParam<const char*> {};

// Even with every repair enabled, a fixture must report nothing to mend. It must see more than
// three nodes and record the volume's block size.
TEST_P(FixtureCheck, FixtureVolumeChecksClean)
{
    FixtureImage image(GetParam());
    ASSERT_TRUE(image.unpacked());
    KernelVolume volume(image.path(), 0, "wfs");
    ASSERT_EQ(volume.status(), fssh::FSSH_OK);
    CheckResult result = run_check(volume, wfs_tool::CHECK_REPAIR_ALL);
    SCOPED_TRACE(describe(result));
    EXPECT_TRUE(result.Clean());
    EXPECT_GT(result.outcome.nodes, 3);
    EXPECT_EQ(result.outcome.record.block_size, volume.volume().BlockSize());
}

// True only for names that end in "-dirty" and are longer than that suffix. For example,
// "tiny-1k-dirty" gives true, while "-dirty" alone gives false.
bool holds_pending_log(const std::string& fixture)
{
    const std::string crashed = "-dirty";
    return fixture.size() > crashed.size()
        && fixture.compare(fixture.size() - crashed.size(), crashed.size(), crashed) == 0;
}

// -n of a volume left with a pending log finds nothing wrong in what it sees,
// but that is not what the next mount sees: it says so, exits with 4 and
// leaves the image as it was. -y replays the log, after which -n finds the
// volume clean.
TEST_P(FixtureCheck, CheckCommandFindsTheFixtureVolumeCleanOnceItsLogIsReplayed)
{
    FixtureImage image(GetParam());
    ASSERT_TRUE(image.unpacked());
    bool pending = holds_pending_log(GetParam());
    // Snapshotted before the first command, so the -n run can be shown to leave every byte
    // unchanged.
    Bytes before = whole_image(image.path());
    test_support::CommandResult result = run_wfs_check({"-n", image.path()});
    EXPECT_EQ(result.exit_status, pending ? 4 : 0) << result.output << result.error_output;
    EXPECT_EQ(result.output.find("the log is pending") != std::string::npos, pending)
        << result.output;
    EXPECT_NE(result.output.find("0 faults left, 0 repaired"), std::string::npos)
        << result.output;
    EXPECT_EQ(whole_image(image.path()), before);
    // The order matters: -y runs first and replays any pending log, so the -n run that follows
    // must find no log pending and exit 0.
    for (const char* option : {"-y", "-n"}) {
        result = run_wfs_check({option, image.path()});
        EXPECT_EQ(result.exit_status, 0) << option << "\n" << result.output << result.error_output;
        EXPECT_NE(result.output.find("0 faults left, 0 repaired"), std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("the log is pending"), std::string::npos) << result.output;
    }
}

// The "-dirty" variants exercise the pending-log path. fixture_test_name turns each fixture name
// into the test's name.
INSTANTIATE_TEST_SUITE_P(Checker, FixtureCheck,
                         testing::Values("tiny-1k", "dirs-4k", "noindex-8k", "tiny-1k-dirty",
                                         "dirs-4k-dirty", "noindex-8k-dirty"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return wfs_test::fixture_test_name(info.param);
                         });

}  // namespace
