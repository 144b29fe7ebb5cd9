// The small data area of an inode on hostile bytes: the input is the inode
// block (zero-padded to 1024 bytes) with the area behind its fixed part. An
// area the check accepts must hold items that lie wholly inside the inode,
// be found again by their names, and stay acceptable through an append, a
// resize and a removal.

#include "fuzz/fuzz_support.h"
#include "wfs/format/inode_record.h"
#include "wfs/format/small_data.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t INODE_SIZE = 1024;

size_t offset_in(const uint8_t* block, const void* item)
{
    return static_cast<size_t>(static_cast<const uint8_t*>(item) - block);
}

// Every item lies inside the inode with its name terminated, and the first
// item of each name is what Find gives for it. Returns the number of items.
int32_t expect_items_inside(const uint8_t* block, const wfs::SmallDataArea& area)
{
    int32_t count = 0;
    for (; wfs::small_data* item = area.At(count); count++) {
        size_t start = offset_in(block, item);
        if (start < wfs::SMALL_DATA_OFFSET || start + item->Size() > area.End()
            || area.End() > INODE_SIZE) {
            wfs_fuzz::fail("a small data item reaches outside the inode");
        }
        std::string name(item->Name(), item->name_size);
        if (name.size() != strlen(name.c_str()))
            continue;  // a name with a NUL inside cannot be looked up
        int32_t index = -1;
        wfs::small_data* found = area.Find(name.c_str(), &index);
        if (found == nullptr || index > count || area.At(index) != found)
            wfs_fuzz::fail("a small data item is not found by its name");
    }
    return count;
}

void expect_sound(const uint8_t* block, const wfs::SmallDataArea& area, const char* after)
{
    if (area.Check() != fssh::FSSH_OK) {
        std::string what = std::string("the small data area is refused after ") + after;
        wfs_fuzz::fail(what.c_str());
    }
    expect_items_inside(block, area);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t block[INODE_SIZE] = {};
    memcpy(block, data, size < INODE_SIZE ? size : INODE_SIZE);
    // The trailing bytes of a long input choose the sizes of the changes.
    wfs_fuzz::InputReader sizes(size > INODE_SIZE ? data + INODE_SIZE : nullptr,
                                size > INODE_SIZE ? size - INODE_SIZE : 0);

    wfs::SmallDataArea area(block, INODE_SIZE);
    if (area.Check() != fssh::FSSH_OK)
        return 0;
    int32_t count = expect_items_inside(block, area);
    if (area.End() + area.FreeBytes() != INODE_SIZE)
        wfs_fuzz::fail("the small data area's end and free bytes disagree");

    wfs::small_data* appended;
    int32_t index;
    size_t append_size = sizes.U16() % 1024;
    fssh::status_code status = area.Append("fuzz:appended", wfs::TYPE_STRING, append_size,
                                           &appended, &index);
    if (status == fssh::FSSH_OK) {
        expect_sound(block, area, "an append");
        if (index != count || appended->data_size != append_size)
            wfs_fuzz::fail("an appended item is not where and what it was asked to be");
        count++;
    } else if (status != fssh::FSSH_NO_SPACE) {
        wfs_fuzz::fail("an append fails with another status than no space");
    }

    if (count > 0) {
        wfs::small_data* first = area.At(0);
        size_t resize = sizes.U16() % 1024;
        status = area.Resize(first, resize);
        if (status == fssh::FSSH_OK && first->data_size != resize)
            wfs_fuzz::fail("a resized item has another size");
        expect_sound(block, area, "a resize");
        area.Remove(area.At(count - 1));
        expect_sound(block, area, "a removal");
    }
    return 0;
}
