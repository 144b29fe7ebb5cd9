#pragma once

// The one lock around the in-process kernel while wfsmount serves a mount.
// The kernel is written for a single thread; libfuse's loop and the control
// channel each run on their own, so every FUSE operation and every control
// request holds this lock while it is in the kernel. A check holds it from
// its start to its end: changes (and reads) wait until it is over.

#include <fuse.h>

namespace wfsmount {

// Holds the kernel lock for its scope. Not recursive: never nest two.
class KernelLock {
public:
    KernelLock();
    // Runs the release work (see set_kernel_release_work()), then unlocks.
    ~KernelLock();
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;
};

// `work` runs at the end of every hold, still under the lock: what a change
// left to do once the kernel is consistent again (live query announcements
// become lines while the paths they name still exist). Null: none. Called
// under the lock.
void set_kernel_release_work(void (*work)());

// Makes every operation set in `operations` run under the kernel lock.
void serialize_operations(fuse_operations* operations);

}  // namespace wfsmount
