/*
 * Gives file systems announcement and name-cache calls that do nothing and return a fixed status,
 * except the live-query announcements. set_query_listener installs one process-wide function
 * pointer. Each query announcement tags its arguments as matched, unmatched or changed and passes
 * them to that function when one is installed.
 */
#include "vfs/announcements.h"

namespace fssh {

status_code announce_entry_created(dev_t, ino_t, const char*, ino_t)
{
    return FSSH_OK;
}

status_code announce_entry_removed(dev_t, ino_t, const char*, ino_t)
{
    return FSSH_OK;
}

status_code announce_entry_moved(dev_t, ino_t, const char*, ino_t, const char*, ino_t)
{
    return FSSH_OK;
}

status_code announce_stat_changed(dev_t, ino_t, uint32_t)
{
    return FSSH_OK;
}

status_code announce_attribute_changed(dev_t, ino_t, const char*, int32_t)
{
    return FSSH_OK;
}

namespace {

// Shared by all three query announcements. set_query_listener replaces it rather than chaining, so
// only the latest listener hears anything.
query_listener s_query_listener = nullptr;

// Forwards the caller's port, token and entry unchanged, adding only the kind of announcement.
status_code announce_to_listener(query_announcement what, port_id port, uint32_t token,
                                 dev_t device, ino_t directory, const char* name, ino_t node)
{
    if (s_query_listener != nullptr)
        s_query_listener(what, port, token, device, directory, name, node);
    // Returns FSSH_OK whether or not a listener heard the announcement.
    return FSSH_OK;
}

}  // namespace

query_listener set_query_listener(query_listener listener)
{
    query_listener previous = s_query_listener;
    s_query_listener = listener;
    return previous;
}

status_code announce_query_match(port_id port, uint32_t token, dev_t device, ino_t directory,
                                 const char* name, ino_t node)
{
    return announce_to_listener(QUERY_ENTRY_MATCHED, port, token, device, directory, name, node);
}

status_code announce_query_unmatch(port_id port, uint32_t token, dev_t device, ino_t directory,
                                   const char* name, ino_t node)
{
    return announce_to_listener(QUERY_ENTRY_UNMATCHED, port, token, device, directory, name,
                                node);
}

status_code announce_query_attribute_changed(port_id port, uint32_t token, dev_t device,
                                             ino_t directory, const char* name, ino_t node)
{
    return announce_to_listener(QUERY_ENTRY_CHANGED, port, token, device, directory, name, node);
}

status_code name_cache_add(dev_t, ino_t, const char*, ino_t)
{
    return FSSH_OK;
}

status_code name_cache_add_negative(dev_t, ino_t, const char*)
{
    return FSSH_OK;
}

status_code name_cache_remove(dev_t, ino_t, const char*)
{
    return FSSH_NOT_FOUND;
}

}  // namespace fssh
