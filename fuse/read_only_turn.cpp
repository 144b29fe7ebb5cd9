#include "fuse/read_only_turn.h"

#include "kernel_start/mounted_volume.h"
#include "kernel_start/system_log.h"
#include "vfs/fs_info.h"

#include <sys/mount.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace wfsmount {

namespace {

std::string watched_mount_point;
bool turn_logged = false;
// Until the host mount is read-only, or cannot be made so.
bool remount_pending = false;

bool volume_turned_read_only()
{
    fssh::fs_info info;
    return read_mounted_volume_info(&info) == fssh::FSSH_OK
        && (info.flags & fssh::FS_INFO_READ_ONLY) != 0;
}

struct mount_flag_word {
    const char* word;
    unsigned long flag;
};

constexpr mount_flag_word MOUNT_FLAG_WORDS[] = {
    {"nosuid", MS_NOSUID},     {"nodev", MS_NODEV},           {"noexec", MS_NOEXEC},
    {"noatime", MS_NOATIME},   {"nodiratime", MS_NODIRATIME}, {"relatime", MS_RELATIME},
    {"strictatime", MS_STRICTATIME},
};

unsigned long flags_of_words(const std::string& words)
{
    unsigned long flags = 0;
    size_t start = 0;
    while (start <= words.size()) {
        size_t end = words.find(',', start);
        std::string word = words.substr(start, end == std::string::npos ? end : end - start);
        for (const mount_flag_word& known : MOUNT_FLAG_WORDS) {
            if (word == known.word)
                flags |= known.flag;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return flags;
}

// A path as the mount table writes it, with space, tab, newline and
// backslash as three octal digits after a backslash.
std::string unescaped_path(const std::string& field)
{
    std::string path;
    for (size_t index = 0; index < field.size(); index++) {
        bool escaped = field[index] == '\\' && index + 3 < field.size()
            && field.substr(index + 1, 3).find_first_not_of("01234567") == std::string::npos;
        if (escaped) {
            path += static_cast<char>(std::stoi(field.substr(index + 1, 3), nullptr, 8));
            index += 3;
        } else {
            path += field[index];
        }
    }
    return path;
}

// The host mount's own flags, which a remount replaces and so must repeat.
// Read from the process's mount table: a statfs of the mount point would
// wait for this program, which is busy answering a request.
unsigned long host_mount_flags()
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point, options;
        fields >> id >> parent >> device >> root >> mount_point >> options;
        if (unescaped_path(mount_point) == watched_mount_point)
            return flags_of_words(options);
    }
    return 0;
}

// Only the host mount's flags change (a bind remount): no request reaches
// this program, which is busy answering one. The host refuses while a file
// is open for writing on the mount (EBUSY), as it is while its close is
// flushed; a later request tries again. A user's mount cannot do it at all
// (EPERM) and keeps the volume's own EROFS answers.
void make_host_mount_read_only()
{
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | host_mount_flags();
    if (mount(nullptr, watched_mount_point.c_str(), nullptr, flags, nullptr) == 0
        || errno != EBUSY) {
        remount_pending = false;
    }
}

void log_turn(fssh::status_code cause)
{
    char reason[128] = "";
    if (cause != fssh::FSSH_OK)
        snprintf(reason, sizeof(reason), " (%s)", fssh::status_text(cause));
    // The system log is where a mount in the background is heard; standard
    // error is where one in the foreground is.
    static constexpr const char* TURN_MESSAGE
        = "The volume at %s turned read-only after an error it could not recover from%s; "
          "changes are refused until it is mounted again";
    system_log(TURN_MESSAGE, watched_mount_point.c_str(), reason);
    fprintf(stderr, TURN_MESSAGE, watched_mount_point.c_str(), reason);
    fputc('\n', stderr);
}

}  // namespace

void watch_for_read_only_turn(const char* mount_point)
{
    if (volume_turned_read_only())
        return;
    char absolute[PATH_MAX];
    watched_mount_point = realpath(mount_point, absolute) != nullptr ? absolute : mount_point;
    turn_logged = false;
    remount_pending = true;
}

void notice_read_only_turn(fssh::status_code cause)
{
    if (!remount_pending || !volume_turned_read_only())
        return;
    if (!turn_logged) {
        turn_logged = true;
        log_turn(cause);
    }
    make_host_mount_read_only();
}

}  // namespace wfsmount
