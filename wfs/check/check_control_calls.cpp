/*
 * Drives a check by keeping one CheckVisitor on the volume. begin_check creates it, copies the
 * caller's record in, starts it and copies the record back, and only then registers it with its
 * owner. step_check and end_check act only on that registered visitor, and only for that owner.
 * Each step marks the calling thread as the volume's check thread for exactly the duration of
 * AdvanceCheck. Ending or aborting stops the check, then clears the volume's visitor and check
 * thread before the visitor is deleted.
 */
#include "wfs/check/check_control_calls.h"

#include "kernel/debug.h"
#include "kernel/thread.h"
#include "vfs/user_memory.h"
#include "wfs/check/check_visitor.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

fssh::status_code copy_out(void* buffer, CheckVisitor* visitor)
{
    // Any failure of the copy is reported as FSSH_BAD_ADDRESS.
    return fssh::user_memcpy(buffer, &visitor->Control(), sizeof(check_control))
            == fssh::FSSH_OK
        ? fssh::FSSH_OK
        : fssh::FSSH_BAD_ADDRESS;
}

// The running check of `owner`: FSSH_NOT_INITIALIZED without a check,
// FSSH_NOT_PERMITTED for a check another file started.
fssh::status_code owned_check(Volume* volume, void* owner, size_t length,
                              CheckVisitor** visitor)
{
    *visitor = volume->GetCheckVisitor();
    if (*visitor == nullptr)
        return fssh::FSSH_NOT_INITIALIZED;
    // The owner is checked before the size, so a wrong owner gets FSSH_NOT_PERMITTED whatever
    // length it passed.
    if ((*visitor)->Owner() != owner)
        return fssh::FSSH_NOT_PERMITTED;
    if (length != sizeof(check_control))
        return fssh::FSSH_INVALID_ARGUMENT;
    return fssh::FSSH_OK;
}

void release_check(Volume* volume, CheckVisitor* visitor)
{
    // The volume stops pointing at the visitor before the visitor is deleted, so no later request
    // can find it.
    volume->SetCheckVisitor(nullptr);
    volume->SetCheckThread(fssh::NO_THREAD);
    delete visitor;
}

}  // namespace

fssh::status_code begin_check(Volume* volume, void* owner, void* buffer, size_t length)
{
    if (volume->GetCheckVisitor() != nullptr)
        return fssh::FSSH_BUSY;
    if (length != sizeof(check_control))
        return fssh::FSSH_INVALID_ARGUMENT;
    CheckVisitor* visitor = new (std::nothrow) CheckVisitor(volume);
    if (visitor == nullptr)
        return fssh::FSSH_NO_MEMORY;
    fssh::status_code status = fssh::FSSH_OK;
    if (fssh::user_memcpy(&visitor->Control(), buffer, sizeof(check_control)) != fssh::FSSH_OK)
        status = fssh::FSSH_BAD_ADDRESS;
    if (status == fssh::FSSH_OK)
        status = visitor->StartCheck();
    if (status == fssh::FSSH_OK)
        status = copy_out(buffer, visitor);
    // A start that fails at any stage is stopped and deleted before the volume learns of it, so
    // nothing is left registered.
    if (status != fssh::FSSH_OK) {
        visitor->Stop();
        delete visitor;
        return status;
    }
    // Owner and volume are set only after the record has been copied back, which is the last step
    // that can fail.
    visitor->SetOwner(owner);
    volume->SetCheckVisitor(visitor);
    return fssh::FSSH_OK;
}

fssh::status_code step_check(Volume* volume, void* owner, void* buffer, size_t length)
{
    CheckVisitor* visitor;
    fssh::status_code status = owned_check(volume, owner, length, &visitor);
    if (status != fssh::FSSH_OK)
        return status;
    // Errors and status are cleared so that the record copied out describes this step alone.
    visitor->Control().errors = 0;
    visitor->Control().status = fssh::FSSH_OK;
    // Only what the step itself does may change the volume.
    volume->SetCheckThread(fssh::thread_find(nullptr));
    status = visitor->AdvanceCheck();
    volume->SetCheckThread(fssh::NO_THREAD);
    // When the check is over, the call returns without copying the record out.
    if (status == fssh::FSSH_NOT_FOUND)
        return status;
    // A failed step still shows the caller where it stopped.
    if (status != fssh::FSSH_OK)
        visitor->Control().status = status;
    fssh::status_code copied = copy_out(buffer, visitor);
    // A failed step's status takes priority over the copy's; otherwise, a failed copy is reported.
    return status != fssh::FSSH_OK ? status : copied;
}

fssh::status_code end_check(Volume* volume, void* owner, void* buffer, size_t length)
{
    CheckVisitor* visitor;
    fssh::status_code status = owned_check(volume, owner, length, &visitor);
    if (status != fssh::FSSH_OK)
        return status;
    // The visitor is released even when stopping or copying fails.
    status = visitor->StopCheck();
    if (status == fssh::FSSH_OK)
        status = copy_out(buffer, visitor);
    release_check(volume, visitor);
    return status;
}

void abort_check_of(Volume* volume, void* owner)
{
    CheckVisitor* visitor = volume->GetCheckVisitor();
    // This runs for any closing file, so a file that owns no check returns at once.
    if (visitor == nullptr || visitor->Owner() != owner)
        return;
    fssh::debug_printf("wfs: check process was aborted!\n");
    // The file that owned the check is closing: nobody is left to hear how
    // the check ended.
    (void)visitor->StopCheck();
    release_check(volume, visitor);
}

}  // namespace wfs
