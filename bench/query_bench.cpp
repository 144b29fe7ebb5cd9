// Figures of queries over the "name" index of a volume holding many files
// (100,000 by default, or the count given as the only argument) in 100
// directories: a query whose pattern has a prefix (a short walk of the
// index), one that must walk the whole index, and beside them the same
// selection made by listing every directory and matching each name, as a
// find -name over the tree does. Everything runs in-process on an image file.
// One run, printed.

#include "bench/volume_entries.h"
#include "kernel/clock.h"
#include "tests/wfs/inode_volume.h"
#include "tests/wfs/kernel_volume.h"
#include "vfs/dirent.h"
#include "wfs/format/inode_record.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/query/query.h"
#include "wfs/query/query_pattern.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int DIRECTORIES = 100;
constexpr uint32_t BLOCK_SIZE = 2048;
constexpr off_t IMAGE_SIZE = off_t(1) << 30;

double seconds_since(int64_t start)
{
    return static_cast<double>(fssh::wall_clock_usecs() - start) / 1e6;
}

// Gives the mounted (freshly formatted) volume its "name" index.
bool create_name_index(wfs_test::KernelVolume& volume)
{
    wfs::Transaction transaction(&volume.volume(), 0);
    wfs::Index index(&volume.volume());
    if (index.Create(transaction, "name", wfs::TYPE_STRING) != fssh::FSSH_OK)
        return false;
    return transaction.Done() == fssh::FSSH_OK;
}

bool fill_volume(wfs_test::KernelVolume& volume, int files, std::vector<fssh::ino_t>* directories)
{
    for (int d = 0; d < DIRECTORIES; d++) {
        fssh::ino_t id;
        if (wfs_test::create_inode(volume, wfs::MODE_DIRECTORY | 0755, &id) != fssh::FSSH_OK)
            return false;
        volume.Put(id);
        directories->push_back(id);
    }
    for (int f = 0; f < files; f++) {
        wfs_test::InodeReference directory(volume, (*directories)[f % DIRECTORIES]);
        char name[32];
        snprintf(name, sizeof(name), "file-%06d.%s", f, f % 2 == 0 ? "txt" : "dat");
        fssh::ino_t id;
        if (!wfs_bench::create_entry(volume, directory.get(), name, wfs::MODE_REGULAR | 0644,
                                     &id)) {
            return false;
        }
    }
    return true;
}

void run_query(wfs_test::KernelVolume& volume, const char* text)
{
    int64_t start = fssh::wall_clock_usecs();
    wfs::Query* query = nullptr;
    if (wfs::Query::Create(&volume.volume(), text, 0, -1, 0, &query) != fssh::FSSH_OK) {
        printf("query %s: failed\n", text);
        return;
    }
    alignas(fssh::kernel_dirent) char buffer[fssh::DIRENT_BUFFER_SIZE];
    int64_t matches = 0;
    while (query->GetNextEntry(reinterpret_cast<fssh::kernel_dirent*>(buffer), sizeof(buffer))
        == fssh::FSSH_OK)
        matches++;
    delete query;
    double seconds = seconds_since(start);
    printf("query %-24s %8lld matches in %8.3f s: %10.0f matches/s\n", text,
        static_cast<long long>(matches), seconds, static_cast<double>(matches) / seconds);
}

// Lists every directory and matches each name, as find -name does.
void run_listing(wfs_test::KernelVolume& volume, const std::vector<fssh::ino_t>& directories,
    const char* pattern)
{
    int64_t start = fssh::wall_clock_usecs();
    int64_t matches = 0;
    int64_t entries = 0;
    for (fssh::ino_t id : directories) {
        wfs_test::InodeReference directory(volume, id);
        wfs::BPlusTreeIterator iterator(directory->Tree());
        char name[wfs::BPLUSTREE_MAX_KEY_LENGTH + 1];
        uint16_t length;
        int64_t value;
        uint16_t duplicate;
        while (iterator.GetNextEntry(name, &length, sizeof(name), &value, &duplicate)
            == fssh::FSSH_OK) {
            entries++;
            if (wfs::match_query_pattern(pattern, strlen(pattern), name, length))
                matches++;
        }
    }
    double seconds = seconds_since(start);
    printf("listing, -name %-15s %8lld matches in %8.3f s: %10.0f entries/s\n", pattern,
        static_cast<long long>(matches), seconds, static_cast<double>(entries) / seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    int files = argc > 1 ? atoi(argv[1]) : 100000;
    if (files <= 0) {
        fprintf(stderr, "usage: %s [FILES]\n", argv[0]);
        return 2;
    }
    wfs_test::InodeVolumeImage image(BLOCK_SIZE, IMAGE_SIZE);
    if (image.format_status() != fssh::FSSH_OK) {
        fprintf(stderr, "formatting the volume failed\n");
        return 1;
    }
    auto volume = std::make_unique<wfs_test::KernelVolume>(image.path());
    if (volume->status() != fssh::FSSH_OK || !create_name_index(*volume)) {
        fprintf(stderr, "mounting the volume or creating its name index failed\n");
        return 1;
    }
    std::vector<fssh::ino_t> directories;
    int64_t start = fssh::wall_clock_usecs();
    if (!fill_volume(*volume, files, &directories)) {
        fprintf(stderr, "creating the files failed\n");
        return 1;
    }
    double seconds = seconds_since(start);
    printf("created %d files in %d directories in %.3f s: %.0f files/s\n", files, DIRECTORIES,
        seconds, files / seconds);
    run_query(*volume, "name==file-0001*");
    run_listing(*volume, directories, "file-0001*");
    run_query(*volume, "name==*8.txt");
    run_listing(*volume, directories, "*8.txt");
    run_query(*volume, "name==*.dat");
    run_listing(*volume, directories, "*.dat");
    return 0;
}
