// The index root directory of a volume, created with its first index.

#include "wfs/inode/inode.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/transaction_observer.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

// Waits for the end of the transaction that created the index root: only a
// commit lets the superblock name it; an abort takes the new root away from
// the volume again. It deletes itself once it has left the transaction.
class IndexRootCommit : public TransactionObserver {
public:
    explicit IndexRootCommit(Volume* volume) : volume_(volume) {}
    void SetRoot(Inode* root) { root_ = root; }

    void OnTransactionDone(bool success) override
    {
        if (success) {
            // Should this write fail, the superblock in memory names the
            // root all the same, and the journal's next superblock write
            // (with the log that holds the root) carries it to the device.
            volume_->SuperBlock().index_root = root_->BlockRun();
            (void)volume_->StoreSuperBlock();
            return;
        }
        if (volume_->IndicesNode() == root_)
            volume_->SetIndicesNode(nullptr);
        // The root's own inode has already left the transaction (it joined
        // first), so it can go now.
        delete root_;
    }
    void OnRemovedFromTransaction() override { delete this; }

private:
    Volume* volume_;
    Inode* root_ = nullptr;
};

}  // namespace

fssh::status_code create_index_root(Volume& volume, Transaction& transaction)
{
    IndexRootCommit* commit = new (std::nothrow) IndexRootCommit(&volume);
    if (commit == nullptr)
        return fssh::FSSH_NO_MEMORY;
    Inode* root = nullptr;
    fssh::status_code status = Inode::Create(
        transaction, {.mode = INDEX_ROOT_MODE, .publish_flags = PUBLISH_NOT_AS_VNODE}, nullptr,
        nullptr, &root);
    if (status != fssh::FSSH_OK) {
        delete commit;
        return status;
    }
    commit->SetRoot(root);
    transaction.AddObserver(commit);
    volume.SetIndicesNode(root);
    return fssh::FSSH_OK;
}

}  // namespace wfs
