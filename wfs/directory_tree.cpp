#include "wfs/directory_tree.h"

#include "wfs/b_plus_tree.h"
#include "wfs/b_plus_tree_iterator.h"
#include "wfs/block_run.h"
#include "wfs/inode.h"
#include "wfs/transaction.h"
#include "wfs/tree_stream.h"
#include "wfs/volume.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

// A directory's data stream as its B+tree sees it. The tree owns nothing of
// it; the stream object is deleted together with the tree.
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
        inode_->LockInTransaction(transaction);
        return inode_->SetSize(transaction, size);
    }

private:
    Inode* inode_;
};

// Keeps the stream and the tree together until the tree is usable.
fssh::status_code make_tree(Inode* inode, Transaction* transaction, BPlusTree** tree)
{
    *tree = nullptr;
    InodeTreeStream* stream = new (std::nothrow) InodeTreeStream(inode);
    if (stream == nullptr)
        return fssh::FSSH_NO_MEMORY;
    BPlusTree* made = transaction != nullptr
        ? new (std::nothrow) BPlusTree(*transaction, stream)
        : new (std::nothrow) BPlusTree(stream);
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

uint16_t name_length(const char* name)
{
    return static_cast<uint16_t>(strnlen(name, BPLUSTREE_MAX_KEY_LENGTH + 1));
}

}  // namespace

fssh::status_code open_directory_tree(Inode* inode, BPlusTree** tree)
{
    // An empty stream holds no tree: the directory is one without a tree,
    // which every hook that needs one refuses.
    if (inode->Size() == 0) {
        *tree = nullptr;
        return fssh::FSSH_OK;
    }
    return make_tree(inode, nullptr, tree);
}

fssh::status_code create_directory_tree(Transaction& transaction, Inode* inode,
                                        BPlusTree** tree)
{
    return make_tree(inode, &transaction, tree);
}

void delete_directory_tree(BPlusTree* tree)
{
    if (tree == nullptr)
        return;
    TreeStream* stream = tree->Stream();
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
    bool directory = !tree->AllowsDuplicates() && tree->IsStringTree();
    uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
    for (;;) {
        uint16_t length = 0;
        int64_t value;
        uint16_t duplicate;
        fssh::status_code status
            = iterator.GetNextEntry(key, &length, sizeof(key), &value, &duplicate);
        if (status == fssh::FSSH_NOT_FOUND)
            return true;
        if (status != fssh::FSSH_OK)
            return false;
        bool dot_entry = directory
            && ((length == 1 && key[0] == '.') || (length == 2 && key[0] == '.' && key[1] == '.'));
        if (!dot_entry)
            return false;
    }
}

}  // namespace wfs
