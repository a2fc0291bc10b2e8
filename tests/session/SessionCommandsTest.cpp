/*
 * Drives a Processor through its session commands and checks the status texts, flags, results and
 * host notifications each one leaves behind. In most tests a scripted function stands in for the
 * real analysis, so the outcome for each target is known beforehand. That function runs on the
 * processor's worker thread while the test thread pumps the message loop, and the summary status
 * appears only once a timer tick has run. Tests therefore wait with pumpUntil or pumpTimerTicks
 * before reading final state, and use Gate when they have to act while the worker is still inside
 * a target.
 */
#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace crv;
using crv::test::pumpTimerTicks;
using crv::test::pumpUntil;

namespace
{
    // Makes a mono noise clip at 48 kHz. The default 4800 samples last 0.1 s, which is enough for
    // the scripted analyses because they never track the audio. The label is what tells primary
    // and targets apart.
    ClipPtr clipOn (const juce::String& label, int samples = 4800)
    {
        return test::makeClip (test::noise (1, samples, 0.1f), 48000.0, 0.0, label);
    }

    // Stands for a successful analysis: the error stays empty and the rendered audio is a plain
    // copy of the target, so it has the target's length and channels.
    AlignmentResult acceptedResult (ClipPtr target)
    {
        AlignmentResult r;
        r.target = target;
        r.rendered.makeCopyOf (target->audio);
        return r;
    }

    // Stands for a failed target: the error is set and no audio is rendered. The processor still
    // keeps such a result and counts it in the total of the summary.
    AlignmentResult rejectedResult (ClipPtr target, const juce::String& error)
    {
        AlignmentResult r;
        r.target = target;
        r.error = error;
        return r;
    }

    /** A processor holding a primary and two targets, with a scripted analysis function. */
    struct SessionTest : ::testing::Test
    {
        void SetUp() override
        {
            // The first label becomes the primary, so a run over this set analyses Lav A and then
            // Lav B against Boom.
            ProcessorTestAccess::setClips (processor, { clipOn ("Boom"), clipOn ("Lav A"), clipOn ("Lav B") });
        }

        // Runs one whole analysis. Both conditions are needed because isAnalysing() can turn false
        // on the worker before a timer tick has published the results. A run that ends without
        // results, such as a cancelled or throwing one, would wait here for the full 20 seconds,
        // so those tests do their own waiting. A failed ASSERT leaves only this helper, not the
        // calling test.
        void analyzeAndWait()
        {
            processor.analyze();
            ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }, 20000))
                << processor.getStatus();
        }

        Processor processor;
    };

    /** Blocks analysis calls until released, so a test can act while the worker is busy. */
    struct Gate
    {
        // Called on the worker from inside the scripted analysis. Returns once release() has run,
        // once cancel is set, or after 2000 waits of at most 5 ms each, so a forgotten release
        // delays the worker by about 10 seconds instead of hanging the test.
        void waitUntilOpen (const std::atomic<bool>& cancel)
        {
            std::unique_lock<std::mutex> lock (mutex);
            // Set before the wait and never cleared: once hasEntered() is true, the worker is
            // known to have reached the analysis function.
            entered = true;
            changed.notify_all();
            // Cancellation is a plain flag nobody signals: look at it often.
            for (int i = 0; i < 2000 && ! open && ! cancel.load(); ++i)
                changed.wait_for (lock, std::chrono::milliseconds (5));
        }

        void release()
        {
            // The worker gives up the mutex inside wait_for, which is what lets this lock succeed
            // while it waits. The gate then stays open, so later targets pass straight through.
            const std::lock_guard<std::mutex> lock (mutex);
            open = true;
            changed.notify_all();
        }

        bool hasEntered()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return entered;
        }

        // Guards open and entered. The cancel flag is atomic and is read without relying on this
        // mutex.
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false, entered = false;
    };
}

