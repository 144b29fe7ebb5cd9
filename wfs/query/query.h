#pragma once

// An open query (the cookie of the query hooks): a parsed expression, the
// list of equations still to walk, and the walk in progress. Each walk goes
// over the cheapest index of its branch; every candidate is checked against
// its own equation and the "&&" conditions above it before it is returned.

#include "kernel/kernel_stat.h"
#include "kernel/status.h"
#include "vfs/dirent.h"
#include "vfs/fs_interface.h"
#include "wfs/query/query_expression.h"
#include "wfs/volume/live_query.h"

#include <cstdint>

namespace wfs {

class Comparison;
class Inode;
class QueryIndexWalk;
class Volume;

// Query flags.
constexpr uint32_t QUERY_LIVE = 1;
// Walk equations that have no index of their own over the "name" index.
constexpr uint32_t QUERY_NON_INDEXED = 2;
// A live query also announces changes of entries that keep matching.
constexpr uint32_t QUERY_ANNOUNCE_CHANGES = 0x1000;

class Query : public LiveQuery {
public:
    // Parses, scores and rewinds. A parse failure prints where it stopped
    // and returns the parse status; *query is null on failure. A live query
    // (QUERY_LIVE with a port not below 0) joins the volume's list of live
    // queries until it is deleted, and announces to `port` and `token`.
    static fssh::status_code Create(Volume* volume, const char* text, uint32_t flags,
        fssh::port_id port, uint32_t token, Query** query);
    // Leaves the volume's list first.
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Starts over: rebuilds the list of equations to walk.
    void Rewind();

    // Fills `entry` (buffer_size bytes, which must hold a whole entry with
    // the longest name, else FSSH_EOVERFLOW) with the next match.
    // FSSH_NOT_FOUND at the end; a failure of an index walk ends the query.
    fssh::status_code GetNextEntry(fssh::kernel_dirent* entry, size_t buffer_size);

    // Called for every live query of the volume (under its query lock) when
    // the value of `attribute` of `inode` changes from the old key to the new
    // one (a length of 0: none; "last_modified" keys in whole seconds).
    // Announces the entry as matched when only the new value matches, as
    // unmatched when only the old one did, and as changed when both do and
    // the query asked for that. For "name" the keys are the old and new
    // names, and each announcement carries the name it is about.
    void LiveUpdate(Inode* inode, const char* attribute, uint32_t type, const void* old_key,
        uint16_t old_length, const void* new_key, uint16_t new_length);

    // A change as the indices see it: keys of the index's own length, and
    // "last_modified" as time stamps, which LiveUpdate gets in whole seconds.
    void ValueChanged(Inode* inode, const char* attribute, uint32_t type, const uint8_t* old_key,
        size_t old_length, const uint8_t* new_key, size_t new_length) override;

private:
    Query(Volume* volume, uint32_t flags, fssh::port_id port, uint32_t token);
    bool IsLive() const { return (flags_ & QUERY_LIVE) != 0 && port_ >= 0; }
    fssh::status_code OpenNextWalk();
    void CloseWalk();
    // MATCH_OK with `entry` filled, NO_MATCH, or a failure.
    fssh::status_code CheckCandidate(fssh::ino_t id, fssh::kernel_dirent* entry,
        size_t buffer_size);

    Volume* volume_;
    uint32_t flags_;
    fssh::port_id port_;
    uint32_t token_;
    bool registered_ = false;
    Expression expression_;
    Comparison* to_walk_[QUERY_MAX_EQUATIONS] = {};
    int to_walk_count_ = 0;
    QueryIndexWalk* walk_ = nullptr;
};

}  // namespace wfs
