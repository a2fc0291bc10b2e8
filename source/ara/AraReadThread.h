#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace crv
{

/** The thread on which every renderer's buffering readers read ahead. One per process: documents
    share it through shared(), and the last one to let go stops it. */
class ReadThread : public juce::TimeSliceThread
{
public:
    ReadThread();
    ~ReadThread() override;

    /** The live instance, or a new started one when none is alive. Any thread. */
    static std::shared_ptr<ReadThread> shared();

    /** True while some document holds the process's read-ahead thread. */
    static bool isAlive();
};

} // namespace crv
