/*
 * Applies and reverts corrections on captured takes in a simulated REAPER, then checks the takes,
 * the undo history, the render folder and the captured items. Apply validates each target and
 * writes its file, and swaps sources once all have passed, inside one undo block. The appliedPath
 * of a captured item links the calls: apply sets it, while revert and detectHostUndo clear it once
 * the captured source is back. A swap that fails midway is rolled back in the same block. New
 * sources also queue peak work, which later calls finish step by step.
 */
#include "ReaperFixture.h"

#include <regex>

using namespace crv;
using namespace crv::test;

namespace
{
    // The two refusals differ in what was found: this one means the take is still there but its
    // position, length, offset or source is not as captured; the next means the project, item or
    // take itself can no longer be confirmed.
    const std::string editedExternally = "A captured item was edited externally. Capture again or use REAPER Undo.";
    const std::string itemChanged = "The captured project or item changed. Capture again.";

    /** Three targets and a primary, captured, each target with an accepted result. */
    struct CorrectionScene : ReaperScene
    {
        // The four items must exist before the capture, and the results are built from the
        // captured items because they carry the clips' ids. Item 0 is the primary and gets no
        // result.
        CorrectionScene()
        {
            bindHost();
            for (int i = 0; i < 4; ++i)
            {
                // Items 0 and 2 are mono, 1 and 3 stereo. The start offset of 0.03 s is not zero
                // on purpose: apply has to set it to 0 and revert has to bring it back, and both
                // are visible.
                auto& item = addItem ("Mic " + juce::String (i), noise (1 + i % 2, 9600, 0.2f, i + 1), 48000.0, 2.0, 0.15, 0.03);
                // Each item and each take has a colour of its own, so a swap that loses a colour
                // or copies it from a neighbour is noticed.
                item.values["I_CUSTOMCOLOR"] = 0x1000000 + i;
                item.activeTake->values["I_CUSTOMCOLOR"] = 0x1000100 + i;
                fakeItems.push_back (&item);
            }
            items = itemCapture.captureSelectedItems();
            for (size_t i = 1; i < items.size(); ++i)
                results.push_back (acceptedFor (items[i], 0.25f * (float) i));
        }

        // Returns the source objects, not their files. Comparing two such lists shows whether a
        // take was given a new object, even when it plays the same file as before.
        std::vector<FakeReaper::Source*> takeSources() const
        {
            std::vector<FakeReaper::Source*> sources;
            for (auto* item : fakeItems)
                sources.push_back (item->activeTake->source);
            return sources;
        }

        // Every file in the render folder, whatever its name, so leftovers of an unfinished write
        // would be counted too.
        juce::Array<juce::File> renders() const
        {
            return folder.getChildFile ("Corvane Renders").findChildFiles (juce::File::findFiles, false, "*");
        }

        // Empty on success. Apply and revert both write to the captured items, so a second call in
        // the same test starts from what the first left there.
        std::string applyFailure() { return failureOf ([&] { correction.apply (items, results); }); }
        std::string revertFailure() { return failureOf ([&] { correction.revert (items); }); }

        // The first two lists share their index, but the results start at the first target:
        // results[i - 1] belongs to items[i].
        std::vector<FakeReaper::Item*> fakeItems;
        std::vector<CapturedItem> items;
        std::vector<AlignmentResult> results;
    };

    // The scene is kept apart from the test class so that a table test can build a new one for
    // each row.
    struct CorrectionTest : ::testing::Test, CorrectionScene {};
}

