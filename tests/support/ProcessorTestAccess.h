#pragma once

#include "Processor.h"

#include <juce_events/juce_events.h>

namespace crv
{

/** Reaches into a processor's session for tests: stands in for a capture path that puts clips
    into the session, and reads members the editor does not. Message thread only. */
struct ProcessorTestAccess
{
    static void setClips (Processor& p, std::vector<ClipPtr> clips, SourceMode mode = SourceMode::sidechain)
    {
        const std::lock_guard<std::recursive_mutex> lock (p.sessionLock);
        p.clips = std::move (clips);
        p.selectMode (mode);
        if (! p.clips.empty())
            p.primaryTrack = p.clips.front()->trackLabel;
    }

    static std::vector<CapturedItem>& reaperItems (Processor& p) { return p.reaperPath.capturedItems(); }

    /** Replaces the engine for the next analyze(). */
    static void setAnalysisFunction (Processor& p, Processor::AnalysisFunction function)
    {
        const std::lock_guard<std::recursive_mutex> lock (p.sessionLock);
        p.analysisFunction = std::move (function);
    }

    /** Holds sessionLock and statusLock, in that order, while it lives. */
    struct HeldLocks
    {
        explicit HeldLocks (Processor& p) : session (p.sessionLock), status (p.statusLock) {}
        std::unique_lock<std::recursive_mutex> session;
        std::unique_lock<std::mutex> status;
    };

    static bool isCancelRequested (const Processor& p) { return p.cancelRequested; }
    static size_t playbackKeeperSize (const Processor& p) { return p.sidechainPath.keptReplayCopies(); }
    static size_t captureKeeperSize (const Processor& p) { return p.sidechainPath.keptCaptures(); }
    static const std::vector<AlignmentResult>* playbackResults (const Processor& p) { return p.sidechainPath.publishedReplay(); }
    static int callbacksInFlight (const Processor& p) { return p.callbacksInFlight; }

    /** Samples recorded so far by the published sidechain capture, or -1 when none is published. */
    static int capturedSamples (const Processor& p) { return p.sidechainPath.recordedSamples(); }

    /** One tick of the processor's timer, as the message loop would run it. */
    static void tick (Processor& p) { p.timerCallback(); }

    /** The host saves the state and hands it straight back (or, with fresh, a new instance's
        state, as a reset or a preset does); the timer adopts it. */
    static void saveAndRestore (Processor& p, bool fresh = false)
    {
        juce::MemoryBlock state;
        if (fresh)
            Processor().getStateInformation (state);
        else
            p.getStateInformation (state);
        p.setStateInformation (state.getData(), (int) state.getSize());
        tick (p);
    }

    /** Frees retired replay copies and captures now, as a tick with no audio callback would. */
    static void reclaim (Processor& p)
    {
        const std::lock_guard<std::recursive_mutex> lock (p.sessionLock);
        p.sidechainPath.reclaimRetired();
    }

    /** Stands in for an analysis whose results the timer has adopted. */
    static void setResults (Processor& p, std::vector<AlignmentResult> results)
    {
        const std::lock_guard<std::recursive_mutex> lock (p.sessionLock);
        p.results = std::move (results);
    }
};

namespace test
{
    /** Runs the message loop until predicate() holds or timeoutMs passes; returns predicate(). */
    template <typename Predicate>
    bool pumpUntil (Predicate&& predicate, int timeoutMs = 10000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! predicate() && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return predicate();
    }

    /** Lets the processor's 20 Hz timer tick at least twice. */
    inline void pumpTimerTicks()
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (130);
    }
}

} // namespace crv
