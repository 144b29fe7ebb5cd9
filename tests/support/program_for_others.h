#pragma once

// A copy of a built program where any user can run it. Tests that run a
// program as another user cannot run it from the build folder: a checkout in
// a private folder (mode 0700) keeps every other user out of it.

#include "tests/support/scratch_folder.h"

#include <string>

namespace test_support {

class ProgramForOthers {
public:
    // Copies `program` into a scratch folder and opens that folder and the
    // run folder above it to every user for searching.
    explicit ProgramForOthers(const std::string& program);
    ProgramForOthers(const ProgramForOthers&) = delete;
    ProgramForOthers& operator=(const ProgramForOthers&) = delete;

    // False when the copy could not be made; error() says why.
    bool copied() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The copy's absolute path.
    const std::string& path() const { return path_; }

private:
    ScratchFolder folder_;
    std::string path_;
    std::string error_;
};

}  // namespace test_support
