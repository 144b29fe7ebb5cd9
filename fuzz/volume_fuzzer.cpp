// Whole hostile volumes: a fixture image whose metadata blocks are changed as
// the input describes, mounted in-process, walked through every path, file,
// link and attribute, and checked with every repair option.
//
// Input: one byte that chooses the fixture, then changes of the form
//     block index (2 bytes) | offset in the block (2 bytes) | count - 1 (1 byte) | bytes
// The block index counts the fixture's metadata blocks (taken modulo their
// number): the blocks read from the device while the clean fixture is
// mounted, walked without reading file contents, and checked: the
// superblock, bitmap, log, inode, tree and run array blocks.

#include "fuzz/fuzz_support.h"
#include "fuzz/volume_exercise.h"
#include "kernel/host.h"
#include "wfs/format/super_block.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using wfs_fuzz::Bytes;

constexpr size_t MAX_CHANGES = 64;
constexpr size_t MAX_CHANGE_BYTES = 8;

struct Fixture {
    Bytes image;
    uint32_t block_size = 0;
    std::vector<int64_t> metadata_blocks;
};

// Device reads seen while the recorder is installed.
std::set<int64_t>* s_read_blocks = nullptr;
uint32_t s_recorded_block_size = 0;

// Every transfer reaches the host as a read at the descriptor's position.
ssize_t recording_read(int fd, void* buffer, size_t size)
{
    off_t position = lseek(fd, 0, SEEK_CUR);
    ssize_t read = fssh::host::host_device_io().read(fd, buffer, size);
    if (read > 0 && s_read_blocks != nullptr) {
        for (off_t offset = position; offset < position + read; offset += s_recorded_block_size)
            s_read_blocks->insert(offset / s_recorded_block_size);
    }
    return read;
}

Fixture load_fixture(const char* name)
{
    Fixture fixture;
    fixture.image = wfs_fuzz::unpack_fixture(name);
    wfs::disk_super_block super_block;
    memcpy(&super_block, fixture.image.data() + wfs::SUPER_BLOCK_OFFSET, sizeof(super_block));
    fixture.block_size = super_block.block_size;

    std::set<int64_t> blocks;
    s_read_blocks = &blocks;
    s_recorded_block_size = fixture.block_size;
    fssh::host::device_io_calls saved = fssh::host::device_io();
    fssh::host::device_io().read = recording_read;
    wfs_fuzz::scratch_image().Write(fixture.image);
    wfs_fuzz::exercise_image(wfs_fuzz::scratch_image(), nullptr, false);
    fssh::host::device_io() = saved;
    s_read_blocks = nullptr;

    fixture.metadata_blocks.assign(blocks.begin(), blocks.end());
    if (fixture.metadata_blocks.empty())
        wfs_fuzz::fail("a clean fixture volume read no metadata block");
    fprintf(stderr, "%s: %zu metadata blocks of %zu\n", name, fixture.metadata_blocks.size(),
            fixture.image.size() / fixture.block_size);
    return fixture;
}

const std::vector<Fixture>& fixtures()
{
    static const std::vector<Fixture> loaded = [] {
        std::vector<Fixture> list;
        for (const char* name : {"tiny-1k", "tiny-1k-dirty", "dirs-4k", "dirs-4k-dirty",
                                 "noindex-8k", "noindex-8k-dirty"}) {
            list.push_back(load_fixture(name));
        }
        return list;
    }();
    return loaded;
}

void apply_changes(const Fixture& fixture, wfs_fuzz::InputReader& input, Bytes* image)
{
    for (size_t change = 0; change < MAX_CHANGES && !input.AtEnd(); change++) {
        int64_t block = fixture.metadata_blocks[input.U16() % fixture.metadata_blocks.size()];
        size_t offset = input.U16() % fixture.block_size;
        size_t count = input.U8() % MAX_CHANGE_BYTES + 1;
        Bytes bytes = input.Take(count);
        size_t start = static_cast<size_t>(block) * fixture.block_size + offset;
        size_t end = std::min(start + bytes.size(), image->size());
        std::copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(end - start),
                  image->begin() + static_cast<ptrdiff_t>(start));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wfs_fuzz::silence_standard_output();
    const std::vector<Fixture>& list = fixtures();
    wfs_fuzz::InputReader input(data, size);
    const Fixture& fixture = list[input.U8() % list.size()];
    Bytes image = fixture.image;
    apply_changes(fixture, input, &image);
    wfs_fuzz::scratch_image().Write(image);
    wfs_fuzz::exercise_image(wfs_fuzz::scratch_image());
    return 0;
}
