// Seconds that "wfs mkfs" takes on a 16 GiB sparse image at each block size.
// It writes only metadata (the bitmap, the log's first entries, the root), so
// each run should take well under a second.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* IMAGE_SIZE = "16G";
constexpr unsigned BLOCK_SIZES[] = {1024, 2048, 4096, 8192};

// Runs the program without a shell, its output dropped; its exit status, or
// -1.
int run_quietly(const std::string& program, const std::string& block_size,
                const std::string& image)
{
    // The child must not write out what the parent has buffered.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(126);
        execl(program.c_str(), program.c_str(), "mkfs", "-f", "-b", block_size.c_str(), "-s",
              IMAGE_SIZE, image.c_str(), "bench", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string program = argc > 1 ? argv[1] : WFS_PROGRAM;
    char folder[] = "/tmp/wfs-mkfs-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string image = std::string(folder) + "/bench.img";
    printf("%-12s %s\n", "block size", "seconds (16 GiB sparse image)");
    int result = 0;
    for (unsigned block_size : BLOCK_SIZES) {
        auto start = std::chrono::steady_clock::now();
        int status = run_quietly(program, std::to_string(block_size), image);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (status != 0) {
            fprintf(stderr, "wfs mkfs failed at block size %u (status %d)\n", block_size, status);
            result = 1;
            continue;
        }
        printf("%-12u %.3f\n", block_size, elapsed.count());
        unlink(image.c_str());
    }
    rmdir(folder);
    return result;
}
