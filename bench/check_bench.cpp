// Seconds that "wfs check" takes on a volume holding many files (100,000 by
// default, or the count given as the first argument) in 100 directories,
// with the "name", "size" and "last_modified" indices: a check that only
// reads (-n) and one that may repair (-y), each of a clean volume, printed
// as seconds and files per second. The volume is made by "wfs mkfs" and
// filled in-process; pass the wfs program's path as the second argument to
// time another build of it.

#include "bench/volume_entries.h"
#include "kernel/clock.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/inode_record.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int DIRECTORIES = 100;
constexpr const char* IMAGE_SIZE = "2G";

struct IndexToMake {
    const char* name;
    uint32_t type;
};

constexpr IndexToMake INDICES[] = {
    {"name", wfs::TYPE_STRING}, {"size", wfs::TYPE_INT64}, {"last_modified", wfs::TYPE_INT64}};

double seconds_since(int64_t start)
{
    return static_cast<double>(fssh::wall_clock_usecs() - start) / 1e6;
}

// Runs the program without a shell, its output dropped; its exit status, or
// -1.
int run_quietly(const std::vector<std::string>& arguments)
{
    // The child must not write out what the parent has buffered.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Creates the indices the volume does not have yet.
bool create_indices(wfs::Volume& volume)
{
    for (const IndexToMake& index : INDICES) {
        wfs::Index existing(&volume);
        if (existing.SetTo(index.name) == fssh::FSSH_OK)
            continue;
        wfs::Transaction transaction(&volume, 0);
        wfs::Index created(&volume);
        if (created.Create(transaction, index.name, index.type) != fssh::FSSH_OK
            || transaction.Done() != fssh::FSSH_OK) {
            return false;
        }
    }
    return true;
}

bool fill_volume(wfs_test::KernelVolume& volume, int files)
{
    std::vector<fssh::ino_t> directories;
    wfs::Inode* root = volume.volume().RootNode();
    for (int d = 0; d < DIRECTORIES; d++) {
        fssh::ino_t id;
        if (!wfs_bench::create_entry(volume, root, "dir-" + std::to_string(d),
                                     wfs::MODE_DIRECTORY | 0755, &id)) {
            return false;
        }
        directories.push_back(id);
    }
    for (int f = 0; f < files; f++) {
        wfs_test::InodeReference directory(volume, directories[f % DIRECTORIES]);
        fssh::ino_t id;
        if (!wfs_bench::create_entry(volume, directory.get(), "file-" + std::to_string(f),
                                     wfs::MODE_REGULAR | 0644, &id)) {
            return false;
        }
    }
    return true;
}

bool make_volume(const std::string& program, const std::string& image, int files)
{
    if (run_quietly({program, "mkfs", "-f", "-s", IMAGE_SIZE, image, "bench"}) != 0) {
        fprintf(stderr, "wfs mkfs failed\n");
        return false;
    }
    auto volume = std::make_unique<wfs_test::KernelVolume>(image, 0, "wfs");
    if (volume->status() != fssh::FSSH_OK || !create_indices(volume->volume())) {
        fprintf(stderr, "mounting the volume or creating its indices failed\n");
        return false;
    }
    int64_t start = fssh::wall_clock_usecs();
    if (!fill_volume(*volume, files)) {
        fprintf(stderr, "creating the files failed\n");
        return false;
    }
    double seconds = seconds_since(start);
    printf("created %d files in %d directories in %.3f s\n", files, DIRECTORIES, seconds);
    return volume->Unmount() == fssh::FSSH_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    int files = argc > 1 ? atoi(argv[1]) : 100000;
    std::string program = argc > 2 ? argv[2] : WFS_PROGRAM;
    if (files <= 0) {
        fprintf(stderr, "usage: %s [FILES [WFS_PROGRAM]]\n", argv[0]);
        return 2;
    }
    char folder[] = "/tmp/wfs-check-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string image = std::string(folder) + "/bench.img";
    int result = make_volume(program, image, files) ? 0 : 1;
    for (const char* option : {"-n", "-y"}) {
        if (result != 0)
            break;
        int64_t start = fssh::wall_clock_usecs();
        int status = run_quietly({program, "check", option, image});
        double seconds = seconds_since(start);
        if (status != 0) {
            fprintf(stderr, "wfs check %s exited with %d\n", option, status);
            result = 1;
            break;
        }
        printf("wfs check %s: %d files in %.3f s: %.0f files/s\n", option, files, seconds,
               files / seconds);
    }
    unlink(image.c_str());
    rmdir(folder);
    return result;
}
