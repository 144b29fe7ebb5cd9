/*
 * Serves attribute requests on one file by opening the file's attribute directory with
 * kern_open_attr_dir, then reading, writing or removing single attributes through that descriptor.
 * Each public function opens the directory, keeps it in an OpenDescriptor for the rest of the
 * call, sends output lines to sink.Result and errors to sink.Failure, and returns false on any
 * failure. run_attribute_request picks the function by the request's action.
 * encode_attribute_request and decode_attribute_request turn a request into a control payload and
 * back.
 */
#include "control/attribute_requests.h"

#include "control/type_names.h"
#include "kernel/kernel_stat.h"
#include "kernel/open_mode.h"
#include "kernel/status.h"
#include "kernel_start/directory_entry.h"
#include "kernel_start/open_descriptor.h"
#include "vfs/attribute_calls.h"
#include "vfs/descriptor_calls.h"
#include "vfs/index_calls.h"
#include "vfs/stat_calls.h"

#include <cstdio>
#include <cstring>

namespace wfsmount {

namespace {

// The longest value shown; a longer one is cut there.
constexpr size_t SHOWN_VALUE_LIMIT = 65536;

// Sends "what: status text" as one failure line and returns false, so callers can return its
// result directly.
bool fail(RequestSink& sink, const std::string& what, fssh::status_code status)
{
    sink.Failure((what + ": " + fssh::status_text(status)).c_str());
    return false;
}

// A descriptor on the file at `path` through its attribute directory, or a
// negative status.
int open_file(const char* path)
{
    return fssh::kern_open_attr_dir(-1, path);
}

// The type and bytes of one attribute as read. The bytes are capped at SHOWN_VALUE_LIMIT.
struct StoredValue {
    uint32_t type = 0;
    std::string bytes;
};

fssh::status_code read_value(int file, const char* name, StoredValue* value)
{
    // A negative descriptor is itself the status and goes back to the caller unchanged.
    int fd = fssh::kern_open_attr(file, nullptr, name, 0, fssh::FSSH_O_RDONLY);
    if (fd < 0)
        return fd;
    // holder owns fd from here, so the early returns below need no close of their own.
    OpenDescriptor holder(fd);
    fssh::kernel_stat stat{};
    fssh::status_code status = fssh::kern_read_stat(fd, nullptr, false, &stat, sizeof(stat));
    if (status != fssh::FSSH_OK)
        return status;
    // A negative size is treated as an empty value. A 100000-byte value gets a 65536-byte buffer,
    // so only its first 65536 bytes are read.
    size_t length = stat.st_size < 0 ? 0 : static_cast<size_t>(stat.st_size);
    value->type = stat.st_type;
    value->bytes.assign(length < SHOWN_VALUE_LIMIT ? length : SHOWN_VALUE_LIMIT, '\0');
    ssize_t read = fssh::kern_read(fd, 0, value->bytes.data(), value->bytes.size());
    if (read < 0)
        return static_cast<fssh::status_code>(read);
    // Shrinks the buffer to the bytes actually read, in case fewer arrive than stat reported.
    value->bytes.resize(static_cast<size_t>(read));
    return fssh::FSSH_OK;
}

// In script form the name is escaped as a string value is, so a tab or newline inside it cannot
// split the tab-separated fields or the line.
std::string attribute_line(const char* name, const StoredValue& value, ValueForm form)
{
    std::string type = type_display_name(value.type);
    std::string text = format_attribute_value(value.type, value.bytes, form);
    if (form == ValueForm::HUMAN)
        return std::string(name) + " " + type + " " + text;
    std::string escaped_name = format_attribute_value(STRING_TYPE, name, ValueForm::SCRIPT);
    return escaped_name + "\t" + type + "\t" + text;
}

// The size of the attribute's value, or a negative status.
int64_t value_size(int fd)
{
    fssh::kernel_stat stat{};
    fssh::status_code status = fssh::kern_read_stat(fd, nullptr, false, &stat, sizeof(stat));
    // A failed stat returns its negative status in place of a size.
    return status != fssh::FSSH_OK ? static_cast<int64_t>(status) : int64_t(stat.st_size);
}

// Opens the attribute to be written with `size` bytes of `type`. A longer
// old value is emptied first, in a step of its own; otherwise it is simply
// overwritten, so that a write that fails leaves it as it was.
int open_for_writing(int file, const char* name, uint32_t type, size_t size)
{
    int fd = fssh::kern_open_attr(file, nullptr, name, type,
        fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT);
    if (fd < 0)
        return fd;
    // For example, an old value of 4 bytes and a new one of 10 keeps this descriptor. An old value
    // of 10 bytes and a new one of 4, or a failed size read, falls through to the truncating
    // reopen.
    int64_t old_size = value_size(fd);
    if (old_size >= 0 && static_cast<uint64_t>(old_size) <= size)
        return fd;
    (void)fssh::kern_close(fd);  // nothing was written through it
    // FSSH_O_TRUNC empties the attribute, so no bytes of the longer old value remain past the new
    // end.
    return fssh::kern_open_attr(file, nullptr, name, type,
        fssh::FSSH_O_WRONLY | fssh::FSSH_O_CREAT | fssh::FSSH_O_TRUNC);
}

// Says so when the volume has an index of the attribute's name but of
// another type: the value is kept, yet no query through that index finds it.
void warn_of_other_index_type(const char* path, const char* name, uint32_t type,
    RequestSink& sink)
{
    // The file's st_dev names the volume whose index is looked up. Any failed stat, or an index of
    // the same type, returns without a note.
    fssh::kernel_stat file{};
    fssh::kernel_stat index{};
    if (fssh::kern_read_stat(-1, path, true, &file, sizeof(file)) != fssh::FSSH_OK
        || fssh::kern_read_index_stat(file.st_dev, name, &index) != fssh::FSSH_OK
        || index.st_type == type)
        return;
    std::string line = std::string("note: the index \"") + name + "\" is of type "
        + type_display_name(index.st_type) + ", so this " + type_display_name(type)
        + " value is not in it and queries will not find it";
    // The note uses the failure side even though the write succeeded; write_attribute still
    // returns true after it.
    sink.Failure(line.c_str());
}

}  // namespace

bool list_attributes(const char* path, ValueForm form, RequestSink& sink)
{
    int file = open_file(path);
    if (file < 0)
        return fail(sink, "cannot read the attributes", file);
    OpenDescriptor holder(file);
    DirectoryEntry entry;
    bool listed = true;
    fssh::status_code status;
    // ReadNext returns 1 for each entry, a negative status on error, and any other value at the
    // end of the directory.
    while ((status = entry.ReadNext(file)) == 1) {
        StoredValue value;
        fssh::status_code read = read_value(file, entry.Name(), &value);
        // An attribute that cannot be read is reported, and the loop continues so the rest are
        // still listed, but the call returns false.
        if (read != fssh::FSSH_OK) {
            listed = fail(sink, std::string("attribute \"") + entry.Name() + "\"", read);
            continue;
        }
        sink.Result(attribute_line(entry.Name(), value, form).c_str());
    }
    // A failure of the directory read itself is reported last and makes the call return false.
    if (status < 0)
        return fail(sink, "reading the attributes failed", status);
    return listed;
}

bool print_attribute(const char* path, const char* name, ValueForm form, RequestSink& sink)
{
    int file = open_file(path);
    if (file < 0)
        return fail(sink, "cannot read the attributes", file);
    OpenDescriptor holder(file);
    StoredValue value;
    fssh::status_code status = read_value(file, name, &value);
    // A missing attribute gets a plain message instead of the status text.
    if (status == fssh::FSSH_NOT_FOUND) {
        sink.Failure((std::string("no attribute \"") + name + "\"").c_str());
        return false;
    }
    if (status != fssh::FSSH_OK)
        return fail(sink, std::string("cannot read attribute \"") + name + "\"", status);
    sink.Result(format_attribute_value(value.type, value.bytes, form).c_str());
    return true;
}

bool write_attribute(const char* path, const char* name, uint32_t type, const std::string& bytes,
    RequestSink& sink)
{
    int file = open_file(path);
    if (file < 0)
        return fail(sink, "cannot reach the attributes", file);
    OpenDescriptor holder(file);
    std::string what = std::string("cannot write attribute \"") + name + "\"";
    int fd = open_for_writing(file, name, type, bytes.size());
    if (fd < 0)
        return fail(sink, what, fd);
    OpenDescriptor attribute(fd);
    // The whole value is written at offset 0, into the descriptor open_for_writing prepared.
    ssize_t written = fssh::kern_write(fd, 0, bytes.data(), bytes.size());
    if (written < 0)
        return fail(sink, what, static_cast<fssh::status_code>(written));
    // The index check runs only after a successful write.
    warn_of_other_index_type(path, name, type, sink);
    return true;
}

bool remove_attribute(const char* path, const char* name, RequestSink& sink)
{
    int file = open_file(path);
    if (file < 0)
        return fail(sink, "cannot reach the attributes", file);
    OpenDescriptor holder(file);
    fssh::status_code status = fssh::kern_remove_attr(file, name);
    if (status == fssh::FSSH_NOT_FOUND) {
        sink.Failure((std::string("no attribute \"") + name + "\"").c_str());
        return false;
    }
    if (status != fssh::FSSH_OK)
        return fail(sink, std::string("cannot remove attribute \"") + name + "\"", status);
    return true;
}

bool run_attribute_request(const AttributeRequest& request, RequestSink& sink)
{
    const char* path = request.path.c_str();
    const char* name = request.name.c_str();
    switch (request.action) {
    case AttributeRequest::LIST:
        return list_attributes(path, request.form, sink);
    case AttributeRequest::GET:
        return print_attribute(path, name, request.form, sink);
    case AttributeRequest::SET:
        return write_attribute(path, name, request.type, request.value, sink);
    case AttributeRequest::REMOVE:
        return remove_attribute(path, name, sink);
    }
    // An action outside the four named ones returns false without writing anything to the sink.
    return false;
}

// For example, SET (2) in script form with path "/a", name "n" and value "v" gives 2, 1, the four
// bytes of type in host byte order, then "/a\0n\0v".
std::string encode_attribute_request(const AttributeRequest& request)
{
    std::string payload;
    payload += static_cast<char>(request.action);
    payload += static_cast<char>(request.form == ValueForm::SCRIPT ? 1 : 0);
    payload.append(reinterpret_cast<const char*>(&request.type), sizeof(request.type));
    payload += request.path + '\0' + request.name + '\0';
    return payload + request.value;
}

bool decode_attribute_request(const std::string& payload, AttributeRequest* request)
{
    // Two bytes for action and form plus four for the type: six bytes.
    constexpr size_t HEADER = 2 + sizeof(uint32_t);
    // Rejects a short payload, an action byte above REMOVE and a form byte above 1.
    if (payload.size() < HEADER || uint8_t(payload[0]) > AttributeRequest::REMOVE
        || uint8_t(payload[1]) > 1)
        return false;
    size_t path_end = payload.find('\0', HEADER);
    // The name search starts after the path's zero byte. When the path has none, npos carries
    // through, so one check covers both.
    size_t name_end = path_end == std::string::npos ? path_end : payload.find('\0', path_end + 1);
    if (name_end == std::string::npos)
        return false;
    request->action = static_cast<AttributeRequest::Action>(payload[0]);
    request->form = payload[1] != 0 ? ValueForm::SCRIPT : ValueForm::HUMAN;
    memcpy(&request->type, payload.data() + 2, sizeof(request->type));
    request->path = payload.substr(HEADER, path_end - HEADER);
    request->name = payload.substr(path_end + 1, name_end - path_end - 1);
    // The value is everything after the name's zero byte. It may be empty and may itself contain
    // zero bytes.
    request->value = payload.substr(name_end + 1);
    return true;
}

}  // namespace wfsmount
