#pragma once

// One attribute of an inode as the attribute calls reach it: found in the
// small data area (the inode's block and small data lock are held) or as an
// attribute inode (its vnode reference is held), and the cookie the kernel
// keeps for an open attribute.

#include "block_cache/cached_block_holder.h"
#include "kernel/kernel_stat.h"
#include "kernel/status.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

class Inode;
class Transaction;
struct small_data;

// The longest name a cookie holds.
constexpr size_t MAX_COOKIE_NAME_LENGTH = 254;

struct attribute_cookie {
    char name[MAX_COOKIE_NAME_LENGTH + 2];
    uint32_t type;
    int32_t open_mode;
    // Set by Create, clear after Open.
    bool create;
};

class AttributeHandle {
public:
    explicit AttributeHandle(Inode* inode);
    // Finds attribute `name` at once (InitCheck tells whether it exists).
    AttributeHandle(Inode* inode, const char* name);
    ~AttributeHandle();
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;

    // Finds attribute `name`; FSSH_NOT_FOUND when there is none.
    fssh::status_code Get(const char* name);
    void Put();
    fssh::status_code InitCheck() const;

    // FSSH_NOT_PERMITTED for the name item's name, otherwise the inode's
    // access check for what `open_mode` asks.
    fssh::status_code CheckAccess(const char* name, int32_t open_mode);

    // Make a cookie (freed by the caller with delete) for a new or existing
    // attribute; a name longer than a cookie holds is FSSH_NAME_TOO_LONG.
    // With OPEN_TRUNCATE an existing value is emptied (and leaves its index)
    // in a transaction of its own.
    fssh::status_code Create(const char* name, uint32_t type, int32_t open_mode,
                             attribute_cookie** cookie);
    fssh::status_code Open(const char* name, int32_t open_mode, attribute_cookie** cookie);

    fssh::status_code Stat(fssh::kernel_stat* stat);
    fssh::status_code Read(attribute_cookie* cookie, int64_t position, uint8_t* buffer,
                           size_t* length);
    // Needs a cookie opened for writing (FSSH_BAD_FILE_DESCRIPTOR) on a
    // writable volume (FSSH_READ_ONLY_FILE_SYSTEM).
    fssh::status_code Write(Transaction& transaction, attribute_cookie* cookie, int64_t position,
                            const uint8_t* buffer, size_t* length, bool* created);

private:
    fssh::status_code MakeCookie(const char* name, uint32_t type, int32_t open_mode, bool create,
                                 attribute_cookie** cookie);
    fssh::status_code Truncate(const char* name);
    uint32_t HeldType() const;

    Inode* inode_;
    fssh::CachedBlockHolder block_;
    small_data* item_ = nullptr;
    Inode* attribute_ = nullptr;
};

}  // namespace wfs
