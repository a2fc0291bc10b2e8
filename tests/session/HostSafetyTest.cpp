// What a host hands the processor and what it gets back: nothing escapes to the host, even when
// memory runs out; a restore is all or nothing; a saved state is always one that its reader
// takes; a command acts on a restored session even before the timer has adopted it.

#include "HeapHooks.h"
#include "ProcessorTestAccess.h"
#include "ReplayExpectations.h"
#include "SimulatedHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace crv;
using crv::test::pumpUntil;

namespace
{

// Compared as a whole with the processor's status, so the two texts have to match exactly.
const juce::String notStorable = "The correction cannot be saved with the project: only the settings and primary were saved.";

juce::MemoryBlock stateOf (Processor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

// Leaves the processor as the host's call does, without a timer tick; tests that need the adopted
// session tick afterwards.
void restore (Processor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

/** A primary and a target clip at position, both at rate. */
void putClips (Processor& processor, double rate, double position, int samples = 480)
{
    // The two clips differ in seed and name but share rate, position and length.
    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, samples, 0.1f, 1), rate, position, "Primary / Reference"),
                                                test::makeClip (test::noise (2, samples, 0.1f, 2), rate, position, "Target") });
}

/** Analyses with a stand-in engine whose result for the target is make(target). */
void analyseWith (Processor& processor, std::function<AlignmentResult (ClipPtr)> make)
{
    // make is copied into the installed function, but whatever make itself captured by reference
    // has to outlive the analysis.
    ProcessorTestAccess::setAnalysisFunction (processor, [make] (auto&, ClipPtr target, auto&, auto&, auto) { return make (target); });
    processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }))
        << processor.getStatus();
}

AlignmentResult correctedBy (ClipPtr target, juce::AudioBuffer<float> audio)
{
    AlignmentResult r;
    r.target = std::move (target);
    r.rendered = std::move (audio);
    return r;
}

/** A blob holding one applied correction of 480 stereo samples at 1 s. */
juce::MemoryBlock appliedBlob (const juce::String& primary = "Primary / Reference")
{
    const std::vector<AlignmentResult> results {
        correctedBy (test::makeClip (test::noise (2, 480, 0.1f, 3), 48000.0, 1.0, "Target"), test::noise (2, 480, 0.2f, 4))
    };
    juce::MemoryBlock block;
    StateBlob::write (block, { 50.0, true, -1 }, primary, &results);
    return block;
}

// The null results mean no corrections are written. The settings differ from those of appliedBlob
// in each value, so the two states cannot be mistaken for one another.
juce::MemoryBlock settingsBlob (const juce::String& primary)
{
    juce::MemoryBlock block;
    StateBlob::write (block, { 100.0, false, 1 }, primary, nullptr);
    return block;
}

} // namespace

