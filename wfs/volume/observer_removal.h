#pragma once

// Taking an object that is about to be deleted out of the running
// transaction it observes.

namespace wfs {

class TransactionObserver;
class Volume;

// Removes `observer` from the observer list of the volume's running
// transaction (or of one of its parents) without telling it; nothing happens
// when it is in none. An inode made in a transaction that aborts is deleted
// while it leaves that transaction, and its tree, which observes the same
// transaction, must not be told of the end once it is gone.
void remove_from_running_transaction(Volume* volume, TransactionObserver* observer);

}  // namespace wfs
