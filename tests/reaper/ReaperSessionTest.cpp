// The processor's REAPER mode, end to end through the simulated REAPER, with the real analysis.
#include "ProcessorTestAccess.h"
#include "ReaperFixture.h"
#include "StateBlob.h"

using namespace crv;
using namespace crv::test;

namespace
{
    // Compared as a whole string with the processor's status, so a change of wording there fails
    // the test that uses it. It is the answer to a capture, a settings change or a new primary
    // while the preview cannot be switched off.
    const juce::String editedExternally = "A captured item was edited externally. Capture again or use REAPER Undo.";

    /** A boom and a lavalier that hears the same read speech 1.5 ms later, as items in the
        simulated project, and a processor whose host context is that REAPER. */
    struct ReaperSessionTest : ReaperFixture
    {
        // The items must be in the project before a test captures. Both start at 10.0, so the
        // lavalier's lag lies wholly in its samples: 24 samples are 1.5 ms at a rate of 16000 Hz.
        ReaperSessionTest()
        {
            double rate = 0.0;
            const auto speech = readWav (testData ("speech/arctic_a0010.wav"), &rate);
            auto lavSignal = delayed (speech, 24, 0.8f);
            // The length comes from lavSignal and not from speech, so that addFrom covers exactly
            // the buffer it adds to, whatever length the delayed copy has. The fixed seed 17 gives
            // the same hiss on each run.
            const auto hiss = noise (1, lavSignal.getNumSamples(), 0.002f, 17);
            lavSignal.addFrom (0, 0, hiss, 0, 0, hiss.getNumSamples());

            boom = &addItem ("Boom", speech, rate, 10.0);
            lav = &addItem ("Lav", lavSignal, rate, 10.0);
            processor = std::make_unique<Processor>();
            processor->setIHostApplication (reaper.hostFor (*project));
        }

        // Destroying the processor can still call into REAPER to take a preview back, so it has to
        // go while the simulated REAPER in the base class exists.
        ~ReaperSessionTest() override { processor.reset(); }

        // The assertions here return from this helper and not from the test that calls it. A
        // caller that goes on to index the results relies on the wait having succeeded.
        void captureAndAnalyze()
        {
            processor->capture (false);
            ASSERT_EQ (processor->getStatus(), "Captured 2 clips. Choose the primary and Analyze.");
            processor->analyze();
            // Both conditions are needed: the analysis can have ended before its results have been
            // handed to the session, and pumping the message loop lets that happen. The limit is
            // large because the real engine runs here.
            ASSERT_TRUE (pumpUntil ([&] { return ! processor->isAnalysing() && ! processor->getResults().empty(); }, 60000))
                << processor->getStatus();
        }

        /** Stands in for an analysis: the lav's clip accepted, rendered at half level. */
        void captureWithResult()
        {
            // items refers to the processor's own list, which the capture has just filled in track
            // order: index 0 is the boom and index 1 the lav. The size is asserted before items[1]
            // is read.
            processor->capture (false);
            auto& items = ProcessorTestAccess::reaperItems (*processor);
            ASSERT_EQ (items.size(), 2u);
            std::vector<AlignmentResult> results;
            results.push_back (acceptedFor (items[1]));
            ProcessorTestAccess::setResults (*processor, std::move (results));
        }

        // Asks the simulated project which file the lav's active take plays now. Comparing it with
        // lavOriginal() tells whether a correction is in place, independently of the processor's
        // own flags.
        juce::String lavFile() const { return reaper.takeFile (*lav->activeTake); }
        juce::String lavOriginal() const { return folder.getChildFile ("Lav.wav").getFullPathName(); }

        // Both point to items that belong to the simulated project, so they must not be deleted
        // here.
        FakeReaper::Item* boom = nullptr;
        FakeReaper::Item* lav = nullptr;
        std::unique_ptr<Processor> processor;
    };
}

