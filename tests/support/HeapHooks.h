#pragma once

// The session and ARA runners replace the global operator new and delete family (HeapHooks.cpp)
// so that tests can count the heap calls of one thread and make its allocations fail. malloc,
// calloc, realloc and free are counted too where the C library allows it (glibc, or a sanitizer's
// hooks); only operator new is made to fail.

#include <atomic>

namespace crv::test
{

/** Heap calls made so far on threads that had counting switched on. */
extern std::atomic<long> heapCalls;

/** Whether malloc, realloc and free are counted here as well as operator new. */
bool countsTheCHeap();

/** Switches counting on or off for the current thread. Out of line: the thread-local flag is
    reached only from the file that defines it, as the sanitizers' builds need. */
void countOnThisThread (bool on) noexcept;

/** Counts the heap calls made on this thread while it lives. */
struct CountHeapCalls
{
    CountHeapCalls() : before (heapCalls.load()) { countOnThisThread (true); }
    ~CountHeapCalls() { countOnThisThread (false); }
    long count() const { return heapCalls.load() - before; }
    long before;
};

/** While it lives, the allocations of this thread succeed up to the (n - 1)th and every one
    from the nth on throws std::bad_alloc, as when memory runs out. */
class FailAllocationsFrom
{
public:
    explicit FailAllocationsFrom (long n);
    ~FailAllocationsFrom();

    /** True when an allocation was refused. */
    bool refusedAny() const;
};

} // namespace crv::test
