#pragma once

// The status record of an inode as the status calls report it.

#include "kernel/kernel_stat.h"

namespace wfs {

class Inode;

// Fills `stat` from `inode`: the volume's id, the inode's id, mode, owner,
// size (the text length of a short symbolic link), times and blocks.
void fill_inode_stat(const Inode* inode, fssh::kernel_stat* stat);

}  // namespace wfs