TEST_F (ReaperSessionTest, CaptureAnalyzeAuditionApplyAndHostUndo)
{
    captureAndAnalyze();
    EXPECT_EQ (processor->getSourceMode(), SourceMode::reaper);
    // No primary was chosen, so the first track is the default. A label is the track number, two
    // spaces and the track name, and setPrimaryTrack is given the same form.
    EXPECT_EQ (processor->getPrimaryTrack(), "1  Boom");
    EXPECT_EQ (processor->getTrackLabels(), juce::StringArray ({ "1  Boom", "2  Lav" }));
    ASSERT_TRUE (processor->getResults()[0].isAccepted()) << processor->getResults()[0].error;
    // Of the two captured clips one is the primary, which leaves one target to be analyzed.
    EXPECT_EQ (processor->getStatus(), "Analyzed 1 / 1 targets. Apply to keep corrections.");

    processor->audition (true);
    EXPECT_TRUE (processor->isCorrectionActive());
    // Kept as the reference for the rest of the test: apply must leave this very path in place,
    // and a second apply after the undo must produce a different one.
    const auto corrected = lavFile();
    EXPECT_TRUE (juce::File (corrected).getFileName().startsWith ("CRV_")) << corrected;
    EXPECT_EQ (reaper.takeFile (*boom->activeTake), folder.getChildFile ("Boom.wav").getFullPathName());

    processor->apply();   // the audition's files are already in place
    EXPECT_TRUE (processor->isApplied());
    EXPECT_EQ (processor->getStatus(), "Alignment applied. Revert or REAPER Undo restores the original.");
    EXPECT_EQ (lavFile(), corrected);
    // One entry for two actions: the audition swapped the source inside an undo block, and apply
    // found the file in place and added no block of its own. A second label would mean the user
    // has to undo twice.
    EXPECT_EQ (reaper.undoLabels (*project), std::vector<juce::String> { "Corvane - apply native correction" });
    // The corrected file starts at the item's first sample, so the take must read it from zero.
    // at() throws if the value was never set, which also fails the test.
    EXPECT_EQ (lav->activeTake->values.at ("D_STARTOFFS"), 0.0);

    const auto written = readWav (juce::File (corrected));
    const auto& rendered = processor->getResults()[0].rendered;
    // The equal lengths are asserted first because the loop indexes both buffers with one counter.
    // Samples are compared exactly, so the file has to hold the rendered floats without rounding
    // or dither, and the loop stops at the first difference.
    ASSERT_EQ (written.getNumSamples(), rendered.getNumSamples());
    for (int i = 0; i < rendered.getNumSamples(); ++i)
        ASSERT_EQ (written.getSample (0, i), rendered.getSample (0, i)) << i;

    // A state saved in REAPER mode never carries audio: the correction lives in the project.
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    const auto content = StateBlob::read (state.getData(), state.getSize());
    ASSERT_TRUE (content.has_value());
    EXPECT_TRUE (content->corrections.empty());

    // The undo happens in the host, behind the processor's back. The take is already original at
    // this point, but the processor notices and clears its flags in the timer tick that follows.
    ASSERT_TRUE (reaper.undo (*project));
    EXPECT_EQ (lavFile(), lavOriginal());
    ProcessorTestAccess::tick (*processor);
    EXPECT_EQ (processor->getStatus(), "Host Undo restored original sources. Apply or analyze again.");
    EXPECT_FALSE (processor->isApplied());
    EXPECT_FALSE (processor->isCorrectionActive());

    // The results stay: Apply works again and writes a new file.
    processor->apply();
    EXPECT_TRUE (processor->isApplied());
    // The second apply must not reuse the first file's name, and the first file must still be on
    // disk although no take plays it now.
    EXPECT_NE (lavFile(), corrected);
    EXPECT_TRUE (juce::File (corrected).existsAsFile());
}

TEST_F (ReaperSessionTest, APreviewThatCannotBeSwitchedOffBlocksNewInput)
{
    captureWithResult();
    processor->audition (true);
    ASSERT_TRUE (processor->isCorrectionActive());
    const auto corrected = lavFile();

    // The item was captured at 10.0, so at 12.0 it no longer matches what the session knows and
    // the revert is refused.
    lav->values["D_POSITION"] = 12.0;   // the user moves the item: the preview cannot be reverted
    // The three actions run one after another on the same session. That works because a refused
    // action must leave everything as it was: if the first one dropped the clips or results, the
    // checks after it would fail at once.
    for (auto change : std::vector<std::function<void()>> { [&] { processor->capture (false); },
                                                             [&] { processor->setSettings ({ 50.0, true, 0 }); },
                                                             [&] { processor->setPrimaryTrack ("2  Lav"); } })
    {
        change();
        EXPECT_EQ (processor->getStatus(), editedExternally);
        EXPECT_TRUE (processor->isCorrectionActive());
        EXPECT_EQ (processor->getClips().size(), 2u);
        EXPECT_EQ (processor->getResults().size(), 1u);
        EXPECT_EQ (ProcessorTestAccess::reaperItems (*processor).size(), 2u);
        EXPECT_EQ (lavFile(), corrected);
    }

    // Putting the old value back is enough, so the processor compares the item's present state on
    // each attempt and does not remember the earlier refusal.
    lav->values["D_POSITION"] = 10.0;   // moved back: now the preview can go
    processor->revert();
    EXPECT_EQ (processor->getStatus(), "Original audio restored.");
    EXPECT_EQ (lavFile(), lavOriginal());
    EXPECT_FALSE (processor->isCorrectionActive());
}

