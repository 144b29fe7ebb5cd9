/*
 * Gives the attribute calls one attribute of an inode at a time. Get first looks among the small
 * data items in the inode's own block, and keeps that block and the small data lock while an item
 * is held. Otherwise it asks the inode for an attribute inode and keeps that reference instead.
 * Put drops whichever is held, and Get calls it before every new lookup. Create and Open check the
 * name and access, may empty the value through Truncate, and return a heap cookie holding the name
 * and type. Read and Write then go through the inode by the cookie's name.
 */
#include "wfs/inode/attribute_handle.h"

#include "kernel/lock.h"
#include "wfs/format/small_data.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/inode_stat.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace wfs {

namespace {

// The name item's name is the single character SMALL_DATA_OWN_NAME followed by the terminator, so
// longer names that start with that character do not match.
bool is_name_item_name(const char* name)
{
    return name[0] == SMALL_DATA_OWN_NAME && name[1] == '\0';
}

}  // namespace

AttributeHandle::AttributeHandle(Inode* inode)
    : inode_(inode), block_(inode->GetVolume()->BlockCache())
{
}

// What Get finds is told by InitCheck and by every operation that needs
// something held.
AttributeHandle::AttributeHandle(Inode* inode, const char* name) : AttributeHandle(inode)
{
    (void)Get(name);
}

AttributeHandle::~AttributeHandle()
{
    Put();
}

fssh::status_code AttributeHandle::Get(const char* name)
{
    // Releasing first keeps a handle from holding two lookups at once, so a repeated Get never
    // leaks a lock or a reference.
    Put();
    // A lock never waits in the single-threaded kernel; misuse ends the
    // process.
    (void)fssh::recursive_lock_lock(&inode_->SmallDataLock());
    fssh::status_code status = block_.SetTo(inode_->ID());
    if (status == fssh::FSSH_OK) {
        // The area covers the recorded inode size, capped at one block; with inode_size 512 and a
        // block size of 2048 it covers 512 bytes.
        size_t inode_size = static_cast<size_t>(std::min<int32_t>(
            inode_->Node().inode_size, static_cast<int32_t>(inode_->GetVolume()->BlockSize())));
        SmallDataArea area(const_cast<uint8_t*>(block_.Data()), inode_size);
        status = area.Check();
        if (status == fssh::FSSH_OK)
            item_ = area.Find(name);
    }
    // On a hit the lock and the block stay held, because item_ points into the cached block data
    // and is only valid while both are kept.
    if (item_ != nullptr)
        return fssh::FSSH_OK;
    block_.Unset();
    fssh::recursive_lock_unlock(&inode_->SmallDataLock());
    // A failed block load or a failed area check is returned as is, without falling back to the
    // attribute inodes.
    if (status != fssh::FSSH_OK)
        return status;
    return inode_->GetAttribute(name, &attribute_);
}

void AttributeHandle::Put()
{
    // Only an item hit holds the lock, so the unlock is tied to item_ to keep the lock count
    // balanced.
    if (item_ != nullptr) {
        item_ = nullptr;
        block_.Unset();
        fssh::recursive_lock_unlock(&inode_->SmallDataLock());
    }
    if (attribute_ != nullptr) {
        inode_->PutAttributeInode(attribute_);
        attribute_ = nullptr;
    }
    block_.Unset();
}

fssh::status_code AttributeHandle::InitCheck() const
{
    return item_ != nullptr || attribute_ != nullptr ? fssh::FSSH_OK : fssh::FSSH_NOT_INITIALIZED;
}

// The name item is refused before any permission check, so it cannot be opened even by a caller
// with full access.
fssh::status_code AttributeHandle::CheckAccess(const char* name, int32_t open_mode)
{
    if (is_name_item_name(name))
        return fssh::FSSH_NOT_PERMITTED;
    return inode_->CheckAccess(open_mode_to_access(open_mode));
}

uint32_t AttributeHandle::HeldType() const
{
    if (item_ != nullptr)
        return item_->type;
    // With nothing held the type is 0, which is what Truncate passes on if nothing was found.
    return attribute_ != nullptr ? attribute_->Node().type : 0;
}

