/*
 * Implements the shared fuzz helpers: an input reader that hands out little-endian fields and
 * reads zeros past the end, fixture unpacking through a gzip pipe, a scratch host file that is
 * reopened by path for each write or read, and the switch that silences standard output. Each
 * failure to set up, write or read ends the process, so callers never see an error return.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wfs_fuzz {

uint8_t InputReader::U8()
{
    // At the end this returns 0 without moving the position.
    return position_ < size_ ? data_[position_++] : 0;
}

uint16_t InputReader::U16()
{
    uint16_t low = U8();
    // The low byte is taken first: input bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(low | (U8() << 8));
}

uint32_t InputReader::U32()
{
    uint32_t low = U16();
    return low | (static_cast<uint32_t>(U16()) << 16);
}

Bytes InputReader::Take(size_t count)
{
    // Clamping makes Take at the end return an empty vector instead of reading past the data.
    if (count > Remaining())
        count = Remaining();
    Bytes bytes(data_ + position_, data_ + position_ + count);
    position_ += count;
    return bytes;
}

Bytes unpack_fixture(const std::string& name)
{
    std::string command = std::string("gzip -dc '") + WFS_FIXTURE_DIR + "/" + name + ".img.gz'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        fail("cannot start gzip for a fixture image");
    Bytes contents;
    uint8_t buffer[65536];
    size_t read;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        contents.insert(contents.end(), buffer, buffer + read);
    // A failed gzip exit and an empty output both abort.
    if (pclose(pipe) != 0 || contents.empty()) {
        fprintf(stderr, "fixture image %s cannot be unpacked\n", name.c_str());
        abort();
    }
    return contents;
}

ScratchImage::ScratchImage()
{
    // Falls back to P_tmpdir when /dev/shm cannot be written.
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
    std::string pattern = std::string(folder) + "/wfs-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        fail("cannot create a scratch image");
    // Only the name is kept; each later call opens the file again.
    close(fd);
    path_ = name.data();
}

ScratchImage::~ScratchImage()
{
    unlink(path_.c_str());
}

void ScratchImage::Write(const Bytes& contents) const
{
    // O_TRUNC keeps no bytes of a longer earlier image.
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, contents.data(), contents.size())
            != static_cast<ssize_t>(contents.size())) {
        fail("cannot write the scratch image");
    }
    close(fd);
}

void ScratchImage::WriteAt(off_t offset, const void* data, size_t size) const
{
    int fd = open(path_.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, data, size, offset) != static_cast<ssize_t>(size))
        fail("cannot write the scratch image");
    close(fd);
}

Bytes ScratchImage::Read(off_t offset, size_t size) const
{
    Bytes bytes(size);
    int fd = open(path_.c_str(), O_RDONLY);
    // A short read also fails, so reading past the file's end never returns partly filled bytes.
    if (fd < 0 || pread(fd, bytes.data(), size, offset) != static_cast<ssize_t>(size))
        fail("cannot read the scratch image");
    close(fd);
    return bytes;
}

off_t ScratchImage::Size() const
{
    struct stat host_stat;
    if (stat(path_.c_str(), &host_stat) != 0)
        fail("cannot stat the scratch image");
    return host_stat.st_size;
}

const ScratchImage& scratch_image()
{
    static ScratchImage image;
    return image;
}

void silence_standard_output()
{
    static bool silenced = false;
    if (silenced || getenv("WFS_FUZZ_VERBOSE") != nullptr)
        return;
    // Flushing first sends text already buffered to the old standard output.
    fflush(stdout);
    if (freopen("/dev/null", "w", stdout) == nullptr)
        fail("cannot send standard output to /dev/null");
    // Set only after the redirect succeeds.
    silenced = true;
}

void fail(const char* what)
{
    fprintf(stderr, "wfs fuzz: %s\n", what);
    abort();
}

}  // namespace wfs_fuzz
