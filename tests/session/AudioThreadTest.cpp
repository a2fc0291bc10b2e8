// The audio thread's side of the session: what it may still hold is not freed under it, it never
// waits for a lock the message thread or a host thread holds, and what it plays follows
// "Aligned" and "Original".

#include "ProcessorTestAccess.h"
#include "ReplayExpectations.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

using namespace crv;
using crv::test::pumpUntil;

namespace
{

/** A play head that stops the audio callback inside getPosition until the test lets it go. */
class BlockingPlayHead : public juce::AudioPlayHead
{
public:
    // The callback's thread parks here: it notes its arrival, wakes the waiting test, then sleeps
    // until release(). Nothing sets released back to false, so calls after the release return at
    // once.
    juce::Optional<PositionInfo> getPosition() const override
    {
        std::unique_lock<std::mutex> lock (mutex);
        entered = true;
        changed.notify_all();
        // The wait gives up the mutex while it sleeps, which lets waitUntilEntered() and release()
        // take it. The predicate covers spurious wake-ups and a release that came first.
        changed.wait (lock, [this] { return released; });
        PositionInfo info;
        info.setIsPlaying (true);
        info.setTimeInSeconds (1.0);
        return info;
    }

    // Returns once a callback is inside getPosition. There is no time limit, so processBlock has
    // to ask the play head for its position or the test hangs here.
    void waitUntilEntered() const
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait (lock, [this] { return entered; });
    }

    // Both waits share one condition variable, so it wakes all waiters and each checks its own
    // flag.
    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        released = true;
        changed.notify_all();
    }

private:
    // Mutable because getPosition is a const override yet has to lock, signal and set entered.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool entered = false;
    bool released = false;
};

/** One block processed on a thread of its own while the play head holds it. */
struct StuckCallback
{
    explicit StuckCallback (Processor& p) : processor (p)
    {
        // The play head goes in before the thread starts, so that the block is sure to meet it.
        // When the constructor returns, the callback is still inside processBlock.
        processor.setPlayHead (&head);
        audio = std::thread ([this]
        {
            // processBlock reads its input from and writes its output to the same buffer, so it
            // needs the larger of the two channel counts.
            juce::AudioBuffer<float> block (juce::jmax (processor.getTotalNumInputChannels(),
                                                        processor.getTotalNumOutputChannels()), 256);
            block.clear();
            juce::MidiBuffer midi;
            processor.processBlock (block, midi);
        });
        head.waitUntilEntered();
    }

    // May be called twice: the second time released is already true and the joined thread is no
    // longer joinable. The release has to come before the join, which would otherwise wait
    // forever.
    void finish()
    {
        head.release();
        if (audio.joinable())
            audio.join();
    }

    // Covers a scope left early by a failed ASSERT, since destroying a joinable std::thread
    // terminates the program. The play head is detached after the join, while head still exists.
    ~StuckCallback()
    {
        finish();
        processor.setPlayHead (nullptr);
    }

    Processor& processor;
    BlockingPlayHead head;
    std::thread audio;
};

/** Analyses the session's clips with a stand-in engine returning corrected as the target's audio. */
void analyseWith (Processor& processor, const juce::AudioBuffer<float>& corrected)
{
    // The buffer is captured by value, so the installed function does not depend on the caller's
    // copy staying alive.
    ProcessorTestAccess::setAnalysisFunction (processor, [corrected] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        AlignmentResult r;
        r.target = target;
        r.rendered = corrected;
        return r;
    });
    processor.analyze();
    // The end of the analysis is not enough: its results must have arrived too, and the pumping
    // gives them the chance. A failed ASSERT here ends this helper, not the calling test.
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }))
        << processor.getStatus();
}

} // namespace

// Both halves follow one pattern: retire an object while a callback is held, tick and find it
// still kept, let the callback go, tick again and find it freed.
TEST (AudioThread, RetiredObjectsWaitForTheCallbackInFlight)
{
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    ASSERT_TRUE (host.configure (2, 1, 512));

    // A replay copy, retired while a callback is inside the processor.
    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 4800, 0.1f, 1), 48000.0, 1.0, "Primary / Reference"),
                                                test::makeClip (test::noise (2, 4800, 0.1f, 2), 48000.0, 1.0, "Target") });
    analyseWith (processor, test::noise (2, 4800, 0.2f, 3));
    processor.audition (true);
    ASSERT_NE (ProcessorTestAccess::playbackResults (processor), nullptr);
    {
        StuckCallback callback (processor);
        EXPECT_EQ (ProcessorTestAccess::callbacksInFlight (processor), 1);
        processor.setSettings ({ 10.0, true, -1 });   // retires the replay copy
        // The pointer offered for playback is already null, while the keeper below still owns the
        // object that the held callback may be using.
        ASSERT_EQ (ProcessorTestAccess::playbackResults (processor), nullptr);
        ProcessorTestAccess::tick (processor);
        EXPECT_EQ (ProcessorTestAccess::playbackKeeperSize (processor), 1u) << "freed under a callback in flight";

        // finish() joins the thread, so the count of callbacks is settled when it is read. The
        // freeing is then expected from the next tick.
        callback.finish();
        EXPECT_EQ (ProcessorTestAccess::callbacksInFlight (processor), 0);
        ProcessorTestAccess::tick (processor);
        EXPECT_EQ (ProcessorTestAccess::playbackKeeperSize (processor), 0u) << "not freed at the next tick";
    }

    // A capture, finished by the timer while a callback is inside the processor.
    processor.capture (false);
    ASSERT_TRUE (processor.isCapturing()) << processor.getStatus();
    {
        StuckCallback callback (processor);
        processor.capture (false);   // Stop capture
        ProcessorTestAccess::tick (processor);
        // A negative count means there is no current capture, so the tick has finished it although
        // the keeper still holds the object.
        EXPECT_LT (ProcessorTestAccess::capturedSamples (processor), 0) << "the timer did not finish the capture";
        EXPECT_EQ (ProcessorTestAccess::captureKeeperSize (processor), 1u) << "freed under a callback in flight";

        callback.finish();
        ProcessorTestAccess::tick (processor);
        EXPECT_EQ (ProcessorTestAccess::captureKeeperSize (processor), 0u) << "not freed at the next tick";
    }
}

