#pragma once

// A seeded workload on a mounted wfs volume, with a model of what it did:
// creates, writes, truncations, renames of files and directories (a file
// also over another file), directories made and removed, unlinks,
// permission changes, attribute writes, fsyncs and volume syncs, through the
// kernel's or the host's calls (file_calls.h). Every call is one the model
// says must succeed, and it must.
//
// The model keeps the name space after every step and, for every sync that
// returned and promises durability (file_calls.h), each file's content at
// that moment and the number of device writes made by then, so that a crash
// state taken after that many writes can be judged.

#include "tests/crash/file_calls.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace crash_test {

// Path below the volume ("/a/b") -> node id; directories have negative ids.
using NameSpace = std::map<std::string, int>;

struct Step {
    std::string description;
    // Device writes made when the step began and when it returned.
    size_t writes_before;
    size_t writes_after;
    NameSpace names;  // the name space once the step is done
};

// A file's content made durable by a step: its fsync, a volume sync or the
// unmount.
struct DurableFile {
    int node;
    size_t step;           // index of the step that made it durable
    size_t writes_after;   // device writes made when that step returned
    Bytes content;
};

class CrashWorkload {
public:
    // Works through `calls`; `write_count` tells how many device writes
    // were made so far. Files stay below a few blocks of `block_size`.
    CrashWorkload(uint32_t seed, FileCalls& calls, uint32_t block_size,
                  std::function<size_t()> write_count);

    // Runs `count` random steps; a failed call fails the test and ends the
    // run.
    void Run(int count);
    // Goes on through `calls` (the volume mounted again).
    void Continue(FileCalls& calls) { calls_ = &calls; }
    // Notes that the volume was unmounted: every file is durable.
    void Unmounted();

    const std::vector<Step>& Steps() const { return steps_; }
    const std::vector<DurableFile>& Durable() const { return durable_; }
    // Whether the file's content changed in steps `after` + 1 to `until`.
    bool ChangedBetween(int node, size_t after, size_t until) const;

private:
    struct Node {
        bool directory;
        Bytes content;
    };

    int Pick(int count) { return static_cast<int>(random_() % static_cast<uint32_t>(count)); }
    std::vector<std::string> Paths(bool directories, bool files) const;
    std::string PickPath(bool directories, bool files);
    std::string FreeName(const std::string& directory);
    bool IsEmptyDirectory(const std::string& path) const;
    Bytes RandomBytes(size_t size);
    // Expects the call to have succeeded.
    bool Succeeded(int status, const std::string& description);

    // Each returns false when the name space offers no fitting target.
    bool Create();
    bool Write();
    bool Truncate();
    bool MakeDirectory();
    bool Rename();
    bool Unlink();
    bool RemoveDirectory();
    bool ChangeMode();
    bool WriteAttribute();
    bool SyncFile();
    bool SyncVolume();

    void Record(const std::string& description, size_t writes_before);
    void NoteDataChange(int node) { changes_[node].push_back(steps_.size()); }
    void MakeDurable(int node, size_t writes_after);
    void MovePath(const std::string& from, const std::string& to);

    std::mt19937 random_;
    FileCalls* calls_;
    uint32_t block_size_;
    std::function<size_t()> write_count_;
    NameSpace names_;
    std::map<int, Node> nodes_;
    int next_file_ = 1;
    int next_directory_ = -1;
    std::vector<Step> steps_;
    std::vector<DurableFile> durable_;
    // Steps that changed each file's content.
    std::map<int, std::vector<size_t>> changes_;
};

}  // namespace crash_test
