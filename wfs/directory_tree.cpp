#include "wfs/directory_tree.h"

namespace wfs {

// No tree layer yet: directories are loaded without a tree, and every
// operation that needs one refuses before it reaches these.

fssh::status_code open_directory_tree(Inode* /*inode*/, BPlusTree** tree)
{
    *tree = nullptr;
    return fssh::FSSH_OK;
}

fssh::status_code create_directory_tree(Transaction& /*transaction*/, Inode* /*inode*/,
                                        BPlusTree** tree)
{
    *tree = nullptr;
    return fssh::FSSH_UNSUPPORTED;
}

void delete_directory_tree(BPlusTree* /*tree*/)
{
}

bool directory_tree_allows_duplicates(BPlusTree* /*tree*/)
{
    return false;
}

fssh::status_code directory_tree_find(BPlusTree* /*tree*/, const char* /*name*/,
                                      fssh::ino_t* /*id*/)
{
    return fssh::FSSH_UNSUPPORTED;
}

fssh::status_code directory_tree_insert(BPlusTree* /*tree*/, Transaction& /*transaction*/,
                                        const char* /*name*/, fssh::ino_t /*id*/)
{
    return fssh::FSSH_UNSUPPORTED;
}

fssh::status_code directory_tree_remove(BPlusTree* /*tree*/, Transaction& /*transaction*/,
                                        const char* /*name*/, fssh::ino_t /*id*/)
{
    return fssh::FSSH_UNSUPPORTED;
}

bool directory_tree_is_empty(BPlusTree* /*tree*/)
{
    return false;
}

}  // namespace wfs
