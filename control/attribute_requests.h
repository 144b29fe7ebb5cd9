#pragma once

// The attribute requests of "wfs attr", run on the kernel a volume is
// mounted in: by the program on an image it mounts in-process, and by
// wfsmount for a caller of its control channel. `path` is the file's path in
// the kernel's name space. Results and failures go, one line each, to a
// sink.

#include "control/attribute_value.h"
#include "control/control_requests.h"

#include <cstdint>
#include <string>

namespace wfsmount {

// Writes one line per attribute of the file: name, type (by its readable
// name) and value, separated by spaces in the human form and by tabs in the
// script form (where the name is escaped as a string value is).
bool list_attributes(const char* path, ValueForm form, RequestSink& sink);

// Writes the value of the attribute `name` as one line.
bool print_attribute(const char* path, const char* name, ValueForm form, RequestSink& sink);

// Gives the attribute `name` the value `bytes` of `type`, making it when the
// file has none of that name; an attribute of another type takes the new
// one. Indices of that name see the new value at once; when the volume's
// index of that name is of another type, a note on the sink's failure side
// says that queries will not find the value (the write still succeeds).
bool write_attribute(const char* path, const char* name, uint32_t type, const std::string& bytes,
    RequestSink& sink);

bool remove_attribute(const char* path, const char* name, RequestSink& sink);

// One "wfs attr" request, as the program makes it and wfsmount serves it.
struct AttributeRequest {
    enum Action : uint8_t { LIST, GET, SET, REMOVE } action = LIST;
    ValueForm form = ValueForm::HUMAN;
    std::string path;   // in the kernel's name space (over the control
                        // channel: below the mount point, see mount_view.h)
    std::string name;   // GET, SET, REMOVE
    uint32_t type = 0;  // SET
    std::string value;  // SET: the bytes to store
};

// Runs the request with the one of the functions above it names.
bool run_attribute_request(const AttributeRequest& request, RequestSink& sink);

// The request as a control payload: action, form and type as bytes, then
// path and name each ended by a zero byte, then the value to the end.
std::string encode_attribute_request(const AttributeRequest& request);
// False for a payload that is not one.
bool decode_attribute_request(const std::string& payload, AttributeRequest* request);

}  // namespace wfsmount
