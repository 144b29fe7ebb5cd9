#pragma once

// What the fuzz targets share: the interface every target implements, a
// reader that takes fields from the fuzzer's bytes, fixture volumes unpacked
// into memory, a scratch image file on the host, and the way a target reports
// a broken rule of the system (which the engine then keeps as a crash).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input; always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace wfs_fuzz {

using Bytes = std::vector<uint8_t>;

// Takes little-endian fields from the front of an input; past its end every
// field reads as zero.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // The next `count` bytes, fewer at the end of the input.
    Bytes Take(size_t count);
    // Everything not read yet.
    Bytes Rest() { return Take(Remaining()); }
    size_t Remaining() const { return size_ - position_; }
    bool AtEnd() const { return position_ == size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// The fixture image NAME.img.gz of the project's test data, unpacked; ends
// the process when it cannot be read, as no input could be run without it.
Bytes unpack_fixture(const std::string& name);

// A host file for images, removed at process exit. It lives in /dev/shm where
// that can be written, so that rewriting a whole image per input stays cheap.
class ScratchImage {
public:
    ScratchImage();
    ~ScratchImage();
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;

    const char* path() const { return path_.c_str(); }
    // Replaces the file's contents by `contents`.
    void Write(const Bytes& contents) const;
    void WriteAt(off_t offset, const void* data, size_t size) const;
    Bytes Read(off_t offset, size_t size) const;
    off_t Size() const;

private:
    std::string path_;
};

// The scratch image the targets that mount whole volumes share, made at its
// first use.
const ScratchImage& scratch_image();

// Sends the kernel's and the module's diagnostics on standard output to
// /dev/null (unless WFS_FUZZ_VERBOSE is set): printing them would cost more
// than running most inputs. Idempotent.
void silence_standard_output();

// Reports a broken rule of the system on standard error and aborts.
[[noreturn]] void fail(const char* what);

}  // namespace wfs_fuzz
