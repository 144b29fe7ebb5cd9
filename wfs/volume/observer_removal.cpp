/*
 * Searches the running transaction and then each parent in turn for the observer, and takes it out
 * of the first list that holds it. It calls the list's Remove directly rather than
 * Transaction::RemoveObserver, which would also call OnRemovedFromTransaction.
 */
#include "wfs/volume/observer_removal.h"

#include "wfs/volume/journal.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

namespace wfs {

void remove_from_running_transaction(Volume* volume, TransactionObserver* observer)
{
    Journal* journal = volume->GetJournal();
    // A volume without a journal has no running transaction to search.
    if (journal == nullptr)
        return;
    for (Transaction* transaction = journal->CurrentTransaction(); transaction != nullptr;
         transaction = transaction->Parent()) {
        TransactionObserverList& observers = transaction->Observers();
        for (TransactionObserver* listed = observers.First(); listed != nullptr;
             listed = TransactionObserverList::Next(listed)) {
            if (listed == observer) {
                observers.Remove(observer);
                // Stops at the first match, so only one listing is removed.
                return;
            }
        }
    }
}

}  // namespace wfs