TEST_F (CorrectionTest, ApplySwapsCorrectedFilesIntoTheTakesInOneUndoBlock)
{
    // Apply must work from the captured handles, not from the current selection, and may not
    // select the item again.
    fakeItems[2]->values["B_UISEL"] = 0.0;   // deselected after capture
    ASSERT_EQ (applyFailure(), "");

    // One undo point for all three targets, so a single Undo in REAPER takes back the whole
    // correction.
    EXPECT_EQ (reaper.undoLabels (*project), std::vector<juce::String> { "Corvane - apply native correction" });
    EXPECT_EQ (project->openBlocks, 0);
    EXPECT_EQ (reaper.updateArrangeCalls, 1);
    EXPECT_EQ (renders().size(), 3);
    EXPECT_EQ (reaper.takeFile (*fakeItems[0]->activeTake), items[0].sourcePath);   // the primary is untouched

    for (size_t i = 1; i < 4; ++i)
    {
        SCOPED_TRACE (i);
        const auto& take = *fakeItems[i]->activeTake;
        const juce::File file (reaper.takeFile (take));
        EXPECT_EQ (items[i].appliedPath, file.getFullPathName());
        EXPECT_EQ (file.getParentDirectory(), folder.getChildFile ("Corvane Renders"));
        // The 32 hexadecimal digits keep the names of separate renders apart.
        EXPECT_TRUE (std::regex_match (file.getFileName().toStdString(), std::regex ("CRV_[0-9a-f]{32}\\.wav")))
            << file.getFileName();
        // The file starts with the first rendered sample, so the captured offset of 0.03 s would
        // now skip audio.
        EXPECT_EQ (take.values.at ("D_STARTOFFS"), 0.0);
        EXPECT_EQ (take.values.at ("I_CUSTOMCOLOR"), 0x1000100 + (int) i);
        EXPECT_EQ (fakeItems[i]->values.at ("I_CUSTOMCOLOR"), 0x1000000 + (int) i);
        EXPECT_EQ (fakeItems[i]->values.at ("B_UISEL"), i == 2 ? 0.0 : 1.0);

        // 32-bit float at the clip's rate, holding exactly the rendered audio.
        juce::WavAudioFormat wav;
        // The reader takes over the released stream, and the second argument has the stream
        // deleted as well if it is not a WAV file.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        EXPECT_EQ (reader->sampleRate, 48000.0);
        EXPECT_EQ ((int) reader->numChannels, results[i - 1].rendered.getNumChannels());
        const auto written = readWav (file);
        ASSERT_EQ (written.getNumSamples(), results[i - 1].rendered.getNumSamples());
        for (int c = 0; c < written.getNumChannels(); ++c)
            for (int s = 0; s < written.getNumSamples(); ++s)
                ASSERT_EQ (written.getSample (c, s), results[i - 1].rendered.getSample (c, s));
    }

    // REAPER's Undo brings the captured sources back; the binding recognises it.
    ASSERT_TRUE (reaper.undo (*project));
    EXPECT_EQ (reaper.takeFile (*fakeItems[1]->activeTake), items[1].sourcePath);
    // Recognising the undo also clears every appliedPath. That is why the same call answers false
    // right afterwards: it reports the change once.
    EXPECT_TRUE (itemCapture.detectHostUndo (items));
    for (const auto& item : items)
        EXPECT_TRUE (item.appliedPath.isEmpty());
    EXPECT_FALSE (itemCapture.detectHostUndo (items));   // nothing applied any more
}

