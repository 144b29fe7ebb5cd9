#pragma once

// Whole volumes under the fuzz targets: the in-process kernel brought up the
// way the wfs command brings it up, an image mounted at its mount point, a
// walk that reaches every path, file, link and attribute of the mounted
// volume, and the volume's own check. Used on hostile images; any fault must
// come back as a status code.

#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <functional>
#include <string>

namespace wfs_fuzz {

// What the walk reports for each path it reaches (kernel path, node id and
// mode); the root included.
using path_visitor = std::function<void(const std::string& path, int64_t id, uint32_t mode)>;

// Mounts `image`, walks it (telling `visitor` about every path, when given,
// and reading every file's contents unless `read_contents` is false), runs
// the check with every repair option and unmounts. A mount that fails is
// a clear refusal and ends the run early. Aborts when the volume cannot be
// unmounted again (a reference leaked) or when it wrote past the end of the
// image.
void exercise_image(const ScratchImage& image, const path_visitor& visitor = nullptr,
                    bool read_contents = true);

}  // namespace wfs_fuzz
