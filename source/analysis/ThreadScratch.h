#pragma once

namespace crv
{
/** A buffer of the calling thread's own, made on its first use and reused by its later calls;
    Tag tells the callers' buffers apart.

    On Windows the object is never destroyed: the MinGW runtime can run a thread_local object's
    destructor after the thread's storage is gone, which crashed threads as they ended. A thread
    keeps its buffer until the process ends instead. */
template <typename T, typename Tag>
T& threadScratch()
{
#if defined(_WIN32)
    static thread_local T* scratch = nullptr;
    if (scratch == nullptr)
        scratch = new T();
    return *scratch;
#else
    static thread_local T scratch;
    return scratch;
#endif
}
} // namespace crv
