// Power cuts at every stage of the journal's work: each state a crash can
// leave on the device (every write up to a flush, plus any subset of the
// writes after it) must mount, replay to what a prefix of the committed
// transactions explains, and keep every transaction that was durable.

#include "block_cache/cached_block_holder.h"
#include "tests/support/crash_recorder.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/volume_image.h"
#include "wfs/format/super_block.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::CrashRecorder;
using wfs_test::Bytes;
using wfs_test::ImageFile;
using wfs_test::MountedVolume;
using wfs_test::pattern;
using wfs_test::VolumeImage;

using namespace wfs_test::small_volume;
constexpr int64_t DATA = 1000;
constexpr uint32_t RANDOM_SUBSETS = 4;
constexpr size_t REPLAY_CRASH_SAMPLES = 8;

// One committed transaction: `count` blocks from DATA + `first` get the
// transaction's version (its index + 1). Enough log blocks to go round the
// log area once; one transaction is large enough to be logged at once.
struct Change {
    int64_t first;
    int64_t count;
    bool sync;  // Sync after it
};
constexpr Change WORKLOAD[] = {
    {0, 100, true}, {50, 100, true}, {120, 100, false}, {0, 30, true},
    {200, 150, true}, {10, 249, false}, {300, 5, false}, {0, 1, false},
};
constexpr int VERSIONS = static_cast<int>(std::size(WORKLOAD));
constexpr int64_t TRACKED_BLOCKS = 350;

// Content of the tracked blocks once versions 1 to `version` are committed.
Bytes expected_blocks(int version)
{
    Bytes blocks(TRACKED_BLOCKS * BLOCK_SIZE, 0);
    for (int index = 0; index < version; index++) {
        const Change& change = WORKLOAD[index];
        for (int64_t block = change.first; block < change.first + change.count; block++) {
            Bytes content = pattern(DATA + block, static_cast<uint32_t>(index + 1), BLOCK_SIZE);
            std::copy(content.begin(), content.end(), blocks.begin() + block * BLOCK_SIZE);
        }
    }
    return blocks;
}

// The version whose content the tracked blocks of the image hold, or -1.
int version_shown(const ImageFile& image)
{
    Bytes blocks = image.Read(DATA * BLOCK_SIZE, TRACKED_BLOCKS * BLOCK_SIZE);
    for (int version = VERSIONS; version >= 0; version--) {
        if (blocks == expected_blocks(version))
            return version;
    }
    return -1;
}

enum class WriteKind { log, super_block, home };

WriteKind kind_of(const test_support::RecordedWrite& write)
{
    if (write.offset == wfs::SUPER_BLOCK_OFFSET)
        return WriteKind::super_block;
    off_t log_first = LOG_START_BLOCK * BLOCK_SIZE;
    off_t log_end = (LOG_START_BLOCK + LOG_SIZE) * BLOCK_SIZE;
    return write.offset >= log_first && write.offset < log_end ? WriteKind::log : WriteKind::home;
}

// The stages a crash can interrupt.
enum class Stage { after_log_write, after_super_block_write, after_home_write, during_replay,
    after_unmount, after_format, during_format };

struct CrashCase {
    const char* name;
    Stage stage;
    bool random_subsets;  // false: only the writes before the last flush survive
};

void PrintTo(const CrashCase& crash, std::ostream* stream)
{
    *stream << crash.name;
}

// A run of the workload, recorded write by write.
struct Recording {
    std::unique_ptr<CrashRecorder> recorder;
    // Writes made when each version's Done was called, and when it was
    // known to be on stable storage (after a Sync, a log write at once or
    // the unmount).
    std::vector<size_t> commit_started;
    std::vector<size_t> durable_at;
};

class CrashOrderTest : public testing::TestWithParam<CrashCase> {
protected:
    void SetUp() override { ASSERT_EQ(image_.format_status(), fssh::FSSH_OK); }

