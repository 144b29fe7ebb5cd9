/*
 * Parses a size argument. strtoull reads the decimal count, and one optional suffix letter picks a
 * power-of-two shift. The count is compared with off_t's maximum shifted down by that shift before
 * it is shifted up, so the result cannot overflow.
 */
#include "tools/wfs/size_argument.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace wfs_tool {

namespace {

// The shift a suffix letter stands for, or -1 for an unknown letter.
int suffix_shift(char letter)
{
    switch (tolower(static_cast<unsigned char>(letter))) {
    case 'k': return 10;
    case 'm': return 20;
    case 'g': return 30;
    case 't': return 40;
    default: return -1;
    }
}

}  // namespace

bool parse_size_argument(const char* text, off_t* size)
{
    // Requiring a leading digit also refuses a sign or leading whitespace, which strtoull would
    // otherwise accept.
    if (text == nullptr || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long count = strtoull(text, &end, 10);
    if (errno != 0 || count == 0)
        return false;
    int shift = 0;
    if (*end != '\0') {
        shift = suffix_shift(*end);
        if (shift < 0 || end[1] != '\0')
            return false;
    }
    constexpr unsigned long long largest = std::numeric_limits<off_t>::max();
    // Example: "3G" gives count 3 and shift 30. That is within the limit, so the size is
    // 3221225472.
    if (count > (largest >> shift))
        return false;
    *size = static_cast<off_t>(count << shift);
    return true;
}

}  // namespace wfs_tool
