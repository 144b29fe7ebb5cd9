/*
 * Judges a crash image in two stages. recover_volume mounts it through the test kernel, walks the
 * tree to collect each path's kind and each file's bytes, and runs the checker through a
 * descriptor on the mount; after unmount it checks the image itself. judge_crash_state goes on
 * only if that passed, and compares what was read against the workload's recorded steps. The
 * comparison accepts a step between the last one a completed sync made durable and the last one
 * whose writes had begun, if its paths and kinds match exactly and its durable files hold their
 * recorded bytes. Otherwise it reports either the lost content or every candidate name space.
 */
#include "tests/crash/crash_verdict.h"

#include "kernel/open_mode.h"
#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/volume_check.h"
#include "tools/wfs/check_run.h"
#include "vfs/descriptor_calls.h"
#include "vfs/dirent.h"
#include "vfs/entry_calls.h"
#include "vfs/stat_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace crash_test {

namespace {

// Asks for each chunk at an offset equal to the bytes gathered so far. A read of 0 is end of file;
// a negative one is recorded as a failure and also stops the loop. When the open fails, an empty
// result comes back.
Bytes read_file(const std::string& path)
{
    Bytes bytes;
    int fd = fssh::kern_open(-1, path.c_str(), fssh::FSSH_O_RDONLY, 0);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return bytes;
    uint8_t buffer[16384];
    for (;;) {
        ssize_t read = fssh::kern_read(fd, static_cast<fssh::off_t>(bytes.size()), buffer,
                                       sizeof(buffer));
        EXPECT_GE(read, 0) << path;
        if (read <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + read);
    }
    EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
    return bytes;
}

// Walks `root + path` depth first and records entries under paths relative to the root that begin
// with "/", for example "/a/b". The root itself never appears, which matches kinds_of dropping the
// empty path.
void observe(const std::string& root, const std::string& path, VolumeContents* observed)
{
    int directory = fssh::kern_open_dir(-1, (root + path).c_str());
    EXPECT_GE(directory, 0) << path;
    if (directory < 0)
        return;
    alignas(8) char buffer[fssh::DIRENT_BUFFER_SIZE];
    fssh::kernel_dirent* entry = reinterpret_cast<fssh::kernel_dirent*>(buffer);
    std::vector<std::string> names;
    // Reads one entry at a time and gathers every name before closing, so no directory descriptor
    // stays open while the children are stat'ed and descended into.
    while (fssh::kern_read_dir(directory, entry, sizeof(buffer), 1) == 1) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    EXPECT_EQ(fssh::kern_close(directory), fssh::FSSH_OK);
    for (const std::string& name : names) {
        std::string child = path + "/" + name;
        fssh::kernel_stat stat{};
        EXPECT_EQ(fssh::kern_read_stat(-1, (root + child).c_str(), false, &stat, sizeof(stat)),
                  fssh::FSSH_OK)
            << child;
        bool is_directory = fssh::FSSH_S_ISDIR(stat.st_mode);
        observed->kinds[child] = is_directory;
        if (is_directory)
            observe(root, child, observed);
        else
            observed->contents[child] = read_file(root + child);
    }
}

// Puts a recorded name space in the form of VolumeContents::kinds: every path but the root's empty
// one, mapped to true when its node id is negative, which is how the workload marks directories.
std::map<std::string, bool> kinds_of(const NameSpace& names)
{
    std::map<std::string, bool> kinds;
    for (const auto& [path, node] : names) {
        if (!path.empty())
            kinds[path] = node < 0;
    }
    return kinds;
}

// Lists paths in map order with a slash after directories, e.g. " /a/ /a/b".
std::string describe(const std::map<std::string, bool>& kinds)
{
    std::string text;
    for (const auto& [path, directory] : kinds)
        text += " " + path + (directory ? "/" : "");
    return text.empty() ? " (empty)" : text;
}

// The steps whose name space the crash may show: from the last one made
// durable by a sync that returned within `writes`, to the last one that
// began before the crash.
std::pair<size_t, size_t> possible_steps(const CrashWorkload& workload, size_t writes)
{
    size_t lowest = 0;
    for (const DurableFile& file : workload.Durable()) {
        if (file.writes_after <= writes)
            lowest = std::max(lowest, file.step);
    }
    size_t highest = 0;
    const std::vector<Step>& steps = workload.Steps();
    for (size_t index = 1; index < steps.size(); index++) {
        // The test is strict because a step whose writes_before equals `writes` had issued none of
        // its writes within the state. For example, writes_before of 0, 3 and 7 with writes 5
        // gives highest 1. Index 0, the fresh volume, is only the default.
        if (steps[index].writes_before < writes)
            highest = index;
    }
    // The max keeps the window non-empty when the durable step issued no write before the crash.
    // An example is a sync whose writes_before and writes_after both equal `writes`, which fails
    // the strict test above.
    return {lowest, std::max(lowest, highest)};
}

// The durable files of step `shown`'s name space whose content is wrong, as
// text (empty when all are right).
std::string wrong_durable_files(const CrashWorkload& workload, size_t writes, size_t shown,
                                size_t highest, const VolumeContents& observed)
{
    std::string wrong;
    const NameSpace& names = workload.Steps()[shown].names;
    for (const DurableFile& file : workload.Durable()) {
        // Skips files whose sync had not returned within `writes`. It also skips files whose data
        // changed after their durable step up to `highest`, since the crash may show that change
        // partly written.
        if (file.writes_after > writes || workload.ChangedBetween(file.node, file.step, highest))
            continue;
        // Matches by node id, so a durable file renamed later is found under its new name. A node
        // not named in step `shown`, because it was unlinked or replaced, is not checked.
        auto entry = std::find_if(names.begin(), names.end(),
                                  [&](const auto& name) { return name.second == file.node; });
        if (entry == names.end())
            continue;
        auto content = observed.contents.find(entry->first);
        if (content == observed.contents.end() || content->second != file.content) {
            wrong += " " + entry->first + " (durable since step "
                + std::to_string(file.step) + ", " + std::to_string(file.content.size())
                + " bytes, read "
                + (content == observed.contents.end() ? std::string("nothing")
                                                      : std::to_string(content->second.size()))
                + " bytes)";
        }
    }
    return wrong;
}

// Accepts the first step in the window whose kinds match and whose durable files are intact. A
// match with wrong files does not end the search; the last such message is kept and reported only
// if no step passes.
void judge_name_space(const CrashWorkload& workload, size_t writes, const VolumeContents& observed)
{
    auto [lowest, highest] = possible_steps(workload, writes);
    const std::vector<Step>& steps = workload.Steps();
    std::string wrong_files;
    for (size_t index = lowest; index <= highest; index++) {
        if (kinds_of(steps[index].names) != observed.kinds)
            continue;
        std::string wrong = wrong_durable_files(workload, writes, index, highest, observed);
        if (wrong.empty())
            return;
        wrong_files = "as after step " + std::to_string(index) + ":" + wrong;
    }
    if (!wrong_files.empty()) {
        ADD_FAILURE() << "durable files lost their content " << wrong_files;
        return;
    }
    std::string possible;
    for (size_t index = lowest; index <= highest; index++) {
        possible += "\n  after step " + std::to_string(index) + " (" + steps[index].description
            + "):" + describe(kinds_of(steps[index].names));
    }
    ADD_FAILURE() << "the name space" << describe(observed.kinds)
                  << "\nis none the workload passed through between steps " << lowest << " and "
                  << highest << ":" << possible;
}

// Gathers the text of every checker callback, so an empty `faults` means neither callback ran.
struct CheckFindings : wfs_tool::check_listener {
    void NodeAtFault(const wfs::check_control& record, bool) override
    {
        char words[256];
        wfs_tool::describe_faults(record.errors, words, sizeof(words));
        faults += " inode " + std::to_string(record.inode) + ": " + words + ";";
    }
    void StepFailed(const wfs::check_control& record, fssh::status_code status) override
    {
        faults += " step at inode " + std::to_string(record.inode) + " failed ("
            + std::to_string(status) + ");";
    }
    std::string faults;
};

// The checker, read-only, through a descriptor on the mounted volume.
void expect_checker_clean(const wfs_test::KernelVolume& mounted)
{
    int fd = fssh::kern_open_dir(-1, mounted.mount_point().c_str());
    // An ASSERT failure returns from this function only; recover_volume carries on and still
    // unmounts.
    ASSERT_GE(fd, 0);
    CheckFindings findings;
    wfs_tool::check_outcome outcome;
    fssh::status_code status = wfs_tool::run_check(fd, 0, findings, &outcome);
    EXPECT_EQ(fssh::kern_close(fd), fssh::FSSH_OK);
    const wfs::check_statistics& stats = outcome.record.stats;
    EXPECT_EQ(status, fssh::FSSH_OK);
    // A clean run must end with FSSH_NOT_FOUND and leave zero faults left, zero missing and
    // already_set counts, and no callback text.
    EXPECT_EQ(outcome.end_status, fssh::FSSH_NOT_FOUND);
    EXPECT_TRUE(outcome.faults_left == 0 && stats.missing == 0 && stats.already_set == 0
                && findings.faults.empty())
        << "checker: " << outcome.faults_left << " faults left, " << stats.missing
        << " blocks missing, " << stats.already_set << " already set;" << findings.faults;
}

}  // namespace

