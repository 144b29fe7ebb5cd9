// Figures of a wfs data stream on a volume of 2048-byte blocks: a 256 MiB
// stream written and read sequentially through the stream calls, random
// 4 KiB reads through them, and the same blocks read straight from the block
// cache as the ceiling of what the stream reads could reach. One run, printed.

#include "block_cache/block_cache.h"
#include "kernel/clock.h"
#include "tests/wfs/inode_volume.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// At 2048 bytes each 4 KiB random read spans two device blocks, the count the cache loop below
// walks per read.
constexpr uint32_t BLOCK_SIZE = 2048;
constexpr int64_t STREAM_SIZE = 256 * wfs_test::MIB;
// 64 MiB above the stream's size.
constexpr off_t VOLUME_SIZE = 320 * wfs_test::MIB;
// STREAM_SIZE is 256 whole chunks, so both sequential loops stop exactly at its end.
constexpr size_t CHUNK = 1024 * 1024;
constexpr size_t RANDOM_READ = 4096;
constexpr int RANDOM_READS = 20000;

double seconds_since(int64_t start)
{
    return static_cast<double>(fssh::wall_clock_usecs() - start) / 1e6;
}

// For example, 256 MiB in 2.0 s gives 128.0.
double mib_per_second(int64_t bytes, double seconds)
{
    return static_cast<double>(bytes) / wfs_test::MIB / seconds;
}

// A read whose failure would make the figures meaningless ends the run.
void read_or_exit(wfs::Inode* inode, int64_t position, uint8_t* buffer, size_t length)
{
    // ReadAt takes the length by pointer, so it updates this function's copy of `length`, not the
    // caller's value.
    fssh::status_code status = inode->ReadAt(position, buffer, &length);
    if (status != fssh::FSSH_OK) {
        fprintf(stderr, "reading at %ld failed: %s\n", static_cast<long>(position),
                fssh::status_text(status));
        exit(1);
    }
}

}  // namespace

int main()
{
    wfs_test::InodeVolumeImage image(BLOCK_SIZE, VOLUME_SIZE);
    if (image.format_status() != fssh::FSSH_OK) {
        fprintf(stderr, "formatting the volume failed\n");
        return 1;
    }
    auto volume = std::make_unique<wfs_test::KernelVolume>(image.path());
    if (volume->status() != fssh::FSSH_OK) {
        fprintf(stderr, "mounting the volume failed\n");
        return 1;
    }
    fssh::ino_t id;
    wfs::Inode* inode;
    if (wfs_test::create_inode(*volume, wfs_test::FILE_MODE, &id) != fssh::FSSH_OK
        || volume->Get(id, &inode) != fssh::FSSH_OK) {
        fprintf(stderr, "creating the file failed\n");
        return 1;
    }
    volume->Put(id);

    // The same 1 MiB pattern is written at every position; the buffer later serves as the target
    // of every read.
    std::vector<uint8_t> chunk = wfs_test::pattern(id, 1, CHUNK);
    int64_t start = fssh::wall_clock_usecs();
    for (int64_t position = 0; position < STREAM_SIZE; position += CHUNK) {
        // Each chunk commits its own transaction, so the write figure includes one commit per MiB.
        wfs::Transaction transaction(&volume->volume(), id);
        size_t length = CHUNK;
        if (inode->WriteAt(transaction, position, chunk.data(), &length) != fssh::FSSH_OK
            || transaction.Done() != fssh::FSSH_OK) {
            fprintf(stderr, "writing at %ld failed\n", static_cast<long>(position));
            return 1;
        }
    }
    printf("sequential write: %.1f MiB/s\n", mib_per_second(STREAM_SIZE, seconds_since(start)));

    start = fssh::wall_clock_usecs();
    for (int64_t position = 0; position < STREAM_SIZE; position += CHUNK)
        read_or_exit(inode, position, chunk.data(), CHUNK);
    printf("sequential read: %.1f MiB/s\n", mib_per_second(STREAM_SIZE, seconds_since(start)));

    // A fixed seed makes the positions the same in every run.
    std::mt19937 random(1);
    std::vector<int64_t> positions(RANDOM_READS);
    for (int64_t& position : positions) {
        // The draw runs from 0 to 65535 and is scaled by 4096, so each read starts 4 KiB-aligned
        // and the last possible one ends exactly at the stream's end.
        position = std::uniform_int_distribution<int64_t>(0, STREAM_SIZE / RANDOM_READ - 1)(random)
            * RANDOM_READ;
    }
    start = fssh::wall_clock_usecs();
    for (int64_t position : positions)
        read_or_exit(inode, position, chunk.data(), RANDOM_READ);
    printf("random 4 KiB reads through the stream: %.0f per second\n",
           RANDOM_READS / seconds_since(start));

    // The device blocks behind those reads, taken from the block cache.
    std::vector<int64_t> blocks;
    for (int64_t position : positions) {
        wfs::block_run run;
        int64_t offset;
        // `offset` is the stream position where the returned run begins.
        if (inode->FindRun(position, run, offset) != fssh::FSSH_OK) {
            fprintf(stderr, "no run at %ld\n", static_cast<long>(position));
            return 1;
        }
        // Starting at the run's first device block, this adds the whole blocks between the run's
        // start and the position; with offset 8192 and position 10240 that is one block.
        blocks.push_back(volume->volume().RunToBlock(run) + (position - offset) / BLOCK_SIZE);
    }
    fssh::block_cache* cache = volume->volume().BlockCache();
    start = fssh::wall_clock_usecs();
    for (int64_t block : blocks) {
        for (int64_t part = 0; part < static_cast<int64_t>(RANDOM_READ / BLOCK_SIZE); part++) {
            // block_cache_get reads an uncached block from the device and yields null on failure;
            // only blocks it returned are put, which keeps each reference count balanced.
            if (fssh::block_cache_get(cache, block + part) != nullptr)
                fssh::block_cache_put(cache, block + part);
        }
    }
    printf("random 4 KiB reads from the block cache (ceiling): %.0f per second\n",
           RANDOM_READS / seconds_since(start));

    // The file goes while the volume is still mounted; the reset then destroys the volume before
    // the image.
    wfs_test::remove_inode(*volume, id);
    volume.reset();
    return 0;
}