TEST_F (SessionTest, StartsWithTheWelcomeStatusInSidechainMode)
{
    // The fixture's processor has already been given clips, so the defaults are read from an
    // untouched one.
    Processor fresh;
    EXPECT_EQ (fresh.getStatus(), "Select microphone items in REAPER, or use ARA / the Reference sidechain.");
    EXPECT_EQ (fresh.getSourceMode(), SourceMode::sidechain);
    EXPECT_EQ (fresh.getSettings().range, 20.0);
    EXPECT_FALSE (fresh.getSettings().phase);
    EXPECT_EQ (fresh.getSettings().polarity, 0);
}

TEST (SessionLifetime, WithoutARegisteredEditorThereIsNoWindow)
{
    // The session links no editor; only a program that registers one shows a window.
    Processor processor;
    EXPECT_FALSE (processor.hasEditor());
    EXPECT_EQ (processor.createEditorIfNeeded(), nullptr);
}

TEST_F (SessionTest, GuardsReportTheirMessages)
{
    Processor empty;
    empty.analyze();
    EXPECT_EQ (empty.getStatus(), "Capture reference and target dialogue first.");
    empty.apply();
    EXPECT_EQ (empty.getStatus(), "Analyze the captured dialogue first.");
    empty.capture (false);   // no sidechain enabled on a fresh instance
    EXPECT_EQ (empty.getStatus(), "Enable the Reference sidechain and route your primary microphone to it first.");

    // Only one microphone: analyze has no target.
    Processor single;
    // Two clips with the same label count as one microphone: both belong to the primary and
    // nothing is left to analyse.
    ProcessorTestAccess::setClips (single, { clipOn ("Boom"), clipOn ("Boom") });
    single.analyze();
    EXPECT_EQ (single.getStatus(), "Capture reference and target dialogue first.");
}

TEST_F (SessionTest, InputsCannotChangeWhileAnalysingOrApplied)
{
    Gate gate;
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr target, auto&, const std::atomic<bool>& cancel, auto)
    {
        gate.waitUntilOpen (cancel);
        return acceptedResult (target);
    });

    processor.analyze();
    // From here until release() the worker is held inside the first target, so the commands below
    // meet a running analysis.
    ASSERT_TRUE (pumpUntil ([&] { return gate.hasEntered(); }));

    for (auto change : std::vector<std::function<void()>> { [&] { processor.capture (false); },
                                                            [&] { processor.setPrimaryTrack ("Lav A"); },
                                                            [&] { processor.setSettings ({ 50.0, true, 1 }); } })
    {
        change();
        EXPECT_EQ (processor.getStatus(), "Cancel analysis before changing its inputs.");
    }

    // The status alone would not show that the command was refused, so the primary is checked to
    // be unchanged as well.
    EXPECT_EQ (processor.getPrimaryTrack(), "Boom");
    gate.release();
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && processor.getResults().size() == 2; }));

    processor.apply();
    EXPECT_TRUE (processor.isApplied());
    // With the analysis finished, the applied correction is now what blocks the change, and the
    // message differs accordingly.
    processor.setSettings ({ 50.0, true, 1 });
    EXPECT_EQ (processor.getStatus(), "Revert the current correction before changing analysis.");
    processor.analyze();
    EXPECT_EQ (processor.getStatus(), "Revert the current correction before changing analysis.");
    // Still the default: neither the attempt during analysis nor the one after Apply stored the
    // 50.0.
    EXPECT_EQ (processor.getSettings().range, 20.0);
}

TEST_F (SessionTest, SummaryCountsAcceptedTargets)
{
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        // One target fails and one succeeds, which gives the "1 / 2" below.
        return target->trackLabel == "Lav A" ? rejectedResult (target, "Low-confidence timing; no correction applied.")
                                             : acceptedResult (target);
    });
    analyzeAndWait();
    EXPECT_EQ (processor.getStatus(), "Analyzed 1 / 2 targets. Apply to keep corrections.");
}