//==============================================================================
TEST (SavedState, ACorrectionTheReaderWouldRefuseIsLeftOutAndTheUserTold)
{
    struct Case
    {
        const char* name;
        double rate, position;
        // A function rather than a buffer, so each case builds its audio when the analysis asks
        // for it.
        std::function<juce::AudioBuffer<float>()> audio;
        bool storable;
    };
    // Each refused case breaks one limit. For the length, 30 s at 8000 Hz is 240000 samples, so
    // 240001 is one too many.
    const Case cases[] = {
        { "a storable correction", 48000.0, 2.5, [] { return test::noise (2, 480, 0.3f, 5); }, true },
        { "a clip rate of 705.6 kHz", 705600.0, 2.5, [] { return test::noise (2, 480, 0.3f, 5); }, false },
        { "a NaN sample", 48000.0, 2.5, []
          {
              // The bad sample sits in the second channel, away from the start, so checking the
              // first channel or the first sample would miss it.
              auto a = test::noise (2, 480, 0.3f, 5);
              a.setSample (1, 17, std::numeric_limits<float>::quiet_NaN());
              return a;
          }, false },
        { "an infinite sample", 48000.0, 2.5, []
          {
              // The last of the 480 samples, so a scan that stops one short would miss it.
              auto a = test::noise (1, 480, 0.3f, 5);
              a.setSample (0, 479, -std::numeric_limits<float>::infinity());
              return a;
          }, false },
        { "no corrected audio", 48000.0, 2.5, [] { return juce::AudioBuffer<float>(); }, false },
        { "three channels of corrected audio", 48000.0, 2.5, [] { return test::noise (3, 480, 0.3f, 5); }, false },
        { "more than 30 s of corrected audio", 8000.0, 2.5, [] { return test::noise (1, 240001, 0.3f, 5); }, false },
        { "an infinite position", 48000.0, std::numeric_limits<double>::infinity(), [] { return test::noise (2, 480, 0.3f, 5); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Processor processor;
        putClips (processor, c.rate, c.position);
        // Set before the analysis, because a change of settings retires results that are ready to
        // replay.
        processor.setSettings ({ 50.0, true, -1 });
        analyseWith (processor, [&] (ClipPtr target) { return correctedBy (target, c.audio()); });
        processor.apply();
        // Applying succeeds in the refused cases too: the limits concern what can be saved, not
        // what can be played.
        ASSERT_TRUE (processor.isApplied()) << processor.getStatus();

        // The save comes before the status check below, since it is the save that reports a
        // correction left out.
        const auto saved = stateOf (processor);
        const auto content = StateBlob::read (saved.getData(), saved.getSize());
        ASSERT_TRUE (content.has_value()) << "the saved state is one its reader refuses";
        EXPECT_EQ (content->settings.range, 50.0);
        EXPECT_EQ (content->primaryTrack, "Primary / Reference");
        EXPECT_EQ (content->corrections.size(), c.storable ? 1u : 0u);
        EXPECT_EQ (processor.getStatus() == notStorable, ! c.storable) << processor.getStatus();

        // On reload the settings and primary come back, whatever happened to the correction.
        Processor reloaded;
        restore (reloaded, saved);
        ProcessorTestAccess::tick (reloaded);
        EXPECT_EQ (reloaded.getSettings().range, 50.0);
        EXPECT_EQ (reloaded.getPrimaryTrack(), "Primary / Reference");
        // The correction returns applied if it was stored; otherwise the reloaded session has none
        // to apply.
        EXPECT_EQ (reloaded.isApplied(), c.storable);
    }
}

TEST (SavedState, ACaptureAtARateTheStateCannotHoldIsRefused)
{
    // Both limits are themselves accepted: 8000 and 384000 Hz capture, while 4000 and 705600 Hz do
    // not.
    const struct { double rate; bool refused; } cases[] = {
        { 705600.0, true }, { 4000.0, true }, { 8000.0, false }, { 384000.0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz");
        Processor processor;
        test::SimulatedHost host (processor, c.rate);
        // The host setup succeeds at the refused rates as well, so the refusal comes from the
        // capture command.
        ASSERT_TRUE (host.configure (1, 1, 512));
        processor.capture (false);
        EXPECT_EQ (processor.isCapturing(), ! c.refused);
        EXPECT_EQ (processor.getStatus() == "Capture needs a host sample rate of 8000 to 384000 Hz.", c.refused)
            << processor.getStatus();
        // A refused capture leaves no object behind in the keeper; a started one is held there
        // from the beginning.
        EXPECT_EQ (ProcessorTestAccess::captureKeeperSize (processor), c.refused ? 0u : 1u);
    }
}

//==============================================================================
TEST (HostCalls, ARestoreIsWholeOrChangesNothingWhenMemoryRunsOut)
{
    // Repeats one restore with allocations failing from the first on, then from the second on, and
    // so on, until a run meets no refusal. After each run the saved state must equal either the
    // old blob or the new one.
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    ASSERT_TRUE (host.configure (2, 1, 512));
    const auto before = settingsBlob ("Lav");
    restore (processor, before);
    ProcessorTestAccess::tick (processor);
    // The baseline: saving gives back the restored blob byte for byte, which lets the loop compare
    // whole states.
    ASSERT_EQ (stateOf (processor), before);

    const auto applied = appliedBlob();
    bool completed = false;
    // The upper bound ends a sweep that would not complete; the check after the loop then fails.
    for (long n = 1; n < 10000 && ! completed; ++n)
    {
        SCOPED_TRACE ("allocations fail from the " + juce::String (n) + "th on");
        bool escaped = false;
        {
            // The failures cover the restore alone. The object goes out of scope before the
            // assertions and the next save, which allocate memory of their own.
            test::FailAllocationsFrom failing (n);
            // The exception is only noted here and reported after the scope, once allocations work
            // again.
            try { restore (processor, applied); }
            catch (...) { escaped = true; }
            // No refusal means that the restore had all the memory it asked for, so this run has
            // to succeed and is the last.
            completed = ! failing.refusedAny();
        }
        ASSERT_FALSE (escaped) << "an exception reached the host";

        const auto now = stateOf (processor);
        // Nothing changed: acceptable only if an allocation was refused, and then no trace of the
        // new correction may be left in playback.
        if (now == before)
        {
            EXPECT_FALSE (completed);
            EXPECT_FALSE (processor.isApplied());
            EXPECT_EQ (ProcessorTestAccess::playbackResults (processor), nullptr);
            continue;
        }

        // A run with refusals may also end here, provided that the restore took effect as a whole.
        ASSERT_EQ (now, applied) << "a half-done restore";
        // No tick has run since the restore, so the correction must be applied and ready to replay
        // by the time the call returns.
        EXPECT_TRUE (processor.isApplied());
        ASSERT_NE (ProcessorTestAccess::playbackResults (processor), nullptr);
        EXPECT_EQ (ProcessorTestAccess::playbackResults (processor)->size(), 1u);

        // Back to the baseline for the next run; otherwise an unchanged state would be the applied
        // one and the comparison with before would mean nothing.
        restore (processor, before);
        ProcessorTestAccess::tick (processor);
        ASSERT_EQ (stateOf (processor), before);
    }
    EXPECT_TRUE (completed);
}

// Each command is retried with later and later failures until it completes, and the next one
// starts from the session it leaves behind. The order of the list therefore matters.
TEST (HostCalls, NothingEscapesFromSavesOrCommandsWhenMemoryRunsOut)
{
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    ASSERT_TRUE (host.configure (2, 1, 512));
    putClips (processor, 48000.0, 1.0);
    // Gives the audition, apply and save entries a correction to work on.
    analyseWith (processor, [] (ClipPtr target) { return correctedBy (target, test::noise (2, 480, 0.2f, 9)); });

    struct Call { const char* name; std::function<void()> call; };
    // Shared by both save entries and kept across runs, so a later failed save is checked against
    // the content of an earlier good one.
    juce::MemoryBlock saved;
    // Made here: the test's own allocations must not fail.
    const juce::String label ("Primary / Reference"), refusedLabel ("Target");
    // "capture" and "stop capture" make the same call, which starts a capture or stops the one
    // under way.
    const Call calls[] = {
        { "save", [&] { processor.getStateInformation (saved); } },
        { "audition", [&] { processor.audition (true); } },
        { "apply", [&] { processor.apply(); } },
        { "save after apply", [&] { processor.getStateInformation (saved); } },
        { "revert", [&] { processor.revert(); } },
        { "settings", [&] { processor.setSettings ({ 10.0, false, 0 }); } },
        { "primary", [&] { processor.setPrimaryTrack (label); } },
        { "refused primary", [&] { processor.setPrimaryTrack (refusedLabel); } },
        { "capture", [&] { processor.capture (false); } },
        { "stop capture", [&] { processor.capture (false); } },
        { "timer", [&] { ProcessorTestAccess::tick (processor); } },
        { "analyze", [&] { processor.analyze(); } },
    };

    for (const auto& c : calls)
    {
        bool completed = false;
        for (long n = 1; n < 10000 && ! completed; ++n)
        {
            SCOPED_TRACE (juce::String (c.name) + ", allocations fail from the " + juce::String (n) + "th on");
            bool escaped = false;
            {
                test::FailAllocationsFrom failing (n);
                try { c.call(); }
                catch (...) { escaped = true; }
                // Read while the failures are still in force; a run without refusals ends the
                // sweep for this command.
                completed = ! failing.refusedAny();
            }
            ASSERT_FALSE (escaped) << "an exception reached the host";

            // A failed save leaves the host's block as it was; a finished one is readable.
            if (! saved.isEmpty())
            {
                // Checked after each run, not just after saves, once a first save has filled the
                // block.
                ASSERT_TRUE (StateBlob::read (saved.getData(), saved.getSize()).has_value());
            }
        }
        EXPECT_TRUE (completed) << c.name;
    }
    // The last entry may have started an analysis, so the test waits for it to end before its
    // locals are destroyed.
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing(); }));
}

