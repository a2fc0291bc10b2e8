/*
 * Takes over the program's global operator new and delete, and where possible watches the C heap
 * too, so that calls on a thread with counting switched on add to one shared counter. The plain
 * forms of new go through allocate and the aligned ones through allocateAligned; both count first,
 * then ask refuseWhenDue whether this allocation must fail, and only then fetch memory. The forms
 * of delete end in release or releaseAligned. The counting flag and the failure countdown belong
 * to each thread, while the counter is common to all of them.
 */
#include "HeapHooks.h"

#include <cstdlib>
#if defined(_WIN32)
 #include <malloc.h>
#endif
#include <new>

namespace crv::test
{

// Never set back to zero here, so a reader takes the difference between two loads. Two threads
// counting at once both show up in it.
std::atomic<long> heapCalls { 0 };
// Initialised by a constant, so the heap functions can read it before any constructor has run.
thread_local bool countingOnThisThread = false;

void countOnThisThread (bool on) noexcept
{
    countingOnThisThread = on;
}

namespace
{
    // Allocations of this thread still allowed before they fail; negative when none fail.
    thread_local long allocationsBeforeFailure = -1;
    // Outlives the countdown: it stays set after a FailAllocationsFrom ends, until the next one on
    // this thread clears it.
    thread_local bool refused = false;

    // The countdown stops at 0 instead of passing it, so once one allocation is refused the later
    // ones are refused too.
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
    // With n = 3 the countdown starts at 2: two allocations lower it to 0 and the third throws. n
    // counts from 1, as 0 would give -1, which refuses nothing.
    allocationsBeforeFailure = n - 1;
}

FailAllocationsFrom::~FailAllocationsFrom()
{
    // Reaches only the current thread's countdown, so the object must end on the thread that made
    // it. Ending a nested one also switches off the outer one.
    allocationsBeforeFailure = -1;
}

bool FailAllocationsFrom::refusedAny() const
{
    return refused;
}

} // namespace crv::test

// The C heap is counted too: the framework's HeapBlock (inside AudioBuffer, Array, MemoryBlock)
// calls malloc, realloc and free, not operator new. With glibc these are replaced here and handed
// on to glibc's own entry points; under a sanitizer, whose runtime owns malloc, its hooks see them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define CORVANE_HEAP_HOOKS_SANITIZER 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define CORVANE_HEAP_HOOKS_SANITIZER 1
 #endif
#endif

#if defined(CORVANE_HEAP_HOOKS_SANITIZER)
// The sanitizers' runtime interface (sanitizer/allocator_interface.h, which GCC does not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));
#elif defined(__GLIBC__)
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void __libc_free (void*);
}
#endif

namespace
{
    using crv::test::countingOnThisThread;
    using crv::test::heapCalls;

   #if defined(CORVANE_HEAP_HOOKS_SANITIZER)
    // Here operator new reaches the sanitizer's malloc as well, and is counted twice: the tests
    // only ask whether anything was counted.
    void countMalloc (const volatile void*, std::size_t)
    {
        if (countingOnThisThread)
            ++heapCalls;
    }

    void countFree (const volatile void* p)
    {
        if (countingOnThisThread && p != nullptr)
            ++heapCalls;
    }

    // Registers the hooks during static initialisation; countsTheCHeap reads the result.
    const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (countMalloc, countFree);

    void* rawMalloc (std::size_t size) { return std::malloc (size); }
    void rawFree (void* p) { std::free (p); }
   #elif defined(__GLIBC__)
    // Goes past the malloc replaced below, which would count the same operator new a second time.
    void* rawMalloc (std::size_t size) { return __libc_malloc (size); }
    void rawFree (void* p) { __libc_free (p); }
   #else
    void* rawMalloc (std::size_t size) { return std::malloc (size); }
    void rawFree (void* p) { std::free (p); }
   #endif

    void* allocate (std::size_t size)
    {
        if (countingOnThisThread)
            ++heapCalls;
        crv::test::refuseWhenDue();
        // malloc may return null for size 0, which would look like exhausted memory here, while
        // operator new must return a real pointer.
        if (void* p = rawMalloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    void* allocateAligned (std::size_t size, std::align_val_t alignment)
    {
        if (countingOnThisThread)
            ++heapCalls;
        crv::test::refuseWhenDue();
        // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up
        // below: 20 bytes at alignment 16 become 32.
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
        rawFree (p);
    }

    // Windows' aligned blocks have a release of their own.
    void releaseAligned (void* p) noexcept
    {
       #if defined(_WIN32)
        if (countingOnThisThread && p != nullptr)
            ++heapCalls;
        ::_aligned_free (p);
       #else
        // release does the counting on this path, so adding to heapCalls here as well would count
        // the call twice.
        release (p);
       #endif
    }
}

namespace crv::test
{
bool countsTheCHeap()
{
   #if defined(CORVANE_HEAP_HOOKS_SANITIZER)
    return hooksInstalled != 0;
   #elif defined(__GLIBC__)
    return true;
   #else
    return false;
   #endif
}
}

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Turns a planned refusal into null just like real exhaustion; refusedAny still reports it.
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
// Aligned blocks need their own release, because on Windows memory from _aligned_malloc must not
// reach plain free.
void operator delete (void* p, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { releaseAligned (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned (p); }

#if ! defined(CORVANE_HEAP_HOOKS_SANITIZER) && defined(__GLIBC__)
// Defined in the program, these take the place of glibc's for every library it loads.
extern "C"
{
    // Must not allocate on its own account, since that would enter this function again.
    void* malloc (std::size_t size)
    {
        if (countingOnThisThread)
            ++heapCalls;
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size)
    {
        if (countingOnThisThread)
            ++heapCalls;
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, std::size_t size)
    {
        // Counts as one call, whether the block grows in place, moves or is new.
        if (countingOnThisThread)
            ++heapCalls;
        return __libc_realloc (p, size);
    }

    void free (void* p)
    {
        if (countingOnThisThread && p != nullptr)
            ++heapCalls;
        __libc_free (p);
    }
}
#endif
