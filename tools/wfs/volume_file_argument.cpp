#include "tools/wfs/volume_file_argument.h"

#include <sys/stat.h>

namespace wfs_tool {

bool parse_volume_file(const char* text, VolumeFile* file)
{
    std::string whole(text);
    // An image whose own name holds a ':' is found at a later one.
    for (size_t colon = whole.find(':'); colon != std::string::npos;
         colon = whole.find(':', colon + 1)) {
        std::string image = whole.substr(0, colon);
        struct stat status {};
        if (stat(image.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        size_t start = whole.find_first_not_of('/', colon + 1);
        file->image = image;
        file->path = start == std::string::npos ? "" : whole.substr(start);
        return true;
    }
    return false;
}

}  // namespace wfs_tool
