/*
 * Prepare() records in path_, created_ and old_size_ only what it changed. The destructor undoes
 * exactly that unless Keep() has cleared path_.
 */
#include "tools/wfs/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wfs_tool {

namespace {

constexpr mode_t IMAGE_PERMISSIONS = 0644;

bool set_file_size(const char* path, off_t size)
{
    if (truncate(path, size) == 0)
        return true;
    fprintf(stderr, "wfs mkfs: cannot set the size of %s: %s\n", path, strerror(errno));
    return false;
}

}  // namespace

ImageFile::~ImageFile()
{
    if (path_ == nullptr)
        return;
    if (created_)
        unlink(path_);
    else
        truncate(path_, old_size_);
}

bool ImageFile::Prepare(const char* path, off_t size)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "wfs mkfs: %s: %s\n", path, strerror(errno));
            return false;
        }
        // O_EXCL fails if the file appeared after the stat, so a file that already existed is
        // never taken as created and later removed.
        int file = open(path, O_WRONLY | O_CREAT | O_EXCL, IMAGE_PERMISSIONS);
        if (file < 0) {
            fprintf(stderr, "wfs mkfs: cannot create %s: %s\n", path, strerror(errno));
            return false;
        }
        close(file);
        // Set before resizing, so a failed resize still leaves the new file to be removed.
        path_ = path;
        created_ = true;
        return set_file_size(path, size);
    }
    if (!S_ISREG(status.st_mode)) {
        fprintf(stderr, "wfs mkfs: -s needs an image file; %s is not a regular file\n", path);
        return false;
    }
    // Nothing changed: path_ stays null and the destructor leaves this file alone.
    if (status.st_size >= size)
        return true;
    path_ = path;
    old_size_ = status.st_size;
    return set_file_size(path, size);
}

}  // namespace wfs_tool
