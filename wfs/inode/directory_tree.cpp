/*
 * Wraps a directory's BPlusTree behind free functions that open, create, search, change and
 * empty-check it, with names used as string keys. Each tree is a DirectoryTree that owns the
 * InodeTreeStream it reads. Opening or creating allocates one such object and points its tree at
 * its own stream with SetTo. The caller later hands the tree to delete_directory_tree. Every
 * lookup, insert and remove takes its key length from name_length.
 */
#include "wfs/inode/directory_tree.h"

#include "wfs/inode/inode.h"
#include "wfs/inode/inode_tree_stream.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/tree/b_plus_tree_iterator.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

// A directory's tree together with the view of the inode's stream it lives
// in, so that both go together.
class DirectoryTree : public BPlusTree {
public:
    // The stream is built from the inode here, but the tree is bound to it only when
    // open_directory_tree or create_directory_tree calls SetTo.
    explicit DirectoryTree(Inode* inode) : stream_(inode) {}

    InodeTreeStream* InodeStream() { return &stream_; }

private:
    InodeTreeStream stream_;
};

uint16_t name_length(const char* name)
{
    // The scan stops one byte past the longest key. A longer name therefore gives
    // BPLUSTREE_MAX_KEY_LENGTH + 1 instead of its full length, and nothing beyond that byte is
    // read.
    size_t length = strnlen(name, BPLUSTREE_MAX_KEY_LENGTH + 1);
    return static_cast<uint16_t>(length);
}

}  // namespace

// A directory whose stream is empty has no tree: it loads, and every
// operation that needs the tree refuses.
fssh::status_code open_directory_tree(Inode* inode, BPlusTree** tree)
{
    *tree = nullptr;
    // There is nothing to read, so the call succeeds with *tree still null.
    if (inode->Size() == 0)
        return fssh::FSSH_OK;
    auto* opened = new (std::nothrow) DirectoryTree(inode);
    if (opened == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // Reads the existing tree through the stream. On failure the half-built object is freed, so
    // *tree stays null.
    fssh::status_code status = opened->SetTo(opened->InodeStream());
    if (status != fssh::FSSH_OK) {
        delete opened;
        return status;
    }
    *tree = opened;
    return fssh::FSSH_OK;
}

fssh::status_code create_directory_tree(Transaction& transaction, Inode* inode,
                                        BPlusTree** tree)
{
    *tree = nullptr;
    auto* created = new (std::nothrow) DirectoryTree(inode);
    if (created == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // The transaction form of SetTo, used for a directory that has no tree yet.
    fssh::status_code status = created->SetTo(transaction, created->InodeStream());
    if (status != fssh::FSSH_OK) {
        delete created;
        return status;
    }
    *tree = created;
    return fssh::FSSH_OK;
}

void delete_directory_tree(BPlusTree* tree)
{
    delete tree;
}

bool directory_tree_allows_duplicates(BPlusTree* tree)
{
    return tree->AllowsDuplicates();
}

fssh::status_code directory_tree_find(BPlusTree* tree, const char* name, fssh::ino_t* id)
{
    int64_t value;
    fssh::status_code status = tree->Find(name, name_length(name), &value);
    // *id is written only on success.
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

// A tree that cannot be read to its end does not count as empty.
bool directory_tree_is_empty(BPlusTree* tree)
{
    BPlusTreeIterator iterator(tree);
    // One byte past the longest key, matching the cap in name_length.
    uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t length;
    int64_t value;
    fssh::status_code status;
    while ((status = iterator.GetNextEntry(key, &length, sizeof(key), &value, nullptr))
        == fssh::FSSH_OK) {
        // Only trees without duplicates skip "." and ".." entries. In a duplicate-keeping tree any
        // entry at all makes it non-empty.
        bool dot_entry = !tree->AllowsDuplicates()
            && ((length == 1 && key[0] == '.') || (length == 2 && key[0] == '.' && key[1] == '.'));
        if (!dot_entry)
            return false;
    }
    // FSSH_NOT_FOUND marks the end of the entries. Any other error answers false.
    return status == fssh::FSSH_NOT_FOUND;
}

}  // namespace wfs
