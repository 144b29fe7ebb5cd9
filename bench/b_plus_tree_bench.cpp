// Figures of B+trees on a 2048-byte-block volume: inserts, lookups and a full
// iteration per second for 1,000,000 string keys (random and sorted order) and
// for 1,000,000 int64 keys of which 10% repeat a key, each beside a std::map
// of the same keys as the in-memory ceiling; the tree's block count and the
// process's peak memory. An optional argument sets the number of keys.

#include "block_cache/block_cache.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "wfs/format/inode_record.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/tree/tree_stream.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// BLOCK_SIZE is also the unit GrowingStream uses to turn byte offsets into block indices and sizes
// into block counts, so it has to match the block size that main passes to Format.
constexpr uint32_t BLOCK_SIZE = 2048;
// Two shifted left by 30 gives 2 GiB; main only sets the image file to this length with ftruncate
// and then formats the whole length.
constexpr off_t IMAGE_SIZE = off_t{2} << 30;
// Changes per transaction.
constexpr int BATCH = 100;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stream that grows by allocating blocks of the volume.
class GrowingStream : public wfs::TreeStream {
public:
    // The record is zeroed first so every field the allocator may read from it is defined; only
    // mode and inode_run are filled in, and the id is taken as the block number of the inode run.
    GrowingStream(wfs::Volume* volume, int32_t mode, int64_t id) : volume_(volume), id_(id)
    {
        memset(&record_, 0, sizeof(record_));
        record_.mode = mode;
        record_.inode_run = volume->BlockToRun(id);
    }
    wfs::Volume* GetVolume() const override { return volume_; }
    fssh::ino_t ID() const override { return id_; }
    int32_t Mode() const override { return record_.mode; }
    int64_t Size() const override { return size_; }
    // Walks the extents in allocation order, subtracting each length from the block index until
    // one holds it; e.g. with extents {100, 256} and {500, 256}, offset 300 * 2048 gives index
    // 300, which becomes 44 in the second extent, so block 544; offsets past the mapped extents
    // return FSSH_ERROR.
    fssh::status_code BlockAt(int64_t offset, int64_t* block) const override
    {
        int64_t index = offset / BLOCK_SIZE;
        for (const Extent& extent : extents_) {
            if (index < extent.length) {
                *block = extent.first + index;
                return fssh::FSSH_OK;
            }
            index -= extent.length;
        }
        return fssh::FSSH_ERROR;
    }
    // Only ever adds blocks: it asks for 256 blocks per allocation but counts the run length
    // actually returned, so mapped_ can end above size; a smaller size changes only size_, and a
    // failed allocation returns its status and leaves size_ unchanged.
    fssh::status_code SetSize(wfs::Transaction& transaction, int64_t size) override
    {
        while (mapped_ < size) {
            wfs::block_run run;
            fssh::status_code status
                = volume_->Allocator().Allocate(transaction, record_, 256, run);
            if (status != fssh::FSSH_OK)
                return status;
            extents_.push_back({volume_->RunToBlock(run), run.length});
            mapped_ += int64_t{run.length} * BLOCK_SIZE;
        }
        size_ = size;
        return fssh::FSSH_OK;
    }
    // Blocks the tree's nodes take.
    int64_t Blocks() const { return (size_ + BLOCK_SIZE - 1) / BLOCK_SIZE; }

private:
    struct Extent {
        int64_t first;
        int64_t length;
    };
    wfs::Volume* volume_;
    int64_t id_;
    wfs::wfs_inode record_;
    std::vector<Extent> extents_;
    int64_t size_ = 0;
    // Bytes covered by extents_; after a successful SetSize it is at least size_.
    int64_t mapped_ = 0;
};

struct Figures {
    double inserts;
    double lookups;
    double iteration;
};

void print(const char* name, const Figures& tree, const Figures& map, int64_t blocks)
{
    printf("%-34s tree: %10.0f inserts/s %10.0f lookups/s %12.0f entries/s iterated, %7lld "
           "blocks\n",
        name, tree.inserts, tree.lookups, tree.iteration, static_cast<long long>(blocks));
    printf("%-34s map:  %10.0f inserts/s %10.0f lookups/s %12.0f entries/s iterated\n", "",
        map.inserts, map.lookups, map.iteration);
}

