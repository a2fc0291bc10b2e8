// The audio thread must not touch the heap. This runner replaces the global operator new and
// delete family; they count only on a thread that has switched counting on, which the
// simulated host does around each processBlock call.

#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
    thread_local bool countingOnThisThread = false;
    std::atomic<long> heapCalls { 0 };

    void* allocate (std::size_t size)
    {
        if (countingOnThisThread)
            ++heapCalls;
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    void* allocateAligned (std::size_t size, std::align_val_t alignment)
    {
        if (countingOnThisThread)
            ++heapCalls;
        const auto a = static_cast<std::size_t> (alignment);
        if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
            return p;
        throw std::bad_alloc();
    }

    void release (void* p) noexcept
    {
        if (countingOnThisThread && p != nullptr)
            ++heapCalls;
        std::free (p);
    }

    /** Counts the heap calls made on this thread while it lives. */
    struct CountHeapCalls
    {
        CountHeapCalls() : before (heapCalls.load()) { countingOnThisThread = true; }
        ~CountHeapCalls() { countingOnThisThread = false; }
        long count() const { return heapCalls.load() - before; }
        long before;
    };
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
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }

using namespace crv;
using crv::test::pumpUntil;

TEST (RealtimeSafety, TheCounterSeesHeapCallsMadeOnPurpose)
{
    volatile std::size_t size = 24;
    long seen = 0;
    {
        CountHeapCalls counter;
        void* p = ::operator new (size);
        ::operator delete (p);
        juce::String grown ("a");
        for (int i = 0; i < 40; ++i)
            grown << juce::String (i);
        seen = counter.count();
    }
    EXPECT_GE (seen, 3);

    // Another thread that has not switched counting on is not counted.
    const long before = heapCalls.load();
    std::thread other ([] { juce::ignoreUnused (std::make_unique<std::vector<int>> (100)); });
    other.join();
    EXPECT_EQ (heapCalls.load(), before);
}

TEST (RealtimeSafety, CaptureReplayAndBypassUseNoHeapOnTheAudioThread)
{
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    host.target = test::noise (2, 48000 * 6, 0.5f, 1);
    host.reference = test::noise (1, 48000 * 6, 0.5f, 2);
    ASSERT_TRUE (host.configure (2, 1, 1024));

    std::atomic<long> audioHeapCalls { 0 };
    long startCount = 0;
    host.onAudioCall = [&] (bool entering)
    {
        if (entering)
        {
            startCount = heapCalls.load();
            countingOnThisThread = true;
        }
        else
        {
            countingOnThisThread = false;
            audioHeapCalls += heapCalls.load() - startCount;
        }
    };

    // Capture: stopped blocks, recording blocks, and a seek that rejects the recording.
    processor.capture (false);
    host.render (48000, 4800, 441, { true, false, true });
    host.render (48000, 48000, 441);
    EXPECT_EQ (ProcessorTestAccess::capturedSamples (processor), 48000);
    processor.capture (false);
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.getClips().empty(); })) << processor.getStatus();

    processor.capture (false);   // a second capture, rejected by a seek
    host.render (48000, 9600, 512);
    host.render (200000, 9600, 512);
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isCapturing(); }));
    EXPECT_EQ (audioHeapCalls.load(), 0) << "while capturing";

    // Replay after Apply, at the capture rate and at another rate (fractional reads).
    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 48000, 0.1f, 5), 48000.0, 1.0, "Primary / Reference"),
                                                test::makeClip (test::noise (2, 48000, 0.1f, 6), 48000.0, 1.0, "Target") });
    processor.setAnalysisFunction ([] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        AlignmentResult r;
        r.target = target;
        r.rendered = test::noise (2, target->audio.getNumSamples(), 0.3f, 7);
        return r;
    });
    processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }));
    processor.apply();
    ASSERT_TRUE (processor.isApplied());

    const auto replayed = host.render (24000, 96000, 512);
    EXPECT_NE (replayed.getSample (0, 40000), host.target.getSample (0, 64000)) << "the correction was not replayed";
    ASSERT_TRUE (host.configure (2, 1, 1024, 44100.0));
    host.render (22050, 88200, 441);
    EXPECT_EQ (audioHeapCalls.load(), 0) << "while replaying";

    // Bypassed blocks over the corrected stretch.
    host.render (22050, 88200, 441, { true, true, true, true });
    EXPECT_EQ (audioHeapCalls.load(), 0) << "while bypassed";
}
