/*
 * Answers a query's value lookups for one inode. The name, the size and the modification time come
 * from the inode itself, and any other name is read as an attribute with its stored type. Each
 * value is copied into the caller's buffer and its length reported.
 */
#include "wfs/query/query_inode_candidate.h"

#include "kernel/kernel_stat.h"
#include "wfs/format/inode_record.h"
#include "wfs/format/time_stamp.h"
#include "wfs/inode/attribute_handle.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"

#include <cstring>

namespace wfs {

namespace {

fssh::status_code copy_number(int64_t number, uint32_t* type, void* buffer,
    uint16_t buffer_size, uint16_t* length)
{
    // A number needs eight bytes of buffer; a smaller buffer gets FSSH_EOVERFLOW rather than a cut
    // value.
    if (buffer_size < sizeof(number))
        return fssh::FSSH_EOVERFLOW;
    memcpy(buffer, &number, sizeof(number));
    *type = TYPE_INT64;
    *length = sizeof(number);
    return fssh::FSSH_OK;
}

}  // namespace

fssh::status_code InodeCandidate::ReadValue(const char* attribute, uint32_t* type,
    void* buffer, uint16_t buffer_size, uint16_t* length)
{
    if (strcmp(attribute, "name") == 0) {
        // The length is later found by strnlen, so it is bounded by the buffer whether or not a
        // terminator falls inside it.
        fssh::status_code status = inode_->GetName(static_cast<char*>(buffer), buffer_size);
        if (status != fssh::FSSH_OK)
            return status;
        *type = TYPE_STRING;
        *length = static_cast<uint16_t>(strnlen(static_cast<char*>(buffer), buffer_size));
        return fssh::FSSH_OK;
    }
    if (strcmp(attribute, "size") == 0) {
        if (!indexed_in_size(inode_->Mode()))
            return fssh::FSSH_NOT_FOUND;
        return copy_number(inode_->Size(), type, buffer, buffer_size, length);
    }
    if (strcmp(attribute, "last_modified") == 0) {
        if (!indexed_in_last_modified(inode_->Mode()))
            return fssh::FSSH_NOT_FOUND;
        return copy_number(time_stamp_seconds(inode_->Node().modified_time), type, buffer,
            buffer_size, length);
    }
    return ReadAttribute(attribute, type, buffer, buffer_size, length);
}

fssh::status_code InodeCandidate::ReadAttribute(const char* name, uint32_t* type,
    void* buffer, uint16_t buffer_size, uint16_t* length)
{
    // stat is filled while the handle is open, and only its type is used afterwards.
    fssh::kernel_stat stat = {};
    {
        // The handle holds the inode's block or the attribute's vnode only
        // while it looks at the attribute.
        AttributeHandle handle(inode_, name);
        fssh::status_code status = handle.InitCheck();
        if (status == fssh::FSSH_OK)
            status = handle.Stat(&stat);
        // Any failure other than a missing attribute is reported as FSSH_IO_ERROR.
        if (status != fssh::FSSH_OK)
            return status == fssh::FSSH_NOT_FOUND ? status : fssh::FSSH_IO_ERROR;
    }
    // read goes in as the buffer size; what comes back, read from offset 0, becomes *length.
    size_t read = buffer_size;
    fssh::status_code status
        = inode_->ReadAttributeValue(name, 0, static_cast<uint8_t*>(buffer), &read);
    if (status != fssh::FSSH_OK)
        return status == fssh::FSSH_NOT_FOUND ? status : fssh::FSSH_IO_ERROR;
    *type = stat.st_type;
    *length = static_cast<uint16_t>(read);
    return fssh::FSSH_OK;
}

}  // namespace wfs
