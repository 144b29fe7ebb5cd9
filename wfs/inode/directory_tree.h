#pragma once

// The seam between inodes and the B+trees that hold directory entries: the
// few tree operations Inode::Create, Inode::Remove and Inode::IsEmpty need,
// and where a directory's tree is opened, created and deleted. Names are
// string keys of the BPlusTree kept in the directory's own data stream.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"

namespace wfs {

class BPlusTree;
class Inode;
class Transaction;

// Opens the tree kept in the stream of directory `inode`; *tree stays null
// for an empty stream. The tree's status (FSSH_CORRUPT_DATA for a broken
// header) on failure, with *tree null.
fssh::status_code open_directory_tree(Inode* inode, BPlusTree** tree);

// Creates the empty tree of new directory `inode` in the transaction, with
// the key type of its mode.
fssh::status_code create_directory_tree(Transaction& transaction, Inode* inode,
                                        BPlusTree** tree);

void delete_directory_tree(BPlusTree* tree);

// Whether the tree keeps duplicate keys (index trees do).
bool directory_tree_allows_duplicates(BPlusTree* tree);

// Looks `name` up; FSSH_NOT_FOUND when it is not there.
fssh::status_code directory_tree_find(BPlusTree* tree, const char* name, fssh::ino_t* id);

fssh::status_code directory_tree_insert(BPlusTree* tree, Transaction& transaction,
                                        const char* name, fssh::ino_t id);
fssh::status_code directory_tree_remove(BPlusTree* tree, Transaction& transaction,
                                        const char* name, fssh::ino_t id);

// Whether the tree holds no entry but "." and ".." (attribute and index
// directories: no entry at all).
bool directory_tree_is_empty(BPlusTree* tree);

}  // namespace wfs
