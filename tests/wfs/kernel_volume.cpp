/*
 * Brings up the in-process kernel once, with the root file system at "/" and three file system
 * modules registered, and mounts wfs images on it for the tests. The test module's mount creates a
 * wfs::Volume and hands it s_vnode_ops. The kernel then loads inodes into vnodes with get_vnode,
 * deletes the Inode object with put_vnode when its last reference goes, and frees deleted inodes'
 * blocks with remove_vnode. KernelVolume starts the kernel before its own mount and finds the
 * wfs::Volume through the mount record. For the test module, its Unmount reaches the unmount hook
 * here through s_volume_ops.
 */
#include "tests/wfs/kernel_volume.h"

#include "kernel/lock.h"
#include "kernel/module.h"
#include "tests/wfs/volume_image.h"
#include "vfs/entry_calls.h"
#include "vfs/fs_mount.h"
#include "vfs/io_context.h"
#include "vfs/mount.h"
#include "vfs/rootfs/rootfs.h"
#include "vfs/stat_calls.h"
#include "vfs/vfs.h"
#include "vfs/vnode_services.h"
#include "wfs/hooks/hooks.h"
#include "wfs/hooks/kernel_interface.h"
#include "wfs/inode/volume_nodes.h"
#include "wfs/volume/transaction.h"

#include <gtest/gtest.h>

#include <new>

