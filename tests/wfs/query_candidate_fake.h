/*
 * FakeCandidate answers a comparison's attribute reads from two maps filled by chained setters.
 * Failing entries are checked first and return their status, then stored typed bytes are copied
 * out, and any other name reads as FSSH_NOT_FOUND. Setting the same name again replaces the
 * earlier entry.
 */
#pragma once

// A candidate for matching query terms without a volume: its name, size,
// time and attributes are given directly.

#include "wfs/format/inode_record.h"
#include "wfs/query/query_candidate.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace wfs_test {

class FakeCandidate : public wfs::QueryCandidate {
public:
    FakeCandidate& String(const std::string& attribute, const std::string& value)
    {
        values_[attribute] = {wfs::TYPE_STRING, value};
        return *this;
    }
    template <typename T>
    FakeCandidate& Number(const std::string& attribute, uint32_t type, T value)
    {
        // Keeps the sizeof(T) bytes of value as they sit in memory; the type code is stored beside
        // them and is not checked against T.
        values_[attribute] = {type, std::string(reinterpret_cast<const char*>(&value), sizeof(T))};
        return *this;
    }
    FakeCandidate& Failing(const std::string& attribute, fssh::status_code status)
    {
        failures_[attribute] = status;
        return *this;
    }

    fssh::status_code ReadValue(const char* attribute, uint32_t* type, void* buffer,
        uint16_t buffer_size, uint16_t* length) override
    {
        auto failure = failures_.find(attribute);
        if (failure != failures_.end())
            return failure->second;
        auto found = values_.find(attribute);
        if (found == values_.end())
            return fssh::FSSH_NOT_FOUND;
        const std::string& bytes = found->second.second;
        // A value longer than the buffer is cut to buffer_size bytes, and length reports the cut
        // size rather than the full one.
        size_t size = bytes.size() < buffer_size ? bytes.size() : buffer_size;
        memcpy(buffer, bytes.data(), size);
        *type = found->second.first;
        *length = static_cast<uint16_t>(size);
        return fssh::FSSH_OK;
    }

private:
    std::map<std::string, std::pair<uint32_t, std::string>> values_;
    std::map<std::string, fssh::status_code> failures_;
};

}  // namespace wfs_test
