/*
 * Runs a parsed query over a volume's indices and, for a live query, tells its listener about
 * changes. Create parses the text, scores every equation by the size of its index through
 * VolumeIndexCatalog, and calls Rewind, which fills to_walk_ with the equations whose indices will
 * be walked. GetNextEntry opens one QueryIndexWalk at a time from the end of that list and passes
 * each candidate id to CheckCandidate, which loads the inode and checks it against the walked
 * equation and the "&&" conditions above it. LiveUpdate does not touch the walk state: it
 * evaluates the whole expression against a change's old and new keys.
 */
#include "wfs/query/query.h"

#include "kernel/debug.h"
#include "vfs/announcements.h"
#include "vfs/vnode_services.h"
#include "wfs/inode/index.h"
#include "wfs/inode/inode.h"
#include "wfs/inode/vnode_reference.h"
#include "wfs/query/query_comparison.h"
#include "wfs/query/query_index_walk.h"
#include "wfs/query/query_inode_candidate.h"
#include "wfs/query/query_operator.h"
#include "wfs/volume/volume.h"

#include <cstring>
#include <new>

namespace wfs {

namespace {

// Index sizes of the volume, for scoring.
class VolumeIndexCatalog : public QueryIndexCatalog {
public:
    explicit VolumeIndexCatalog(Volume* volume) : volume_(volume) {}

