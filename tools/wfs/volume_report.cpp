/*
 * Turns "key=value" lines into a labelled report. parse splits each line at its first '=', keeping
 * "index" lines in order as a list and every other key in a map. The printers read facts back by
 * key: a missing fact prints as "?", and a missing or non-numeric number counts as 0. Block counts
 * are also shown in binary units by readable_size.
 */
#include "tools/wfs/volume_report.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

namespace wfs_tool {

namespace {

struct description {
    // A repeated key keeps its last value.
    std::map<std::string, std::string> facts;
    std::vector<std::string> indices;  // "NAME TYPE SIZE"

    const std::string& Fact(const char* key) const
    {
        static const std::string unknown = "?";
        auto found = facts.find(key);
        return found != facts.end() ? found->second : unknown;
    }
    int64_t Number(const char* key) const { return strtoll(Fact(key).c_str(), nullptr, 10); }
};

// "512 bytes", "1.5 KiB", "20.0 MiB", ... for a byte count.
std::string readable_size(int64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    // Example: 1536 bytes gives 1.5, printed "1.5 KiB". For 20971520 bytes, the 20480 divides once
    // more, giving "20.0 MiB".
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at PiB, so a larger count prints as more than 1024 PiB instead of indexing past the
    // table.
    while (value >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

description parse(const std::string& lines)
{
    description parsed;
    std::istringstream stream(lines);
    for (std::string line; std::getline(stream, line);) {
        size_t equals = line.find('=');
        // Lines without '=' are skipped. A value may contain further '=' characters, since only
        // the first one splits the line.
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "index")
            parsed.indices.push_back(value);
        else
            parsed.facts[key] = value;
    }
    return parsed;
}

void print_blocks(FILE* stream, const char* label, const description& volume, const char* key)
{
    int64_t blocks = volume.Number(key);
    int64_t total = volume.Number("blocks");
    // Example: 250 of 1000 blocks gives 25%, with integer division rounding down. A zero or
    // missing total gives 0% instead of dividing by zero.
    int percent = total > 0 ? static_cast<int>(blocks * 100 / total) : 0;
    // The byte size is the block count times block_size; either one missing makes it 0 bytes.
    fprintf(stream, "%-19s%" PRId64 " blocks (%s, %d%%)\n", label, blocks,
            readable_size(blocks * volume.Number("block_size")).c_str(), percent);
}

void print_indices(FILE* stream, const description& volume)
{
    fprintf(stream, "%-19s%zu\n", "Indices:", volume.indices.size());
    for (const std::string& index : volume.indices) {
        std::istringstream fields(index);
        std::string name, type;
        int64_t size = 0;
        // A line with missing fields leaves the type empty or the size 0.
        fields >> name >> type >> size;
        fprintf(stream, "  %-24s %-4s %s\n", name.c_str(), type.c_str(),
                readable_size(size).c_str());
    }
}

}  // namespace

void print_volume_report(const std::string& lines, FILE* stream)
{
    description volume = parse(lines);
    fprintf(stream, "%-19s%s\n", "Volume name:", volume.Fact("volume_name").c_str());
    fprintf(stream, "%-19s%s\n", "Device:", volume.Fact("device").c_str());
    fprintf(stream, "%-19s%s bytes\n", "Block size:", volume.Fact("block_size").c_str());
    fprintf(stream, "%-19s%s blocks (%s)\n", "Size:", volume.Fact("blocks").c_str(),
            readable_size(volume.Number("size_bytes")).c_str());
    print_blocks(stream, "Used:", volume, "used_blocks");
    print_blocks(stream, "Free:", volume, "free_blocks");
    fprintf(stream, "%-19s%s of %s blocks\n", "Allocation groups:",
            volume.Fact("allocation_groups").c_str(), volume.Fact("blocks_per_group").c_str());
    fprintf(stream, "%-19s%s blocks, %s\n", "Log area:", volume.Fact("log_blocks").c_str(),
            volume.Fact("log_pending") == "yes" ? "entries pending" : "no entries pending");
    fprintf(stream, "%-19s%s\n", "State:", volume.Fact("state").c_str());
    print_indices(stream, volume);
    fprintf(stream, "%-19s%s\n", "Files:", volume.Fact("files").c_str());
    fprintf(stream, "%-19s%s\n", "Folders:", volume.Fact("folders").c_str());
    fprintf(stream, "%-19s%s\n", "Links:", volume.Fact("links").c_str());
}

}  // namespace wfs_tool