    Recording RecordWorkload()
    {
        Recording recording;
        recording.recorder = std::make_unique<CrashRecorder>(image_.path());
        CrashRecorder& recorder = *recording.recorder;
        recorder_ = &recorder;
        recording.durable_at.assign(VERSIONS, SIZE_MAX);
        testing::internal::CaptureStdout();
        {
            MountedVolume volume(image_.path());
            EXPECT_EQ(volume.status(), fssh::FSSH_OK);
            int undurable_from = 0;
            for (int index = 0; index < VERSIONS; index++) {
                recording.commit_started.push_back(Commit(volume.volume(), index));
                bool logged = volume->GetJournal()->UnwrittenTransactions() == 0;
                if (WORKLOAD[index].sync) {
                    EXPECT_EQ(volume->Sync(), fssh::FSSH_OK);
                }
                if (WORKLOAD[index].sync || logged) {
                    for (; undurable_from <= index; undurable_from++)
                        recording.durable_at[undurable_from] = recorder.WriteCount();
                }
            }
            volume.Unmount();
            for (; undurable_from < VERSIONS; undurable_from++)
                recording.durable_at[undurable_from] = recorder.WriteCount();
        }
        testing::internal::GetCapturedStdout();
        recorder_ = nullptr;
        return recording;
    }

    size_t Commit(wfs::Volume& volume, int index)
    {
        const Change& change = WORKLOAD[index];
        wfs::Transaction transaction(&volume, 0);
        for (int64_t block = change.first; block < change.first + change.count; block++) {
            fssh::CachedBlockHolder holder(volume.BlockCache());
            EXPECT_EQ(holder.SetToWritable(DATA + block, transaction.ID()), fssh::FSSH_OK);
            Bytes content = pattern(DATA + block, static_cast<uint32_t>(index + 1), BLOCK_SIZE);
            memcpy(holder.WritableData(), content.data(), BLOCK_SIZE);
        }
        size_t started = recorder_->WriteCount();
        EXPECT_EQ(transaction.Done(), fssh::FSSH_OK);
        return started;
    }

    // Crash points of the recorded run: the write counts after each write of
    // the stage's kind that ends a series of such writes.
    static std::vector<size_t> CrashPoints(const CrashRecorder& recorder, Stage stage)
    {
        const auto& writes = recorder.Writes();
        std::vector<size_t> points;
        if (stage == Stage::during_replay) {
            // Replay writes home blocks, then the superblock: a sample of
            // the home writes and every write from the last one on.
            size_t stride = std::max<size_t>(1, writes.size() / REPLAY_CRASH_SAMPLES);
            for (size_t count = 1; count + 2 < writes.size(); count += stride)
                points.push_back(count);
            for (size_t count = writes.size() >= 2 ? writes.size() - 2 : 1; count <= writes.size(); count++)
                points.push_back(count);
            return points;
        }
        if (stage == Stage::during_format) {
            for (size_t count = 0; count <= writes.size(); count++)
                points.push_back(count);
            return points;
        }
        if (stage == Stage::after_unmount || stage == Stage::after_format) {
            points.push_back(writes.size());
            return points;
        }
        WriteKind kind = stage == Stage::after_log_write ? WriteKind::log
            : stage == Stage::after_super_block_write    ? WriteKind::super_block
                                                         : WriteKind::home;
        for (size_t index = 0; index < writes.size(); index++) {
            bool ends_series = index + 1 == writes.size() || kind_of(writes[index + 1]) != kind
                || kind == WriteKind::super_block;
            if (kind_of(writes[index]) == kind && ends_series)
                points.push_back(index + 1);
        }
        return points;
    }

    // Every crash state the case keeps at `point` writes.
    static std::vector<Bytes> CrashStates(const CrashRecorder& recorder, size_t point,
        bool random_subsets)
    {
        size_t durable = recorder.DurableWrites(point);
        std::vector<Bytes> states;
        if (!random_subsets) {
            states.push_back(recorder.StateAfter(durable));
            return states;
        }
        for (uint32_t seed = 1; seed <= RANDOM_SUBSETS; seed++)
            states.push_back(recorder.StateWithSubset(durable, point, seed * 7919 + point));
        return states;
    }

