/*
 * Drives the check's control requests on a kernel descriptor and tallies what each step reports.
 * run_check sends the begin request with the repair flags and repeats the step request until it
 * answers FSSH_NOT_FOUND. It then sends the end request. Each successful step goes through
 * count_node, and the bitmap is counted once, after the end request. A node counts as mended only
 * when its step succeeded and every fault bit on it is one the requested flags can repair.
 */
#include "tools/wfs/check_run.h"

#include "vfs/descriptor_calls.h"

#include <cstdio>
#include <cstring>

namespace wfs_tool {

namespace {

struct fault_word {
    uint32_t bit;
    const char* text;
};

// Sets the order of the words in describe_faults' text; fault bits not in this table are not
// shown.
constexpr fault_word FAULT_WORDS[] = {
    {wfs::CHECK_BLOCKS_ALREADY_SET, "blocks already set"},
    {wfs::CHECK_INVALID_BLOCK_RUN, "invalid block run"},
    {wfs::CHECK_COULD_NOT_OPEN, "could not be opened"},
    {wfs::CHECK_WRONG_KIND, "wrong kind for its directory"},
    {wfs::CHECK_NAMES_DIFFER, "names differ"},
    {wfs::CHECK_TREE_FAULTS, "tree faults"},
    {wfs::CHECK_INDEX_ENTRIES, "index entries missing or extra"},
};

// Faults a repair option can mend; the step's status tells whether it did.
uint32_t mendable_faults(uint32_t flags)
{
    uint32_t faults = 0;
    if ((flags & wfs::CHECK_FIX_NAMES) != 0)
        faults |= wfs::CHECK_NAMES_DIFFER;
    if ((flags & wfs::CHECK_FIX_ENTRIES) != 0)
        faults |= wfs::CHECK_COULD_NOT_OPEN;
    // A wrong kind is mendable only when both the bitmap and wrong-kind repairs were asked for;
    // CHECK_FIX_WRONG_KIND alone leaves it counted as left.
    if ((flags & (wfs::CHECK_FIX_BITMAP | wfs::CHECK_FIX_WRONG_KIND))
        == (wfs::CHECK_FIX_BITMAP | wfs::CHECK_FIX_WRONG_KIND)) {
        faults |= wfs::CHECK_WRONG_KIND;
    }
    // The index pass rebuilds the index; a failure there is a failed step.
    if ((flags & wfs::CHECK_FIX_TREES) != 0)
        faults |= wfs::CHECK_INDEX_ENTRIES;
    return faults;
}

void count_node(const wfs::check_control& record, uint32_t flags, check_listener& listener,
                check_outcome* outcome)
{
    // Every successful step counts as a node and updates the progress display, with or without
    // faults.
    outcome->nodes++;
    listener.Progress(record, outcome->nodes);
    if (record.errors == 0)
        return;
    outcome->error_bits |= record.errors;
    // Under CHECK_REPAIR_ALL, a node with names-differ and tree-faults is left: tree faults are
    // not mendable, so the mask leaves a bit set.
    bool mended = record.status == fssh::FSSH_OK
        && (record.errors & ~mendable_faults(flags)) == 0;
    if (mended)
        outcome->faults_mended++;
    else
        outcome->faults_left++;
    listener.NodeAtFault(record, mended);
}

// Bitmap disagreements count as a single fault in total, however many blocks are involved; blocks
// claimed twice do not count here.
void count_bitmap(const wfs::check_control& record, uint32_t flags, check_outcome* outcome)
{
    if (record.stats.missing == 0 && record.stats.freed == 0)
        return;
    // The stop request clears the options on a volume that cannot be written.
    bool written = (flags & wfs::CHECK_FIX_BITMAP) != 0
        && (record.flags & wfs::CHECK_FIX_BITMAP) != 0
        && outcome->end_status == fssh::FSSH_NOT_FOUND && outcome->faults_left == 0;
    if (written)
        outcome->faults_mended++;
    else
        outcome->faults_left++;
}

}  // namespace

fssh::status_code run_check(int fd, uint32_t flags, check_listener& listener,
                            check_outcome* outcome)
{
    // The record starts zeroed, apart from its magic and flags, and the same record is passed
    // through every later request.
    wfs::check_control record{};
    record.magic = wfs::CHECK_MAGIC;
    record.flags = flags;
    fssh::status_code status = fssh::kern_ioctl(fd, CONTROL_CHECK_BEGIN, &record, sizeof(record));
    // A failed begin returns at once and leaves the outcome untouched.
    if (status != fssh::FSSH_OK)
        return status;
    for (;;) {
        status = fssh::kern_ioctl(fd, CONTROL_CHECK_STEP, &record, sizeof(record));
        if (status == fssh::FSSH_NOT_FOUND)
            break;
        if (status != fssh::FSSH_OK) {
            // A failed step counts as a fault left, and the loop goes on to the next step.
            outcome->failed_steps++;
            outcome->faults_left++;
            listener.StepFailed(record, status);
            continue;
        }
        count_node(record, flags, listener, outcome);
    }
    // The end request is sent after every walk that began.
    outcome->end_status = status;
    status = fssh::kern_ioctl(fd, CONTROL_CHECK_END, &record, sizeof(record));
    outcome->record = record;
    // If the end request fails, its record is kept but the bitmap is not counted.
    if (status != fssh::FSSH_OK)
        return status;
    count_bitmap(record, flags, outcome);
    return fssh::FSSH_OK;
}

void describe_faults(uint32_t errors, char* buffer, size_t size)
{
    if (size == 0)
        return;
    // Zero errors give an empty string.
    buffer[0] = '\0';
    size_t used = 0;
    for (const fault_word& word : FAULT_WORDS) {
        if ((errors & word.bit) == 0)
            continue;
        int written = snprintf(buffer + used, size - used, "%s%s", used == 0 ? "" : ", ",
                               word.text);
        // Text that does not fit stops the loop, but snprintf has already written the cut piece.
        // With size 20, "blocks already set" uses 18 characters, and the next word leaves "blocks
        // already set," in the buffer.
        if (written < 0 || static_cast<size_t>(written) >= size - used)
            return;
        used += static_cast<size_t>(written);
    }
}

}  // namespace wfs_tool