TEST_F (ReaperSessionTest, AnIncompleteRollBackLeavesTheCorrectionRevertible)
{
    captureWithResult();
    // A result for the boom as well as the lav makes apply swap two takes, which is needed for the
    // second swap to fail after the first has succeeded.
    auto& items = ProcessorTestAccess::reaperItems (*processor);
    std::vector<AlignmentResult> both;
    both.push_back (acceptedFor (items[0]));
    both.push_back (acceptedFor (items[1]));
    ProcessorTestAccess::setResults (*processor, std::move (both));

    int swaps = 0;
    // The first swap gives 1 < 2 and is accepted. The second gives 2 < 2 and is refused, and so is
    // every later one, including the attempt to put the boom's original back. That is what makes
    // the roll-back fail too.
    reaper.acceptSwap = [&] (FakeReaper::Take&, FakeReaper::Source&) { return ++swaps < 2; };
    processor->apply();
    EXPECT_TRUE (processor->getStatus().contains ("Roll-back failed")) << processor->getStatus();
    EXPECT_FALSE (processor->isApplied());
    EXPECT_TRUE (processor->isCorrectionActive());   // the boom still plays its corrected file
    // Even on this path the undo block that apply opened must be closed again.
    EXPECT_EQ (project->openBlocks, 0);

    // An empty function lifts the refusal. Revert can then finish what the roll-back could not,
    // because the session still counted the correction as active.
    reaper.acceptSwap = nullptr;
    processor->revert();
    EXPECT_EQ (processor->getStatus(), "Original audio restored.");
    EXPECT_EQ (reaper.takeFile (*boom->activeTake), folder.getChildFile ("Boom.wav").getFullPathName());
}

TEST_F (ReaperSessionTest, FailuresKeepTheFlagsAndReportTheirText)
{
    captureWithResult();
    // Removed after the capture, so the capture itself succeeds and the missing function is met in
    // apply. The status names it, and no undo entry or swapped take may remain.
    reaper.removeFunction ("PCM_Source_CreateFromFile");
    processor->apply();
    EXPECT_EQ (processor->getStatus(), "Host API unavailable: PCM_Source_CreateFromFile");
    EXPECT_FALSE (processor->isApplied());
    EXPECT_FALSE (processor->isCorrectionActive());
    EXPECT_EQ (project->openBlocks, 0);
    EXPECT_TRUE (project->undoHistory.empty());
    EXPECT_EQ (lavFile(), lavOriginal());
}

TEST_F (ReaperSessionTest, DestructionRevertsAnAuditionedCorrection)
{
    captureWithResult();
    processor->audition (true);
    // Without this check the test would also pass if the audition had changed nothing, since the
    // last comparison expects the original file.
    ASSERT_NE (lavFile(), lavOriginal());

    processor.reset();
    EXPECT_EQ (lavFile(), lavOriginal());
    EXPECT_EQ (reaper.undoLabels (*project),
               (std::vector<juce::String> { "Corvane - apply native correction", "Corvane - revert native correction" }));
    EXPECT_EQ (reaper.referenceCount (*project), 1);   // the binding's reference is given back
}

TEST_F (ReaperSessionTest, AnAppliedCorrectionOutlivesThePlugIn)
{
    captureWithResult();
    processor->apply();
    const auto corrected = lavFile();
    // The counterpart of the auditioned case: once applied, the correction belongs to the project,
    // and destroying the processor must not swap the source back.
    processor.reset();
    EXPECT_EQ (lavFile(), corrected);
}

TEST_F (ReaperSessionTest, ClicksAndPlayReachReaper)
{
    captureWithResult();
    // The second argument is a clip index counted from zero, so 1 is the lav. The call moves the
    // edit cursor and makes that clip's item the whole selection.
    processor->locate (11.0, 1, false);
    EXPECT_EQ (project->editCursor, 11.0);
    EXPECT_EQ (reaper.selectedItems (*project), std::vector<FakeReaper::Item*> { lav });

    processor->locate (3.0, 7, false);   // no such clip: only the cursor moves
    EXPECT_EQ (project->editCursor, 3.0);
    EXPECT_EQ (reaper.selectedItems (*project), std::vector<FakeReaper::Item*> { lav });

    processor->togglePlayback();
    EXPECT_TRUE (reaper.playing);
    processor->setTimeSelection (10.5, 11.5);
    EXPECT_EQ (project->selectionStart, 10.5);
    EXPECT_EQ (project->selectionEnd, 11.5);
}

TEST_F (ReaperSessionTest, OneTrackSelectedIsNotEnough)
{
    // Two items remain selected once the lav is deselected, so the message depends on the number
    // of tracks and not of items. The two clips are captured all the same.
    reaper.addItem (*boom->track, folder.getChildFile ("Lav.wav"), 20.0);   // a second item on the boom track
    lav->values["B_UISEL"] = 0.0;
    processor->capture (false);
    EXPECT_EQ (processor->getStatus(), "Capture at least two microphone tracks with shared dialogue.");
    EXPECT_EQ (processor->getClips().size(), 2u);
}
