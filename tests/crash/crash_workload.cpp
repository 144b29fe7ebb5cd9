/*
 * Drives a seeded random sequence of file operations through FileCalls while keeping a model of
 * the expected volume. In that model, names_ maps each path to a node id (0 for the root, positive
 * read as a file, negative as a directory), and nodes_ holds each node's kind and bytes. After a
 * call returns 0, the model is updated and Record stores a step with a copy of the whole name
 * space and the device write counts before and after the call. A crash after a given write can
 * thus be mapped to the steps it may show. Syncs and Unmounted add DurableFile entries that tie a
 * node's bytes to a step and a write count. Construct first, since that records step 0, then call
 * Run, then Unmounted once the volume is unmounted.
 */
#include "tests/crash/crash_workload.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace crash_test {

namespace {

// These names serve at every level, so a directory holds at most five entries. Single letters also
// make a directory's descendants sort right after it, which IsEmptyDirectory relies on.
const char* const NAMES[] = {"a", "b", "c", "d", "e"};
// Depth counts slashes: files reach depth 3, directories depth 2.
constexpr int MAX_DEPTH = 3;

int depth_of(const std::string& path)
{
    return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// Whether `path` is `ancestor` or lies below it.
bool is_within(const std::string& path, const std::string& ancestor)
{
    // For the root's empty path the prefix is "/", so every path lies within the root; "/ab" would
    // not lie within "/a".
    return path == ancestor || path.compare(0, ancestor.size() + 1, ancestor + "/") == 0;
}

}  // namespace

CrashWorkload::CrashWorkload(uint32_t seed, FileCalls& calls, uint32_t block_size,
                             std::function<size_t()> write_count)
    : random_(seed), calls_(&calls), block_size_(block_size),
      write_count_(std::move(write_count))
{
    // Files take ids from next_file_ upward and directories from next_directory_ downward; the
    // rest of the code tells them apart by sign.
    names_[""] = 0;  // the root directory
    nodes_[0] = Node{true, {}};
    // Step 0 has no writes before it and is the floor of possible_steps' window.
    Record("fresh volume", 0);
}

void CrashWorkload::Run(int count)
{
    using Action = bool (CrashWorkload::*)();
    struct Weighted {
        int weight;
        Action action;
    };
    // A weight of 0 means WriteAttribute is never rolled when the calls lack attributes.
    int attributes = calls_->HasAttributes() ? 5 : 0;
    const Weighted actions[] = {
        {14, &CrashWorkload::Create},          {18, &CrashWorkload::Write},
        {5, &CrashWorkload::Truncate},         {10, &CrashWorkload::MakeDirectory},
        {16, &CrashWorkload::Rename},          {8, &CrashWorkload::Unlink},
        {5, &CrashWorkload::RemoveDirectory},  {5, &CrashWorkload::ChangeMode},
        {attributes, &CrashWorkload::WriteAttribute},
        {8, &CrashWorkload::SyncFile},         {4, &CrashWorkload::SyncVolume},
    };
    int total = 0;
    for (const Weighted& entry : actions)
        total += entry.weight;
    // Only actions that return true count toward `count`, so skipped picks are simply retried. A
    // failed call raises a test failure, which ends the loop.
    for (int done = 0; done < count && !testing::Test::HasFailure();) {
        // Walks the cumulative weights. For example, a roll of 20 is at least Create's 14, leaving
        // 6, which is below Write's 18, so Write runs.
        int roll = Pick(total);
        for (const Weighted& entry : actions) {
            if (roll < entry.weight) {
                if ((this->*entry.action)())
                    done++;
                break;
            }
            roll -= entry.weight;
        }
    }
}

void CrashWorkload::Unmounted()
{
    // The unmount step's writes_before is the final count, and every named file becomes durable at
    // that count. A state keeping all writes must therefore show the final name space and
    // contents.
    size_t writes = write_count_();
    Record("unmount", writes);
    for (const auto& [path, node] : names_) {
        if (node > 0)
            MakeDurable(node, writes);
    }
}

// Looks for a data change at a step in (after, until]; changes at steps 4 and 9 with after 4 and
// until 8 give false.
bool CrashWorkload::ChangedBetween(int node, size_t after, size_t until) const
{
    auto found = changes_.find(node);
    if (found == changes_.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](size_t step) { return step > after && step <= until; });
}

// The root's empty path counts as a directory although its id is 0.
std::vector<std::string> CrashWorkload::Paths(bool directories, bool files) const
{
    std::vector<std::string> paths;
    for (const auto& [path, node] : names_) {
        if ((node < 0 || path.empty()) ? directories : files)
            paths.push_back(path);
    }
    return paths;
}

std::string CrashWorkload::PickPath(bool directories, bool files)
{
    std::vector<std::string> paths = Paths(directories, files);
    // "?" means no candidate; when directories are asked for, the root is always one.
    return paths.empty() ? "?" : paths[static_cast<size_t>(Pick(static_cast<int>(paths.size())))];
}

