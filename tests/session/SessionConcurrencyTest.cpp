// The three kinds of thread a host brings, all at once on one processor: commands and the timer
// on the message thread, processBlock on an audio thread, and state saves and restores on a
// host thread (plus the analysis worker the commands start). Run under ThreadSanitizer in the
// build-tsan build; here it must end with the session consistent and everything retired freed.

#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace crv;
using crv::test::pumpUntil;

namespace
{
    void pumpFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /** A state holding one applied sidechain correction at 1 s. */
    juce::MemoryBlock appliedState (double rate)
    {
        AlignmentResult r;
        r.target = test::makeClip (test::noise (2, 800, 0.1f, 3), rate, 1.0, "Target");
        r.rendered = test::noise (2, 800, 0.2f, 4);
        const std::vector<AlignmentResult> results { r };
        juce::MemoryBlock block;
        StateBlob::write (block, { 50.0, true, 1 }, "Primary / Reference", &results);
        return block;
    }
}

TEST (SessionConcurrency, CommandsAudioAndStateThreadsAtOnce)
{
    // A low host rate keeps each 30-second capture buffer small.
    constexpr double rate = 8000.0;
    constexpr int rounds = 40, maximumStateCalls = 20000, blockSize = 128;

    Processor processor;
    test::SimulatedHost host (processor, rate);
    host.target = test::noise (2, (int) (rate * 20), 0.5f, 1);
    host.reference = test::noise (1, (int) (rate * 20), 0.5f, 2);
    ASSERT_TRUE (host.configure (2, 1, blockSize));

    std::atomic<int> analyses { 0 };
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        AlignmentResult r;
        r.target = target;
        if (++analyses % 3 == 0)
            r.error = "Low-confidence timing; no correction applied.";
        else
            r.rendered.makeCopyOf (target->audio);
        return r;
    });

    // The audio thread: continuous playback with a seek, a stop and a bypassed stretch now and then.
    std::atomic<bool> stopAudio { false };
    std::atomic<long> blocks { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> output (2, blockSize);
        juce::int64 time = 0;
        for (long n = 0; ! stopAudio; ++n)
        {
            // A block takes 200 us at least, so a capture between two seeks lasts long enough,
            // and the thread always sleeps once. Paced on the clock: a short sleep may return at
            // once (as under wine).
            const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds (200);

            test::HostTransport transport;
            transport.playing = n % 1000 < 900;
            transport.bypassed = n % 1000 >= 950;
            if (n % 400 == 399)
                time += (juce::int64) rate;
            if (time > (juce::int64) (rate * 18))
                time = 0;

            host.play (time, blockSize, blockSize, output, 0, transport);
            time += blockSize;
            blocks = n + 1;
            do
                std::this_thread::sleep_for (std::chrono::microseconds (100));
            while (std::chrono::steady_clock::now() < due);
        }
    });

    // A host thread saving and restoring: its own save back, an applied correction, or junk.
    const auto applied = appliedState (rate);
    std::atomic<bool> stopState { false };
    std::atomic<int> restores { 0 };
    std::thread state ([&]
    {
        juce::MemoryBlock saved;
        for (int i = 0; i < maximumStateCalls && ! stopState; ++i)
        {
            processor.getStateInformation (saved);
            if (i % 40 == 39)
                processor.setStateInformation (applied.getData(), (int) applied.getSize());
            else if (i % 4 == 0)
                processor.setStateInformation (saved.getData(), (int) saved.getSize());
            else if (i % 4 == 1)
                processor.setStateInformation (applied.getData(), (int) applied.getSize() - 3);
            ++restores;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    // The message thread: the user's commands, with the timer ticking in between.
    int captured = 0, analysed = 0, appliedCount = 0;
    for (int round = 0; round < rounds; ++round)
    {
        processor.revert();   // a restored correction would refuse the capture
        processor.capture (false);
        pumpFor (30);
        processor.capture (false);   // Stop capture
        pumpUntil ([&] { return ProcessorTestAccess::capturedSamples (processor) < 0; }, 300);
        captured += processor.getClips().size() == 2 ? 1 : 0;

        processor.analyze();
        pumpUntil ([&] { return ! processor.isAnalysing(); }, 1000);
        pumpFor (60);
        analysed += processor.getResults().empty() ? 0 : 1;

        processor.audition (true);
        pumpFor (5);
        processor.audition (false);
        processor.apply();
        appliedCount += processor.isApplied() ? 1 : 0;
        pumpFor (20);
        processor.revert();
        processor.setSettings ({ round % 2 == 0 ? 50.0 : 20.0, round % 3 == 0, 0 });
        processor.setPrimaryTrack ("Primary / Reference");

        if (round % 5 == 0)
        {
            // Start, stop and start again before a tick; the new capture records on through the
            // next ticks, until the stop at the start of the next round.
            processor.capture (false);
            processor.capture (false);
            processor.capture (false);
            pumpFor (80);
        }
    }

    stopState = true;
    state.join();
    stopAudio = true;
    audio.join();

    EXPECT_GT (blocks.load(), 1000);
    EXPECT_GT (restores.load(), 100);
    EXPECT_GT (analyses.load(), 0);
    // The commands got through now and then, between the restores.
    EXPECT_GT (captured, 0);
    EXPECT_GT (analysed, 0);
    EXPECT_GT (appliedCount, 0);
    EXPECT_EQ (ProcessorTestAccess::callbacksInFlight (processor), 0);

    // Quiet now: finish what runs, and the timer frees everything but the live objects.
    if (processor.isCapturing())
        processor.capture (false);
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ProcessorTestAccess::capturedSamples (processor) < 0; }));
    crv::test::pumpTimerTicks();
    EXPECT_EQ (ProcessorTestAccess::captureKeeperSize (processor), 0u);
    EXPECT_LE (ProcessorTestAccess::playbackKeeperSize (processor), 1u);
    EXPECT_EQ (ProcessorTestAccess::playbackKeeperSize (processor) == 1, ProcessorTestAccess::playbackResults (processor) != nullptr);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    EXPECT_TRUE (StateBlob::read (saved.getData(), saved.getSize()).has_value());
}