// A multimap keeps every duplicate key, as the int64 tree does, so the entries count matches the
// tree's; lookups count only keys found, and the timed count is divided by seconds.
Figures map_figures(const std::vector<std::string>& keys, const std::vector<int64_t>& values)
{
    Figures figures;
    std::multimap<std::string, int64_t> map;
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < keys.size(); i++)
        map.emplace(keys[i], values[i]);
    figures.inserts = static_cast<double>(keys.size()) / seconds_since(start);
    start = Clock::now();
    size_t found = 0;
    for (const std::string& key : keys)
        found += map.count(key) != 0 ? 1 : 0;
    figures.lookups = static_cast<double>(found) / seconds_since(start);
    start = Clock::now();
    size_t entries = 0;
    // Every value is at least reserved + 100 and therefore positive, so entries ends equal to the
    // map's size.
    for (const auto& entry : map)
        entries += entry.second != 0 ? 1 : 0;
    figures.iteration = static_cast<double>(entries) / seconds_since(start);
    return figures;
}

// The tree is created in a transaction of its own before timing starts; inserts are then committed
// BATCH at a time, e.g. 1,000,000 keys make 10,000 transactions, and any insert or commit failure
// ends the process.
Figures tree_figures(wfs::Volume& volume, int32_t mode, int64_t id,
    const std::vector<std::string>& keys, const std::vector<int64_t>& values, int64_t* blocks)
{
    Figures figures = {};
    GrowingStream stream(&volume, mode, id);
    wfs::Transaction creation(&volume, id);
    wfs::BPlusTree tree(creation, &stream);
    if (tree.InitCheck() != fssh::FSSH_OK || creation.Done() != fssh::FSSH_OK) {
        fprintf(stderr, "could not create a tree\n");
        exit(1);
    }
    Clock::time_point start = Clock::now();
    for (size_t first = 0; first < keys.size(); first += BATCH) {
        wfs::Transaction transaction(&volume, id);
        // The bound uses std::min so the last batch stops at the end of keys when the count is not
        // a multiple of BATCH.
        for (size_t i = first; i < std::min(keys.size(), first + BATCH); i++) {
            fssh::status_code status = tree.Insert(transaction, keys[i].data(),
                static_cast<uint16_t>(keys[i].size()), values[i]);
            if (status != fssh::FSSH_OK) {
                fprintf(stderr, "insert failed: %s\n", fssh::status_text(status));
                exit(1);
            }
        }
        fssh::status_code status = transaction.Done();
        if (status != fssh::FSSH_OK) {
            fprintf(stderr, "commit failed: %s\n", fssh::status_text(status));
            exit(1);
        }
    }
    figures.inserts = static_cast<double>(keys.size()) / seconds_since(start);

    start = Clock::now();
    size_t found = 0;
    wfs::BPlusTreeIterator finder(&tree);
    for (const std::string& key : keys) {
        int64_t value;
        // A tree that allows duplicates is searched with the iterator's Find, which positions
        // without returning a value; other trees use the tree's Find, which writes the value.
        fssh::status_code status = tree.AllowsDuplicates()
            ? finder.Find(key.data(), static_cast<uint16_t>(key.size()))
            : tree.Find(key.data(), static_cast<uint16_t>(key.size()), &value);
        found += status == fssh::FSSH_OK ? 1 : 0;
    }
    figures.lookups = static_cast<double>(found) / seconds_since(start);

    start = Clock::now();
    wfs::BPlusTreeIterator iterator(&tree);
    // String keys are 26 bytes and int64 keys 8, so 300 bytes holds every key given here.
    uint8_t key[300];
    uint16_t length;
    int64_t value;
    size_t entries = 0;
    while (iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr) == fssh::FSSH_OK)
        entries++;
    figures.iteration = static_cast<double>(entries) / seconds_since(start);
    // A mismatch is only reported, so the figures are still returned and printed.
    if (found != keys.size() || entries != keys.size())
        fprintf(stderr, "found %zu, iterated %zu of %zu\n", found, entries, keys.size());
    *blocks = stream.Blocks();
    return figures;
}

