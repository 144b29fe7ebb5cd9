/*
 * Checks a volume name and turns the initialize hook's parameter text into initialize_options.
 * read_initialize_options parses the text with the settings library, and a scoped holder unloads
 * the parsed settings on every return path. It then reads "noindex", "verbose" and "block_size",
 * and hands the block size to read_block_size. The caller's options are written only when every
 * value is accepted.
 */
#include "wfs/volume/initialize_options.h"

#include "kernel/driver_settings.h"
#include "wfs/volume/volume.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wfs {

namespace {

constexpr size_t MAX_VOLUME_NAME_LENGTH = 31;

bool is_supported_block_size(unsigned long size)
{
    return size == 1024 || size == 2048 || size == 4096 || size == 8192;
}

// The settings handle, unloaded when the scope ends.
class SettingsHolder {
public:
    explicit SettingsHolder(fssh::parsed_settings* handle) : handle_(handle) {}
    ~SettingsHolder()
    {
        // The settings were only read.
        if (handle_ != nullptr)
            (void)fssh::settings_unload(handle_);
    }
    SettingsHolder(const SettingsHolder&) = delete;
    SettingsHolder& operator=(const SettingsHolder&) = delete;

    fssh::parsed_settings* Get() const { return handle_; }

private:
    fssh::parsed_settings* handle_;
};

}  // namespace

fssh::status_code validate_volume_name(const char* name)
{
    // strnlen looks at no more than 32 characters, which is enough to tell a 31-character name
    // (accepted) from anything longer (refused).
    if (name == nullptr || strnlen(name, MAX_VOLUME_NAME_LENGTH + 1) > MAX_VOLUME_NAME_LENGTH
        || strchr(name, '/') != nullptr) {
        return fssh::FSSH_INVALID_ARGUMENT;
    }
    return fssh::FSSH_OK;
}

fssh::status_code read_block_size(const char* text, uint32_t* block_size)
{
    // strtoul would skip leading blanks and accept a sign, wrapping "-1".
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return fssh::FSSH_INVALID_ARGUMENT;
    // Clearing errno lets an ERANGE from strtoul be told apart from a value left by an earlier
    // call.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x1000" and "010000" both as 4096.
    unsigned long size = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || !is_supported_block_size(size))
        return fssh::FSSH_INVALID_ARGUMENT;
    *block_size = static_cast<uint32_t>(size);
    return fssh::FSSH_OK;
}

fssh::status_code read_initialize_options(const char* text, initialize_options* options)
{
    SettingsHolder settings(fssh::settings_parse_text(text));
    if (settings.Get() == nullptr)
        return fssh::FSSH_ERROR;
    // Results go into a local copy, so *options stays untouched when the block size is refused.
    initialize_options parsed;
    if (fssh::settings_get_bool(settings.Get(), "noindex", false, true))
        parsed.flags |= FORMAT_NO_INDICES;
    parsed.verbose = fssh::settings_get_bool(settings.Get(), "verbose", false, true);
    const char* size = fssh::settings_get_value(settings.Get(), "block_size", nullptr, nullptr);
    // Without a "block_size" key, the default of 2048 remains.
    if (size != nullptr && read_block_size(size, &parsed.block_size) != fssh::FSSH_OK)
        return fssh::FSSH_INVALID_ARGUMENT;
    *options = parsed;
    return fssh::FSSH_OK;
}

}  // namespace wfs
