#include "fuse/control_server/control_live_queries.h"

#include "control/volume_paths.h"
#include "fuse/control_server/control_lock.h"
#include "kernel/kernel_stat.h"
#include "vfs/announcements.h"
#include "vfs/descriptor_calls.h"
#include "vfs/index_calls.h"
#include "vfs/stat_calls.h"
#include "wfs/query/query.h"

#include <unistd.h>

#include <map>

namespace wfsmount {

namespace {

struct announcement {
    fssh::port_id port;
    bool matched;
    fssh::ino_t directory;
    std::string name;
};

fssh::dev_t s_device = -1;
fssh::ino_t s_root = -1;
int s_wake_fd = -1;
fssh::port_id s_next_port = 1;
// The lines waiting for each open live query.
std::map<fssh::port_id, std::vector<std::string>> s_outboxes;
// Announced during the current hold, not yet turned into lines.
std::vector<announcement> s_pending;

void listen(fssh::query_announcement what, fssh::port_id port, uint32_t, fssh::dev_t device,
    fssh::ino_t directory, const char* name, fssh::ino_t)
{
    // A change of an entry that keeps matching is not shown.
    if (what == fssh::QUERY_ENTRY_CHANGED || device != s_device || s_outboxes.count(port) == 0)
        return;
    s_pending.push_back({port, what == fssh::QUERY_ENTRY_MATCHED, directory, name});
}

// Turns the announcements of the hold that ends into lines.
void deliver_announcements()
{
    if (s_pending.empty())
        return;
    std::vector<announcement> pending;
    pending.swap(s_pending);
    // Paths are found afresh for every hold: a directory may have moved.
    VolumePaths paths(s_device, s_root);
    for (const announcement& entry : pending) {
        auto outbox = s_outboxes.find(entry.port);
        if (outbox == s_outboxes.end())
            continue;
        std::string path;
        if (!paths.PathOf(entry.directory, entry.name.c_str(), &path))
            path = "?/" + entry.name;  // its directory went away in the same change
        outbox->second.push_back((entry.matched ? "+ " : "- ") + path);
    }
    char byte = 1;
    if (write(s_wake_fd, &byte, 1) < 0) {
        // Full: the channel has a wake-up waiting already.
    }
}

}  // namespace

fssh::status_code start_live_queries(const char* root_path, int wake_fd)
{
    fssh::kernel_stat root{};
    fssh::status_code status = fssh::kern_read_stat(-1, root_path, true, &root, sizeof(root));
    if (status != fssh::FSSH_OK)
        return status;
    s_device = root.st_dev;
    s_root = root.st_ino;
    s_wake_fd = wake_fd;
    fssh::set_query_listener(listen);
    set_kernel_release_work(deliver_announcements);
    return fssh::FSSH_OK;
}

void stop_live_queries()
{
    set_kernel_release_work(nullptr);
    fssh::set_query_listener(nullptr);
    s_pending.clear();
    s_wake_fd = -1;
}

int open_live_query(const char* text, fssh::port_id* port)
{
    fssh::port_id chosen = s_next_port++;
    int fd = fssh::kern_open_query(s_device, text, wfs::QUERY_LIVE | wfs::QUERY_NON_INDEXED,
        chosen, 0);
    if (fd < 0)
        return fd;
    s_outboxes[chosen];
    *port = chosen;
    return fd;
}

void close_live_query(int fd, fssh::port_id port)
{
    // A query's descriptor has nothing to write back.
    (void)fssh::kern_close(fd);
    s_outboxes.erase(port);
}

void take_live_lines(fssh::port_id port, std::vector<std::string>* lines)
{
    auto outbox = s_outboxes.find(port);
    if (outbox == s_outboxes.end())
        return;
    for (std::string& line : outbox->second)
        lines->push_back(std::move(line));
    outbox->second.clear();
}

}  // namespace wfsmount
