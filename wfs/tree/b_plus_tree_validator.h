#pragma once

// The walk behind BPlusTree::Validate: every node of the tree once, with the
// key range its parent allows, its sibling links, its values and the
// duplicate storage they name, and the free list. Each fault is reported and
// counted; none stops the walk.

#include "kernel/status.h"
#include "wfs/format/b_plus_tree_format.h"

#include <cstdint>

namespace wfs {

class BPlusTree;
class TreeNodeHandle;

class BPlusTreeValidator {
public:
    explicit BPlusTreeValidator(BPlusTree* tree);
    ~BPlusTreeValidator();
    BPlusTreeValidator(const BPlusTreeValidator&) = delete;
    BPlusTreeValidator& operator=(const BPlusTreeValidator&) = delete;

    // FSSH_OK when the walk ran, FSSH_NO_MEMORY, or the failure of loading
    // the root.
    fssh::status_code Run();
    uint32_t FaultCount() const { return fault_count_; }

private:
    struct KeyBound {
        const uint8_t* key = nullptr;
        uint16_t length = 0;
    };

    void Fault(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool Visit(int64_t offset);
    fssh::status_code LoadNode(TreeNodeHandle& handle, int64_t offset, const btree_node** node);
    bool IsVisited(int64_t offset) const;
    void CheckFreeList();
    void CheckLevelEnds();
    void CheckNode(int level, int64_t offset, const btree_node* node, KeyBound lower,
        KeyBound upper);
    bool CheckNodeIntegrity(const btree_node* node, int64_t offset);
    void CheckKeyOrder(const btree_node* node, int64_t offset, int index, KeyBound lower,
        KeyBound upper);
    void CheckChild(int level, int64_t child, int64_t expected_left, int64_t expected_right,
        KeyBound lower, KeyBound upper);
    void CheckRightLink(int64_t offset, int64_t expected);
    void CheckDuplicates(int64_t link, int64_t referrer);
    bool CheckDuplicateArray(const btree_node* node, int64_t offset, int64_t link,
        bool fragment);

    BPlusTree* tree_;
    int64_t node_count_ = 0;
    uint32_t level_limit_ = 0;
    int deepest_level_ = 0;
    uint32_t fault_count_ = 0;
    int64_t visited_count_ = 0;
    uint8_t* visited_ = nullptr;
    uint8_t* fragments_ = nullptr;
    uint8_t* fragment_slots_ = nullptr;
    int64_t previous_at_level_[BPLUSTREE_MAX_LEVELS];
};

}  // namespace wfs
