// The query parser on hostile text: the input is the query string (cut at
// its first NUL). A parsed query must keep within the bounds the parser
// promises, survive being negated twice, be scored, and be matched against a
// candidate whose values are taken from the input as well.

#include "fuzz/fuzz_support.h"
#include "wfs/format/inode_record.h"
#include "wfs/query/query_candidate.h"
#include "wfs/query/query_expression.h"
#include "wfs/query/query_term.h"

#include <cstring>
#include <string>

namespace {

// Every attribute reads as the same bytes; "size" and "last_modified" as
// numbers and everything else as a string, so that each kind of comparison
// is reached.
class InputCandidate : public wfs::QueryCandidate {
public:
    explicit InputCandidate(const std::string& value) : value_(value) {}

    fssh::status_code ReadValue(const char* attribute, uint32_t* type, void* buffer,
        uint16_t buffer_size, uint16_t* length) override
    {
        bool number = strcmp(attribute, "size") == 0 || strcmp(attribute, "last_modified") == 0;
        if (number) {
            int64_t value = 0;
            memcpy(&value, value_.data(), value_.size() < sizeof(value) ? value_.size()
                                                                         : sizeof(value));
            if (buffer_size < sizeof(value))
                return fssh::FSSH_EOVERFLOW;
            memcpy(buffer, &value, sizeof(value));
            *type = wfs::TYPE_INT64;
            *length = sizeof(value);
            return fssh::FSSH_OK;
        }
        size_t size = value_.size() < buffer_size ? value_.size() : buffer_size;
        memcpy(buffer, value_.data(), size);
        *type = wfs::TYPE_STRING;
        *length = static_cast<uint16_t>(size);
        return fssh::FSSH_OK;
    }

private:
    std::string value_;
};

// Every index exists and is a few blocks long.
class EveryIndex : public wfs::QueryIndexCatalog {
public:
    bool IndexBlocks(const char*, int64_t* blocks) override
    {
        *blocks = 4;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The text ends at the first NUL; what follows is the candidate's value.
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t end = input.find('\0');
    std::string text = input.substr(0, end);
    std::string value = end == std::string::npos ? std::string() : input.substr(end + 1);

    wfs::Expression expression;
    fssh::status_code status = expression.Parse(text.c_str());
    if (status != fssh::FSSH_OK) {
        if (expression.Root() != nullptr)
            wfs_fuzz::fail("a refused query kept its tree");
        if (expression.StopPosition() > text.size())
            wfs_fuzz::fail("a refused query stops past its end");
        return 0;
    }
    if (text.size() > wfs::QUERY_MAX_LENGTH)
        wfs_fuzz::fail("a query longer than the bound was accepted");
    wfs::Term* root = expression.Root();
    if (root == nullptr)
        wfs_fuzz::fail("an accepted query has no tree");

    InputCandidate candidate(value);
    EveryIndex catalog;
    root->CalculateScore(catalog);
    (void)root->Score();
    (void)root->NeedsEntry();
    if (root->InitCheck() == fssh::FSSH_OK) {
        fssh::status_code first = root->Match(&candidate, nullptr, 0, nullptr, 0);
        root->Complement();
        root->Complement();
        if (root->Match(&candidate, nullptr, 0, nullptr, 0) != first)
            wfs_fuzz::fail("a query negated twice matches otherwise");
        root->Complement();
        (void)root->Match(&candidate, "name", wfs::TYPE_STRING, value.data(),
                          static_cast<uint16_t>(value.size() < 255 ? value.size() : 255));
    }
    return 0;
}
