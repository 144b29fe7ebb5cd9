// Creating an inode in a directory (or without one), and the builder that
// undoes a creation that fails halfway.

#include "kernel/debug.h"
#include "kernel/kernel_stat.h"
#include "vfs/permissions.h"
#include "vfs/vnode_services.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <new>

namespace wfs {

namespace {

constexpr int32_t MODE_KEY_TYPES = 0x7e40000;
constexpr int32_t MODE_NO_NAME = MODE_ATTR | MODE_ATTR_DIR | MODE_INDEX_DIR;

// A new node belongs to the caller's group, or to its directory's group when
// the directory has the set-group-id bit.
int32_t new_node_group(const Inode* parent)
{
    if (parent != nullptr && (static_cast<uint32_t>(parent->Mode()) & fssh::FSSH_S_ISGID) != 0)
        return parent->Node().gid;
    return static_cast<int32_t>(fssh::get_current_group_id());
}

}  // namespace

// Holds what one Create has made so far (the block, the inode, its vnode
// reservation) and takes all of it back when it goes out of scope before
// Keep.
class Inode::Builder {
public:
    Builder(Transaction& transaction, Volume* volume) : transaction_(&transaction), volume_(volume)
    {
    }
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    fssh::status_code Allocate(block_run parent, int32_t mode, int32_t publish_flags,
                               fssh::vnode_ops* hooks);
    fssh::status_code CreateTree();
    fssh::status_code Keep(fssh::vnode_ops* hooks, int32_t publish_flags);

    Inode* Node() const { return inode_; }

private:
    fssh::vnode_ops* HooksOr(fssh::vnode_ops* hooks) const
    {
        return hooks != nullptr ? hooks : volume_->VnodeOps();
    }

    Transaction* transaction_;
    Volume* volume_;
    block_run run_ = block_run::Empty();
    Inode* inode_ = nullptr;
    bool reserved_ = false;
};

// Runs when Create fails: the failure it returns aborts the transaction,
// which takes back whatever of this clean-up cannot be done here.
Inode::Builder::~Builder()
{
    if (transaction_ == nullptr)
        return;
    if (inode_ == nullptr) {
        if (!run_.IsEmpty())
            (void)volume_->Allocator().Free(*transaction_, run_);
        return;
    }
    inode_->node_.flags &= ~FLAG_IN_USE;
    (void)inode_->FreeAll(*transaction_);
    inode_->created_in_transaction_ = false;
    transaction_->RemoveObserver(inode_);
    if (reserved_)
        (void)fssh::remove_vnode(volume_->FSVolume(), inode_->ID());
    delete inode_;
}

fssh::status_code Inode::Builder::Allocate(block_run parent, int32_t mode, int32_t publish_flags,
                                           fssh::vnode_ops* hooks)
{
    fssh::status_code status = volume_->Allocator().AllocateInodeBlock(*transaction_, parent,
                                                                       mode, run_);
    if (status != fssh::FSSH_OK) {
        run_ = block_run::Empty();
        return status;
    }
    Inode* inode = new (std::nothrow)
        Inode(volume_, *transaction_, volume_->RunToBlock(run_), mode, run_);
    if (inode == nullptr)
        return fssh::FSSH_NO_MEMORY;
    if (inode->load_status_ != fssh::FSSH_OK) {
        status = inode->load_status_;
        delete inode;
        return status;
    }
    if (publish_flags >= 0 && volume_->FSVolume() != nullptr) {
        status = fssh::reserve_vnode(volume_->FSVolume(), inode->ID(), inode, HooksOr(hooks));
        if (status != fssh::FSSH_OK) {
            delete inode;
            return status;
        }
        reserved_ = true;
    }
    inode_ = inode;
    inode_->LockInTransaction(*transaction_);
    inode_->created_in_transaction_ = true;
    return fssh::FSSH_OK;
}

// The one place where a new directory gets its B+tree, with "." and ".."
// for a directory of files.
fssh::status_code Inode::Builder::CreateTree()
{
    if ((inode_->node_.mode & MODE_KEY_TYPES) == 0)
        inode_->node_.mode |= MODE_KEY_STRING;
    fssh::status_code status = create_directory_tree(*transaction_, inode_, &inode_->tree_);
    if (status != fssh::FSSH_OK)
        return status;
    if ((inode_->node_.mode & MODE_NO_NAME) != 0)
        return fssh::FSSH_OK;
    if (directory_tree_allows_duplicates(inode_->tree_)
        || directory_tree_insert(inode_->tree_, *transaction_, ".", inode_->ID()) != fssh::FSSH_OK
        || directory_tree_insert(inode_->tree_, *transaction_, "..",
                                 volume_->RunToBlock(inode_->node_.parent))
            != fssh::FSSH_OK) {
        return fssh::FSSH_ERROR;
    }
    return fssh::FSSH_OK;
}

// Writes the new inode and makes it visible; after this nothing is undone
// by the builder (an abort of the transaction still removes it again).
fssh::status_code Inode::Builder::Keep(fssh::vnode_ops* hooks, int32_t publish_flags)
{
    fssh::status_code status = inode_->WriteNode(*transaction_);
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("writing new inode %ld failed!\n", static_cast<long>(inode_->ID()));
        return status;
    }
    if (!inode_->IsSymLink() && reserved_) {
        status = fssh::publish_vnode(volume_->FSVolume(), inode_->ID(), inode_, HooksOr(hooks),
                                     static_cast<uint32_t>(inode_->Mode()),
                                     static_cast<uint32_t>(publish_flags));
        if (status != fssh::FSSH_OK)
            return status;
    }
    transaction_ = nullptr;
    inode_ = nullptr;
    return fssh::FSSH_OK;
}