// Whatever stops an apply before the first swap must leave no undo point, no open block, no
// changed source and no appliedPath.
TEST (Correction, ValidationFailuresLeaveReaperUntouched)
{
    struct Row
    {
        const char* what;
        std::string message;
        std::function<void (CorrectionScene&)> change;
    };
    using S = CorrectionScene;
    // Most rows disturb item 2, the second target, so the first one has already passed its checks
    // when the failure comes. The rows with missing functions show that these are looked up before
    // a block is opened, not when they are first needed.
    const std::vector<Row> rows {
        { "item deleted", itemChanged, [] (S& s) { s.reaper.deleteItem (*s.fakeItems[2]); } },
        { "take replaced", itemChanged, [] (S& s)
          {
              // The captured take deleted and another one, on the same file, made active.
              s.reaper.allTakes.push_back (std::make_unique<FakeReaper::Take> (*s.fakeItems[2]->activeTake));
              // The copy equals the captured take in file and settings and differs in address
              // alone, so the take has to be checked by its handle.
              s.fakeItems[2]->activeTake = s.reaper.allTakes.back().get();
          } },
        { "other tab active", itemChanged, [] (S& s) { s.reaper.setActiveProject (s.reaper.addProject (s.folder.getChildFile ("other"))); } },
        { "project closed", itemChanged, [] (S& s) { s.reaper.closeProject (*s.project); } },
        { "moved", editedExternally, [] (S& s) { s.fakeItems[2]->values["D_POSITION"] += 0.001; } },
        { "trimmed", editedExternally, [] (S& s) { s.fakeItems[2]->values["D_LENGTH"] -= 0.001; } },
        { "slipped", editedExternally, [] (S& s) { s.fakeItems[2]->activeTake->values["D_STARTOFFS"] = 0.0; } },
        { "other source", editedExternally, [] (S& s) { s.fakeItems[2]->activeTake->source = s.fakeItems[1]->activeTake->source; } },
        { "fade", "Item audio settings changed after capture. Capture again.", [] (S& s) { s.fakeItems[2]->values["D_FADEINLEN"] = 0.01; } },
        { "take pan", "Take audio settings changed after capture. Capture again.", [] (S& s) { s.fakeItems[2]->activeTake->values["D_PAN"] = 0.1; } },
        { "source rewritten", "Source file changed after capture. Capture again.",
          [] (S& s) { juce::File (s.items[2].sourcePath).appendText ("x"); } },
        { "ValidatePtr2 missing", "Host API unavailable: ValidatePtr2", [] (S& s) { s.reaper.removeFunction ("ValidatePtr2"); } },
        { "render folder under a file", "Could not create project render folder.",
          [] (S& s) { s.project->mediaFolder = juce::File (s.items[2].sourcePath).getChildFile ("media").getFullPathName(); } },
        { "render folder refuses files", "Could not create corrected WAV.", [] (S& s)
          {
              // A folder nobody can create files in, even root: the render folder leads into /proc.
              auto media = s.folder.getChildFile ("media");
              // The media folder is real and the render folder already exists through the link, so
              // creating the folder succeeds and the failure comes from creating the WAV, as the
              // expected message says.
              media.createDirectory();
              juce::File ("/proc/self/fdinfo").createSymbolicLink (media.getChildFile ("Corvane Renders"), true);
              s.project->mediaFolder = media.getFullPathName();
          } },
        { "relative media folder", "Could not create project render folder.", [] (S& s) { s.project->mediaFolder = "media"; } },
        { "every result rejected", "No accepted target corrections.",
          [] (S& s) { for (auto& r : s.results) r.error = "Low-confidence timing; no correction applied."; } },
        { "no result matches an item", "No accepted target corrections.",
          [] (S& s) { for (auto& r : s.results) { auto other = std::make_shared<Clip> (*r.target); other->id = "0"; r.target = other; } } },
        { "undo functions missing", "Host API unavailable: Undo_BeginBlock2", [] (S& s) { s.reaper.removeFunction ("Undo_BeginBlock2"); } },
        { "UpdateArrange missing", "Host API unavailable: UpdateArrange", [] (S& s) { s.reaper.removeFunction ("UpdateArrange"); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // A scene of its own for each row, as deleted items, closed projects and removed functions
        // are not put back.
        CorrectionScene s;
        row.change (s);
        // Taken after the change, because some rows replace a take or a source themselves. What is
        // compared is the effect of apply alone.
        const auto before = s.takeSources();

        EXPECT_EQ (s.applyFailure(), row.message);
        EXPECT_TRUE (s.project->undoHistory.empty());
        EXPECT_EQ (s.project->openBlocks, 0);
        EXPECT_EQ (s.takeSources(), before);
        for (const auto& item : s.items)
            EXPECT_TRUE (item.appliedPath.isEmpty());
        // Covers the project added by the row with another active tab: the undo point must not
        // land there either.
        for (auto& other : s.reaper.projects)
            EXPECT_TRUE (other->undoHistory.empty());
    }
}

// Checking and writing go item by item, and swapping starts after the last item has passed. A late
// failure can therefore leave files behind but no changed take.
TEST_F (CorrectionTest, FilesWrittenBeforeALaterItemFailsValidationStay)
{
    fakeItems[2]->values["D_POSITION"] = 5.0;
    EXPECT_EQ (applyFailure(), editedExternally);
    EXPECT_EQ (renders().size(), 1);   // the first target's file, written before the second was checked
    EXPECT_TRUE (project->undoHistory.empty());
}

TEST_F (CorrectionTest, AFailingSwapRollsBackEveryItemBegun)
{
    int swaps = 0;
    // Accepts the first swap, refuses the second and accepts all after it. The first target is
    // then corrected when the failure comes, and the swaps of the roll-back go through.
    reaper.acceptSwap = [&] (FakeReaper::Take&, FakeReaper::Source&) { return ++swaps != 2; };
    const auto before = takeSources();

    EXPECT_EQ (applyFailure(), "Host rejected replacement source.");
    // The block was already open, so it is closed under a label that says what happened rather
    // than left without an end.
    EXPECT_EQ (reaper.undoLabels (*project), std::vector<juce::String> { "Corvane - rolled back" });
    EXPECT_EQ (project->openBlocks, 0);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (reaper.takeFile (*fakeItems[i]->activeTake), items[i].sourcePath) << i;
        EXPECT_EQ (fakeItems[i]->activeTake->values.at ("D_STARTOFFS"), 0.03) << i;
        EXPECT_TRUE (items[i].appliedPath.isEmpty()) << i;
    }
    EXPECT_NE (takeSources(), before);   // new source objects for the same files, as REAPER makes them
    // All three files were written before the first swap, and a roll-back restores takes without
    // deleting files.
    EXPECT_EQ (renders().size(), 3);
}

TEST_F (CorrectionTest, ASourceReaperCannotOpenRollsBackToo)
{
    // Refuses the corrected files by their name and lets the captured ones open, which the
    // roll-back may need.
    reaper.acceptSource = [] (const juce::String& path) { return ! path.contains ("CRV_") || juce::File (path).getSize() < 0; };
    EXPECT_EQ (applyFailure(), "Could not open replacement source.");
    EXPECT_EQ (reaper.undoLabels (*project), std::vector<juce::String> { "Corvane - rolled back" });
    EXPECT_EQ (reaper.takeFile (*fakeItems[1]->activeTake), items[1].sourcePath);
}

TEST_F (CorrectionTest, ARollBackThatFailsStillClosesTheBlockAndSaysSo)
{
    int swaps = 0;
    // The first target is swapped, the second is refused, and so is the attempt to put the first
    // one back.
    reaper.acceptSwap = [&] (FakeReaper::Take&, FakeReaper::Source&) { return ++swaps < 2; };   // everything after the first

    const auto failure = applyFailure();
    // The original cause comes first and the failed roll-back is added to it, so neither hides the
    // other.
    EXPECT_EQ (failure, "Host rejected replacement source. Roll-back failed: Host rejected replacement source.");
    EXPECT_EQ (project->openBlocks, 0);
    EXPECT_EQ (reaper.undoLabels (*project), std::vector<juce::String> { "Corvane - rolled back" });

    // The first item still plays its corrected file and says so, so a revert can reach it.
    EXPECT_EQ (reaper.takeFile (*fakeItems[1]->activeTake), items[1].appliedPath);
    EXPECT_FALSE (items[1].appliedPath.isEmpty());
    // An empty hook accepts swaps again. Had the failed roll-back cleared the item's appliedPath,
    // the revert below would have found nothing to switch back.
    reaper.acceptSwap = nullptr;
    EXPECT_EQ (revertFailure(), "");
    EXPECT_EQ (reaper.takeFile (*fakeItems[1]->activeTake), items[1].sourcePath);
}

TEST_F (CorrectionTest, RevertRestoresTheCapturedSourcesAndOffsets)
{
    ASSERT_EQ (applyFailure(), "");
    ASSERT_EQ (revertFailure(), "");

    // Revert is an edit of its own with its own undo point; it does not take the apply out of the
    // history.
    EXPECT_EQ (reaper.undoLabels (*project),
               (std::vector<juce::String> { "Corvane - apply native correction", "Corvane - revert native correction" }));
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (reaper.takeFile (*fakeItems[i]->activeTake), items[i].sourcePath) << i;
        EXPECT_EQ (fakeItems[i]->activeTake->values.at ("D_STARTOFFS"), 0.03) << i;
        EXPECT_TRUE (items[i].appliedPath.isEmpty());
    }
    EXPECT_EQ (renders().size(), 3);   // revert deletes nothing
}

