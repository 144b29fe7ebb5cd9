/*
 * Lists an inode's attributes in two phases. The first phase walks the small data items in the
 * inode's block, with position_ as the item index. Once position_ is -1, the second phase walks
 * the entries of the attribute directory's B+ tree. The directory vnode and its tree iterator are
 * opened on the first tree step and kept until Rewind or destruction closes them. The iterator is
 * registered with the inode for its whole lifetime, and ItemsMoved keeps position_ on the same
 * next item when small data items shift.
 */
#include "wfs/inode/attribute_iterator.h"

#include "block_cache/cached_block_holder.h"
#include "kernel/debug.h"
#include "vfs/vnode_services.h"
#include "wfs/format/b_plus_tree_format.h"
#include "wfs/format/small_data.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/tree/b_plus_tree_iterator.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace wfs {

AttributeIterator::AttributeIterator(Inode* inode) : inode_(inode)
{
    // Registration pairs with RemoveIterator in the destructor.
    inode_->AddIterator(this);
}

AttributeIterator::~AttributeIterator()
{
    CloseDirectory();
    inode_->RemoveIterator(this);
}

void AttributeIterator::Rewind()
{
    position_ = 0;
    // Closing the directory makes the next tree phase reopen it, so a rewound listing starts again
    // at the first small data item and the first tree entry.
    CloseDirectory();
}

void AttributeIterator::ItemsMoved(int32_t index, int32_t delta)
{
    // Only positions after the moved index shift; at position 5, a move at index 2 with delta -1
    // gives 4, while a move at index 7 leaves it at 5.
    if (position_ > index)
        position_ += delta;
}

fssh::status_code AttributeIterator::GetNext(char* name, size_t* length, uint32_t* type,
                                             fssh::ino_t* id)
{
    if (position_ >= 0) {
        bool found = false;
        fssh::status_code status = NextSmallData(name, length, type, id, &found);
        // An error or a found item ends the call; only a clean end of the small data switches to
        // the tree for good.
        if (status != fssh::FSSH_OK || found)
            return status;
        position_ = -1;
    }
    return NextAttributeInode(name, length, type, id);
}

fssh::status_code AttributeIterator::NextSmallData(char* name, size_t* length, uint32_t* type,
                                                   fssh::ino_t* id, bool* found)
{
    Volume* volume = inode_->GetVolume();
    // The lock is held for the whole scan so items cannot move between reading the position and
    // reading the item.
    fssh::RecursiveLocker locker(&inode_->SmallDataLock());
    fssh::CachedBlockHolder block(volume->BlockCache());
    fssh::status_code status = block.SetTo(inode_->ID());
    if (status != fssh::FSSH_OK)
        return status;
    size_t inode_size = static_cast<size_t>(
        std::min<int32_t>(inode_->Node().inode_size, static_cast<int32_t>(volume->BlockSize())));
    SmallDataArea area(const_cast<uint8_t*>(block.Data()), inode_size);
    if (area.Check() != fssh::FSSH_OK)
        return fssh::FSSH_CORRUPT_DATA;
    for (int32_t index = position_;; index++) {
        const small_data* item = area.At(index);
        if (item == nullptr)
            return fssh::FSSH_OK;
        // The name item is skipped without being counted, but position_ still moves past it on the
        // next hit.
        if (is_name_item(item))
            continue;
        memcpy(name, item->Name(), item->name_size);
        name[item->name_size] = '\0';
        *length = item->name_size;
        *type = item->type;
        *id = index;
        // The next call resumes just after this item.
        position_ = index + 1;
        *found = true;
        return fssh::FSSH_OK;
    }
}

fssh::status_code AttributeIterator::OpenDirectory()
{
    Volume* volume = inode_->GetVolume();
    fssh::ino_t directory_id = volume->ToVnodeID(inode_->Attributes());
    Inode* directory;
    if (fssh::get_vnode(volume->FSVolume(), directory_id, reinterpret_cast<void**>(&directory))
        != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("get_vnode() failed in AttributeIterator::GetNext(ino_t = %ld,name = "
                           "\"%s\")\n",
                           static_cast<long>(inode_->ID()), "");
        return fssh::FSSH_NOT_FOUND;
    }
    directory_ = directory;
    // The tree iterator is made only when the vnode is an attribute directory with a tree;
    // otherwise it stays null and the step below reports FSSH_NOT_FOUND.
    if (directory->Tree() != nullptr && directory->IsAttributeDirectory())
        tree_iterator_ = new (std::nothrow) BPlusTreeIterator(directory->Tree());
    if (tree_iterator_ == nullptr) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("could not get tree in AttributeIterator::GetNext(ino_t = %ld,name = "
                           "\"%s\")\n",
                           static_cast<long>(inode_->ID()), "");
        return fssh::FSSH_NOT_FOUND;
    }
    return fssh::FSSH_OK;
}

void AttributeIterator::CloseDirectory()
{
    // The tree iterator is deleted before the directory vnode is released, since it reads that
    // directory's tree.
    delete tree_iterator_;
    tree_iterator_ = nullptr;
    if (directory_ != nullptr)
        put_held_vnode(inode_->GetVolume()->FSVolume(), directory_->ID());
    directory_ = nullptr;
}

fssh::status_code AttributeIterator::NextAttributeInode(char* name, size_t* length,
                                                        uint32_t* type, fssh::ino_t* id)
{
    // With no attribute directory the listing ends here with FSSH_NOT_FOUND.
    if (inode_->Attributes().IsEmpty())
        return fssh::FSSH_NOT_FOUND;
    if (directory_ == nullptr) {
        fssh::status_code status = OpenDirectory();
        if (status != fssh::FSSH_OK)
            return status;
    }
    if (tree_iterator_ == nullptr)
        return fssh::FSSH_NOT_FOUND;
    uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
    uint16_t key_length = 0;
    int64_t value;
    uint16_t duplicate;
    fssh::status_code status = tree_iterator_->GetNextEntry(key, &key_length, sizeof(key),
                                                            &value, &duplicate);
    if (status != fssh::FSSH_OK)
        return status;
    // The name is capped at MAX_ATTRIBUTE_NAME_LENGTH, so the caller's buffer needs that many
    // bytes plus one for the terminator.
    key_length = std::min<uint16_t>(key_length, MAX_ATTRIBUTE_NAME_LENGTH);
    memcpy(name, key, key_length);
    name[key_length] = '\0';
    fssh::fs_volume* fs_volume = inode_->GetVolume()->FSVolume();
    Inode* attribute;
    // The attribute's inode is fetched only to report its type; the tree value is its vnode id.
    status = fssh::get_vnode(fs_volume, value, reinterpret_cast<void**>(&attribute));
    if (status != fssh::FSSH_OK)
        return status;
    VnodeReference reference(fs_volume, value);
    *type = attribute->Node().type;
    *length = key_length;
    *id = value;
    return fssh::FSSH_OK;
}

}  // namespace wfs
