#include "wfs/volume/transaction.h"

#include "kernel/debug.h"
#include "kernel/thread.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/volume.h"

namespace wfs {

Transaction::Transaction(Volume* volume, int64_t reference_block)
{
    // Callers ask IsStarted and StartStatus.
    (void)Start(volume, reference_block);
}

Transaction::~Transaction()
{
    // Aborting cannot fail: the cache only restores what it holds.
    if (IsStarted())
        (void)journal_->Unlock(this, false);
}

fssh::status_code Transaction::Start(Volume* volume, int64_t /*reference_block*/)
{
    if (IsStarted())
        return fssh::FSSH_OK;
    // A running check has rebuilt the bitmap of what it has seen so far;
    // only the check's own steps may change the volume until it ends.
    if (volume->GetCheckVisitor() != nullptr
        && volume->CheckThread() != fssh::thread_find(nullptr)) {
        start_status_ = fssh::FSSH_BUSY;
        return start_status_;
    }
    journal_ = volume->GetJournal();
    volume_ = volume;
    if (journal_ != nullptr && journal_->Lock(this, false) == fssh::FSSH_OK)
        return fssh::FSSH_OK;
    journal_ = nullptr;
    start_status_ = fssh::FSSH_ERROR;
    return start_status_;
}

fssh::status_code Transaction::Done()
{
    fssh::status_code status = journal_->Unlock(this, true);
    if (status == fssh::FSSH_OK)
        journal_ = nullptr;
    return status;
}

int32_t Transaction::ID() const
{
    return journal_->CurrentTransactionId();
}

void Transaction::AddObserver(TransactionObserver* observer)
{
    if (!IsStarted())
        fssh::panic("Transaction is not running!");
    observers_.Add(observer);
}

void Transaction::RemoveObserver(TransactionObserver* observer)
{
    if (!IsStarted())
        fssh::panic("Transaction is not running!");
    observers_.Remove(observer);
    observer->OnRemovedFromTransaction();
}

}  // namespace wfs