namespace wfs_test {

namespace {

using fssh::status_code;

wfs::Inode* inode_of(fssh::fs_vnode* vnode)
{
    return static_cast<wfs::Inode*>(vnode->private_node);
}

// Frees only the in-memory Inode; nothing on the volume changes.
status_code put_vnode(fssh::fs_volume*, fssh::fs_vnode* vnode, bool)
{
    delete inode_of(vnode);
    return fssh::FSSH_OK;
}

// The last reference to a deleted inode: its blocks are freed (unless it
// must keep them) in a transaction of its own.
status_code remove_vnode(fssh::fs_volume*, fssh::fs_vnode* vnode, bool)
{
    wfs::Inode* inode = inode_of(vnode);
    wfs::Volume* volume = inode->GetVolume();
    status_code status = fssh::FSSH_OK;
    // Done is called only when FreeAll succeeded. With FLAG_KEEP_SPACE set the blocks stay, and
    // the status stays OK.
    if ((inode->Flags() & wfs::FLAG_KEEP_SPACE) == 0) {
        wfs::Transaction transaction(volume, volume->RunToBlock(inode->Parent()));
        status = inode->FreeAll(transaction);
        if (status == fssh::FSSH_OK)
            status = transaction.Done();
    }
    // The Inode object is deleted whatever the status, and the kernel receives the status.
    if (inode->IsDeleted())
        volume->RemovedInodes().Remove(inode);
    delete inode;
    return status;
}

fssh::vnode_ops make_vnode_ops()
{
    // Hooks left unset stay null from the value-initialization.
    fssh::vnode_ops ops{};
    ops.put_vnode = put_vnode;
    ops.remove_vnode = remove_vnode;
    // Page I/O and the file map are the module's own.
    ops.read_pages = wfs::wfs_read_pages;
    ops.write_pages = wfs::wfs_write_pages;
    ops.get_file_map = wfs::wfs_get_file_map;
    return ops;
}

// Built once at static initialization, so every vnode and every test volume point to this one
// table.
fssh::vnode_ops s_vnode_ops = make_vnode_ops();

status_code get_vnode(fssh::fs_volume* fs_volume, fssh::ino_t id, fssh::fs_vnode* vnode,
                      uint32_t* type, uint32_t* flags, bool)
{
    wfs::Inode* inode;
    status_code status = wfs::Inode::Load(static_cast<wfs::Volume*>(fs_volume->private_volume),
                                          id, &inode);
    // On a failed load the status is returned and the vnode is left untouched.
    if (status != fssh::FSSH_OK)
        return status;
    vnode->private_node = inode;
    vnode->ops = &s_vnode_ops;
    *type = static_cast<uint32_t>(inode->Mode());
    *flags = 0;
    return fssh::FSSH_OK;
}

status_code unmount(fssh::fs_volume* fs_volume)
{
    wfs::Volume* volume = static_cast<wfs::Volume*>(fs_volume->private_volume);
    // The Volume object is deleted even when its unmount fails, and the status still reaches the
    // kernel.
    status_code status = volume->Unmount();
    delete volume;
    return status;
}

fssh::volume_ops make_volume_ops()
{
    fssh::volume_ops ops{};
    ops.unmount = unmount;
    ops.get_vnode = get_vnode;
    return ops;
}

fssh::volume_ops s_volume_ops = make_volume_ops();

status_code mount(fssh::fs_volume* fs_volume, const char* device, uint32_t flags, const char*,
                  fssh::ino_t* root_id)
{
    // nothrow new turns a failed allocation into FSSH_NO_MEMORY rather than an exception.
    // private_volume and ops are set before Mount runs, and a failed Mount deletes the Volume and
    // returns its status.
    wfs::Volume* volume = new (std::nothrow) wfs::Volume(fs_volume, wfs::VOLUME_NODE_OPS);
    if (volume == nullptr)
        return fssh::FSSH_NO_MEMORY;
    volume->SetVnodeOps(&s_vnode_ops);
    fs_volume->private_volume = volume;
    fs_volume->ops = &s_volume_ops;
    status_code status = volume->Mount(device, flags);
    if (status != fssh::FSSH_OK) {
        delete volume;
        return status;
    }
    *root_id = volume->ToVnodeID(volume->Root());
    return fssh::FSSH_OK;
}

fssh::fs_module_info make_module()
{
    fssh::fs_module_info record{};
    record.info = {"file_systems/wfsinode/v1", 0, fssh::module_std_ops_without_state};
    record.short_name = "wfsinode";
    record.pretty_name = "wfs for the inode tests";
    record.mount = mount;
    return record;
}

fssh::fs_module_info s_module = make_module();

}  // namespace

void start_inode_kernel()
{
    // started is set only after every step has passed, so a failed assertion, which returns early,
    // leaves it false. The modules are registered before vfs_init, and the root file system is
    // mounted at "/" before it becomes the working directory.
    static bool started = false;
    if (started)
        return;
    init_block_cache_once();
    ASSERT_EQ(fssh::module_init(), fssh::FSSH_OK);
    fssh::register_builtin_module(&fssh::rootfs_module()->info);
    fssh::register_builtin_module(&s_module.info);
    fssh::register_builtin_module(&wfs::wfs_module_info.info);
    ASSERT_EQ(fssh::vfs_init(), fssh::FSSH_OK);
    fssh::io_context* context = fssh::vfs_new_io_context(nullptr);
    ASSERT_NE(context, nullptr);
    fssh::set_global_io_context(context);
    ASSERT_GT(fssh::fs_mount("/", nullptr, "rootfs", 0, nullptr), 0);
    ASSERT_EQ(fssh::kern_setcwd(-1, "/"), fssh::FSSH_OK);
    started = true;
}

KernelVolume::KernelVolume(const std::string& image_path, uint32_t flags, const char* module)
{
    start_inode_kernel();
    // A process-wide counter gives each object its own directory, such as /wfs_volume_1 and then
    // /wfs_volume_2, even while earlier ones are still mounted.
    static int s_volume_number;
    mount_point_ = "/wfs_volume_" + std::to_string(++s_volume_number);
    EXPECT_EQ(fssh::kern_create_dir(-1, mount_point_.c_str(), 0755), fssh::FSSH_OK);
    mount_id_ = fssh::fs_mount(mount_point_.c_str(), image_path.c_str(), module, flags,
                               nullptr);
    // On failure mount_id_ keeps the negative status, which status() reports. volume_ then stays
    // null, so volume() and fs_volume() must not be called.
    if (mount_id_ <= 0)
        return;
    // The private volume is read while the mount record is referenced.
    EXPECT_EQ(fssh::with_mount_reference(mount_id_, [this](fssh::mount* record) {
                  volume_ = static_cast<wfs::Volume*>(record->volume->private_volume);
                  return fssh::FSSH_OK;
              }),
              fssh::FSSH_OK);
}

KernelVolume::~KernelVolume()
{
    // The unmount is skipped after a successful Unmount, which sets mount_id_ to FSSH_ERROR. The
    // directory is removed either way.
    if (mount_id_ > 0) {
        EXPECT_EQ(Unmount(), fssh::FSSH_OK);
    }
    EXPECT_EQ(fssh::kern_remove_dir(-1, mount_point_.c_str()), fssh::FSSH_OK);
}

status_code KernelVolume::Get(fssh::ino_t id, wfs::Inode** inode) const
{
    // For the test module, the private node handed back is the Inode that get_vnode above stores.
    return fssh::get_vnode(fs_volume(), id, reinterpret_cast<void**>(inode));
}

void KernelVolume::Put(fssh::ino_t id) const
{
    EXPECT_EQ(fssh::put_vnode(fs_volume(), id), fssh::FSSH_OK);
}

status_code KernelVolume::Unmount()
{
    status_code status = fssh::vfs_unmount(mount_point_.c_str(), 0);
    // On failure nothing changes, so the destructor tries again.
    if (status == fssh::FSSH_OK) {
        mount_id_ = fssh::FSSH_ERROR;
        volume_ = nullptr;
    }
    return status;
}

}  // namespace wfs_test
