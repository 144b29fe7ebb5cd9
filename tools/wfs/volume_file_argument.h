#pragma once

// The IMAGE:PATH form that names a file inside the volume of an image file
// or device that is not mounted.

#include <string>

namespace wfs_tool {

struct VolumeFile {
    std::string image;
    std::string path;  // inside the volume, without a leading '/'
};

// Splits `text` at the first ':' whose left part names an existing file
// that is not a directory. False when there is no such ':'.
bool parse_volume_file(const char* text, VolumeFile* file);

}  // namespace wfs_tool
