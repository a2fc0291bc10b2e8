#include "HeapHooks.h"

#include <cstdlib>
#if defined(_WIN32)
 #include <malloc.h>
#endif
#include <new>

namespace crv::test
{

std::atomic<long> heapCalls { 0 };
thread_local bool countingOnThisThread = false;

namespace
{
    // Allocations of this thread still allowed before they fail; negative when none fail.
    thread_local long allocationsBeforeFailure = -1;
    thread_local bool refused = false;

    void refuseWhenDue()
    {
        if (allocationsBeforeFailure < 0)
            return;
        if (allocationsBeforeFailure == 0)
        {
            refused = true;
            throw std::bad_alloc();
        }
        --allocationsBeforeFailure;
    }
}

FailAllocationsFrom::FailAllocationsFrom (long n)
{
    refused = false;
    allocationsBeforeFailure = n - 1;
}

FailAllocationsFrom::~FailAllocationsFrom()
{
    allocationsBeforeFailure = -1;
}

bool FailAllocationsFrom::refusedAny() const
{
    return refused;
}

} // namespace crv::test

namespace
{
    using crv::test::countingOnThisThread;
    using crv::test::heapCalls;

    void* allocate (std::size_t size)
    {
        if (countingOnThisThread)
            ++heapCalls;
        crv::test::refuseWhenDue();
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    void* allocateAligned (std::size_t size, std::align_val_t alignment)
    {
        if (countingOnThisThread)
            ++heapCalls;
        crv::test::refuseWhenDue();
        const auto a = static_cast<std::size_t> (alignment);
       #if defined(_WIN32)
        if (void* p = ::_aligned_malloc (size == 0 ? 1 : size, a))
       #else
        if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
       #endif
            return p;
        throw std::bad_alloc();
    }

    void release (void* p) noexcept
    {
        if (countingOnThisThread && p != nullptr)
            ++heapCalls;
        std::free (p);
    }

    // Windows' aligned blocks have a release of their own.
    void releaseAligned (void* p) noexcept
    {
       #if defined(_WIN32)
        if (countingOnThisThread && p != nullptr)
            ++heapCalls;
        ::_aligned_free (p);
       #else
        release (p);
       #endif
    }
}

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocateAligned (size, a); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocateAligned (size, a); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned (p); }
