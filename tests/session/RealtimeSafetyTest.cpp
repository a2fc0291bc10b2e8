// The audio thread must not touch the heap. The runner's operator new and delete (HeapHooks)
// count only on a thread that has switched counting on, which the simulated host does around
// each processBlock call.

#include "HeapHooks.h"
#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <atomic>

using crv::test::CountHeapCalls;
using crv::test::countOnThisThread;
using crv::test::heapCalls;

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

TEST (RealtimeSafety, TheCounterSeesTheFrameworksMallocReallocAndFree)
{
    [[maybe_unused]] static float* volatile escaped = nullptr;
    if (! crv::test::countsTheCHeap())
        GTEST_SKIP() << "this C library's malloc cannot be counted";

    // The framework's buffers take their memory with malloc and realloc, not operator new.
    long madeAndFreed = 0, grown = 0;
    {
        CountHeapCalls counter;
        {
            juce::AudioBuffer<float> buffer (2, 64);
            escaped = buffer.getWritePointer (1);   // so that the compiler keeps the buffer
        }
        madeAndFreed = counter.count();
        juce::HeapBlock<float> block (16);
        const auto before = counter.count();
        block.realloc (1 << 16);
        escaped = block.get();
        grown = counter.count() - before;
    }
    EXPECT_GE (madeAndFreed, 2) << "juce::AudioBuffer<float> (2, 64) made and freed on a counted thread";
    EXPECT_GE (grown, 1) << "HeapBlock::realloc";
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
            countOnThisThread (true);
        }
        else
        {
            countOnThisThread (false);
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
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto)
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
