#pragma once

// Helpers of the attribute and index tests: the attributes a fixture
// manifest lists, SHA-256 of a value, inodes found by path, and an attribute
// value read whole.

#include "tests/wfs/kernel_volume.h"
#include "wfs/directory_tree.h"
#include "wfs/inode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wfs_test {

inline std::string sha256_of(const std::vector<uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    char pair[3];
    for (unsigned int index = 0; index < length; index++) {
        snprintf(pair, sizeof(pair), "%02x", digest[index]);
        hex += pair;
    }
    return hex;
}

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
    std::ifstream file(std::string(getenv("WFS_TEST_DATA")) + "/" + name + ".manifest.json");
    std::stringstream stream;
    stream << file.rdbuf();
    std::string text = stream.str();
    auto field = [](const std::string& part, const std::string& key) {
        std::string marker = "\"" + key + "\": ";
        size_t start = part.find(marker);
        if (start == std::string::npos)
            return std::string();
        start += marker.size();
        if (part[start] == '"')
            return part.substr(start + 1, part.find('"', start + 1) - start - 1);
        return part.substr(start, part.find_first_of(",\n}", start) - start);
    };
    std::map<std::string, std::vector<ManifestAttribute>> attributes;
    const std::string marker = "\"path\": \"";
    for (size_t start = text.find(marker); start != std::string::npos;) {
        size_t next = text.find(marker, start + 1);
        std::string entry = text.substr(start, next - start);
        std::string path = field(entry, "path");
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
            attribute.name = field(part, "name");
            attribute.type_code = static_cast<uint32_t>(strtoul(field(part, "type_code").c_str(),
                                                                nullptr, 10));
            attribute.size = strtoll(field(part, "size").c_str(), nullptr, 10);
            attribute.sha256 = field(part, "sha256");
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
