#pragma once

// What a volume holds besides its files, read through a kernel mount: its
// index root, its indices with their types and entries, and the attributes
// of its root directory (the volume id among them). New volumes are compared
// with what Format promises and with the fixture volumes.

#include "tests/wfs/attribute_support.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/format/inode_record.h"
#include "wfs/inode/attribute_iterator.h"
#include "wfs/volume/volume.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wfs_test {

struct RootAttribute {
    uint32_t type;
    std::vector<uint8_t> value;
};

struct VolumeLayout {
    bool mounted = false;
    bool has_index_root = false;
    std::map<std::string, uint32_t> index_types;
    IndexContents indices;
    std::map<std::string, RootAttribute> root_attributes;
};

// The indices every volume made with indices starts with.
inline std::map<std::string, uint32_t> default_index_types()
{
    return {{"name", wfs::TYPE_STRING},
            {"QUIL:APP_SIG", wfs::TYPE_STRING},
            {"last_modified", wfs::TYPE_INT64},
            {"size", wfs::TYPE_INT64}};
}

inline std::map<std::string, RootAttribute> read_root_attributes(const KernelVolume& volume)
{
    std::map<std::string, RootAttribute> attributes;
    InodeReference root(volume, volume.volume().ToVnodeID(volume.volume().Root()));
    EXPECT_EQ(root.status(), fssh::FSSH_OK);
    if (root.status() != fssh::FSSH_OK)
        return attributes;
    wfs::AttributeIterator iterator(root.get());
    char name[256];
    size_t length;
    uint32_t type;
    fssh::ino_t id;
    while (iterator.GetNext(name, &length, &type, &id) == fssh::FSSH_OK)
        attributes[name] = RootAttribute{type, {}};
    for (auto& [attribute, value] : attributes)
        value.value = read_attribute(root.get(), attribute.c_str());
    return attributes;
}

// Mounts the image in the test kernel and reads its layout.
inline VolumeLayout read_volume_layout(const std::string& image_path)
{
    VolumeLayout layout;
    KernelVolume mounted(image_path);
    EXPECT_EQ(mounted.status(), fssh::FSSH_OK) << image_path;
    if (mounted.status() != fssh::FSSH_OK)
        return layout;
    layout.mounted = true;
    layout.has_index_root = !mounted.volume().Indices().IsEmpty();
    layout.index_types = index_types(mounted);
    layout.indices = read_indices(mounted);
    layout.root_attributes = read_root_attributes(mounted);
    return layout;
}

// The volume id of a layout, or 0 when the root has no valid one.
inline uint64_t volume_id_of(const VolumeLayout& layout)
{
    auto found = layout.root_attributes.find(wfs::VOLUME_ID_ATTRIBUTE);
    if (found == layout.root_attributes.end() || found->second.type != wfs::TYPE_UINT64
        || found->second.value.size() != sizeof(uint64_t)) {
        return 0;
    }
    uint64_t id;
    memcpy(&id, found->second.value.data(), sizeof(id));
    return id;
}

// A volume as Format leaves it: the default indices, each empty, or no index
// root at all; and the volume id as the root's only attribute.
inline void expect_new_volume_layout(const VolumeLayout& layout, bool with_indices)
{
    ASSERT_TRUE(layout.mounted);
    EXPECT_EQ(layout.has_index_root, with_indices);
    std::map<std::string, uint32_t> expected_types;
    if (with_indices)
        expected_types = default_index_types();
    EXPECT_EQ(layout.index_types, expected_types);
    for (const auto& [name, entries] : layout.indices)
        EXPECT_TRUE(entries.empty()) << name;
    EXPECT_EQ(layout.root_attributes.size(), 1u);
    EXPECT_NE(volume_id_of(layout), 0u);
}

}  // namespace wfs_test