TEST (HostCalls, AnUnknownExceptionFromTheEngineBecomesTheStatus)
{
    Processor processor;
    putClips (processor, 48000.0, 1.0);
    // An int is not a std::exception, so a handler for that type alone would let it through.
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr, auto&, auto&, auto) -> AlignmentResult { throw 42; });
    processor.analyze();
    // No message loop runs meanwhile, so the timer cannot replace the text yet.
    const auto end = juce::Time::getMillisecondCounter() + 5000;
    // Sleeps instead of pumping messages, and gives up after 5 s so that a stuck analysis fails
    // the check below.
    while (processor.isAnalysing() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (1);
    ASSERT_FALSE (processor.isAnalysing());
    EXPECT_EQ (processor.getStatus(), "Analysis failed unexpectedly.");
    // Now the timer may run: it takes up the empty outcome, and its summary replaces the failure
    // text.
    test::pumpTimerTicks();
    EXPECT_EQ (processor.getStatus(), "Analyzed 0 / 0 targets. No targets.");
}

//==============================================================================
TEST (RestoredState, ACommandBeforeTheTickActsOnTheRestoredSession)
{
    // An analysed session; the host restores a state without corrections, and "Aligned" is
    // pressed before the timer has adopted it: the old results must not replay.
    Processor processor;
    // The host supplies three seconds of input, longer than the old correction, which covers
    // samples 48000 to 72000.
    test::SimulatedHost host (processor, 48000.0);
    host.target = test::noise (2, 48000 * 3, 0.5f, 11);
    ASSERT_TRUE (host.configure (2, 1, 512));
    putClips (processor, 48000.0, 1.0, 24000);
    analyseWith (processor, [] (ClipPtr target) { return correctedBy (target, test::noise (2, 24000, 0.2f, 9)); });

    restore (processor, settingsBlob ("Lav"));
    // No tick comes between the restore and this call, so the command itself has to adopt the
    // restored session before it acts.
    processor.audition (true);

    EXPECT_TRUE (processor.getResults().empty());
    EXPECT_TRUE (processor.getClips().empty());
    EXPECT_EQ (processor.getPrimaryTrack(), "Lav");
    EXPECT_EQ (processor.getSettings().range, 100.0);
    // The whole 3 s must equal the input, including the stretch from 1 s to 1.5 s where the old
    // correction would sound.
    EXPECT_TRUE (test::passesInput (host.render (0, 48000 * 3, 512), 0, test::timelineOf (host.target)));

    // The tick that follows must not bring the old results back either.
    ProcessorTestAccess::tick (processor);
    EXPECT_TRUE (test::passesInput (host.render (0, 48000 * 3, 512), 0, test::timelineOf (host.target)));
}

