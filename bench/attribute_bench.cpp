// Figures of attributes and index upkeep on the 4096-byte-block fixture
// volume, mounted in the kernel the way the wfs tests mount it:
// - attribute writes and reads per second, for values that stay in the small
//   data area (64 bytes) and for values kept as attribute inodes (4000 bytes);
// - file creates per second on the volume with its default indices, and on
//   the same volume with its index root taken away (a volume without
//   indices), which shows what the index upkeep costs.
// An optional argument sets the number of operations per figure.

#include "tests/wfs/fixture_image.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/super_block.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using wfs_test::KernelVolume;

constexpr int32_t FILE_MODE = wfs::MODE_REGULAR | 0644;
// Files created per round: the 8 MiB volume has room for a few hundred.
constexpr int ROUND = 300;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, int count, double seconds)
{
    printf("%-52s %10.0f per second (%d in %.3f s)\n", what, count / seconds, count, seconds);
}

void time_attributes(KernelVolume& volume, wfs::Inode* file, size_t value_size, int count,
                     const char* label)
{
    std::vector<uint8_t> value(value_size, 0x61);
    const char* names[] = {"bench:a", "bench:b", "bench:c", "bench:d"};
    Clock::time_point start = Clock::now();
    for (int index = 0; index < count; index++) {
        value[0] = static_cast<uint8_t>(index);
        wfs::Transaction transaction(&volume.volume(), file->ID());
        size_t length = value.size();
        if (file->WriteAttributeValue(transaction, names[index % 4], wfs::TYPE_STRING, 0,
                                      value.data(), &length, nullptr)
                != fssh::FSSH_OK
            || transaction.Done() != fssh::FSSH_OK) {
            fprintf(stderr, "attribute write failed\n");
            exit(1);
        }
    }
    std::string what = std::string("attribute writes, ") + label;
    report(what.c_str(), count, seconds_since(start));
    start = Clock::now();
    for (int index = 0; index < count; index++) {
        size_t length = value.size();
        if (file->ReadAttributeValue(names[index % 4], 0, value.data(), &length)
            != fssh::FSSH_OK) {
            fprintf(stderr, "attribute read failed\n");
            exit(1);
        }
    }
    what = std::string("attribute reads, ") + label;
    report(what.c_str(), count, seconds_since(start));
}

// Creates `count` files in rounds, each in a transaction of its own, and
// removes each round again; only the creates are timed.
double time_creates(KernelVolume& volume, int count)
{
    wfs::Volume& mounted = volume.volume();
    fssh::ino_t root_id = mounted.ToVnodeID(mounted.Root());
    wfs_test::InodeReference root(volume, root_id);
    double seconds = 0;
    for (int done = 0; done < count;) {
        int round = std::min(ROUND, count - done);
        Clock::time_point start = Clock::now();
        for (int index = 0; index < round; index++) {
            std::string name = "bench-" + std::to_string(index);
            wfs::Transaction transaction(&mounted, root_id);
            if (wfs::Inode::Create(transaction,
                                   {.parent = root.get(), .name = name.c_str(), .mode = FILE_MODE},
                                   nullptr, nullptr, nullptr)
                    != fssh::FSSH_OK
                || transaction.Done() != fssh::FSSH_OK) {
                fprintf(stderr, "create failed\n");
                exit(1);
            }
        }
        seconds += seconds_since(start);
        for (int index = 0; index < round; index++) {
            std::string name = "bench-" + std::to_string(index);
            wfs::Transaction transaction(&mounted, root_id);
            if (root->Remove(transaction, name.c_str(), nullptr, false) != fssh::FSSH_OK
                || transaction.Done() != fssh::FSSH_OK) {
                fprintf(stderr, "remove failed\n");
                exit(1);
            }
        }
        done += round;
    }
    return seconds;
}

// Takes the index root out of the superblock of the image: the volume then
// mounts as one made without indices.
void drop_index_root(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR);
    wfs::block_run empty = wfs::block_run::Empty();
    if (fd < 0
        || pwrite(fd, &empty, sizeof(empty),
                  wfs::SUPER_BLOCK_OFFSET + offsetof(wfs::disk_super_block, index_root))
            != static_cast<ssize_t>(sizeof(empty))) {
        fprintf(stderr, "could not change the image\n");
        exit(1);
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 3000;
    if (getenv("WFS_TEST_DATA") == nullptr)
        setenv("WFS_TEST_DATA", WFS_FIXTURE_DIRECTORY, 1);
    {
        wfs_test::FixtureImage image("dirs-4k");
        if (!image.unpacked())
            return 1;
        KernelVolume volume(image.path());
        if (volume.status() != fssh::FSSH_OK)
            return 1;
        fssh::ino_t id = -1;
        {
            wfs::Transaction transaction(&volume.volume(), 0);
            wfs::Inode* root = volume.volume().RootNode();
            if (wfs::Inode::Create(transaction,
                                   {.parent = root, .name = "attribute-bench", .mode = FILE_MODE},
                                   nullptr, &id, nullptr)
                    != fssh::FSSH_OK
                || transaction.Done() != fssh::FSSH_OK) {
                return 1;
            }
        }
        {
            wfs_test::InodeReference file(volume, id);
            volume.Put(id);
            time_attributes(volume, file.get(), 64, count, "64 bytes (small data)");
            time_attributes(volume, file.get(), 4000, count, "4000 bytes (attribute inodes)");
        }
        report("file creates, default indices", count, time_creates(volume, count));
    }
    wfs_test::FixtureImage image("dirs-4k");
    if (!image.unpacked())
        return 1;
    drop_index_root(image.path());
    KernelVolume volume(image.path());
    if (volume.status() != fssh::FSSH_OK)
        return 1;
    report("file creates, no indices", count, time_creates(volume, count));
    return 0;
}
