#pragma once

// Makes allocations through new (std::nothrow) fail on purpose, the way a
// process out of memory sees them, so that tests can show what a failed
// allocation leaves behind. Linking this file replaces the global operators
// new and delete of the test program with plain malloc and free.

#include <cstdint>

namespace test_support {

// While it lives, the nothrow allocation that comes after `spared` more of
// them fails, and so does every one after it. Other allocations are not
// touched.
class NothrowAllocationFailure {
public:
    explicit NothrowAllocationFailure(int64_t spared);
    ~NothrowAllocationFailure();
    NothrowAllocationFailure(const NothrowAllocationFailure&) = delete;
    NothrowAllocationFailure& operator=(const NothrowAllocationFailure&) = delete;

    // Whether an allocation has been refused.
    bool Refused() const;
};

}  // namespace test_support
