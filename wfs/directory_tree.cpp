#include "wfs/directory_tree.h"

#include "wfs/b_plus_tree.h"
#include "wfs/b_plus_tree_iterator.h"
#include "wfs/inode.h"
#include "wfs/journal.h"
#include "wfs/transaction.h"
#include "wfs/tree_stream.h"
#include "wfs/volume.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

// The data stream of a directory inode as the tree sees it. The tree does
// not own its stream, so each tree made here is paired with one of these and
// both go together.
class InodeTreeStream : public TreeStream {
public:
    explicit InodeTreeStream(Inode* inode) : inode_(inode) {}

    Volume* GetVolume() const override { return inode_->GetVolume(); }
    fssh::ino_t ID() const override { return inode_->ID(); }
    int32_t Mode() const override { return inode_->Mode(); }
    int64_t Size() const override { return inode_->Size(); }
    fssh::status_code BlockAt(int64_t offset, int64_t* block) const override
    {
        block_run run;
        int64_t run_offset;
        fssh::status_code status = inode_->FindRun(offset, run, run_offset);
        if (status != fssh::FSSH_OK)
            return status;
        Volume* volume = inode_->GetVolume();
        *block = volume->RunToBlock(run) + ((offset - run_offset) >> volume->BlockShift());
        return fssh::FSSH_OK;
    }
    fssh::status_code SetSize(Transaction& transaction, int64_t size) override
    {
        return inode_->SetSize(transaction, size);
    }

private:
    Inode* inode_;
};

// Makes the tree (opened or created by `make`) and its stream; on failure
// neither stays and *tree is null.
template <typename Make>
fssh::status_code make_tree(Inode* inode, BPlusTree** tree, Make make)
{
    *tree = nullptr;
    InodeTreeStream* stream = new (std::nothrow) InodeTreeStream(inode);
    if (stream == nullptr)
        return fssh::FSSH_NO_MEMORY;
    BPlusTree* made = make(stream);
    if (made == nullptr) {
        delete stream;
        return fssh::FSSH_NO_MEMORY;
    }
    fssh::status_code status = made->InitCheck();
    if (status != fssh::FSSH_OK) {
        delete made;
        delete stream;
        return status;
    }
    *tree = made;
    return fssh::FSSH_OK;
}

// A directory created in a transaction that aborts goes with its inode while
// that inode leaves the transaction, and its tree may still be listed there:
// it leaves the list first, so that it is not told of the end once gone.
void leave_running_transaction(BPlusTree* tree)
{
    Journal* journal = tree->GetVolume()->GetJournal();
    if (journal == nullptr)
        return;
    for (Transaction* transaction = journal->CurrentTransaction(); transaction != nullptr;
         transaction = transaction->Parent()) {
        TransactionObserverList& observers = transaction->Observers();
        for (TransactionObserver* observer = observers.First(); observer != nullptr;
             observer = TransactionObserverList::Next(observer)) {
            if (observer == tree) {
                observers.Remove(tree);
                return;
            }
        }
    }
}

uint16_t name_length(const char* name)
{
    return static_cast<uint16_t>(strnlen(name, BPLUSTREE_MAX_KEY_LENGTH + 1));
}

}  // namespace

fssh::status_code open_directory_tree(Inode* inode, BPlusTree** tree)
{
    // An empty stream holds no tree; every operation that needs one refuses.
    if (inode->Size() == 0) {
        *tree = nullptr;
        return fssh::FSSH_OK;
    }
    return make_tree(inode, tree, [](TreeStream* stream) {
        return new (std::nothrow) BPlusTree(stream);
    });
}

fssh::status_code create_directory_tree(Transaction& transaction, Inode* inode,
                                        BPlusTree** tree)
{
    return make_tree(inode, tree, [&](TreeStream* stream) {
        return new (std::nothrow) BPlusTree(transaction, stream);
    });
}

void delete_directory_tree(BPlusTree* tree)
{
    if (tree == nullptr)
        return;
    TreeStream* stream = tree->Stream();
    leave_running_transaction(tree);
    delete tree;
    delete stream;
}

bool directory_tree_allows_duplicates(BPlusTree* tree)
{
    return tree->AllowsDuplicates();
}

fssh::status_code directory_tree_find(BPlusTree* tree, const char* name, fssh::ino_t* id)
{
    int64_t value;
    fssh::status_code status = tree->Find(name, name_length(name), &value);
    if (status == fssh::FSSH_OK)
        *id = value;
    return status;
}

fssh::status_code directory_tree_insert(BPlusTree* tree, Transaction& transaction,
                                        const char* name, fssh::ino_t id)
{
    return tree->Insert(transaction, name, name_length(name), id);
}

fssh::status_code directory_tree_remove(BPlusTree* tree, Transaction& transaction,
                                        const char* name, fssh::ino_t id)
{
    return tree->Remove(transaction, name, name_length(name), id);
}

bool directory_tree_is_empty(BPlusTree* tree)
{
    BPlusTreeIterator iterator(tree);
    uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
    for (int skipped = 0;; skipped++) {
        uint16_t length = 0;
        int64_t value;
        uint16_t duplicate;
        // Only the end of the tree means empty: a tree that cannot be read
        // may hold entries, and its directory must not go.
        fssh::status_code status
            = iterator.GetNextEntry(key, &length, sizeof(key), &value, &duplicate);
        if (status != fssh::FSSH_OK)
            return status == fssh::FSSH_NOT_FOUND;
        bool dot_entry = (length == 1 && key[0] == '.')
            || (length == 2 && key[0] == '.' && key[1] == '.');
        if (!dot_entry || skipped >= 2)
            return false;
    }
}

}  // namespace wfs
