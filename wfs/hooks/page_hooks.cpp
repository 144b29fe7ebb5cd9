/*
 * Serves the kernel's page-level read and write requests and its file map queries for a wfs inode.
 * Both page hooks share transfer_pages, which asks the vfs file map to translate a byte range into
 * device extents a few at a time. It then moves data between those extents and the caller's
 * iovecs, keeping its place in the iovecs from one batch to the next. wfs_get_file_map answers the
 * same kind of translation from the inode's own block runs, clipping the last run to the file size
 * rounded up to a block.
 */
#include "kernel/lock.h"
#include "vfs/extent_io.h"
#include "vfs/file_map.h"
#include "wfs/hooks/hooks.h"
#include "wfs/inode/inode.h"
#include "wfs/volume/volume.h"

namespace wfs {

namespace {

// Extents taken per translation call; a longer range is covered by looping while translation
// reports FSSH_EOVERFLOW.
constexpr size_t MAP_EXTENTS = 8;

// Moves the bytes of a page request between the device and memory, extent
// by extent as the file map translates them. *bytes becomes what was moved,
// so that a short transfer is seen as one.
fssh::status_code transfer_pages(Inode* inode, fssh::off_t position, const iovec* vectors,
                                 size_t count, size_t* bytes, bool write)
{
    if (inode->FileCache() == nullptr)
        return fssh::FSSH_INVALID_ARGUMENT;
    // Held shared across translation and I/O, so a holder of the write lock cannot change the map
    // in between.
    fssh::ReadLocker locker(&inode->Lock());
    int device = inode->GetVolume()->Device();
    size_t left = *bytes;
    size_t vector_index = 0;
    size_t vector_offset = 0;
    fssh::status_code status = fssh::FSSH_OK;
    while (left > 0) {
        fssh::file_io_vec extents[MAP_EXTENTS];
        size_t extent_count = MAP_EXTENTS;
        // FSSH_EOVERFLOW means the extents array filled before `left` bytes were covered; it
        // counts as success with more to come.
        status = fssh::file_map_translate(inode->FileMap(), position, left, extents,
                                          &extent_count, 0);
        if (status != fssh::FSSH_OK && status != fssh::FSSH_EOVERFLOW)
            break;
        bool more = status == fssh::FSSH_EOVERFLOW;
        // moved goes in as the bytes still wanted and comes back as the bytes carried;
        // vector_index and vector_offset keep the iovec position for the next batch.
        size_t moved = left;
        status = write ? fssh::write_extent_vecs(device, extents, extent_count, vectors, count,
                                                 &vector_index, &vector_offset, &moved)
                       : fssh::read_extent_vecs(device, extents, extent_count, vectors, count,
                                                &vector_index, &vector_offset, &moved);
        if (status != fssh::FSSH_OK)
            break;
        // Example: a 10000-byte request that stops after 6000 bytes leaves left at 4000, so *bytes
        // becomes 6000.
        position += static_cast<fssh::off_t>(moved);
        left -= moved;
        // A batch that moved nothing ends the loop, so a stalled transfer cannot spin.
        if (!more || moved == 0)
            break;
    }
    *bytes -= left;
    return status;
}

}  // namespace

fssh::status_code wfs_read_pages(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                 void* /*cookie*/, fssh::off_t position, const iovec* vectors,
                                 size_t count, size_t* bytes)
{
    return transfer_pages(inode_of(vnode), position, vectors, count, bytes, false);
}

fssh::status_code wfs_write_pages(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                  void* /*cookie*/, fssh::off_t position, const iovec* vectors,
                                  size_t count, size_t* bytes)
{
    Inode* inode = inode_of(vnode);
    if (inode->GetVolume()->IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;
    return transfer_pages(inode, position, vectors, count, bytes, true);
}

fssh::status_code wfs_get_file_map(fssh::fs_volume* /*volume*/, fssh::fs_vnode* vnode,
                                   fssh::off_t offset, size_t size, fssh::file_io_vec* vectors,
                                   size_t* count)
{
    Inode* inode = inode_of(vnode);
    Volume* volume = inode->GetVolume();
    uint32_t shift = volume->BlockShift();
    uint64_t remaining = size;
    size_t index = 0;
    for (;;) {
        block_run run;
        int64_t run_offset;
        fssh::status_code status = inode->FindRun(offset, run, run_offset);
        if (status != fssh::FSSH_OK)
            return status;
        // The run starts at file offset run_offset and spans run.length blocks; with shift 11 and
        // length 4, end is run_offset + 8192.
        int64_t end = run_offset + (int64_t{run.length} << shift);
        // Device byte address: the run's first block in bytes plus how far offset lies into the
        // run. With run_offset 0 and offset 3000, the vector starts 3000 bytes in and its length
        // is 8192 - 3000 = 5192.
        vectors[index].offset = (volume->RunToBlock(run) << shift) + offset - run_offset;
        vectors[index].length = end - offset;
        // The walk moves to the next run only while both the request and the file reach past this
        // run; otherwise this vector is the last.
        if (static_cast<uint64_t>(end - offset) < remaining && end < inode->Size()) {
            remaining -= static_cast<uint64_t>(end - offset);
            offset = end;
            // Output array full: reports the vectors filled with FSSH_EOVERFLOW, so the caller can
            // ask again from a later offset.
            if (++index == *count) {
                *count = index;
                return fssh::FSSH_EOVERFLOW;
            }
            continue;
        }
        // Preallocated blocks behind the size are not mapped.
        if (end > inode->Size()) {
            // Example: size 5000, offset 4096, block size 2048 gives (904 + 2047) / 2048 * 2048 =
            // 2048 bytes.
            int64_t block_size = volume->BlockSize();
            vectors[index].length = (inode->Size() - offset + block_size - 1) / block_size
                * block_size;
        }
        *count = index + 1;
        return fssh::FSSH_OK;
    }
}

}  // namespace wfs