// Zero-padded to 16 hex digits so increasing numbers give increasing strings, which keeps the
// sorted vector in key order; e.g. 10 gives "file-000000000000000a.data".
std::string string_key(uint64_t number)
{
    char key[48];
    snprintf(key, sizeof(key), "file-%016llx.data", static_cast<unsigned long long>(number));
    return key;
}

// The key is the number's 8 raw bytes in host byte order.
std::string int64_key(int64_t number)
{
    return std::string(reinterpret_cast<const char*>(&number), sizeof(number));
}

}  // namespace

int main(int argc, char** argv)
{
    size_t count = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 1000000;
    const char* folder = getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp")
        + "/wfs-tree-bench-XXXXXX";
    // mkstemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    int fd = mkstemp(path.data());
    if (fd < 0 || ftruncate(fd, IMAGE_SIZE) != 0 || fssh::block_cache_init() != fssh::FSSH_OK)
        return 1;
    close(fd);
    int device = fssh::fssh_open(path.c_str(), fssh::FSSH_O_RDWR, 0);
    int64_t reserved;
    {
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        if (volume.Format(device, "bench", BLOCK_SIZE, wfs::FORMAT_NO_INDICES) != fssh::FSSH_OK)
            return 1;
        // The first block after the log area; tree ids and entry values are placed past it.
        reserved = volume.RunToBlock(volume.LogArea()) + volume.LogArea().length;
    }
    (void)fssh::fssh_close(device);  // Format flushed the device

    wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
    if (volume.Mount(path.c_str(), 0) != fssh::FSSH_OK)
        return 1;
    // A fixed seed makes the shuffle and the int64 keys the same on every run.
    std::mt19937_64 random(1);
    std::vector<int64_t> values(count);
    for (size_t i = 0; i < count; i++)
        values[i] = reserved + 100 + static_cast<int64_t>(i % 100000);

    std::vector<std::string> sorted(count);
    for (size_t i = 0; i < count; i++)
        sorted[i] = string_key(i);
    std::vector<std::string> shuffled = sorted;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::vector<std::string> numbers(count);
    for (size_t i = 0; i < count; i++) {
        // One key in ten repeats an earlier one.
        int64_t number = i % 10 == 9 ? static_cast<int64_t>(random() % i)
                                     : static_cast<int64_t>(random());
        numbers[i] = int64_key(number);
    }

    constexpr int32_t directory = wfs::MODE_DIRECTORY | wfs::MODE_KEY_STRING | 0755;
    constexpr int32_t index = wfs::MODE_DIRECTORY | wfs::MODE_INDEX_DIR | wfs::MODE_KEY_INT64;
    struct Run {
        const char* name;
        const std::vector<std::string>* keys;
        int32_t mode;
    } runs[] = {
        {"string keys, random order", &shuffled, directory},
        {"string keys, sorted order", &sorted, directory},
        {"int64 keys, 10% duplicates", &numbers, index},
    };
    printf("%zu keys per tree, %u-byte blocks, %d changes per transaction\n", count,
        BLOCK_SIZE, BATCH);
    // Each tree gets its own id, reserved + 1 to reserved + 3 for the three runs.
    int64_t id = reserved + 1;
    for (const Run& run : runs) {
        int64_t blocks = 0;
        Figures tree = tree_figures(volume, run.mode, id++, *run.keys, values, &blocks);
        Figures map = map_figures(*run.keys, values);
        print(run.name, tree, map, blocks);
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss covers the whole process, so it includes the key vectors and every tree and map
    // built so far, not one run alone.
    printf("peak memory: %ld KiB\n", usage.ru_maxrss);
    // On a failed unmount the image file is left in place.
    if (volume.Unmount() != fssh::FSSH_OK)
        return 1;
    unlink(path.c_str());
    return 0;
}
