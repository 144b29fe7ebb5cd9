// The random identifier a new volume carries on its root directory.

#include "wfs/format/inode_record.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/transaction.h"
#include "wfs/volume/volume.h"

#include <cstring>
#include <random>

namespace wfs {

namespace {

// 64 bits from the host's random source, so that volumes made at the same
// moment, by one process or by several, still get ids of their own.
uint64_t new_volume_id()
{
    std::random_device source;
    uint64_t high = source();
    uint64_t low = source();
    return (high << 32) | (low & 0xffffffffu);
}

}  // namespace

fssh::status_code create_volume_id(Volume& volume, Transaction& transaction)
{
    uint64_t id = new_volume_id();
    uint8_t value[sizeof(id)];
    memcpy(value, &id, sizeof(id));
    size_t length = sizeof(value);
    fssh::status_code status = volume.RootNode()->WriteAttributeValue(
        transaction, VOLUME_ID_ATTRIBUTE, TYPE_UINT64, 0, value, &length, nullptr);
    if (status != fssh::FSSH_OK)
        return status;
    return length == sizeof(value) ? fssh::FSSH_OK : fssh::FSSH_IO_ERROR;
}

}  // namespace wfs