VolumeContents recover_volume(const std::string& image_path)
{
    // Volume output is captured for the whole recovery and printed only when the test has failed,
    // so passing states stay quiet.
    testing::internal::CaptureStdout();
    VolumeContents observed;
    {
        wfs_test::KernelVolume mounted(image_path, 0, "wfs");
        if (mounted.status() == fssh::FSSH_OK) {
            // A volume still read-only after mounting counts as a log that did not replay.
            EXPECT_FALSE(mounted.volume().IsReadOnly()) << "the log did not replay";
            observe(mounted.mount_point(), "", &observed);
            expect_checker_clean(mounted);
        }
        // This check sits outside the branch so a failed mount is still reported. The unmount
        // happens when `mounted` leaves scope, before check_volume reads the image.
        EXPECT_EQ(mounted.status(), fssh::FSSH_OK) << "mount";
    }
    // HasFailure covers every failure of the current test so far. The caller's loop stops at the
    // first failed state, so here it reflects this state.
    if (!testing::Test::HasFailure())
        wfs_test::check_volume(image_path);
    std::string output = testing::internal::GetCapturedStdout();
    if (testing::Test::HasFailure())
        ADD_FAILURE() << "volume output:\n" << output;
    return observed;
}

void judge_crash_state(const std::string& image_path, const CrashWorkload& workload,
                       size_t writes)
{
    VolumeContents observed = recover_volume(image_path);
    // The name space is judged only after a clean recovery, since `observed` may otherwise be
    // partial.
    if (!testing::Test::HasFailure())
        judge_name_space(workload, writes, observed);
}

}  // namespace crash_test