    // Mounts the crash state and unmounts it again; returns the version it
    // shows then, or -1 when it did not mount cleanly.
    int Recover(const Bytes& state)
    {
        std::string path = scratch_ / "crashed.img";
        CrashRecorder::WriteFile(path, state);
        testing::internal::CaptureStdout();
        bool clean_mount;
        {
            MountedVolume volume(path);
            clean_mount = volume.status() == fssh::FSSH_OK && !volume->IsReadOnly();
        }
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(clean_mount) << output;
        ImageFile crashed(path);
        wfs::disk_super_block super_block = crashed.SuperBlock();
        EXPECT_EQ(super_block.log_start, super_block.log_end);
        EXPECT_EQ(super_block.flags, wfs::VOLUME_CLEAN);
        return clean_mount ? version_shown(crashed) : -1;
    }

    // The lowest and highest version a crash at `point` writes may show.
    static int DurableVersion(const Recording& recording, size_t durable_writes)
    {
        int version = 0;
        for (int index = 0; index < VERSIONS; index++) {
            if (recording.recorder->DurableWrites(recording.durable_at[index]) <= durable_writes)
                version = index + 1;
        }
        return version;
    }
    static int StartedVersion(const Recording& recording, size_t point)
    {
        int version = 0;
        for (int index = 0; index < VERSIONS; index++) {
            if (recording.commit_started[index] < point)
                version = index + 1;
        }
        return version;
    }

    void CheckWorkloadCrashes(Stage stage, bool random_subsets);
    void CheckReplayCrashes(bool random_subsets);
    void CheckFormatCrashes(Stage stage, bool random_subsets);

    VolumeImage image_{BLOCK_SIZE, SIZE};
    test_support::ScratchFolder scratch_;
    // The recorder of the workload while it runs.
    CrashRecorder* recorder_ = nullptr;
};

void CrashOrderTest::CheckWorkloadCrashes(Stage stage, bool random_subsets)
{
    Recording recording = RecordWorkload();
    const CrashRecorder& recorder = *recording.recorder;
    std::vector<size_t> points = CrashPoints(recorder, stage);
    ASSERT_FALSE(points.empty());
    size_t last_durable = SIZE_MAX;
    for (size_t point : points) {
        // Without random subsets, points after the same flush leave the same
        // state.
        if (!random_subsets && recorder.DurableWrites(point) == last_durable)
            continue;
        last_durable = recorder.DurableWrites(point);
        int lowest = DurableVersion(recording, recorder.DurableWrites(point));
        int highest = StartedVersion(recording, point);
        for (const Bytes& state : CrashStates(recorder, point, random_subsets)) {
            int shown = Recover(state);
            ASSERT_GE(shown, lowest) << "crash after " << point << " writes";
            ASSERT_LE(shown, highest) << "crash after " << point << " writes";
        }
    }
}

void CrashOrderTest::CheckReplayCrashes(bool random_subsets)
{
    // A crash right after the superblock named the large transaction's
    // entry, before any of its home blocks were written.
    Bytes pending;
    int replayed_version = 0;
    {
        Recording recording = RecordWorkload();
        const CrashRecorder& recorder = *recording.recorder;
        const auto& writes = recorder.Writes();
        size_t large = 5;
        for (size_t index = recording.commit_started[large]; index < writes.size(); index++) {
            if (kind_of(writes[index]) == WriteKind::super_block) {
                pending = recorder.StateAfter(index + 1);
                break;
            }
        }
        replayed_version = static_cast<int>(large) + 1;
    }
    ASSERT_FALSE(pending.empty());
    std::string path = scratch_ / "pending.img";
    CrashRecorder::WriteFile(path, pending);
    ASSERT_NE(ImageFile(path).SuperBlock().log_start, ImageFile(path).SuperBlock().log_end);

    CrashRecorder recorder(path);
    testing::internal::CaptureStdout();
    {
        MountedVolume volume(path);
        EXPECT_EQ(volume.status(), fssh::FSSH_OK);
    }
    testing::internal::GetCapturedStdout();
    std::vector<size_t> points = CrashPoints(recorder, Stage::during_replay);
    ASSERT_FALSE(points.empty());
    for (size_t point : points) {
        for (const Bytes& state : CrashStates(recorder, point, random_subsets))
            ASSERT_EQ(Recover(state), replayed_version) << "crash after " << point << " writes";
    }
}