// Opens the existing entry `existing_id` for Create: only a plain file can be
// opened this way with truncation, and only with write access.
static fssh::status_code open_existing(Transaction& transaction, Volume* volume,
                                       fssh::ino_t existing_id, int32_t mode, int32_t open_mode,
                                       bool* created, fssh::ino_t* id, Inode** inode)
{
    if (is_directory_mode(mode) || is_symlink_mode(mode) || (open_mode & OPEN_EXCLUSIVE) != 0)
        return fssh::FSSH_FILE_EXISTS;
    Inode* existing;
    fssh::status_code status = fssh::get_vnode(volume->FSVolume(), existing_id,
                                               reinterpret_cast<void**>(&existing));
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: %s:%d: %s\n", "Create", 2661, fssh::status_text(status));
        return fssh::FSSH_NOT_FOUND;
    }
    VnodeReference reference(volume->FSVolume(), existing_id);
    bool truncate = (open_mode & OPEN_TRUNCATE) != 0;
    if (existing->IsDirectory()) {
        if ((open_mode & OPEN_ACCESS_MASK) != 0 || truncate)
            return fssh::FSSH_IS_A_DIRECTORY;
    } else if ((open_mode & OPEN_DIRECTORY_ONLY) != 0) {
        return fssh::FSSH_NOT_A_DIRECTORY;
    }
    int32_t access = open_mode_to_access(open_mode) | (truncate ? ACCESS_WRITE : 0);
    if (existing->CheckAccess(access) != fssh::FSSH_OK)
        return fssh::FSSH_NOT_PERMITTED;
    if (truncate && existing->IsFile()) {
        existing->LockInTransaction(transaction);
        status = existing->SetSize(transaction, 0);
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (created != nullptr)
        *created = false;
    if (id != nullptr)
        *id = existing_id;
    if (inode != nullptr)
        *inode = existing;
    if (id != nullptr || inode != nullptr)
        reference.Detach();
    return fssh::FSSH_OK;
}

// The status of entering a key into an index, where an index the volume
// does not have is no error.
static fssh::status_code index_entry_status(fssh::status_code status)
{
    return status == fssh::FSSH_NO_SUCH_INDEX ? fssh::FSSH_OK : status;
}

// A new plain file enters the size index, a new file or symbolic link the
// last-modified index. When a key cannot be entered, the failure is returned
// and the key entered before it is taken out again, so that the failed
// creation leaves no key behind even in a transaction that goes on.
static fssh::status_code insert_built_in_keys(Transaction& transaction, Inode* inode)
{
    Index index(inode->GetVolume());
    bool in_size = false;
    if (indexed_in_size(inode->Mode())) {
        fssh::status_code status = index.InsertSize(transaction, inode);
        if (index_entry_status(status) != fssh::FSSH_OK)
            return status;
        in_size = status == fssh::FSSH_OK;
    }
    if (!indexed_in_last_modified(inode->Mode()))
        return fssh::FSSH_OK;
    fssh::status_code status = index_entry_status(index.InsertLastModified(transaction, inode));
    // A key that cannot be taken out goes with the abort the returned
    // failure brings.
    if (status != fssh::FSSH_OK && in_size)
        (void)index.RemoveSize(transaction, inode);
    return status;
}

// Takes a new inode that is about to go again out of its directory and, when
// it was entered there, out of the name index. What cannot be taken out
// here goes with the abort that the failure returned by Create brings.
static void unlink_new_entry(Transaction& transaction, BPlusTree* tree, const char* name,
                             Inode* inode, bool name_indexed)
{
    if (name_indexed)
        (void)Index(inode->GetVolume()).RemoveName(transaction, name, inode);
    (void)directory_tree_remove(tree, transaction, name, inode->ID());
}

