#pragma once

// The manifests of the fixture volumes ($WFS_TEST_DATA/NAME.manifest.json):
// every path of a volume (relative to its root, "." for the root) with its
// kind, permission bits, owner, size, the SHA-256 of a file's contents and a
// link's target. Attribute lists are cut off.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace wfs_test {

struct ManifestEntry {
    std::string kind;  // "dir", "file" or "symlink"
    uint32_t mode = 0;  // permission bits
    int64_t uid = -1;
    int64_t gid = -1;
    int64_t size = -1;
    std::string sha256;
    std::string target;
};

// The string value of `"key": "..."` inside `text`, or "".
inline std::string manifest_string(const std::string& text, const std::string& key)
{
    std::string marker = "\"" + key + "\": \"";
    size_t start = text.find(marker);
    if (start == std::string::npos)
        return "";
    start += marker.size();
    return text.substr(start, text.find('"', start) - start);
}

// The number value of `"key": 123` inside `text`, or -1.
inline int64_t manifest_number(const std::string& text, const std::string& key)
{
    std::string marker = "\"" + key + "\": ";
    size_t start = text.find(marker);
    if (start == std::string::npos)
        return -1;
    return strtoll(text.c_str() + start + marker.size(), nullptr, 10);
}

// The whole text of the manifest of fixture `name`.
inline std::string manifest_text(const std::string& name)
{
    std::ifstream file(std::string(getenv("WFS_TEST_DATA")) + "/" + name + ".manifest.json");
    std::stringstream stream;
    stream << file.rdbuf();
    return stream.str();
}

// The entries of a manifest by path. Each entry's own fields come before its
// attribute list, which is cut off so that attribute fields are not taken.
inline std::map<std::string, ManifestEntry> read_manifest(const std::string& name)
{
    std::string text = manifest_text(name);
    std::map<std::string, ManifestEntry> entries;
    const std::string marker = "\"path\": \"";
    for (size_t start = text.find(marker); start != std::string::npos;) {
        size_t next = text.find(marker, start + 1);
        std::string entry_text = text.substr(start, next - start);
        entry_text = entry_text.substr(0, entry_text.find("\"attributes\""));
        ManifestEntry entry;
        entry.kind = manifest_string(entry_text, "kind");
        entry.mode = static_cast<uint32_t>(
            strtoul(manifest_string(entry_text, "mode").c_str(), nullptr, 8));
        entry.uid = manifest_number(entry_text, "uid");
        entry.gid = manifest_number(entry_text, "gid");
        entry.size = manifest_number(entry_text, "size");
        entry.sha256 = manifest_string(entry_text, "sha256");
        entry.target = manifest_string(entry_text, "target");
        entries[manifest_string(entry_text, "path")] = entry;
        start = next;
    }
    return entries;
}

}  // namespace wfs_test
