/*
 * Replaces the program's global new and delete with malloc and free, and lets a
 * NothrowAllocationFailure make the nothrow forms of new fail. Its constructor sets three
 * file-level flags, and every nothrow allocation reads them through refuse_allocation. The
 * throwing forms never consult these flags, so only code that asks for std::nothrow sees the
 * failures.
 */
#include "tests/support/allocation_failure.h"

#include <cstdlib>
#include <new>

namespace test_support {

namespace {

bool injecting = false;
// Nothrow allocations still let through before refusals begin; with 2, the first two succeed and
// the third and every later one returns null.
int64_t spared_allocations = 0;
bool refused = false;

// Whether the nothrow allocation now being made is to fail.
bool refuse_allocation()
{
    if (!injecting)
        return false;
    if (spared_allocations > 0) {
        spared_allocations--;
        return false;
    }
    refused = true;
    return true;
}

void* allocate(std::size_t size)
{
    // A zero-byte request asks malloc for one byte, so it still gets a non-null pointer that
    // cannot be taken for a refusal.
    return std::malloc(size != 0 ? size : 1);
}

void* allocate_or_throw(std::size_t size)
{
    void* memory = allocate(size);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

}  // namespace

NothrowAllocationFailure::NothrowAllocationFailure(int64_t spared)
{
    spared_allocations = spared;
    refused = false;
    injecting = true;
}

NothrowAllocationFailure::~NothrowAllocationFailure()
{
    injecting = false;
}

bool NothrowAllocationFailure::Refused() const
{
    return refused;
}

}  // namespace test_support

// Every form the program uses goes through malloc and free, so that memory
// from one form can be released by another.
void* operator new(std::size_t size)
{
    return test_support::allocate_or_throw(size);
}

void* operator new[](std::size_t size)
{
    return test_support::allocate_or_throw(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return test_support::refuse_allocation() ? nullptr : test_support::allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return test_support::refuse_allocation() ? nullptr : test_support::allocate(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
