#include "kernel/lock.h"
#include "vfs/announcements.h"
#include "vfs/vnode_services.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/entry_name.h"
#include "wfs/inode/index.h"
#include "wfs/inode/index_upkeep.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/tree/b_plus_tree.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstring>

namespace wfs {

namespace {

// Whether `name` is an entry of `directory`: the rename of a name onto
// itself changes nothing, but the name must exist.
fssh::status_code check_entry_exists(Inode* directory, const char* name)
{
    fssh::ReadLocker locker(&directory->Lock());
    if (directory->Tree() == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    fssh::ino_t id;
    return directory_tree_find(directory->Tree(), name, &id);
}

// Refuses to move directory `moved` below itself: walks up from the target
// directory to the root or to the source directory, which holds `moved` and
// so cannot lie below it. Every directory on the way occupies a block of its
// own, so a walk longer than the used blocks has met a loop of parent links.
fssh::status_code check_not_below(fssh::fs_volume* fs_volume, Volume* volume, fssh::ino_t target,
                                  fssh::ino_t moved, fssh::ino_t source)
{
    fssh::ino_t root = volume->ToVnodeID(volume->Root());
    fssh::ino_t current = target;
    for (int64_t steps = 0;; steps++) {
        if (current == moved)
            return fssh::FSSH_INVALID_ARGUMENT;
        if (current == root || current == source)
            return fssh::FSSH_OK;
        if (steps > volume->UsedBlocks())
            return fssh::FSSH_CORRUPT_DATA;
        Inode* inode;
        fssh::status_code status = fssh::get_vnode(fs_volume, current,
                                                   reinterpret_cast<void**>(&inode));
        if (status != fssh::FSSH_OK)
            return status;
        fssh::ino_t parent = volume->RunToBlock(inode->Parent());
        put_held_vnode(fs_volume, current);
        if (parent == current)
            return fssh::FSSH_CORRUPT_DATA;
        current = parent;
    }
}

// The target name exists: it is removed when it is of the moved inode's
// kind (an empty directory for a directory), and the moved inode takes it.
fssh::status_code replace_entry(fssh::fs_volume* fs_volume, Transaction& transaction,
                                Inode* target, const char* name, Inode* moved)
{
    BPlusTree* tree = target->Tree();
    fssh::ino_t existing_id;
    if (directory_tree_find(tree, name, &existing_id) != fssh::FSSH_OK)
        return fssh::FSSH_DUPLICATE_NAME;
    if (existing_id == moved->ID())
        return fssh::FSSH_INVALID_ARGUMENT;
    Inode* existing;
    if (fssh::get_vnode(fs_volume, existing_id, reinterpret_cast<void**>(&existing))
        != fssh::FSSH_OK) {
        return fssh::FSSH_DUPLICATE_NAME;
    }
    VnodeReference reference(fs_volume, existing_id);
    if (existing->IsPlainDirectory() && !moved->IsPlainDirectory())
        return fssh::FSSH_IS_A_DIRECTORY;
    if (moved->IsPlainDirectory() && !existing->IsPlainDirectory())
        return fssh::FSSH_NOT_A_DIRECTORY;
    fssh::status_code status = target->Remove(transaction, name, nullptr,
                                              existing->IsDirectory());
    if (status != fssh::FSSH_OK)
        return status;
    // Entry-cache updates and announcements only inform the kernel; the
    // removal stands either way.
    (void)fssh::name_cache_remove(fs_volume->id, target->ID(), name);
    (void)fssh::announce_entry_removed(fs_volume->id, target->ID(), name, existing_id);
    return directory_tree_insert(tree, transaction, name, moved->ID());
}

// A move into another directory under the same name leaves the name index
// as it is; live queries still hear of it, as an entry going from its old
// path and coming at its new one.
void announce_move(Inode* moved, const char* name)
{
    if (!indexed_by_name(moved->Mode()))
        return;
    auto key = reinterpret_cast<const uint8_t*>(name);
    uint16_t length = static_cast<uint16_t>(strlen(name));
    moved->GetVolume()->NotifyLiveQueries(moved, "name", TYPE_STRING, key, length, key, length);
}

// Takes the moved inode out of the source directory and hangs it below the
// target directory under its new name.
fssh::status_code relink(Transaction& transaction, Inode* source, const char* from_name,
                         Inode* target, const char* to_name, Inode* moved)
{
    Volume* volume = source->GetVolume();
    moved->LockInTransaction(transaction);
    // The new parent is in place before live queries hear of the move, so
    // that they see the entry arrive where it now is (an abort reloads the
    // node as it was).
    moved->BeginMove(moved->Parent());
    moved->Node().parent = target->BlockRun();
    fssh::status_code status = fssh::FSSH_OK;
    if (strcmp(from_name, to_name) != 0) {
        status = moved->SetName(transaction, to_name);
        if (status == fssh::FSSH_OK)
            status = index_name_change(transaction, moved, from_name, to_name);
    } else if (source != target) {
        announce_move(moved, to_name);
    }
    moved->EndMove();
    if (status == fssh::FSSH_OK)
        status = directory_tree_remove(source->Tree(), transaction, from_name, moved->ID());
    if (status != fssh::FSSH_OK)
        return status;
    if (source != target && moved->IsPlainDirectory() && moved->Tree() != nullptr) {
        status = moved->Tree()->Replace(transaction, "..", 2, volume->ToVnodeID(target->BlockRun()));
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (source != target) {
        status = source->ContentsChanged(transaction);
        if (status != fssh::FSSH_OK)
            return status;
    }
    status = target->ContentsChanged(transaction);
    if (status != fssh::FSSH_OK)
        return status;
    return moved->WriteNode(transaction);
}

}  // namespace

fssh::status_code wfs_rename(fssh::fs_volume* fs_volume, fssh::fs_vnode* from_vnode,
                             const char* from_name, fssh::fs_vnode* to_vnode, const char* to_name)
{
    Inode* source = inode_of(from_vnode);
    Inode* target = inode_of(to_vnode);
    Volume* volume = source->GetVolume();
    if (volume->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    fssh::status_code status = check_entry_name(from_name);
    if (status == fssh::FSSH_OK)
        status = check_entry_name(to_name);
    if (status != fssh::FSSH_OK)
        return status;
    if (source == target && strcmp(from_name, to_name) == 0)
        return check_entry_exists(source, from_name);
    // A removed directory that is still open takes no new entries.
    bool removed = false;
    if (fssh::is_vnode_removed(fs_volume, target->ID(), &removed) == fssh::FSSH_OK && removed)
        return fssh::FSSH_NOT_FOUND;

    Transaction transaction(volume, source->ID());
    if (!transaction.IsStarted())
        return transaction.StartStatus();
    source->LockInTransaction(transaction);
    if (target != source)
        target->LockInTransaction(transaction);
    status = source->CheckAccess(ACCESS_WRITE);
    if (status == fssh::FSSH_OK)
        status = target->CheckAccess(ACCESS_WRITE);
    if (status != fssh::FSSH_OK)
        return status;
    if (source->Tree() == nullptr || target->Tree() == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;

    fssh::ino_t id;
    status = directory_tree_find(source->Tree(), from_name, &id);
    if (status != fssh::FSSH_OK)
        return status;
    Inode* moved;
    status = fssh::get_vnode(fs_volume, id, reinterpret_cast<void**>(&moved));
    if (status != fssh::FSSH_OK)
        return status == fssh::FSSH_NO_MEMORY ? status : fssh::FSSH_IO_ERROR;
    VnodeReference reference(fs_volume, id);
    if (source != target) {
        status = check_not_below(fs_volume, volume, target->ID(), id, source->ID());
        if (status != fssh::FSSH_OK)
            return status;
    }
    status = directory_tree_insert(target->Tree(), transaction, to_name, id);
    if (status == fssh::FSSH_DUPLICATE_NAME)
        status = replace_entry(fs_volume, transaction, target, to_name, moved);
    if (status == fssh::FSSH_OK)
        status = relink(transaction, source, from_name, target, to_name, moved);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    // Announcements only inform the kernel; the move stands either way.
    if (status == fssh::FSSH_OK) {
        (void)fssh::announce_entry_moved(fs_volume->id, source->ID(), from_name, target->ID(),
                                         to_name, id);
    }
    return status;
}

}  // namespace wfs