TEST_F (CorrectionTest, RevertAfterAPartialHostUndoSwitchesOnlyWhatIsStillCorrected)
{
    ASSERT_EQ (applyFailure(), "");
    // REAPER put the second target back by itself.
    auto* take = fakeItems[2]->activeTake;
    // Does by hand what a partial undo leaves behind: a new source object for the captured file,
    // with the captured offset, while appliedPath still claims a correction.
    take->source = reaper.createSource (items[2].sourcePath);
    take->values["D_STARTOFFS"] = items[2].startOffset;
    auto* restoredSource = take->source;
    EXPECT_FALSE (itemCapture.detectHostUndo (items));   // the others are still corrected

    int swaps = 0;
    reaper.acceptSwap = [&] (FakeReaper::Take&, FakeReaper::Source&) { ++swaps; return true; };
    ASSERT_EQ (revertFailure(), "");

    // One swap each for items 1 and 3. Item 2 already plays its captured file, so it keeps its
    // source object and merely has its appliedPath cleared.
    EXPECT_EQ (swaps, 2);
    EXPECT_EQ (take->source, restoredSource);
    for (const auto& item : items)
        EXPECT_TRUE (item.appliedPath.isEmpty());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ (reaper.takeFile (*fakeItems[i]->activeTake), items[i].sourcePath) << i;
}