TEST_F (SessionTest, AllRejectedSummaryShowsTheFirstError)
{
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        // The two errors differ so that the summary shows which one it picked: Lav A is analysed
        // first, so its text is used.
        return rejectedResult (target, target->trackLabel == "Lav A" ? "first failure" : "second failure");
    });
    analyzeAndWait();
    EXPECT_EQ (processor.getStatus(), "Analyzed 0 / 2 targets. first failure");

    // Nothing accepted: Apply refuses, as it does in every mode.
    processor.apply();
    EXPECT_FALSE (processor.isApplied());
    EXPECT_EQ (processor.getStatus(), "No accepted target corrections.");
}

TEST_F (SessionTest, AThrowingTargetShowsItsTextUntilTheNextTick)
{
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr, auto&, auto&, auto) -> AlignmentResult
    {
        throw std::runtime_error ("FFT size must be a power of two");
    });
    processor.analyze();

    // The worker sets the text. No message loop runs while it works, so the timer cannot have
    // replaced it yet.
    const auto end = juce::Time::getMillisecondCounter() + 5000;
    // Sleeps instead of calling pumpUntil, because pumping would let the timer run and overwrite
    // the text under test.
    while (processor.isAnalysing() && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (1);
    ASSERT_FALSE (processor.isAnalysing());
    EXPECT_EQ (processor.getStatus(), "FFT size must be a power of two");

    // The next tick replaces it with the summary.
    pumpTimerTicks();
    // The exception left no result for either target, so the total is 0 and not 2.
    EXPECT_EQ (processor.getStatus(), "Analyzed 0 / 0 targets. No targets.");
    EXPECT_TRUE (processor.getResults().empty());
}

TEST_F (SessionTest, CancelWhileAnalysingDropsEverything)
{
    Gate gate;
    std::atomic<int> calls { 0 };
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr target, auto&, const std::atomic<bool>& cancel, auto)
    {
        ++calls;
        // This gate is never released. The wait ends because the second analyze() call sets
        // cancel.
        gate.waitUntilOpen (cancel);
        // A good result is returned even after the cancel, so the empty result list below shows
        // that the processor discards it.
        return acceptedResult (target);
    });

    processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return gate.hasEntered(); }));
    processor.analyze();   // the "Cancel" button
    EXPECT_TRUE (ProcessorTestAccess::isCancelRequested (processor));

    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing(); }));
    pumpTimerTicks();
    EXPECT_EQ (processor.getStatus(), "Cancelled. Project unchanged.");
    EXPECT_TRUE (processor.getResults().empty());
    EXPECT_EQ (calls, 1);   // the second target is never started
}

TEST_F (SessionTest, ProgressIsThrottledAndPrefixedWithTheTargetNumber)
{
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, std::function<void (const juce::String&)> progress)
    {
        progress ("too early");   // within 60 ms of the start: dropped
        juce::Thread::sleep (80);
        progress ("Tracking speech 1.00 / 2.00 s");
        return acceptedResult (target);
    });

    std::vector<juce::String> seen;
    processor.analyze();
    // The condition also serves as a sampler: every poll records the status if it differs from the
    // last one recorded.
    pumpUntil ([&]
    {
        auto status = processor.getStatus();
        if (seen.empty() || seen.back() != status)
            seen.push_back (status);
        return ! processor.isAnalysing() && ! processor.getResults().empty();
    });

    // Only the absence of the early text is checked. Polling could miss a short-lived status, so
    // the presence of the later one is left to the next test.
    EXPECT_EQ (std::find (seen.begin(), seen.end(), "1/2  too early"), seen.end());
    EXPECT_EQ (processor.getStatus(), "Analyzed 2 / 2 targets. Apply to keep corrections.");
}

TEST_F (SessionTest, ProgressStatusTextHasNoBlanksAroundTheSlash)
{
    std::atomic<bool> reported { false };
    juce::String statusDuringRun;
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr target, auto&, auto&, std::function<void (const juce::String&)> progress)
    {
        // Longer than the 60 ms during which progress is dropped, so the report that follows gets
        // through.
        juce::Thread::sleep (70);
        progress ("Rendering 0.50 / 1.00 s");
        // Read on the worker straight after the report, so no poll can miss it. The exchange lets
        // only the first target record, which fixes the prefix at "1/2"; the second would give
        // "2/2".
        if (! reported.exchange (true))
            statusDuringRun = processor.getStatus();
        return acceptedResult (target);
    });
    analyzeAndWait();
    EXPECT_EQ (statusDuringRun, "1/2  Rendering 0.50 / 1.00 s");
}