    // The score is the index stream's size in whole volume blocks. A name without an index, or one
    // whose node cannot be loaded, reports false, and Comparison::CalculateScore then gives the
    // equation QUERY_SCORE_UNINDEXED.
    bool IndexBlocks(const char* name, int64_t* blocks) override
    {
        Index index(volume_);
        if (index.SetTo(name) != fssh::FSSH_OK || index.Node() == nullptr)
            return false;
        *blocks = index.Node()->Size() / volume_->BlockSize();
        return true;
    }

private:
    Volume* volume_;
};

// Whether every "&&" above `equation` holds for the candidate as well.
bool parents_match(Comparison* equation, QueryCandidate& candidate)
{
    // Climbs from the equation to the root. At each "&&" the sibling subtree off the path is
    // matched with no changed attribute; "||" parents are skipped, since one matching branch is
    // enough. For a && (b || c) walked over b, the "||" is passed over and only a is checked.
    Term* child = equation;
    for (Term* parent = child->Parent(); parent != nullptr;
         child = parent, parent = parent->Parent()) {
        if (parent->Operation() != OP_AND)
            continue;
        Term* other = static_cast<Operator*>(parent)->Other(child);
        if (other == nullptr)
            fssh::panic("&&-operator has only one child... (parent = %p)\n",
                static_cast<void*>(parent));
        // A sibling that does not reach MATCH_OK rejects the candidate, a read failure included.
        if (other->Match(&candidate, nullptr, 0, nullptr, 0) < MATCH_OK)
            return false;
    }
    return true;
}

// A string key as text in a buffer of MAX_INDEX_KEY_LENGTH + 1 bytes.
void copy_key_text(char* text, const void* key, uint16_t length)
{
    // Keys longer than MAX_INDEX_KEY_LENGTH are cut to leave room for the terminator; with a
    // length of 0 memcpy is skipped, so a null key is never read and the text is empty.
    size_t copied = length < MAX_INDEX_KEY_LENGTH ? length : MAX_INDEX_KEY_LENGTH;
    if (copied > 0)
        memcpy(text, key, copied);
    text[copied] = '\0';
}

}  // namespace

Query::Query(Volume* volume, uint32_t flags, fssh::port_id port, uint32_t token)
    : volume_(volume), flags_(flags), port_(port), token_(token)
{
}

Query::~Query()
{
    // Unregistering before the walk is closed means the volume can no longer reach this query
    // through LiveUpdate while it is torn down.
    if (registered_)
        volume_->UnregisterQuery(this);
    CloseWalk();
}

fssh::status_code Query::Create(Volume* volume, const char* text, uint32_t flags,
    fssh::port_id port, uint32_t token, Query** query)
{
    *query = nullptr;
    Query* made = new (std::nothrow) Query(volume, flags, port, token);
    if (made == nullptr)
        return fssh::FSSH_NO_MEMORY;
    // The stop position is used only while it lies within the text, so the message never reads
    // past its end; a null text prints an empty tail.
    fssh::status_code status = made->expression_.Parse(text);
    if (status != fssh::FSSH_OK) {
        size_t stop = made->expression_.StopPosition();
        fssh::debug_printf("Could not parse query \"%s\", stopped at: \"%s\"\n", text,
            text != nullptr && stop <= strlen(text) ? text + stop : "");
        delete made;
        return status;
    }
    // Scores must exist before Rewind, which picks the cheaper side of each "&&" by them.
    VolumeIndexCatalog catalog(volume);
    made->expression_.Root()->CalculateScore(catalog);
    made->Rewind();
    // Registration comes only after parsing and rewinding have succeeded, so the volume never
    // hands a change to a half-built query.
    if (made->IsLive()) {
        volume->RegisterQuery(made);
        made->registered_ = true;
    }
    *query = made;
    return fssh::FSSH_OK;
}

void Query::CloseWalk()
{
    delete walk_;
    walk_ = nullptr;
}

void Query::Rewind()
{
    CloseWalk();
    to_walk_count_ = 0;
    // An "||" needs both sides walked; an "&&" only its cheaper side (the
    // left one on a tie), since every candidate is checked against the rest.
    // The list is taken from its end, so the left side of "||" goes last.
    Term* stack[2 * QUERY_MAX_EQUATIONS];
    // Example: a || (b && c) with scores b = 5 and c = 3. a is pushed, then the "&&"; the "&&" is
    // popped and pushes c; c is popped and becomes to_walk_[0]; a is popped and becomes
    // to_walk_[1]. OpenNextWalk takes a first, then c.
    int depth = 0;
    stack[depth++] = expression_.Root();
    while (depth > 0) {
        Term* term = stack[--depth];
        if (term->IsEquation()) {
            to_walk_[to_walk_count_++] = static_cast<Comparison*>(term);
            continue;
        }
        auto* both = static_cast<Operator*>(term);
        if (term->Operation() == OP_OR) {
            stack[depth++] = both->Left();
            stack[depth++] = both->Right();
        } else if (term->Operation() == OP_AND) {
            stack[depth++] = both->Right()->Score() < both->Left()->Score() ? both->Right()
                                                                            : both->Left();
        } else {
            fssh::panic("Unknown term on stack or stack error\n");
        }
    }
}

fssh::status_code Query::OpenNextWalk()
{
    // Each equation is taken off the list before its walk is prepared, so it is never retried. One
    // whose walk reports FSSH_NOT_FOUND is skipped for the next. Any other failure returns with
    // walk_ already null.
    for (;;) {
        if (to_walk_count_ == 0)
            return fssh::FSSH_NOT_FOUND;
        Comparison* equation = to_walk_[--to_walk_count_];
        walk_ = new (std::nothrow) QueryIndexWalk(volume_, equation);
        if (walk_ == nullptr)
            return fssh::FSSH_NO_MEMORY;
        fssh::status_code status = walk_->Prepare((flags_ & QUERY_NON_INDEXED) != 0);
        if (status == fssh::FSSH_OK)
            return status;
        CloseWalk();
        if (status != fssh::FSSH_NOT_FOUND)
            return status;
    }
}

fssh::status_code Query::GetNextEntry(fssh::kernel_dirent* entry, size_t buffer_size)
{
    // The size is checked before any walk advances, so a buffer that is too small loses no
    // candidate.
    if (buffer_size < fssh::DIRENT_NAME_OFFSET + MAX_INDEX_KEY_LENGTH + 1)
        return fssh::FSSH_EOVERFLOW;
    for (;;) {
        if (walk_ == nullptr) {
            fssh::status_code status = OpenNextWalk();
            if (status != fssh::FSSH_OK)
                return status;
        }
        fssh::ino_t id;
        fssh::status_code status = walk_->NextCandidate(&id);
        // An exhausted walk moves on to the next equation; FSSH_NOT_FOUND reaches the caller only
        // from OpenNextWalk, once the list is empty.
        if (status == fssh::FSSH_NOT_FOUND) {
            CloseWalk();
            continue;
        }
        if (status != fssh::FSSH_OK) {
            CloseWalk();
            return status;
        }
        // A result that is neither MATCH_OK nor negative goes on to the next candidate; a negative
        // one is returned with the walk left open.
        status = CheckCandidate(id, entry, buffer_size);
        if (status == MATCH_OK)
            return fssh::FSSH_OK;
        if (status < 0)
            return status;
    }
}

fssh::status_code Query::CheckCandidate(fssh::ino_t id, fssh::kernel_dirent* entry,
    size_t buffer_size)
{
    void* node = nullptr;
    // An inode that cannot be loaded counts as no match, so one unreadable entry does not end the
    // query.
    fssh::status_code status = fssh::get_vnode(volume_->FSVolume(), id, &node);
    if (status != fssh::FSSH_OK) {
        fssh::debug_printf("wfs: %s:%d: %s\n", "IndexIteratorGetEntry", 200,
            fssh::status_text(status));
        fssh::debug_printf("wfs: ");
        fssh::debug_printf("could not get inode %ld in index!\n", static_cast<long>(id));
        return NO_MATCH;
    }
    // Taken only after get_vnode succeeded, and put back on every return below, the no-match ones
    // included.
    VnodeReference reference(volume_->FSVolume(), id);
    auto* inode = static_cast<Inode*>(node);
    InodeCandidate candidate(inode);
    Comparison* equation = walk_->Equation();
    // The walked equation is checked again against values read from the inode itself, then every
    // "&&" above it, so a branch's walk yields only entries that branch accepts.
    if (equation->Match(&candidate, nullptr, 0, nullptr, 0) != MATCH_OK
        || !parents_match(equation, candidate))
        return NO_MATCH;

    entry->d_dev = volume_->ID();
    entry->d_pdev = volume_->ID();
    entry->d_ino = id;
    entry->d_pino = volume_->ToVnodeID(inode->Parent());
    // GetNextEntry's check guarantees at least MAX_INDEX_KEY_LENGTH + 1 bytes here. The record
    // length counts the terminator: a name "a" gives DIRENT_NAME_OFFSET + 2. Without a name the
    // entry is still returned, with an empty name.
    size_t name_space = buffer_size - fssh::DIRENT_NAME_OFFSET;
    if (inode->GetName(entry->d_name, name_space) == fssh::FSSH_OK)
        entry->d_reclen = static_cast<uint16_t>(
            fssh::DIRENT_NAME_OFFSET + strnlen(entry->d_name, name_space) + 1);
    else {
        entry->d_name[0] = '\0';
        entry->d_reclen = fssh::DIRENT_NAME_OFFSET;
    }
    return MATCH_OK;
}

void Query::LiveUpdate(Inode* inode, const char* attribute, uint32_t type,
    const void* old_key, uint16_t old_length, const void* new_key, uint16_t new_length)
{
    if (!IsLive() || attribute == nullptr)
        return;
    // An entry exists for a live query while it has a name: a name that
    // comes or goes is an entry created or removed. Size and time keys come
    // and go only with the entry, and an unlinked inode is gone already.
    bool is_name = strcmp(attribute, "name") == 0;
    bool built_in = strcmp(attribute, "size") == 0 || strcmp(attribute, "last_modified") == 0;
    // For example, a new file's size key arrives with an old length of 0 and is skipped; the name
    // that appears with it announces the entry.
    if (!is_name && (inode->IsDeleted() || (built_in && (old_length == 0 || new_length == 0))))
        return;
    InodeCandidate candidate(inode);
    Term* root = expression_.Root();
    // A name that did not exist cannot have matched. For other attributes a missing key is passed
    // as null, which makes that attribute's equation fail while the others read the inode's
    // current values.
    bool matched_before = !(is_name && old_length == 0)
        && root->Match(&candidate, attribute, type, old_length > 0 ? old_key : nullptr,
               old_length)
            == MATCH_OK;
    bool matches_now = !(is_name && new_length == 0)
        && root->Match(&candidate, attribute, type, new_length > 0 ? new_key : nullptr,
               new_length)
            == MATCH_OK;
    if (!matched_before && !matches_now)
        return;
    // An entry that keeps matching is announced as changed only with QUERY_ANNOUNCE_CHANGES. A
    // name that matches both before and after goes on to an unmatch and a match.
    if (matched_before && matches_now && (flags_ & QUERY_ANNOUNCE_CHANGES) == 0
        && !is_name)
        return;

    // For attributes other than the name, the announcements carry the inode's current name.
    char current_name[MAX_INDEX_KEY_LENGTH + 1] = {};
    if (inode->GetName(current_name, sizeof(current_name)) != fssh::FSSH_OK)
        current_name[0] = '\0';
    char old_name[MAX_INDEX_KEY_LENGTH + 1] = {};
    char new_name[MAX_INDEX_KEY_LENGTH + 1] = {};
    if (is_name) {
        copy_key_text(old_name, old_key, old_length);
        copy_key_text(new_name, new_key, new_length);
    }
    fssh::dev_t device = volume_->ID();
    fssh::ino_t directory = volume_->ToVnodeID(inode->Parent());
    // An entry renamed into another directory leaves the one it was in.
    fssh::ino_t old_directory = is_name ? volume_->ToVnodeID(inode->ParentBeforeMove()) : directory;
    fssh::ino_t id = inode->ID();
    // The announcements only inform the query's listener; the change they
    // report stands whether it hears of it or not.
    if (matched_before && matches_now && !is_name) {
        (void)fssh::announce_query_attribute_changed(port_, token_, device, directory,
            current_name, id);
        return;
    }
    // A rename whose old and new names both match is an entry leaving under
    // its old name and arriving under the new one.
    if (matched_before)
        (void)fssh::announce_query_unmatch(port_, token_, device, old_directory,
            is_name ? old_name : current_name, id);
    // Example: a rename from "a.txt" to "b.txt" under name == "*.txt" sends an unmatch for "a.txt"
    // in old_directory, then a match for "b.txt" in directory.
    if (matches_now)
        (void)fssh::announce_query_match(port_, token_, device, directory,
            is_name ? new_name : current_name, id);
}

}  // namespace wfs
