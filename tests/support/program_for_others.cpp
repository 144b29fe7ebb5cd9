/*
 * Copies a built program into a fresh scratch folder, then sets the copy, that folder and
 * scratch_root() to mode 0755. The first step that fails is recorded in error_, which makes
 * copied() return false, and the constructor stops there.
 */
#include "tests/support/program_for_others.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace test_support {

namespace {

constexpr mode_t OPEN_TO_ALL = 0755;

}  // namespace

ProgramForOthers::ProgramForOthers(const std::string& program)
{
    if (!folder_.created()) {
        error_ = "no scratch folder";
        return;
    }
    path_ = folder_ / std::filesystem::path(program).filename().string();
    std::error_code failure;
    std::filesystem::copy_file(program, path_, failure);
    if (failure) {
        error_ = "cannot copy " + program + ": " + failure.message();
        return;
    }
    // Every folder on the way must be searchable by other users, and the copy must be executable
    // by them. The first chmod that fails ends the loop, and the paths after it keep their old
    // modes.
    for (const std::string& path : {path_, folder_.path(), scratch_root()}) {
        if (chmod(path.c_str(), OPEN_TO_ALL) != 0) {
            error_ = "cannot open " + path + " to every user: " + strerror(errno);
            return;
        }
    }
}

}  // namespace test_support