fssh::status_code AttributeHandle::MakeCookie(const char* name, uint32_t type, int32_t open_mode,
                                              bool create, attribute_cookie** cookie)
{
    attribute_cookie* made = new (std::nothrow) attribute_cookie;
    if (made == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // Zeroing first leaves a terminator after the copied name, since callers reject names over
    // MAX_COOKIE_NAME_LENGTH and the array has two more bytes.
    memset(made, 0, sizeof(*made));
    memcpy(made->name, name, strlen(name));
    made->type = type;
    made->open_mode = open_mode;
    made->create = create;
    *cookie = made;
    return fssh::FSSH_OK;
}

// Empties an existing value in a transaction of its own; its index entry
// goes with it.
fssh::status_code AttributeHandle::Truncate(const char* name)
{
    // The type is read before Put clears item_ and attribute_, so the emptied value keeps its
    // type.
    uint32_t type = HeldType();
    Put();
    Transaction transaction;
    fssh::status_code status = transaction.Start(inode_->GetVolume(), inode_->ID());
    if (status != fssh::FSSH_OK)
        return status;
    size_t length = 0;
    // Writing zero bytes at position 0 with no buffer empties the value.
    status = inode_->WriteAttributeValue(transaction, name, type, 0, nullptr, &length, nullptr);
    if (status == fssh::FSSH_OK)
        status = transaction.Done();
    if (status != fssh::FSSH_OK)
        return status;
    // The attribute is looked up again so the handle holds it after the change, as Open expects.
    return Get(name);
}

fssh::status_code AttributeHandle::Create(const char* name, uint32_t type, int32_t open_mode,
                                          attribute_cookie** cookie)
{
    if (is_name_item_name(name))
        return fssh::FSSH_NOT_PERMITTED;
    if (strlen(name) > MAX_COOKIE_NAME_LENGTH)
        return fssh::FSSH_NAME_TOO_LONG;
    fssh::status_code status = inode_->CheckAccess(open_mode_to_access(open_mode));
    if (status != fssh::FSSH_OK)
        return status;
    // Any failure of Get, not just FSSH_NOT_FOUND, counts as absent here, and the cookie is still
    // made.
    bool exists = Get(name) == fssh::FSSH_OK;
    if (exists && (open_mode & OPEN_EXCLUSIVE) != 0)
        return fssh::FSSH_FILE_EXISTS;
    if (exists && (open_mode & OPEN_TRUNCATE) != 0) {
        status = Truncate(name);
        if (status != fssh::FSSH_OK)
            return status;
    }
    return MakeCookie(name, type, open_mode, true, cookie);
}

fssh::status_code AttributeHandle::Open(const char* name, int32_t open_mode,
                                        attribute_cookie** cookie)
{
    if (strlen(name) > MAX_COOKIE_NAME_LENGTH)
        return fssh::FSSH_NAME_TOO_LONG;
    int32_t access = open_mode_to_access(open_mode)
        | ((open_mode & OPEN_TRUNCATE) != 0 ? ACCESS_WRITE : 0);
    fssh::status_code status = is_name_item_name(name) ? fssh::FSSH_NOT_PERMITTED
                                                       : inode_->CheckAccess(access);
    if (status != fssh::FSSH_OK)
        return status;
    // Open, unlike Create, fails when the attribute does not exist.
    status = Get(name);
    if (status != fssh::FSSH_OK)
        return status;
    if ((open_mode & OPEN_TRUNCATE) != 0) {
        status = Truncate(name);
        if (status != fssh::FSSH_OK)
            return status;
    }
    // An opened attribute keeps its type when written through the cookie.
    return MakeCookie(name, HeldType(), open_mode, false, cookie);
}

fssh::status_code AttributeHandle::Stat(fssh::kernel_stat* stat)
{
    if (item_ != nullptr) {
        // A small data item has no inode of its own, so the owning inode's stat is used and then
        // given the item's type and size, with the change time standing in for the modify time.
        fill_inode_stat(inode_, stat);
        stat->st_type = item_->type;
        stat->st_size = item_->data_size;
        stat->st_mtim = stat->st_ctim;
        return fssh::FSSH_OK;
    }
    if (attribute_ != nullptr) {
        fill_inode_stat(attribute_, stat);
        return fssh::FSSH_OK;
    }
    return fssh::FSSH_NOT_INITIALIZED;
}

fssh::status_code AttributeHandle::Read(attribute_cookie* cookie, int64_t position,
                                        uint8_t* buffer, size_t* length)
{
    if (InitCheck() != fssh::FSSH_OK)
        return fssh::FSSH_NOT_INITIALIZED;
    // The read goes through the inode by the cookie's name, not through the held item; the held
    // state only decides whether the read is allowed.
    return inode_->ReadAttributeValue(cookie->name, position, buffer, length);
}

fssh::status_code AttributeHandle::Write(Transaction& transaction, attribute_cookie* cookie,
                                         int64_t position, const uint8_t* buffer, size_t* length,
                                         bool* created)
{
    // A cookie from Create may name an attribute that does not exist yet, so only Open cookies
    // need something held.
    if (!cookie->create && InitCheck() != fssh::FSSH_OK)
        return fssh::FSSH_NOT_INITIALIZED;
    if ((open_mode_to_access(cookie->open_mode) & ACCESS_WRITE) == 0)
        return fssh::FSSH_BAD_FILE_DESCRIPTOR;
    if (inode_->GetVolume()->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    // The item or attribute inode held may move while the value is written.
    Put();
    return inode_->WriteAttributeValue(transaction, cookie->name, cookie->type, position, buffer,
                                       length, created);
}

}  // namespace wfs
