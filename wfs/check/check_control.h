#pragma once

// The record a checking tool exchanges with a running check on every control
// request: the start options it chooses, and after each step the node last
// visited, the faults found there and the running statistics.

#include "kernel/status.h"

#include <cstddef>
#include <cstdint>

namespace wfs {

constexpr uint32_t CHECK_MAGIC = 0x5743686B;

// Repair options.
constexpr uint32_t CHECK_FIX_BITMAP = 0x1;
// Together with CHECK_FIX_BITMAP: remove directory entries of the wrong kind.
constexpr uint32_t CHECK_FIX_WRONG_KIND = 0x2;
constexpr uint32_t CHECK_FIX_ENTRIES = 0x4;
constexpr uint32_t CHECK_FIX_NAMES = 0x8;
constexpr uint32_t CHECK_FIX_TREES = 0x10;

// Faults found at one node.
constexpr uint32_t CHECK_BLOCKS_ALREADY_SET = 0x2;
constexpr uint32_t CHECK_INVALID_BLOCK_RUN = 0x4;
constexpr uint32_t CHECK_COULD_NOT_OPEN = 0x8;
constexpr uint32_t CHECK_WRONG_KIND = 0x10;
constexpr uint32_t CHECK_NAMES_DIFFER = 0x20;
constexpr uint32_t CHECK_TREE_FAULTS = 0x40;
// An index lacks entries its nodes call for, or holds entries naming no node
// or the wrong key.
constexpr uint32_t CHECK_INDEX_ENTRIES = 0x80;

// Passes.
constexpr uint32_t CHECK_BLOCK_PASS = 0;
constexpr uint32_t CHECK_INDEX_PASS = 1;

struct __attribute__((packed)) check_statistics {
    int64_t missing;        // used by nodes, free in the on-disk bitmap
    int64_t already_set;    // claimed twice
    int64_t freed;          // used on disk, claimed by no node
    int64_t direct_block_runs;
    int64_t indirect_block_runs;
    int64_t indirect_array_blocks;
    int64_t double_indirect_block_runs;
    int64_t double_indirect_array_blocks;
    int64_t blocks_in_direct_runs;
    int64_t blocks_in_indirect_runs;
    int64_t blocks_in_double_indirect_runs;
    int64_t reserved;
};

static_assert(sizeof(check_statistics) == 96);

struct __attribute__((packed)) check_control {
    uint32_t magic;
    uint32_t pass;
    uint32_t flags;
    char name[256];
    uint32_t reserved1;
    int64_t inode;
    int32_t mode;
    uint32_t errors;
    check_statistics stats;
    int64_t block_size;
    int32_t status;
    uint32_t reserved2;
};

static_assert(sizeof(check_control) == 400);
static_assert(offsetof(check_control, pass) == 4);
static_assert(offsetof(check_control, flags) == 8);
static_assert(offsetof(check_control, name) == 12);
static_assert(offsetof(check_control, inode) == 272);
static_assert(offsetof(check_control, mode) == 280);
static_assert(offsetof(check_control, errors) == 284);
static_assert(offsetof(check_control, stats) == 288);
static_assert(offsetof(check_control, block_size) == 384);
static_assert(offsetof(check_control, status) == 392);

}  // namespace wfs