// A crash while formatting leaves either no volume at all (the old superblock
// is wiped first, the new one written last) or the whole new one.
void CrashOrderTest::CheckFormatCrashes(Stage stage, bool random_subsets)
{
    test_support::ScratchImage blank(static_cast<uint64_t>(SIZE));
    ASSERT_TRUE(blank.created());
    CrashRecorder recorder(blank.path());
    int device = fssh::fssh_open(blank.path().c_str(), fssh::FSSH_O_RDWR, 0);
    ASSERT_GE(device, 0);
    {
        wfs::Volume volume(nullptr, wfs::VOLUME_NODE_OPS);
        ASSERT_EQ(volume.Format(device, "crash", BLOCK_SIZE, wfs::FORMAT_NO_INDICES), fssh::FSSH_OK);
    }
    EXPECT_EQ(fssh::fssh_close(device), fssh::FSSH_OK);
    Bytes bitmap = ImageFile(blank.path()).ReadBlock(1, BLOCK_SIZE);

    std::vector<size_t> points = CrashPoints(recorder, stage);
    for (size_t point : points) {
        for (const Bytes& state : CrashStates(recorder, point, random_subsets)) {
            wfs::disk_super_block super_block;
            memcpy(&super_block, state.data() + wfs::SUPER_BLOCK_OFFSET, sizeof(super_block));
            if (stage == Stage::during_format && !wfs::super_block_has_magic(super_block))
                continue;
            ASSERT_EQ(Recover(state), 0) << "crash after " << point << " writes";
            EXPECT_EQ(ImageFile(scratch_ / "crashed.img").ReadBlock(1, BLOCK_SIZE), bitmap);
        }
    }
}

TEST_P(CrashOrderTest, EveryCrashStateReplaysToACommittedPrefixAndKeepsWhatWasDurable)
{
    const CrashCase& crash = GetParam();
    switch (crash.stage) {
        case Stage::during_replay:
            CheckReplayCrashes(crash.random_subsets);
            break;
        case Stage::after_format:
        case Stage::during_format:
            CheckFormatCrashes(crash.stage, crash.random_subsets);
            break;
        default:
            CheckWorkloadCrashes(crash.stage, crash.random_subsets);
            break;
    }
}

const CrashCase crash_cases[] = {
    {"AfterLogWrite", Stage::after_log_write, false},
    {"AfterLogWriteRandomSubsets", Stage::after_log_write, true},
    {"AfterSuperBlockWrite", Stage::after_super_block_write, false},
    {"AfterSuperBlockWriteRandomSubsets", Stage::after_super_block_write, true},
    {"AfterLastHomeWrite", Stage::after_home_write, false},
    {"AfterLastHomeWriteRandomSubsets", Stage::after_home_write, true},
    {"DuringReplay", Stage::during_replay, false},
    {"DuringReplayRandomSubsets", Stage::during_replay, true},
    {"AfterUnmount", Stage::after_unmount, false},
    {"AfterUnmountRandomSubsets", Stage::after_unmount, true},
    {"AfterFormat", Stage::after_format, false},
    {"AfterFormatRandomSubsets", Stage::after_format, true},
    {"DuringFormat", Stage::during_format, false},
    {"DuringFormatRandomSubsets", Stage::during_format, true},
};

INSTANTIATE_TEST_SUITE_P(Stages, CrashOrderTest, testing::ValuesIn(crash_cases),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