TEST_F (CorrectionTest, RevertSwitchesBackWhatItCanAndLeavesEditedItemsAsTheyAre)
{
    ASSERT_EQ (applyFailure(), "");
    fakeItems[1]->values["D_LENGTH"] = 0.05;     // trimmed
    fakeItems[3]->values["D_POSITION"] = 9.0;    // moved

    // Edited items do not make revert fail. It switches what it can and reports the rest in the
    // outcome, so a caller has to look at the outcome even when nothing was thrown.
    RevertOutcome outcome;
    ASSERT_EQ (failureOf ([&] { outcome = correction.revert (items); }), "");

    EXPECT_EQ (outcome.switched, 1);
    // The kept entries point into the caller's list, in its order. They are valid as long as that
    // list is neither resized nor moved.
    EXPECT_EQ (outcome.kept, (std::vector<CapturedItem*> { &items[1], &items[3] }));
    EXPECT_EQ (outcome.firstFailure.toStdString(), editedExternally);
    EXPECT_EQ (reaper.takeFile (*fakeItems[2]->activeTake), items[2].sourcePath);
    EXPECT_TRUE (items[2].appliedPath.isEmpty());
    // A kept item holds on to its appliedPath because its take still plays the corrected file;
    // clearing it would lose the way back to the captured source.
    for (size_t i : { 1u, 3u })
    {
        EXPECT_FALSE (items[i].appliedPath.isEmpty()) << i;
        EXPECT_EQ (reaper.takeFile (*fakeItems[i]->activeTake), items[i].appliedPath) << i;
    }
    EXPECT_EQ (reaper.undoLabels (*project),
               (std::vector<juce::String> { "Corvane - apply native correction", "Corvane - revert native correction" }));
    EXPECT_EQ (project->openBlocks, 0);
}

