/*
 * Walks the parsed tree of a query for a compared attribute the volume has no index for, so that a
 * query which would match nothing is refused with a line naming the index to create. Parsing and
 * the walk are separate steps, and the walk stops at the first missing attribute.
 */
#include "control/query_indices.h"

#include "kernel/status.h"
#include "vfs/index_calls.h"
#include "wfs/query/query_comparison.h"
#include "wfs/query/query_expression.h"
#include "wfs/query/query_operator.h"

#include <string>

namespace wfsmount {

namespace {

// The first attribute under `term` that the volume has no index for;
// null when every one has.
const char* first_unindexed(fssh::dev_t device, const wfs::Term* term)
{
    if (term == nullptr)
        return nullptr;
    // Any term that is not an equation is taken as an operator with two sides; the left is
    // searched first, so the attribute named is the leftmost missing one.
    if (!term->IsEquation()) {
        const auto* both = static_cast<const wfs::Operator*>(term);
        const char* missing = first_unindexed(device, both->Left());
        return missing != nullptr ? missing : first_unindexed(device, both->Right());
    }
    const char* attribute = static_cast<const wfs::Comparison*>(term)->Attribute();
    fssh::kernel_stat stat{};
    // Only FSSH_NOT_FOUND counts as missing; any other error in reading the index lets the
    // attribute pass, leaving it to the query.
    if (fssh::kern_read_index_stat(device, attribute, &stat) == fssh::FSSH_NOT_FOUND)
        return attribute;
    return nullptr;
}

}  // namespace

bool check_query_indices(fssh::dev_t device, const char* query, RequestSink& sink)
{
    wfs::Expression expression;
    if (expression.Parse(query) != fssh::FSSH_OK)
        return true;
    const char* missing = first_unindexed(device, expression.Root());
    if (missing == nullptr)
        return true;
    std::string line = std::string("the query needs an index named \"") + missing
        + "\", which the volume does not have; create it with \"wfs index create TARGET "
        + missing + " TYPE\"";
    sink.Failure(line.c_str());
    return false;
}

}  // namespace wfsmount