TEST_F (SessionTest, ApplyRevertAndAuditionFollowTheStateMachine)
{
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto) { return acceptedResult (target); });
    analyzeAndWait();

    // Auditioning makes the correction audible without applying it, so isCorrectionActive() and
    // isApplied() differ here.
    processor.audition (true);
    EXPECT_TRUE (processor.isCorrectionActive());
    EXPECT_FALSE (processor.isApplied());
    processor.audition (false);
    EXPECT_FALSE (processor.isCorrectionActive());

    processor.apply();
    EXPECT_TRUE (processor.isApplied());
    EXPECT_TRUE (processor.isCorrectionActive());
    EXPECT_EQ (processor.getStatus(), "Alignment applied. Revert restores the original.");

    processor.audition (false);   // ignored once applied
    EXPECT_TRUE (processor.isCorrectionActive());

    processor.revert();
    EXPECT_FALSE (processor.isApplied());
    EXPECT_FALSE (processor.isCorrectionActive());
    EXPECT_EQ (processor.getStatus(), "Original audio restored.");
    // Revert keeps both results, which is why the apply() below succeeds without another analysis.
    EXPECT_EQ (processor.getResults().size(), 2u);   // apply again without analysing

    processor.apply();
    EXPECT_TRUE (processor.isApplied());
}

TEST_F (SessionTest, ChangingThePrimaryDiscardsResultsAndSilencesTheAudition)
{
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto) { return acceptedResult (target); });
    analyzeAndWait();
    processor.audition (true);
    ASSERT_NE (ProcessorTestAccess::playbackResults (processor), nullptr);

    // An audition does not block this command. The old results were measured against Boom, so they
    // go, and the replay stops with them.
    processor.setPrimaryTrack ("Lav A");
    EXPECT_EQ (processor.getPrimaryTrack(), "Lav A");
    EXPECT_TRUE (processor.getResults().empty());
    EXPECT_FALSE (processor.isCorrectionActive());
    EXPECT_EQ (ProcessorTestAccess::playbackResults (processor), nullptr);

    // The retired replay copy is freed at a tick with no audio callback in flight.
    pumpTimerTicks();
    EXPECT_EQ (ProcessorTestAccess::playbackKeeperSize (processor), 0u);
}

TEST_F (SessionTest, TheWorkerAnalysesTargetsInOrderWithTheSettingsCopy)
{
    // Values other than the defaults, so the 50.0 seen by the worker can only have come from this
    // call.
    processor.setSettings ({ 50.0, true, -1 });
    std::vector<juce::String> order;
    std::vector<double> ranges;
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (const std::vector<ClipPtr>& primaries, ClipPtr target, const AnalysisSettings& s, auto&, auto)
    {
        EXPECT_EQ (primaries.size(), 1u);
        // The vectors need no lock: the worker handles one target after the other, and the test
        // reads them only after the run has ended.
        order.push_back (target->trackLabel);
        ranges.push_back (s.range);
        return acceptedResult (target);
    });
    analyzeAndWait();
    EXPECT_EQ (order, (std::vector<juce::String> { "Lav A", "Lav B" }));
    EXPECT_EQ (ranges, (std::vector<double> { 50.0, 50.0 }));
}