TEST_F (CorrectionTest, RevertWithNothingProvableTouchesNothing)
{
    ASSERT_EQ (applyFailure(), "");
    const auto before = takeSources();

    // Another project tab in front is no edit: nothing is released, the user can come back.
    auto& other = reaper.addProject (folder);
    reaper.setActiveProject (other);
    // An inactive project fails the whole call, whereas edited or deleted items, as below, are
    // reported one by one in the outcome.
    EXPECT_EQ (revertFailure(), itemChanged);
    EXPECT_EQ (takeSources(), before);
    reaper.setActiveProject (*project);

    reaper.deleteItem (*fakeItems[1]);
    fakeItems[2]->values["D_POSITION"] = 7.0;
    fakeItems[3]->values["D_POSITION"] = 9.0;
    RevertOutcome outcome;
    ASSERT_EQ (failureOf ([&] { outcome = correction.revert (items); }), "");
    // All three targets are kept: one deleted and two moved. With nothing to switch, no undo block
    // is recorded, so the history still holds the apply alone.
    EXPECT_EQ (outcome.switched, 0);
    EXPECT_EQ (outcome.kept.size(), 3u);
    EXPECT_EQ (outcome.firstFailure.toStdString(), itemChanged);   // the deleted one comes first
    EXPECT_EQ (takeSources(), before);
    EXPECT_EQ (reaper.undoLabels (*project).size(), 1u);   // no empty undo point
}

TEST_F (CorrectionTest, ReplacedAndRefusedSourcesAreDestroyed)
{
    // The scene's own check at its end reports any source left undestroyed; here the steps.
    const auto originals = takeSources();
    ASSERT_EQ (applyFailure(), "");
    EXPECT_FALSE (originals[0]->destroyed);   // the primary is not touched
    // Once a swap has succeeded the take no longer uses its old source, and the code that swapped
    // it has to destroy it. The primary was never swapped, so its source must live on.
    for (size_t i = 1; i < 4; ++i)
        EXPECT_TRUE (originals[i]->destroyed) << i;
    EXPECT_TRUE (reaper.leakedSources().empty());

    // Reverting before the peaks are built drops the work for the corrected sources it destroys.
    const auto corrected = takeSources();
    // One entry for each corrected source. None of them has been built when the revert below
    // destroys these sources.
    EXPECT_EQ (peaks.pendingPeakCount(), 3u);
    ASSERT_EQ (revertFailure(), "");
    for (size_t i = 1; i < 4; ++i)
        EXPECT_TRUE (corrected[i]->destroyed) << i;
    // Still three, but other ones: the entries for the corrected sources went and three for the
    // restored sources came. An old entry left in the queue would make the count higher and use a
    // destroyed source on the next build.
    EXPECT_EQ (peaks.pendingPeakCount(), 3u);   // the captured sources' peaks only
    peaks.buildPendingPeaks();
    EXPECT_EQ (reaper.destroyedSourceUses, 0);

    // A source REAPER refuses is ours too.
    int swaps = 0;
    // Refuses the very first swap. The new source never reached a take, so nothing in REAPER will
    // release it and the refused object has to be destroyed here.
    reaper.acceptSwap = [&] (FakeReaper::Take&, FakeReaper::Source&) { return ++swaps != 1; };
    EXPECT_EQ (applyFailure(), "Host rejected replacement source.");
    EXPECT_TRUE (reaper.leakedSources().empty());
}

TEST_F (CorrectionTest, AFailingRevertPutsTheCorrectionBack)
{
    ASSERT_EQ (applyFailure(), "");
    int swaps = 0;
    // The first take is already back on its captured file when the second is refused, so it must
    // be switched to the corrected file again.
    reaper.acceptSwap = [&] (FakeReaper::Take&, FakeReaper::Source&) { return ++swaps != 2; };

    EXPECT_EQ (revertFailure(), "Host rejected replacement source.");
    EXPECT_EQ (reaper.undoLabels (*project).back(), "Corvane - revert rolled back");
    EXPECT_EQ (project->openBlocks, 0);
    for (size_t i = 1; i < 4; ++i)
    {
        // All targets end as they were before the revert, with appliedPath and offset 0 to match,
        // so the revert can be tried again.
        EXPECT_EQ (reaper.takeFile (*fakeItems[i]->activeTake), items[i].appliedPath) << i;
        EXPECT_EQ (fakeItems[i]->activeTake->values.at ("D_STARTOFFS"), 0.0) << i;
    }
}

