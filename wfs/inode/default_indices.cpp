#include "wfs/inode/default_indices.h"

#include "wfs/format/inode_record.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

namespace wfs {

const default_index DEFAULT_INDICES[DEFAULT_INDEX_COUNT] = {
    {NAME_INDEX, TYPE_STRING},
    {"QUIL:APP_SIG", TYPE_STRING},
    {LAST_MODIFIED_INDEX, TYPE_INT64},
    {SIZE_INDEX, TYPE_INT64},
};

DefaultIndices::~DefaultIndices()
{
    for (Inode* node : nodes_)
        delete node;
}

fssh::status_code DefaultIndices::Create(Transaction& transaction, Volume* volume)
{
    size_t count = 0;
    for (const default_index& wanted : DEFAULT_INDICES) {
        Index index(volume);
        fssh::status_code status = index.Create(transaction, wanted.name, wanted.type);
        if (status != fssh::FSSH_OK)
            return status;
        // With a kernel record the index inode is a vnode, and the Index
        // object puts its reference.
        if (volume->FSVolume() == nullptr)
            nodes_[count++] = index.Node();
    }
    return fssh::FSSH_OK;
}

}  // namespace wfs
