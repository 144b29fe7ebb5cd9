#pragma once

// The image file that "wfs mkfs -s SIZE" creates or extends, given back its
// old state when the run fails.

#include <sys/types.h>

namespace wfs_tool {

class ImageFile {
public:
    ImageFile() = default;
    // Unless Keep() was called, removes a file that Prepare() created, or
    // truncates an extended one back to its old size.
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Makes `path` a regular file of at least `size` bytes: creates it (sparse)
    // or extends it. A file already that large stays as it is. Returns false
    // after writing one line to standard error: for something that is not a
    // regular file (a block device has its own size), or a host failure.
    bool Prepare(const char* path, off_t size);

    // The run succeeded: the file stays as it now is.
    void Keep() { path_ = nullptr; }

private:
    const char* path_ = nullptr;
    bool created_ = false;
    off_t old_size_ = 0;
};

}  // namespace wfs_tool