fssh::status_code Inode::Create(Transaction& transaction, const InodeCreateRequest& request,
                                bool* created, fssh::ino_t* id, Inode** inode)
{
    Inode* parent = request.parent;
    const char* name = request.name;
    int32_t mode = request.mode;
    int32_t open_mode = request.open_mode;
    fssh::vnode_ops* hooks = request.hooks;
    int32_t publish_flags = request.publish_flags;
    Volume* volume = transaction.GetVolume();
    if (volume == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    block_run parent_run = parent != nullptr ? parent->node_.inode_run : block_run::Empty();
    BPlusTree* tree = parent != nullptr && parent->IsDirectory() && (mode & MODE_ATTR_DIR) == 0
        ? parent->tree_
        : nullptr;
    if (parent != nullptr) {
        parent->LockInTransaction(transaction);
        bool removed = false;
        if (parent->IsDirectory() && volume->FSVolume() != nullptr
            && fssh::is_vnode_removed(volume->FSVolume(), parent->ID(), &removed) == fssh::FSSH_OK
            && removed) {
            return fssh::FSSH_NOT_FOUND;
        }
    }

    if (tree != nullptr) {
        fssh::ino_t existing_id;
        if (directory_tree_find(tree, name, &existing_id) == fssh::FSSH_OK) {
            return open_existing(transaction, volume, existing_id, mode, open_mode, created, id,
                                 inode);
        }
    } else {
        if (parent != nullptr && (mode & MODE_ATTR_DIR) == 0)
            return fssh::FSSH_INVALID_ARGUMENT;
        if ((open_mode & OPEN_DIRECTORY_ONLY) != 0)
            return fssh::FSSH_NOT_FOUND;
    }
    if (parent != nullptr) {
        fssh::status_code status = parent->CheckAccess(ACCESS_WRITE);
        if (status != fssh::FSSH_OK)
            return status;
    }

    Builder builder(transaction, volume);
    fssh::status_code status = builder.Allocate(parent_run, mode, publish_flags, hooks);
    if (status != fssh::FSSH_OK)
        return status;
    Inode* new_inode = builder.Node();
    wfs_inode& node = new_inode->node_;
    node.parent = parent != nullptr ? parent_run : node.inode_run;
    node.uid = static_cast<int32_t>(fssh::get_current_user_id());
    node.gid = new_node_group(parent);
    node.type = request.type;
    status = new_inode->WriteNode(transaction);
    if (status != fssh::FSSH_OK)
        return status;
    if (tree != nullptr && (mode & MODE_NO_NAME) == 0
        && new_inode->SetName(transaction, name) != fssh::FSSH_OK) {
        return fssh::FSSH_ERROR;
    }
    if (new_inode->IsDirectory()) {
        status = builder.CreateTree();
        if (status != fssh::FSSH_OK)
            return status;
    }

    if (tree != nullptr) {
        status = directory_tree_allows_duplicates(tree)
            ? fssh::FSSH_WRONG_TYPE
            : directory_tree_insert(tree, transaction, name, new_inode->ID());
        if (status != fssh::FSSH_OK)
            return status;
    } else if (parent != nullptr) {
        parent->node_.attributes = node.inode_run;
        status = parent->WriteNode(transaction);
        if (status != fssh::FSSH_OK)
            return status;
    }
    bool name_indexed = false;
    if (tree != nullptr && name != nullptr && indexed_by_name(mode)) {
        status = Index(volume).InsertName(transaction, name, new_inode);
        if (index_entry_status(status) != fssh::FSSH_OK) {
            unlink_new_entry(transaction, tree, name, new_inode, false);
            return status;
        }
        name_indexed = status == fssh::FSSH_OK;
    }
    if (parent != nullptr && parent->IsDirectory()) {
        status = parent->ContentsChanged(transaction);
        if (status != fssh::FSSH_OK)
            return status;
    }
    new_inode->old_last_modified_ = node.modified_time;
    status = insert_built_in_keys(transaction, new_inode);
    if (status != fssh::FSSH_OK) {
        if (tree != nullptr)
            unlink_new_entry(transaction, tree, name, new_inode, name_indexed);
        return status;
    }
    status = new_inode->CreateFileCache();
    if (status != fssh::FSSH_OK)
        return status;
    status = builder.Keep(hooks, publish_flags);
    if (status != fssh::FSSH_OK)
        return status;

    if (created != nullptr)
        *created = true;
    if (id != nullptr)
        *id = new_inode->ID();
    if (inode != nullptr)
        *inode = new_inode;
    if (id == nullptr && inode == nullptr && publish_flags >= 0 && volume->FSVolume() != nullptr)
        put_held_vnode(volume->FSVolume(), new_inode->ID());
    return fssh::FSSH_OK;
}

}  // namespace wfs
