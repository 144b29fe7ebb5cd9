#pragma once

// A small file system module for testing the front end without a wfs volume:
// every mount shows the same in-memory root directory holding a regular file
// "file", an entry "unstatable" whose status cannot be read and, once the
// create hook has made it, a regular file "created". It keeps its state in the
// process, so it is meant to be mounted once.
//
// A device path that names an existing host file is used as a wfs mount uses
// its device: the mount claims it for exclusive use (failing with FSSH_BUSY
// when another process holds it) and writes MOUNT_STAMP at its start, as a
// log replay would change it; the claim ends at unmount.

#include "kernel/kernel_stat.h"
#include "vfs/fs_interface.h"

#include <cstdint>
#include <string>

namespace memory_volume {

constexpr fssh::ino_t ROOT_ID = 1;
constexpr fssh::ino_t FILE_ID = 2;
constexpr fssh::ino_t UNSTATABLE_ID = 3;
constexpr fssh::ino_t CREATED_ID = 4;

constexpr const char* MODULE_NAME = "file_systems/memoryfs/v1";
constexpr const char* VOLUME_NAME = "memory volume";
constexpr int64_t TOTAL_BLOCKS = 100;
constexpr int64_t FREE_BLOCKS = 40;
constexpr int64_t TOTAL_NODES = 30;
constexpr int64_t FREE_NODES = 26;
constexpr const char* MOUNT_STAMP = "memory volume mounted\n";

// What tests set and observe.
struct volume_state {
    int32_t block_size = 2048;      // reported by read_fs_info
    bool fail_fs_info = false;      // read_fs_info fails with FSSH_IO_ERROR
    bool report_nodes = true;       // read_fs_info gives node counts (or leaves them 0)
    bool read_only = false;         // read_fs_info reports a volume that takes no changes
    uint32_t last_open_mode = 0;    // open mode of the last open or create hook call
    std::string file_contents;      // contents of "file"
    uint32_t file_mode = 0x81a4;    // regular file, 0644
    bool created = false;           // "created" exists
    uint32_t created_mode = 0;      // its mode: the permissions of the create call
    uint32_t last_access_mode = 0;  // mode of the last access hook call
    int sync_count = 0;             // calls of the sync hook
    int failing_read_dir_entry = -1;  // read_dir fails with FSSH_IO_ERROR at this entry
    int device = -1;                // the claimed device, if any
};

volume_state& state();

extern fssh::fs_module_info module;

// The built-in module list of the test programs: this module only.
extern fssh::fs_module_info* const module_list[];

}  // namespace memory_volume