// A name not yet taken in `directory`, or "?" when all are.
std::string CrashWorkload::FreeName(const std::string& directory)
{
    std::vector<std::string> free;
    for (const char* name : NAMES) {
        if (names_.count(directory + "/" + name) == 0)
            free.push_back(name);
    }
    return free.empty() ? "?" : free[static_cast<size_t>(Pick(static_cast<int>(free.size())))];
}

// Relies on names_ being ordered: the first key after `path` is one of its descendants if it has
// any.
bool CrashWorkload::IsEmptyDirectory(const std::string& path) const
{
    auto next = names_.upper_bound(path);
    return next == names_.end() || !is_within(next->first, path);
}

Bytes CrashWorkload::RandomBytes(size_t size)
{
    // One byte per draw from random_, so the contents depend only on the seed and the order of
    // draws.
    Bytes bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random_());
    return bytes;
}

void CrashWorkload::Record(const std::string& description, size_t writes_before)
{
    // writes_before is the count taken before the call, and the current count is the count after
    // it.
    steps_.push_back(Step{description, writes_before, write_count_(), names_});
}

bool CrashWorkload::Succeeded(int status, const std::string& description)
{
    EXPECT_EQ(status, 0) << description;
    return status == 0;
}

void CrashWorkload::MakeDurable(int node, size_t writes_after)
{
    // Points at the most recent step, so callers must Record first. The content is the model's
    // bytes at this moment.
    durable_.push_back(DurableFile{node, steps_.size() - 1, writes_after, nodes_[node].content});
}

bool CrashWorkload::Create()
{
    std::string directory = PickPath(true, false);
    std::string name = FreeName(directory);
    // A file in "/a/b" (depth 2) lands at depth 3; one in "/a/b/c" is refused.
    if (name == "?" || depth_of(directory) >= MAX_DEPTH)
        return false;
    std::string path = directory + "/" + name;
    // The new file may be empty or up to three blocks long.
    Bytes content = RandomBytes(static_cast<size_t>(Pick(static_cast<int>(3 * block_size_))));
    std::string description = "create " + path + " (" + std::to_string(content.size()) + " bytes)";
    // Counting before the call lets a crash in the middle of this operation be matched to this
    // step.
    size_t before = write_count_();
    if (!Succeeded(calls_->Create(path, content), description))
        return false;
    // The model changes only once the call has succeeded.
    int node = next_file_++;
    names_[path] = node;
    nodes_[node] = Node{false, content};
    NoteDataChange(node);
    Record(description, before);
    return true;
}

bool CrashWorkload::Write()
{
    std::string path = PickPath(false, true);
    if (path == "?")
        return false;
    Node& node = nodes_[names_[path]];
    // The offset may lie up to a block past the end, leaving a hole the model fills with zeros.
    // For example, 4 bytes at 15 in a 10-byte file give 19 bytes, with 10 to 14 zero.
    size_t offset = static_cast<size_t>(Pick(static_cast<int>(node.content.size() + block_size_)));
    Bytes data = RandomBytes(1 + static_cast<size_t>(Pick(static_cast<int>(2 * block_size_))));
    std::string description = "write " + std::to_string(data.size()) + " bytes at "
        + std::to_string(offset) + " of " + path;
    size_t before = write_count_();
    if (!Succeeded(calls_->Write(path, static_cast<int64_t>(offset), data), description))
        return false;
    if (node.content.size() < offset + data.size())
        node.content.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), node.content.begin() + static_cast<ptrdiff_t>(offset));
    NoteDataChange(names_[path]);
    Record(description, before);
    return true;
}

bool CrashWorkload::Truncate()
{
    std::string path = PickPath(false, true);
    if (path == "?")
        return false;
    Node& node = nodes_[names_[path]];
    // The new size may shrink the file or grow it by less than a block; growth is zero-filled in
    // the model.
    size_t size = static_cast<size_t>(Pick(static_cast<int>(node.content.size() + block_size_)));
    std::string description = "truncate " + path + " to " + std::to_string(size);
    size_t before = write_count_();
    if (!Succeeded(calls_->Truncate(path, static_cast<int64_t>(size)), description))
        return false;
    node.content.resize(size, 0);
    NoteDataChange(names_[path]);
    Record(description, before);
    return true;
}

bool CrashWorkload::MakeDirectory()
{
    std::string directory = PickPath(true, false);
    std::string name = FreeName(directory);
    // Directories stop one level short of MAX_DEPTH so a file can still be created inside them.
    if (name == "?" || depth_of(directory) >= MAX_DEPTH - 1)
        return false;
    std::string path = directory + "/" + name;
    size_t before = write_count_();
    if (!Succeeded(calls_->MakeDirectory(path), "mkdir " + path))
        return false;
    int node = next_directory_--;
    names_[path] = node;
    nodes_[node] = Node{true, {}};
    Record("mkdir " + path, before);
    return true;
}

