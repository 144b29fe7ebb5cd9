// Figures of the journal's commit rate: small transactions (one changed
// block) per second on a mounted volume, on an image file and on a loop
// device over one. "Merged" transactions stay in memory until the next log
// write; "durable" ones are each followed by a sync, which writes the log
// entry, the superblock and the home blocks with their device flushes.

#include "block_cache/block_cache.h"
#include "block_cache/cached_block_holder.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "wfs/format/super_block.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeSize = 64 * 1024 * 1024;
constexpr int64_t kFirstBlock = 10000;
constexpr int64_t kChangedBlocks = 1000;

std::string scratch_path()
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp")
        + "/wfs-journal-bench-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0 || ftruncate(fd, kVolumeSize) != 0)
        std::abort();
    close(fd);
    return path;
}

// Writes a new volume on the image; its root names the first block behind
// the log, which is all the journal needs to mount.
void format_image(const std::string& path)
{
    static const bool initialised = fssh::block_cache_init() == fssh::FSSH_OK;
    int device = fssh::fssh_open(path.c_str(), fssh::FSSH_O_RDWR, 0);
    if (!initialised || device < 0)
        std::abort();
    wfs::disk_super_block super_block;
    {
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        if (volume.Format(device, "bench", kBlockSize, wfs::FORMAT_NO_INDICES) != fssh::FSSH_OK)
            std::abort();
        super_block = volume.SuperBlock();
    }
    (void)fssh::fssh_close(device);  // Format flushed the device
    int64_t root = wfs::run_to_block(super_block.log_area,
        static_cast<uint32_t>(super_block.group_shift)) + super_block.log_area.length;
    super_block.root_inode = wfs::block_to_run(root, static_cast<uint32_t>(super_block.group_shift));
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, &super_block, sizeof(super_block), wfs::SUPER_BLOCK_OFFSET)
            != static_cast<ssize_t>(sizeof(super_block)))
        std::abort();
    close(fd);
}

// A loop device over the image for the length of the benchmark; empty when
// none can be attached (not root, no losetup).
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image)
    {
        std::string command = "losetup --find --show '" + image + "' 2>/dev/null";
        FILE* output = popen(command.c_str(), "r");
        if (output == nullptr)
            return;
        char line[256] = {};
        if (fgets(line, sizeof(line), output) != nullptr)
            path_ = std::string(line, strcspn(line, "\n"));
        if (pclose(output) != 0)
            path_.clear();
    }
    ~LoopDevice()
    {
        if (!path_.empty())
            std::system(("losetup --detach '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One transaction changing one block, committed; followed by a sync when
// `durable`.
void commit_one(wfs::Volume& volume, int64_t block, bool durable)
{
    wfs::Transaction transaction(&volume, block);
    {
        fssh::CachedBlockHolder holder(volume.BlockCache());
        if (holder.SetToWritable(block, transaction.ID()) != fssh::FSSH_OK)
            std::abort();
        memset(holder.WritableData(), static_cast<int>(block), kBlockSize);
    }
    if (transaction.Done() != fssh::FSSH_OK)
        std::abort();
    if (durable && volume.Sync() != fssh::FSSH_OK)
        std::abort();
}

void run_commits(benchmark::State& state, const std::string& device, bool durable)
{
    wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
    if (volume.Mount(device.c_str(), 0) != fssh::FSSH_OK) {
        state.SkipWithError("mount failed");
        return;
    }
    int64_t index = 0;
    for (auto _ : state)
        commit_one(volume, kFirstBlock + index++ % kChangedBlocks, durable);
    if (volume.Unmount() != fssh::FSSH_OK)
        state.SkipWithError("unmount failed");
    state.counters["transactions/s"]
        = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CommitOnImageFile(benchmark::State& state)
{
    std::string image = scratch_path();
    format_image(image);
    run_commits(state, image, state.range(0) != 0);
    unlink(image.c_str());
}
BENCHMARK(BM_CommitOnImageFile)->ArgName("durable")->Arg(0)->Arg(1)->UseRealTime();

void BM_CommitOnLoopDevice(benchmark::State& state)
{
    std::string image = scratch_path();
    format_image(image);
    {
        LoopDevice loop(image);
        if (loop.path().empty())
            state.SkipWithError("no loop device (needs root and losetup)");
        else
            run_commits(state, loop.path(), state.range(0) != 0);
    }
    unlink(image.c_str());
}
BENCHMARK(BM_CommitOnLoopDevice)->ArgName("durable")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