TEST (RestoredState, StopCaptureWorksAfterARestoreAppliedACorrection)
{
    Processor processor;
    test::SimulatedHost host (processor, 48000.0);
    host.target = test::noise (2, 48000 * 4, 0.5f, 11);
    host.reference = test::noise (1, 48000 * 4, 0.5f, 12);
    ASSERT_TRUE (host.configure (2, 1, 512));

    processor.capture (false);
    ASSERT_TRUE (processor.isCapturing());
    // 24000 samples at 48000 Hz are the 0.50 seconds that the final status reports.
    host.render (48000, 24000, 512);
    // Restores while the capture is still running. The correction counts as applied at once,
    // without a tick.
    restore (processor, appliedBlob());
    ASSERT_TRUE (processor.isApplied());

    // Must stop the running capture, neither starting another nor being turned away because a
    // correction is applied.
    processor.capture (false);   // "Stop capture"
    EXPECT_EQ (processor.getStatus(), "Finishing sidechain capture...");
    EXPECT_FALSE (processor.isCapturing());
    // The stop is a request; the capture is finished while messages are pumped, and the count then
    // turns negative.
    ASSERT_TRUE (pumpUntil ([&] { return ProcessorTestAccess::capturedSamples (processor) < 0; }));
    EXPECT_EQ (processor.getStatus(), "Captured 0.50 seconds. Analyze, then replay the same timeline.");
    // The restored correction stays applied.
    EXPECT_TRUE (processor.isApplied());
    // The finished capture must not have cleared the result that the restore brought in.
    EXPECT_EQ (processor.getResults().size(), 1u);
}