void CrashWorkload::MovePath(const std::string& from, const std::string& to)
{
    NameSpace moved;
    // Entries under `from` are erased and gathered first, then inserted under `to`, so renamed
    // keys are not met again by this loop.
    for (auto entry = names_.begin(); entry != names_.end();) {
        if (is_within(entry->first, from)) {
            moved[to + entry->first.substr(from.size())] = entry->second;
            entry = names_.erase(entry);
        } else {
            ++entry;
        }
    }
    for (const auto& [path, node] : moved)
        names_[path] = node;
}

bool CrashWorkload::Rename()
{
    std::string from = PickPath(true, true);
    std::string directory = PickPath(true, false);
    // Refuses the root, picked as an empty path, and moving a directory into itself or below it.
    if (from.empty() || is_within(directory, from))
        return false;
    bool file = names_[from] > 0;
    // A file may replace another file; otherwise the name must be free.
    std::string name = file && Pick(3) == 0 ? NAMES[Pick(5)] : FreeName(directory);
    std::string to = directory + "/" + name;
    auto target = names_.find(to);
    // Refuses a full target directory, a rename onto itself and replacing a directory.
    if (name == "?" || to == from || (target != names_.end() && target->second < 0))
        return false;
    // The deepest descendant's depth below `from` must still fit. For example, "/a" holding
    // "/a/b/c" gives 2, so moving it to "/d/e" (depth 2) would reach 4 and is refused.
    int subtree_depth = 0;
    for (const auto& [path, node] : names_) {
        if (is_within(path, from))
            subtree_depth = std::max(subtree_depth, depth_of(path) - depth_of(from));
    }
    if (depth_of(to) + subtree_depth > MAX_DEPTH)
        return false;
    bool replaced = target != names_.end();
    std::string description = "rename " + from + " to " + to + (replaced ? " (replacing it)" : "");
    size_t before = write_count_();
    if (!Succeeded(calls_->Rename(from, to), description))
        return false;
    // The replaced file's node leaves the name space, so its durable records are no longer
    // checked.
    if (replaced)
        names_.erase(target);
    MovePath(from, to);
    Record(description, before);
    return true;
}

bool CrashWorkload::Unlink()
{
    std::string path = PickPath(false, true);
    if (path == "?")
        return false;
    size_t before = write_count_();
    if (!Succeeded(calls_->Unlink(path), "unlink " + path))
        return false;
    // Only the name is dropped; the node stays in nodes_.
    names_.erase(path);
    Record("unlink " + path, before);
    return true;
}

bool CrashWorkload::RemoveDirectory()
{
    std::string path = PickPath(true, false);
    // The root and non-empty directories are never removed.
    if (path.empty() || !IsEmptyDirectory(path))
        return false;
    size_t before = write_count_();
    if (!Succeeded(calls_->RemoveDirectory(path), "rmdir " + path))
        return false;
    names_.erase(path);
    Record("rmdir " + path, before);
    return true;
}

bool CrashWorkload::ChangeMode()
{
    std::string path = PickPath(true, true);
    // Owner bits stay 0700 with a random value below 0100 added. The model keeps no modes, so this
    // step changes only the write counts.
    uint32_t mode = static_cast<uint32_t>(0700 | Pick(0100));
    size_t before = write_count_();
    if (!Succeeded(calls_->ChangeMode(path, mode), "chmod " + path))
        return false;
    Record("chmod " + (path.empty() ? std::string("/") : path), before);
    return true;
}

bool CrashWorkload::WriteAttribute()
{
    std::string path = PickPath(true, true);
    // Small values stay in the inode; large ones go to the attribute
    // directory.
    int size = Pick(2) == 0 ? Pick(40) : Pick(static_cast<int>(block_size_));
    Bytes value = RandomBytes(1 + static_cast<size_t>(size));
    // Only three attribute names are used, so later writes often reuse a name already set on the
    // same path.
    std::string name = std::string("crash:") + NAMES[Pick(3)];
    std::string description = "attribute " + name + " of " + (path.empty() ? "/" : path) + " ("
        + std::to_string(value.size()) + " bytes)";
    size_t before = write_count_();
    if (!Succeeded(calls_->WriteAttribute(path, name, value), description))
        return false;
    Record(description, before);
    return true;
}

bool CrashWorkload::SyncFile()
{
    std::string path = PickPath(false, true);
    if (path == "?")
        return false;
    size_t before = write_count_();
    if (!Succeeded(calls_->SyncFile(path), "fsync " + path))
        return false;
    // Record comes first so the durable entry points at the fsync step, and its count is taken
    // once the fsync has returned.
    Record("fsync " + path, before);
    if (calls_->FsyncIsDurable())
        MakeDurable(names_[path], write_count_());
    return true;
}

bool CrashWorkload::SyncVolume()
{
    size_t before = write_count_();
    if (!Succeeded(calls_->SyncVolume(), "sync"))
        return false;
    Record("sync", before);
    // Each file named now becomes durable, when SyncIsDurable, at the write count after the sync.
    for (const auto& [path, node] : names_) {
        if (node > 0 && calls_->SyncIsDurable())
            MakeDurable(node, write_count_());
    }
    return true;
}

}  // namespace crash_test