TEST (AudioThread, NeverWaitsForTheSessionOrStatusLock)
{
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    host.target = test::noise (2, 48000 * 4, 0.5f, 1);
    host.reference = test::noise (1, 48000 * 4, 0.5f, 2);
    ASSERT_TRUE (host.configure (2, 1, 512));

    /** Plays [first, first + count) while this thread holds both locks; true when the audio
        thread finished without them. */
    auto playsWithLocksHeld = [&] (juce::int64 first, int count, juce::AudioBuffer<float>& output)
    {
        output.setSize (2, count);
        output.clear();
        // Both locks are taken before the audio thread starts, so a block that needs either one
        // cannot get through.
        ProcessorTestAccess::HeldLocks held (processor);
        // std::launch::async forces a separate thread; a deferred call would run on this one,
        // which holds the locks.
        auto audio = std::async (std::launch::async, [&] { host.play (first, count, 512, output); });
        // The time limit turns a blocked audio thread into a false result instead of a hang.
        const bool finished = audio.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
        // Unlocked before the final wait, so that an audio thread stuck on a lock can still end
        // and the test can report it.
        held.status.unlock();
        held.session.unlock();
        audio.wait();
        return finished;
    };

    juce::AudioBuffer<float> output;
    processor.capture (false);
    EXPECT_TRUE (playsWithLocksHeld (48000, 48000, output)) << "capture blocks waited for a lock";
    // The exact count shows that no block was dropped in place of waiting.
    EXPECT_EQ (ProcessorTestAccess::capturedSamples (processor), 48000);
    processor.capture (false);
    ASSERT_TRUE (pumpUntil ([&] { return processor.getClips().size() == 2; })) << processor.getStatus();

    const auto corrected = test::noise (2, 48000, 0.25f, 7);
    analyseWith (processor, corrected);
    processor.apply();
    ASSERT_TRUE (processor.isApplied());

    // Plays samples 24000 to 120000. The correction covers 48000 to 96000, so the input is
    // expected for 24000 samples on either side of it.
    EXPECT_TRUE (playsWithLocksHeld (24000, 96000, output)) << "replay blocks waited for a lock";
    EXPECT_TRUE (test::playsCorrectedStretch (output, 24000, 48000, 96000, test::timelineOf (host.target),
                                              test::correctionOf (corrected, 48000)));
}

TEST (AudioThread, AlignedReplaysTheCorrectionAndOriginalPassesTheInput)
{
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    host.target = test::noise (2, 48000 * 3, 0.5f, 1);
    ASSERT_TRUE (host.configure (2, 1, 512));
    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 24000, 0.1f, 1), 48000.0, 1.0, "Primary / Reference"),
                                                test::makeClip (test::noise (2, 24000, 0.1f, 2), 48000.0, 1.0, "Target") });
    const auto corrected = test::noise (2, 24000, 0.25f, 7);
    analyseWith (processor, corrected);
    const auto input = test::timelineOf (host.target);

    // Auditioning makes the correction active without marking it as applied.
    processor.audition (true);
    EXPECT_TRUE (processor.isCorrectionActive());
    EXPECT_FALSE (processor.isApplied());
    // The correction starts 24000 samples into the stretch, which is no multiple of 441 (54 x 441
    // = 23814), so the switch from input to correction falls inside a block.
    EXPECT_TRUE (test::playsCorrectedStretch (host.render (24000, 72000, 441), 24000, 48000, 72000, input,
                                              test::correctionOf (corrected, 48000)));

    processor.audition (false);
    EXPECT_TRUE (test::passesInput (host.render (24000, 72000, 441), 24000, input));

    // Switching to the original must not have discarded the correction: it comes back without a
    // new analysis, this time in blocks of 512.
    processor.audition (true);
    EXPECT_TRUE (test::playsCorrectedStretch (host.render (24000, 72000, 512), 24000, 48000, 72000, input,
                                              test::correctionOf (corrected, 48000)));
}
