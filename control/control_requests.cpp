/*
 * Runs index and query requests against a mounted volume through the kernel's calls and reports
 * each outcome as lines to a RequestSink, results through Result and failures through Failure,
 * with the boolean return saying whether all went well. print_query_matches first reads the root's
 * stat and checks that every queried attribute has an index, then opens the query and turns each
 * match's parent inode and name into a path through VolumePaths.
 */
#include "control/control_requests.h"

#include "control/query_indices.h"
#include "control/type_names.h"
#include "control/volume_paths.h"
#include "kernel/status.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/descriptor_calls.h"
#include "vfs/index_calls.h"
#include "vfs/stat_calls.h"
#include "wfs/query/query.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace wfsmount {

namespace {

template <typename... Values>
void fail(RequestSink& sink, const char* format, Values... values)
{
    // A message longer than 1023 bytes is cut short by snprintf rather than overflowing the
    // buffer.
    char line[1024];
    snprintf(line, sizeof(line), format, values...);
    sink.Failure(line);
}

bool report(fssh::status_code status, const char* action, const char* name, RequestSink& sink)
{
    if (status == fssh::FSSH_OK)
        return true;
    fail(sink, "cannot %s index \"%s\": %s", action, name, fssh::status_text(status));
    return false;
}

}  // namespace

bool list_indices(fssh::dev_t device, RequestSink& sink)
{
    int fd = fssh::kern_open_index_dir(device);
    if (fd == fssh::FSSH_NOT_FOUND)
        return true;  // a volume made without indices
    if (fd < 0) {
        fail(sink, "cannot read the indices: %s", fssh::status_text(fd));
        return false;
    }
    OpenDescriptor indices(fd);
    DirectoryEntry entry;
    bool listed = true;
    fssh::status_code status;
    // The loop runs while ReadNext yields 1; a negative value after it is a read failure, anything
    // else the end of the folder.
    while ((status = entry.ReadNext(fd)) == 1) {
        if (entry.NamesSelfOrParent())
            continue;
        fssh::kernel_stat stat{};
        fssh::status_code stat_status = fssh::kern_read_index_stat(device, entry.Name(), &stat);
        // An index whose stat fails is reported and skipped, so the rest still list but the call
        // returns false.
        if (stat_status != fssh::FSSH_OK) {
            fail(sink, "index \"%s\": %s", entry.Name(), fssh::status_text(stat_status));
            listed = false;
            continue;
        }
        sink.Result((std::string(entry.Name()) + " " + type_display_name(stat.st_type)).c_str());
    }
    if (status < 0) {
        fail(sink, "reading the indices failed: %s", fssh::status_text(status));
        return false;
    }
    return listed;
}

bool create_index(fssh::dev_t device, const char* name, uint32_t type, RequestSink& sink)
{
    return report(fssh::kern_create_index(device, name, type, 0), "create", name, sink);
}

bool remove_index(fssh::dev_t device, const char* name, RequestSink& sink)
{
    return report(fssh::kern_remove_index(device, name), "remove", name, sink);
}

bool print_query_matches(fssh::dev_t device, const char* root_path, const char* query,
    RequestSink& sink)
{
    // The root's inode number is where VolumePaths starts when it builds each result's path.
    fssh::kernel_stat root_stat{};
    fssh::status_code status
        = fssh::kern_read_stat(-1, root_path, true, &root_stat, sizeof(root_stat));
    if (status != fssh::FSSH_OK) {
        fail(sink, "cannot read the volume's root: %s", fssh::status_text(status));
        return false;
    }
    // A query comparing an attribute with no index is refused here, with its own failure line,
    // before the query is opened.
    if (!check_query_indices(device, query, sink))
        return false;
    int fd = fssh::kern_open_query(device, query, wfs::QUERY_NON_INDEXED, -1, 0);
    if (fd < 0) {
        fail(sink, "cannot run the query: %s", fssh::status_text(fd));
        return false;
    }
    OpenDescriptor matches(fd);
    VolumePaths paths(device, root_stat.st_ino);
    DirectoryEntry entry;
    bool printed = true;
    for (;;) {
        status = entry.ReadNext(fd);
        if (status <= 0)
            break;
        std::string path;
        // The path is built from the entry's parent inode and its name, not from the entry's own
        // inode.
        if (paths.PathOf(entry->d_pino, entry.Name(), &path)) {
            sink.Result(path.c_str());
        } else {
            // A result with no path is reported by its inode and skipped; later results still
            // print, and the call returns false.
            fail(sink, "no path to entry \"%s\" (inode %lld)", entry.Name(),
                static_cast<long long>(entry->d_ino));
            printed = false;
        }
    }
    if (status < 0) {
        fail(sink, "reading the results failed: %s", fssh::status_text(status));
        return false;
    }
    return printed;
}

}  // namespace wfsmount
