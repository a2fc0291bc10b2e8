#include "AraDocumentLock.h"

#include <thread>

namespace crv
{

void DocumentLock::enterWrite() noexcept
{
    lock.enterWrite();
    if (++writeDepth > 1)
        return;

    writer = juce::Thread::getCurrentThreadId();
    writing = true;
    // A renderer either saw `writing` and left, or is inside and leaves within its block.
    while (renderers.load() != 0)
        std::this_thread::yield();
}

void DocumentLock::exitWrite() noexcept
{
    if (--writeDepth == 0)
    {
        writing = false;
        writer = nullptr;
    }
    lock.exitWrite();
}

bool DocumentLock::tryEnterRender() const noexcept
{
    const auto writtenElsewhere = [this] { return writing.load() && writer.load() != juce::Thread::getCurrentThreadId(); };

    // Looked at first too, so that renderers turned away do not keep the count up for the writer.
    if (writtenElsewhere())
        return false;
    ++renderers;
    if (writtenElsewhere())
    {
        --renderers;
        return false;
    }
    return true;
}

} // namespace crv