TEST_F (CorrectionTest, TwoAppliesWriteTwoFilesAndDeleteNone)
{
    ASSERT_EQ (applyFailure(), "");
    const auto first = items[1].appliedPath;
    ASSERT_EQ (revertFailure(), "");
    ASSERT_EQ (applyFailure(), "");
    const auto second = items[1].appliedPath;

    // The second apply may not write over the first file, because an earlier undo state can still
    // refer to it. Two rounds of three targets give the six files below.
    EXPECT_NE (first, second);
    EXPECT_TRUE (juce::File (first).existsAsFile());
    EXPECT_TRUE (juce::File (second).existsAsFile());
    EXPECT_EQ (renders().size(), 6);
}

TEST_F (CorrectionTest, PeaksOfNewSourcesAreBuiltOneStepPerTick)
{
    ASSERT_EQ (applyFailure(), "");
    EXPECT_EQ (peaks.pendingPeakCount(), 3u);

    // Each call moves every queued source on by one step, not one source to its end, so all three
    // finish together on the third call.
    peaks.buildPendingPeaks();
    peaks.buildPendingPeaks();
    EXPECT_EQ (peaks.pendingPeakCount(), 3u);
    EXPECT_TRUE (reaper.finishedPeaks.empty());
    peaks.buildPendingPeaks();   // the third step ends building
    EXPECT_EQ (peaks.pendingPeakCount(), 0u);
    EXPECT_EQ (reaper.finishedPeaks.size(), 3u);

    // A source replaced meanwhile, or a missing peak builder, drops entries without finishing.
    ASSERT_EQ (revertFailure(), "");
    EXPECT_EQ (peaks.pendingPeakCount(), 3u);
    // Two of the three entries lose their take's source, one with the deleted item and one by
    // replacement. The next call drops both and moves the third on by one step.
    reaper.deleteItem (*fakeItems[1]);
    fakeItems[2]->activeTake->source = fakeItems[0]->activeTake->source;
    peaks.buildPendingPeaks();
    EXPECT_EQ (peaks.pendingPeakCount(), 1u);
    reaper.removeFunction ("PCM_Source_BuildPeaks");
    peaks.buildPendingPeaks();
    // Without the peak function the last entry stays queued and the call does not fail. The three
    // finished ones are still those from before the revert.
    EXPECT_EQ (peaks.pendingPeakCount(), 1u);
    EXPECT_EQ (reaper.finishedPeaks.size(), 3u);
}

TEST_F (CorrectionTest, LocateAndTransportReachReaper)
{
    // With false as the last argument the item replaces the selection, which until now was all
    // four items; with true, as below, it is added.
    host.locate (4.5, handle<MediaItem> (fakeItems[1]), false);
    EXPECT_EQ (project->editCursor, 4.5);
    EXPECT_EQ (reaper.selectedItems (*project), std::vector<FakeReaper::Item*> { fakeItems[1] });

    host.locate (1.0, handle<MediaItem> (fakeItems[3]), true);
    EXPECT_EQ (reaper.selectedItems (*project), (std::vector<FakeReaper::Item*> { fakeItems[1], fakeItems[3] }));

    // A handle REAPER no longer knows is never handed back to it.
    reaper.deleteItem (*fakeItems[3]);
    host.locate (2.0, handle<MediaItem> (fakeItems[3]), false);
    EXPECT_EQ (project->editCursor, 2.0);
    // The cursor still moves, but the selection is left alone: clearing it before checking the
    // handle would have dropped item 1.
    EXPECT_EQ (reaper.selectedItems (*project), std::vector<FakeReaper::Item*> { fakeItems[1] });

    host.togglePlayback();
    EXPECT_TRUE (reaper.playing);
    host.setTimeSelection (1.25, 3.5);
    EXPECT_EQ (project->selectionStart, 1.25);
    EXPECT_EQ (project->selectionEnd, 3.5);

    reaper.setActiveProject (reaper.addProject (folder));   // not our tab: nothing happens
    host.togglePlayback();
    host.locate (7.0, nullptr, false);
    // Still playing, since a toggle that reached REAPER would have stopped it. The edit cursor
    // likewise keeps the 2.0 of the last accepted call.
    EXPECT_TRUE (reaper.playing);
    EXPECT_EQ (project->editCursor, 2.0);
}
