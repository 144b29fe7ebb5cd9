#pragma once

// New volumes for the crash tests, written the way "wfs mkfs" writes them.

#include <cstdint>
#include <string>

namespace crash_test {

// Blocks of a new volume: a 512-block log and room for a workload's files.
constexpr int64_t NEW_VOLUME_BLOCKS = 1024;

// Creates the image file `path` of `blocks` blocks and writes a new volume
// with indices onto it through the module's initialize hook; failures go to
// the test.
void make_new_volume(const std::string& path, uint32_t block_size,
                     int64_t blocks = NEW_VOLUME_BLOCKS);

}  // namespace crash_test
