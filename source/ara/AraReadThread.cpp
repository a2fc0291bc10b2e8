#include "AraReadThread.h"

namespace crv
{

namespace
{
    juce::SpinLock readThreadRegistryLock;
    std::weak_ptr<ReadThread> readThreadRegistry;
}

ReadThread::ReadThread() : juce::TimeSliceThread ("CRV ARA read-ahead")
{
    startThread();
}

ReadThread::~ReadThread()
{
    stopThread (5000);
}

std::shared_ptr<ReadThread> ReadThread::shared()
{
    {
        const juce::SpinLock::ScopedLockType lock (readThreadRegistryLock);
        if (auto live = readThreadRegistry.lock())
            return live;
    }

    // Started outside the spin lock; a document made meanwhile on another thread may have won.
    auto made = std::make_shared<ReadThread>();
    std::shared_ptr<ReadThread> winner;
    {
        const juce::SpinLock::ScopedLockType lock (readThreadRegistryLock);
        winner = readThreadRegistry.lock();
        if (winner == nullptr)
            readThreadRegistry = winner = made;
    }
    return winner;   // a losing `made` stops its thread here
}

bool ReadThread::isAlive()
{
    const juce::SpinLock::ScopedLockType lock (readThreadRegistryLock);
    return ! readThreadRegistry.expired();
}

} // namespace crv
