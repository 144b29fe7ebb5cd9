// The fuzz targets without a fuzzing engine, for the ordinary test build:
// replays every input kept in the given folders (seed corpus and regression
// cases), then runs simple seeded mutations of those inputs (bit flips, byte
// sets, truncation, growth) until either the mutation count or the time bound
// is reached. A broken rule or a sanitizer report ends the process, which
// fails the test; the input that did it is first saved as
// fuzz-failure-input in the working folder, ready to be kept as a regression
// case.
//
//     TARGET_replay [--seed N] [--mutations N] [--seconds S] FOLDER...

#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using wfs_fuzz::Bytes;

struct options {
    uint32_t seed = 1;
    long mutations = 1000;
    double seconds = 3;
    std::vector<std::string> folders;
};

bool parse_options(int argc, char** argv, options* parsed)
{
    for (int index = 1; index < argc; index++) {
        std::string argument = argv[index];
        bool has_value = index + 1 < argc;
        if (argument == "--seed" && has_value)
            parsed->seed = static_cast<uint32_t>(strtoul(argv[++index], nullptr, 0));
        else if (argument == "--mutations" && has_value)
            parsed->mutations = strtol(argv[++index], nullptr, 0);
        else if (argument == "--seconds" && has_value)
            parsed->seconds = strtod(argv[++index], nullptr);
        else if (argument.rfind("--", 0) == 0)
            return false;
        else
            parsed->folders.push_back(argument);
    }
    return !parsed->folders.empty();
}

// The files of `folder` in name order (a missing folder has none).
std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return names;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_type == DT_REG && entry->d_name[0] != '.')
            names.push_back(folder + "/" + entry->d_name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

Bytes read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The input being run, for the death callback.
const Bytes* s_current_input = nullptr;

// Saves the running input with async-signal-safe calls only.
void save_current_input()
{
    if (s_current_input == nullptr)
        return;
    const char* name = "fuzz-failure-input";
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, s_current_input->data(), s_current_input->size());
    close(fd);
    const char message[] = "the failing input is saved as fuzz-failure-input\n";
    if (written >= 0)
        written = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)written;
}

void on_abort(int)
{
    save_current_input();
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

void run(const Bytes& input)
{
    s_current_input = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    s_current_input = nullptr;
}

class Mutator {
public:
    explicit Mutator(uint32_t seed) : random_(seed) {}

    Bytes Mutate(Bytes input)
    {
        int changes = 1 + static_cast<int>(Below(4));
        for (int change = 0; change < changes; change++)
            MutateOnce(input);
        return input;
    }

private:
    size_t Below(size_t bound) { return bound == 0 ? 0 : random_() % bound; }

    void MutateOnce(Bytes& input)
    {
        static const uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
        switch (Below(5)) {
        case 0:
            if (!input.empty())
                input[Below(input.size())] ^= static_cast<uint8_t>(1u << Below(8));
            break;
        case 1:
            if (!input.empty())
                input[Below(input.size())] = interesting[Below(sizeof(interesting))];
            break;
        case 2:
            if (!input.empty())
                input[Below(input.size())] = static_cast<uint8_t>(random_());
            break;
        case 3:
            input.resize(Below(input.size() + 1));
            break;
        default:
            input.push_back(static_cast<uint8_t>(random_()));
            break;
        }
    }

    std::mt19937 random_;
};

}  // namespace

int main(int argc, char** argv)
{
    options parsed;
    if (!parse_options(argc, argv, &parsed)) {
        fprintf(stderr, "usage: %s [--seed N] [--mutations N] [--seconds S] FOLDER...\n",
                argv[0]);
        return 2;
    }
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_set_death_callback(save_current_input);
#endif
    signal(SIGABRT, on_abort);
    std::vector<Bytes> inputs;
    for (const std::string& folder : parsed.folders) {
        for (const std::string& path : files_in(folder)) {
            fprintf(stderr, "replaying %s\n", path.c_str());
            Bytes input = read_file(path);
            run(input);
            inputs.push_back(input);
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "no inputs in the given folders\n");
        return 1;
    }

    Mutator mutator(parsed.seed);
    auto start = std::chrono::steady_clock::now();
    long done = 0;
    while (done < parsed.mutations) {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() >= parsed.seconds)
            break;
        Bytes input = mutator.Mutate(inputs[static_cast<size_t>(done) % inputs.size()]);
        run(input);
        done++;
    }
    fprintf(stderr, "%zu inputs replayed, %ld mutations run (seed %u)\n", inputs.size(), done,
            parsed.seed);
    return 0;
}
