#pragma once

// Helpers of the attribute and index tests: the attributes a fixture
// manifest lists, SHA-256 of a value, inodes found by path, and an attribute
// value read whole.

#include "tests/wfs/kernel_volume.h"
#include "tests/wfs/sha256.h"
#include "tests/wfs/volume_manifest.h"
#include "wfs/inode/directory_tree.h"
#include "wfs/inode/inode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wfs_test {

struct ManifestAttribute {
    std::string name;
    uint32_t type_code = 0;
    int64_t size = -1;
    std::string sha256;
};

// The attributes of every path of a manifest that lists any.
inline std::map<std::string, std::vector<ManifestAttribute>> read_manifest_attributes(
    const std::string& name)
{
    std::string text = manifest_text(name);
    std::map<std::string, std::vector<ManifestAttribute>> attributes;
    const std::string marker = "\"path\": \"";
    for (size_t start = text.find(marker); start != std::string::npos;) {
        size_t next = text.find(marker, start + 1);
        std::string entry = text.substr(start, next - start);
        std::string path = manifest_string(entry, "path");
        size_t list = entry.find("\"attributes\"");
        if (list == std::string::npos) {
            start = next;
            continue;
        }
        entry = entry.substr(list, entry.find(']', list) - list);
        for (size_t item = entry.find('{'); item != std::string::npos;
             item = entry.find('{', item + 1)) {
            std::string part = entry.substr(item, entry.find('}', item) - item);
            ManifestAttribute attribute;
            attribute.name = manifest_string(part, "name");
            attribute.type_code = static_cast<uint32_t>(manifest_number(part, "type_code"));
            attribute.size = manifest_number(part, "size");
            attribute.sha256 = manifest_string(part, "sha256");
            attributes[path].push_back(attribute);
        }
        start = next;
    }
    return attributes;
}

// The inode id of `path` below the volume root ("." is the root); -1 when a
// component is missing.
inline fssh::ino_t lookup_path(const KernelVolume& volume, const std::string& path)
{
    fssh::ino_t id = volume.volume().ToVnodeID(volume.volume().Root());
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == ".")
            continue;
        InodeReference directory(volume, id);
        if (directory.status() != fssh::FSSH_OK || directory->Tree() == nullptr
            || wfs::directory_tree_find(directory->Tree(), part.c_str(), &id) != fssh::FSSH_OK) {
            return -1;
        }
    }
    return id;
}

// The whole value of attribute `name`, read in pieces of an odd size.
inline std::vector<uint8_t> read_attribute(wfs::Inode* inode, const char* name,
                                           fssh::status_code* status = nullptr)
{
    std::vector<uint8_t> value;
    uint8_t piece[777];
    for (;;) {
        size_t length = sizeof(piece);
        fssh::status_code result = inode->ReadAttributeValue(name,
                                                             static_cast<int64_t>(value.size()),
                                                             piece, &length);
        if (status != nullptr)
            *status = result;
        if (result != fssh::FSSH_OK || length == 0)
            return value;
        value.insert(value.end(), piece, piece + length);
    }
}

}  // namespace wfs_test