TEST (SessionLifetime, DestructionWhileAnalysingCancelsAndJoins)
{
    // Declared outside the block so that they outlive the processor, whose worker still writes to
    // them during destruction.
    std::atomic<bool> entered { false }, sawCancel { false };
    {
        Processor processor;
        ProcessorTestAccess::setClips (processor, { clipOn ("Boom"), clipOn ("Lav") });
        ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr target, auto&, const std::atomic<bool>& cancel, auto)
        {
            entered = true;
            // Has no time limit: only the cancel raised by the destructor ends this loop.
            while (! cancel)
                juce::Thread::sleep (1);
            sawCancel = true;
            return acceptedResult (target);
        });
        processor.analyze();
        ASSERT_TRUE (processor.isAnalysing());
        // Destroyed before the worker reached its target, it would never call the function.
        ASSERT_TRUE (pumpUntil ([&] { return entered.load(); }));
    }
    // Checked as soon as the destructor has returned, so it relies on the destructor both setting
    // cancel and waiting for the worker to finish.
    EXPECT_TRUE (sawCancel);
}

TEST (SessionLifetime, RealAnalysisOfTooShortClipsEndsWithTheModuleError)
{
    // The real engine: clips far too short to track are rejected with a message, not a crash.
    Processor processor;
    // 960 samples at 48 kHz are 0.02 s, well under the 0.13 s named in the expected message.
    ProcessorTestAccess::setClips (processor, { clipOn ("Boom", 960), clipOn ("Lav", 960) });
    processor.setSettings ({ 20.0, false, 1 });
    processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && processor.getResults().size() == 1; }, 30000));
    EXPECT_FALSE (processor.getResults().front().isAccepted());
    EXPECT_TRUE (processor.getStatus().startsWith ("Analyzed 0 / 1 targets. ")) << processor.getStatus();
    EXPECT_TRUE (processor.getStatus().contains ("Continuous timing needs at least 0.13 s of overlapping audio."))
        << processor.getStatus();
}

TEST_F (SessionTest, CommandsThatChangeTheSavedStateTellTheHost)
{
    struct Listener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Other kinds of change notification are ignored; only those that mark non-parameter
            // state as changed are counted.
            if (details.nonParameterStateChanged)
                ++stateChanges;
        }
        int stateChanges = 0;
    } listener;

    processor.addListener (&listener);
    ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto) { return acceptedResult (target); });
    // The capture step needs a running host with the sidechain connected: a stereo main input and
    // a mono reference.
    test::SimulatedHost host (processor, 48000.0);
    host.target = test::noise (2, 48000, 0.5f, 1);
    host.reference = test::noise (1, 48000, 0.5f, 2);
    ASSERT_TRUE (host.configure (2, 1, 512));

    // The steps share one processor and run in this order, each building on the state before it:
    // apply needs the results of analyze, and revert needs the applied correction. The number is
    // how many notifications the step itself must cause.
    struct Step { const char* name; std::function<void()> command; int changes; };
    const Step steps[] = {
        { "setSettings",     [&] { processor.setSettings ({ 10.0, true, -1 }); },  1 },
        { "setPrimaryTrack", [&] { processor.setPrimaryTrack ("Boom"); },          1 },
        { "analyze",         [&] { analyzeAndWait(); },                            0 },
        { "audition",        [&] { processor.audition (true); },                   0 },
        { "apply",           [&] { processor.apply(); },                           1 },
        { "revert",          [&] { processor.revert(); },                          1 },
        // The capture makes its reference the primary.
        { "capture",         [&]
          {
              processor.capture (false);
              // Half a second of audio, 24000 samples at 48 kHz, rendered between the calls that
              // start and stop the capture.
              host.render (0, 24000, 512);
              processor.capture (false);
              // The fixture started with three clips, so a count of two shows that the captured
              // pair has replaced them.
              ASSERT_TRUE (pumpUntil ([&] { return processor.getClips().size() == 2; })) << processor.getStatus();
              ASSERT_EQ (processor.getPrimaryTrack(), "Primary / Reference");
          },                                                                        1 },
    };

    for (const auto& step : steps)
    {
        // Taking the difference judges each step alone, whatever earlier steps or the host setup
        // have already added.
        const int before = listener.stateChanges;
        step.command();
        EXPECT_EQ (listener.stateChanges - before, step.changes) << step.name;
    }

    // The listener is a local while the processor belongs to the fixture and outlives it, so it
    // must be unregistered before the test returns.
    processor.removeListener (&listener);
}
