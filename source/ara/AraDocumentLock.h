#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace crv
{

/** The document's read-write lock. Message-thread readers and every writer go through the
    framework's recursive lock; renderers only try the render side, a counter that any number of
    audio threads share without touching the heap (the framework's lock keeps a list of reader
    threads with room for four, and grows and shrinks it as readers come and go). A writer waits
    until the renderers inside have left; while it holds the lock, renderers on other threads are
    turned away. */
class DocumentLock
{
public:
    void enterRead() const noexcept { lock.enterRead(); }
    void exitRead() const noexcept { lock.exitRead(); }

    void enterWrite() noexcept;
    void exitWrite() noexcept;

    /** A renderer's way in: never waits, never allocates. False while another thread writes. */
    bool tryEnterRender() const noexcept;
    void exitRender() const noexcept { --renderers; }

private:
    juce::ReadWriteLock lock;
    int writeDepth = 0;   // only the writing thread touches it
    std::atomic<bool> writing { false };
    std::atomic<juce::Thread::ThreadID> writer { nullptr };
    mutable std::atomic<int> renderers { 0 };
};

struct ScopedDocumentRead
{
    explicit ScopedDocumentRead (const DocumentLock& l) noexcept : lock (l) { lock.enterRead(); }
    ~ScopedDocumentRead() { lock.exitRead(); }
    const DocumentLock& lock;
    JUCE_DECLARE_NON_COPYABLE (ScopedDocumentRead)
};

struct ScopedDocumentWrite
{
    explicit ScopedDocumentWrite (DocumentLock& l) noexcept : lock (l) { lock.enterWrite(); }
    ~ScopedDocumentWrite() { lock.exitWrite(); }
    DocumentLock& lock;
    JUCE_DECLARE_NON_COPYABLE (ScopedDocumentWrite)
};

} // namespace crv
