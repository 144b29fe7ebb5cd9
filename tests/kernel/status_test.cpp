/*
 * Checks the two-way mapping between status codes and host errno values, the texts status_text
 * returns, and how the kernel errno reads and writes the host errno. A code with a host pair maps
 * to that value, and any other code passes through unchanged. Going back, a known host value gives
 * its status, a positive unknown value comes back negated, and a negative one stays as it is.
 */
#include "kernel/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fssh {
namespace {

struct StatusToHostCase {
    status_code status;
    int host_errno;
};

class StatusToHostErrno : public testing::TestWithParam<StatusToHostCase> {};

TEST_P(StatusToHostErrno, MapsPairedCodesAndPassesOthersThrough)
{
    // Paired codes give their host value, FSSH_ERROR gives -1, and codes without a pair come back
    // unchanged.
    EXPECT_EQ(status_to_host_errno(GetParam().status), GetParam().host_errno);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, StatusToHostErrno,
    testing::Values(StatusToHostCase{FSSH_OK, 0}, StatusToHostCase{FSSH_ERROR, -1},
                    StatusToHostCase{FSSH_NO_MEMORY, ENOMEM},
                    StatusToHostCase{FSSH_NOT_FOUND, ENOENT},
                    // Both codes of the shared host value map to it.
                    StatusToHostCase{FSSH_EOPNOTSUPP, EOPNOTSUPP},
                    StatusToHostCase{FSSH_ENOTSUP, ENOTSUP},
                    StatusToHostCase{FSSH_WOULD_BLOCK, EAGAIN},
                    StatusToHostCase{FSSH_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
                    StatusToHostCase{FSSH_ENOATTR, ENODATA},
                    StatusToHostCase{FSSH_POSIX_ERROR_52, 9919},
                    StatusToHostCase{FSSH_POSIX_ERROR_58, 9935},
                    // Codes without a host counterpart stay as they are.
                    StatusToHostCase{FSSH_WRONG_TYPE, FSSH_WRONG_TYPE},
                    StatusToHostCase{FSSH_UNSUPPORTED, FSSH_UNSUPPORTED},
                    StatusToHostCase{FSSH_POSIX_CODE_BASE + 14, FSSH_POSIX_CODE_BASE + 14},
                    StatusToHostCase{42, 42}));

struct HostToStatusCase {
    int host_errno;
    status_code status;
};

class HostErrnoToStatus : public testing::TestWithParam<HostToStatusCase> {};

TEST_P(HostErrnoToStatus, MapsPairedValuesAndNegatesUnknownOnes)
{
    // Unpaired host values are negated when positive (200 gives -200) and kept when negative (-7
    // stays -7).
    EXPECT_EQ(host_errno_to_status(GetParam().host_errno), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, HostErrnoToStatus,
    testing::Values(HostToStatusCase{0, FSSH_OK}, HostToStatusCase{ENOENT, FSSH_NOT_FOUND},
                    // The later pair for the shared host value wins.
                    HostToStatusCase{EOPNOTSUPP, FSSH_ENOTSUP},
                    HostToStatusCase{EAGAIN, FSSH_WOULD_BLOCK},
                    HostToStatusCase{ENODATA, FSSH_ENOATTR},
                    HostToStatusCase{9924, FSSH_POSIX_ERROR_55},
                    HostToStatusCase{200, -200}, HostToStatusCase{-7, -7}));

// Every status code of the four error ranges, as far as any code is defined.
std::vector<status_code> codes_of_the_error_ranges()
{
    // Each entry is a range base and how many consecutive codes from it are checked.
    const std::pair<status_code, int> ranges[] = {
        {FSSH_ERROR_BASE, 0x11},
        {FSSH_KERNEL_ERROR_BASE, 0x400},
        {FSSH_FS_ERROR_BASE, 0x0f},
        {FSSH_POSIX_CODE_BASE, 0x3d},
    };
    std::vector<status_code> codes;
    for (auto [base, count] : ranges) {
        for (int i = 0; i < count; i++)
            codes.push_back(base + i);
    }
    return codes;
}

// The pair table gives 82 status codes a host value, 81 distinct ones: only
// FSSH_EOPNOTSUPP and FSSH_ENOTSUP share theirs, and the host value leads
// back to the later of the two. Every other paired code comes back unchanged.
TEST(PairTable, PairsEveryCodeWithItsOwnHostValueButOne)
{
    std::set<int> host_values;
    int paired_codes = 0;
    for (status_code status : codes_of_the_error_ranges()) {
        int host_errno = status_to_host_errno(status);
        // A code that maps to itself has no pair and is left out of the count.
        if (host_errno == status)
            continue;
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(status));
        paired_codes++;
        host_values.insert(host_errno);
        EXPECT_GT(host_errno, 0);
        // The host value leads back to its own status, except for FSSH_EOPNOTSUPP, which comes
        // back as FSSH_ENOTSUP.
        EXPECT_EQ(host_errno_to_status(host_errno),
                  status == FSSH_EOPNOTSUPP ? FSSH_ENOTSUP : status);
    }
    EXPECT_EQ(paired_codes, 82);
    EXPECT_EQ(host_values.size(), 81u);
}

TEST(StatusText, IsTheHostTextOfTheMappedErrno)
{
    // A paired code gets strerror of its host value. An unpaired code is passed to strerror as it
    // stands.
    EXPECT_STREQ(status_text(FSSH_NOT_FOUND), strerror(ENOENT));
    EXPECT_STREQ(status_text(FSSH_OK), strerror(0));
    status_code unpaired = FSSH_POSIX_CODE_BASE + 14;
    // Copied at once, because a later strerror call may overwrite the text it returned.
    std::string unknown = strerror(unpaired);
    EXPECT_EQ(status_text(unpaired), unknown);
}

struct OwnTextCase {
    status_code status;
    const char* text;
};

class StatusTextOfUnpairedCode : public testing::TestWithParam<OwnTextCase> {};

// The codes the system uses without a host errno say what they mean instead
// of being an unknown error.
TEST_P(StatusTextOfUnpairedCode, SaysWhatTheCodeMeans)
{
    // Confirms that the code really has no host pair before its own text is checked.
    ASSERT_EQ(status_to_host_errno(GetParam().status), GetParam().status);
    EXPECT_STREQ(status_text(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    UsedCodes, StatusTextOfUnpairedCode,
    testing::Values(OwnTextCase{FSSH_ERROR, "General failure"},
                    OwnTextCase{FSSH_NO_SUCH_INDEX, "No such index"},
                    OwnTextCase{FSSH_WRONG_TYPE, "Wrong node type"},
                    OwnTextCase{FSSH_DUPLICATE_NAME, "Name or key already exists"},
                    OwnTextCase{FSSH_NOT_INITIALIZED, "Object not initialised"},
                    OwnTextCase{FSSH_CORRUPT_DATA, "Corrupt on-disk data"},
                    OwnTextCase{FSSH_NO_SUCH_SEMAPHORE, "No such semaphore"},
                    OwnTextCase{FSSH_SEMAPHORE_TABLE_FULL, "Semaphore table full"},
                    OwnTextCase{FSSH_BAD_OWNER_ID, "Owner number out of range"},
                    OwnTextCase{FSSH_UNSUPPORTED,
                                "Operation not supported by this file system"}));

TEST(StatusText, TextsOfUnknownCodesStayValidTogether)
{
    status_code first = FSSH_POSIX_CODE_BASE + 14;
    status_code second = FSSH_POSIX_CODE_BASE + 15;
    // The first text is compared only after the second call, so the test fails if the second call
    // overwrote the first text.
    const char* first_text = status_text(first);
    const char* second_text = status_text(second);
    EXPECT_EQ(std::string(first_text), std::string(strerror(first)));
    EXPECT_EQ(std::string(second_text), std::string(strerror(second)));
}

TEST(KernelErrno, FollowsAFailedHostCall)
{
    // get_kernel_errno reads the current host errno and maps it to a status.
    errno = ENOENT;
    EXPECT_EQ(get_kernel_errno(), FSSH_NOT_FOUND);
    errno = EEXIST;
    EXPECT_EQ(get_kernel_errno(), FSSH_FILE_EXISTS);
}

TEST(KernelErrno, StoredStatusReachesTheHostErrnoAtTheNextSynchronisation)
{
    errno = EIO;
    ASSERT_EQ(get_kernel_errno(), FSSH_IO_ERROR);
    // Storing a paired status also sets the host errno to its value, EINVAL here.
    set_kernel_errno(FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(get_kernel_errno(), FSSH_INVALID_ARGUMENT);
    EXPECT_EQ(errno, EINVAL);
}

TEST(KernelErrno, StatusWithoutHostCounterpartSurvivesTheRoundTrip)
{
    errno = EIO;
    // EIO is set first so that the state before the store is known.
    ASSERT_EQ(get_kernel_errno(), FSSH_IO_ERROR);
    // FSSH_CORRUPT_DATA has no host errno, yet two reads in a row still return it, so the stored
    // status isn't lost when the host errno is read again.
    set_kernel_errno(FSSH_CORRUPT_DATA);
    EXPECT_EQ(get_kernel_errno(), FSSH_CORRUPT_DATA);
    EXPECT_EQ(get_kernel_errno(), FSSH_CORRUPT_DATA);
}

}  // namespace
}  // namespace fssh
