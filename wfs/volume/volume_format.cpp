// Writing a new volume onto a device.

#include "kernel/debug.h"
#include "kernel/host_file.h"
#include "kernel/open_mode.h"
#include "wfs/volume/device_opener.h"
#include "wfs/volume/journal.h"
#include "wfs/volume/volume.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

bool is_supported_block_size(uint32_t block_size)
{
    return block_size == 1024 || block_size == 2048 || block_size == 4096 || block_size == 8192;
}

// Zeroes the boot area and the whole superblock area, so that the device
// holds no volume until Format writes the new superblock at its very end.
fssh::status_code wipe_super_block_area(int device)
{
    uint8_t zeros[SUPER_BLOCK_OFFSET + SUPER_BLOCK_AREA_SIZE] = {};
    if (fssh::fssh_pwrite(device, 0, zeros, sizeof(zeros)) != static_cast<ssize_t>(sizeof(zeros)))
        return fssh::FSSH_IO_ERROR;
    return fssh::fssh_flush_device(device);
}

}  // namespace

fssh::status_code Volume::Format(int device, const char* name, uint32_t block_size,
    uint32_t flags)
{
    if (strchr(name, '/') != nullptr || !is_supported_block_size(block_size))
        return fssh::FSSH_INVALID_ARGUMENT;

    DeviceOpener opener(device, fssh::FSSH_O_RDWR);
    if (opener.Device() == fssh::FSSH_BUSY)
        return fssh::FSSH_BUSY;
    if (opener.Device() < 0)
        return fssh::FSSH_INVALID_ARGUMENT;
    if (opener.IsReadOnly())
        return fssh::FSSH_READ_ONLY_FILE_SYSTEM;

    fssh::off_t device_size;
    if (opener.GetSize(&device_size, &device_block_size_) != fssh::FSSH_OK)
        return fssh::FSSH_ERROR;
    fssh::status_code status = PrepareNewVolume(opener.Device(), name, block_size, device_size,
                                                flags);
    if (status != fssh::FSSH_OK)
        return status;

    block_cache_ = opener.InitCache(NumBlocks(), block_size_);
    if (block_cache_ == nullptr)
        return fssh::FSSH_ERROR;
    journal_ = new (std::nothrow) Journal(this);
    if (journal_ == nullptr || journal_->InitCheck() != fssh::FSSH_OK)
        return FailFormat(fssh::FSSH_ERROR);

    status = wipe_super_block_area(device_);
    if (status != fssh::FSSH_OK)
        return FailFormat(status);
    holding_super_block_ = true;
    status = node_ops_->write_new_volume(*this, flags);
    if (status == fssh::FSSH_OK)
        status = journal_->FlushAll();
    if (status != fssh::FSSH_OK)
        return FailFormat(status);
    ReleaseNewVolumeNodes();
    delete journal_;
    journal_ = nullptr;
    opener.RemoveCache(true);
    block_cache_ = nullptr;
    status = FinishNewVolume();
    device_ = -1;
    return status;
}

// Fills the superblock of the new volume and checks that the device can hold
// it; nothing is written yet.
fssh::status_code Volume::PrepareNewVolume(int device, const char* name, uint32_t block_size,
    fssh::off_t device_size, uint32_t flags)
{
    device_ = device;
    initialize_super_block(&super_block_, name, block_size, device_size);
    block_size_ = super_block_.block_size;
    block_shift_ = super_block_.block_shift;
    group_shift_ = static_cast<uint32_t>(super_block_.group_shift);
    log_start_ = static_cast<int32_t>(super_block_.log_start);
    log_end_ = static_cast<int32_t>(super_block_.log_end);

    int64_t needed = RunToBlock(LogArea()) + LogArea().length
        + node_ops_->new_volume_blocks(block_size_, flags);
    if (NumBlocks() < needed) {
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("device too small: %ld blocks of %u bytes, a volume needs at least "
                           "%ld\n", static_cast<long>(NumBlocks()), block_size_,
                           static_cast<long>(needed));
        device_ = -1;
        return fssh::FSSH_NO_SPACE;
    }
    if (!super_block_is_sound(super_block_)) {
        device_ = -1;
        return fssh::FSSH_ERROR;
    }
    return fssh::FSSH_OK;
}

// Everything but the superblock is on the device: writes the superblock of
// the now clean volume and makes sure it reaches stable storage.
fssh::status_code Volume::FinishNewVolume()
{
    holding_super_block_ = false;
    fssh::status_code status = fssh::fssh_flush_device(device_);
    if (status != fssh::FSSH_OK)
        return status;
    if (super_block_.flags != VOLUME_CLEAN || super_block_.log_start != super_block_.log_end)
        return fssh::FSSH_ERROR;
    status = StoreSuperBlock();
    if (status != fssh::FSSH_OK)
        return status;
    return fssh::fssh_flush_device(device_);
}

// The root directory and the index root that Format made; the volume has no
// kernel record that would own them.
void Volume::ReleaseNewVolumeNodes()
{
    ReleaseRootNodes();
    DeleteIndicesNode();
}

fssh::status_code Volume::FailFormat(fssh::status_code status)
{
    holding_super_block_ = false;
    ReleaseNewVolumeNodes();
    return FailMount(status);
}

}  // namespace wfs
