// Everyday editing in REAPER mode: sequences of user actions, with what the project plays, what
// the session says and what a saved state brings back checked after every step.
#include "ProcessorTestAccess.h"
#include "ReaperFixture.h"

#include <set>

using namespace crv;
using namespace crv::test;

namespace
{
    // The tests compare this text whole with the processor's status. If the processor worded it
    // differently, the EXPECT_NE checks and the guarded check in checkInvariants would pass
    // without testing anything, so the two must change together.
    const juce::String restored = "Original audio restored.";

    // A new step needs a case in nameOf and in run. Neither switch has a default, and run would do
    // nothing for a step it does not know.
    enum class Step
    {
        capture, analyze, auditionOn, auditionOff, apply, revert,
        trimLav, moveBoom, hostUndo, saveAndRestore, resetPlugIn, analyzeWithLavPrimary, closeWindow, destroy
    };

    const char* nameOf (Step step)
    {
        switch (step)
        {
            case Step::capture: return "capture";
            case Step::analyze: return "analyze";
            case Step::auditionOn: return "Aligned";
            case Step::auditionOff: return "Original";
            case Step::apply: return "apply";
            case Step::revert: return "revert";
            case Step::trimLav: return "trim the lav item";
            case Step::moveBoom: return "move the boom item";
            case Step::hostUndo: return "REAPER Undo";
            case Step::saveAndRestore: return "save and restore the state";
            case Step::resetPlugIn: return "reset the plug-in (default state)";
            case Step::analyzeWithLavPrimary: return "re-analyze with the lav as primary";
            case Step::closeWindow: return "close the window";
            case Step::destroy: return "destroy the plug-in";
        }
        return "?";
    }

    // One entry of a sequence for play. A step without a check still goes through checkInvariants.
    struct Expect
    {
        Step step;
        std::function<void (const juce::String& status)> check = {};
    };

    // Holds one project with two items and the plug-in under test. A test passes its sequence to
    // play, which runs each step and then checks project and session against each other, so a test
    // spells out only what is particular to it. The fields below carry what must be remembered
    // from one step to the next.
    struct ReaperScenarioTest : ReaperFixture
    {
        ReaperScenarioTest()
        {
            // Boom is added first, so Lav is the second track, which the label "2  Lav" relies on.
            // Both items start at 10.0 and have 24000 samples at 48 kHz, half a second of audio.
            boom = &addItem ("Boom", noise (1, 24000, 0.3f, 3), 48000.0, 10.0);
            lav = &addItem ("Lav", noise (1, 24000, 0.3f, 4), 48000.0, 10.0);
            processor = makeProcessor();
        }

        // The plug-in must be gone before the base destructor looks for leaked sources, and this
        // also ends it before the fields declared after it. After a destroy step the reset does
        // nothing.
        ~ReaperScenarioTest() override { processor.reset(); }

        // Every instance is bound to the same project, so the second one made in checkInvariants
        // could disturb what the first one plays.
        std::unique_ptr<Processor> makeProcessor()
        {
            auto p = std::make_unique<Processor>();
            p->setIHostApplication (reaper.hostFor (*project));
            // Every target accepted, rendered at half level: the sequences are about the session.
            ProcessorTestAccess::setAnalysisFunction (*p, [] (auto&, ClipPtr target, auto&, auto&, auto)
            {
                // The gain is applied to a copy, so the captured clip keeps its level.
                AlignmentResult r;
                r.target = target;
                r.rendered.makeCopyOf (target->audio);
                r.rendered.applyGain (0.5f);
                return r;
            });
            return p;
        }

        // Tells a correction from an original by file name alone. The originals here are Boom.wav
        // and Lav.wav, so neither matches.
        static bool isCorrected (const juce::String& file) { return juce::File (file).getFileName().startsWith ("CRV_"); }

        // Only the trim and move steps can follow destroy, as the others use the processor. An
        // ASSERT in here leaves this function only; play looks for the fatal failure and stops the
        // sequence.
        void run (Step step)
        {
            switch (step)
            {
                case Step::capture: processor->capture (false); break;
                case Step::analyze:
                    processor->analyze();
                    // The analysis finishes later, so wait for it here. Results are required too,
                    // because an analysis that ended with none is also no longer running.
                    ASSERT_TRUE (pumpUntil ([&] { return ! processor->isAnalysing() && ! processor->getResults().empty(); }))
                        << processor->getStatus();
                    break;
                case Step::auditionOn: processor->audition (true); break;
                case Step::auditionOff: processor->audition (false); break;
                case Step::apply: processor->apply(); break;
                case Step::revert: processor->revert(); break;
                // Edits the item behind the plug-in's back: the processor is neither called nor
                // ticked, so it can first find out in a later step.
                case Step::trimLav: lav->values["D_LENGTH"] -= 0.1; break;
                case Step::moveBoom: boom->values["D_POSITION"] += 1.0; break;
                case Step::hostUndo:
                    // There must be something to undo, or the step fails. The tick then gives the
                    // processor its turn to notice the change before the checks compare it with
                    // the project.
                    ASSERT_TRUE (reaper.undo (*project));
                    ProcessorTestAccess::tick (*processor);
                    break;
                case Step::saveAndRestore: ProcessorTestAccess::saveAndRestore (*processor); break;
                case Step::resetPlugIn: ProcessorTestAccess::saveAndRestore (*processor, true); break;
                case Step::analyzeWithLavPrimary:
                    // The label is the track number, two spaces and the track name. With Lav as
                    // primary, Boom becomes the item that gets corrected.
                    processor->setPrimaryTrack ("2  Lav");
                    run (Step::analyze);
                    break;
                case Step::closeWindow:
                    // What the window does as it closes.
                    if (! processor->isApplied() && ! processor->isAnalysing())
                        processor->audition (false);
                    break;
                case Step::destroy: processor.reset(); break;
            }
        }

        /** What the project plays agrees with the session, no source leaks, the status does not
            claim a restore that did not happen, and a saved state brings back what was heard. */
        void checkInvariants()
        {
            // The message is evaluated only when the check fails, so front() is never called on an
            // empty list.
            EXPECT_TRUE (reaper.leakedSources().empty()) << reaper.leakedSources().front();
            EXPECT_EQ (project->openBlocks, 0);

            const std::vector<FakeReaper::Item*> fakes { boom, lav };
            if (processor == nullptr)
            {
                // Only an applied correction outlives the plug-in; nothing else may stay switched.
                for (auto* item : fakes)
                {
                    // A correction may stay for either of two reasons: it was applied when the
                    // plug-in went, or the session had already let go of the item and said so.
                    const bool mayStay = appliedBeforeDestruction || released.count (item) > 0;
                    EXPECT_TRUE (mayStay || ! isCorrected (reaper.takeFile (*item->activeTake))) << item->activeTake->name;
                }
                return;
            }

            const auto status = processor->getStatus();
            const auto& items = ProcessorTestAccess::reaperItems (*processor);
            bool anySessionCorrection = false;
            for (auto* fake : fakes)
            {
                const auto playing = reaper.takeFile (*fake->activeTake);
                const auto* item = findItem (items, fake);
                // isCorrectionActive speaks for the whole session, in preview as well as applied,
                // so the item's own appliedPath decides whether this one is meant. An item the
                // session does not hold counts as not corrected.
                const bool sessionSaysCorrected = processor->isCorrectionActive() && item != nullptr
                                                  && item->appliedPath.isNotEmpty();
                anySessionCorrection = anySessionCorrection || sessionSaysCorrected;
                // A correction the session lets go of is one the status names when it does.
                if (status.contains ("correction: ") && status.contains ("\"" + fake->activeTake->name + "\""))
                    released.insert (fake);

                if (sessionSaysCorrected)
                {
                    EXPECT_EQ (playing, item->appliedPath) << fake->activeTake->name;
                }
                else
                {
                    EXPECT_TRUE (! isCorrected (playing) || released.count (fake) > 0)
                        << fake->activeTake->name << " plays a correction nobody was told of: " << status;
                }
            }
            // Catches a session that says a correction is active while neither item carries one.
            EXPECT_TRUE (anySessionCorrection || ! processor->isCorrectionActive())
                << "the session claims a correction the project does not play";
            // Audition sets no status: the claim is the revert's own.
            if (lastStep == Step::revert && status == restored)
            {
                for (auto* fake : fakes)
                    EXPECT_FALSE (isCorrected (reaper.takeFile (*fake->activeTake))) << fake->activeTake->name;
            }

            // The state holds no audio in this mode; a new instance restoring it changes nothing in
            // the project and claims nothing.
            juce::MemoryBlock state;
            processor->getStateInformation (state);
            std::vector<juce::String> before { reaper.takeFile (*boom->activeTake), reaper.takeFile (*lav->activeTake) };
            {
                // The inner scope destroys the second instance before the files are compared
                // below, so its destructor must leave the project alone as well.
                auto other = makeProcessor();
                other->setStateInformation (state.getData(), (int) state.getSize());
                ProcessorTestAccess::tick (*other);
                EXPECT_FALSE (other->isApplied());
                EXPECT_FALSE (other->isCorrectionActive());
                EXPECT_EQ (other->getSettings().range, processor->getSettings().range);
            }
            // The extra parentheses keep the comma in the braces from splitting the macro's
            // arguments.
            EXPECT_EQ (before, (std::vector<juce::String> { reaper.takeFile (*boom->activeTake), reaper.takeFile (*lav->activeTake) }));
        }

        // Returns null when the item was not captured. The pointer refers into items, so use it
        // before the session changes its list.
        static const CapturedItem* findItem (const std::vector<CapturedItem>& items, FakeReaper::Item* fake)
        {
            for (const auto& item : items)
                if (item.item == handle<MediaItem> (fake))
                    return &item;
            return nullptr;
        }

        // Invariants come before the step's own check, so released is up to date by then. A fatal
        // failure ends the sequence, since later steps build on earlier ones.
        void play (const std::vector<Expect>& sequence)
        {
            for (const auto& [step, check] : sequence)
            {
                SCOPED_TRACE (nameOf (step));
                lastStep = step;
                // Must be read before the step runs, as there is no processor to ask afterwards.
                if (step == Step::destroy)
                    appliedBeforeDestruction = processor->isApplied();
                run (step);
                checkInvariants();
                // After destroy the check gets an empty status and must not touch the processor.
                if (check)
                    check (processor != nullptr ? processor->getStatus() : juce::String());
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }

        juce::String lavFile() const { return reaper.takeFile (*lav->activeTake); }
        // addItem names the file after the track, hence Lav.wav.
        juce::String lavOriginal() const { return folder.getChildFile ("Lav.wav").getFullPathName(); }

        FakeReaper::Item* boom = nullptr;
        FakeReaper::Item* lav = nullptr;
        std::unique_ptr<Processor> processor;
        bool appliedBeforeDestruction = false;
        Step lastStep = Step::capture;
        // Entries stay for the rest of the test, because a later status no longer names the item.
        // For example, a status with correction: "Lav" adds lav but not boom.
        std::set<FakeReaper::Item*> released;   // let go of by the session, with the status naming them
    };
}

// Trimming after apply makes revert give the item up: the session ends its claim while Lav goes on
// playing the correction, and only the host's undo brings Lav.wav back.
TEST_F (ReaperScenarioTest, AnItemTrimmedAfterApplyIsReleasedNotStuck)
{
    play ({ { Step::capture }, { Step::analyze }, { Step::apply }, { Step::trimLav },
            { Step::revert, [&] (const juce::String& status)
              {
                  EXPECT_FALSE (processor->isApplied());
                  EXPECT_FALSE (processor->isCorrectionActive());
                  EXPECT_TRUE (isCorrected (lavFile()));
                  EXPECT_TRUE (status.contains ("REAPER Undo")) << status;
                  EXPECT_TRUE (status.contains ("\"Lav\" (2  Lav)")) << status;
              } },
            // The user can go on: capture and analyze again, and REAPER's Undo still has the correction.
            { Step::capture, [&] (const juce::String& status) { EXPECT_EQ (status, "Captured 2 clips. Choose the primary and Analyze."); } },
            { Step::hostUndo, [&] (const juce::String&) { EXPECT_EQ (lavFile(), lavOriginal()); } },
            { Step::analyze }, { Step::apply }, { Step::destroy } });
}

// The first revert has nothing to restore and must not claim otherwise. At the end nothing is
// applied or released, so the invariants require Lav.wav after destroy.
TEST_F (ReaperScenarioTest, APreviewDoesNotOutliveAHostRestore)
{
    play ({ { Step::revert, [&] (const juce::String& status) { EXPECT_NE (status, restored); } },
            { Step::capture }, { Step::analyze }, { Step::auditionOn },
            { Step::resetPlugIn, [&] (const juce::String&)
              {
                  EXPECT_EQ (lavFile(), lavOriginal());
                  EXPECT_FALSE (processor->isCorrectionActive());
              } },
            { Step::revert, [&] (const juce::String& status) { EXPECT_NE (status, restored); } },
            { Step::capture }, { Step::analyze }, { Step::auditionOn }, { Step::saveAndRestore }, { Step::destroy } });
}

// Unlike a preview, an applied correction survives both a restored state and a reset, and revert
// can still find the original afterwards.
TEST_F (ReaperScenarioTest, AnAppliedCorrectionStaysRevertibleThroughHostRestores)
{
    play ({ { Step::capture }, { Step::analyze }, { Step::apply },
            { Step::saveAndRestore, [&] (const juce::String&) { EXPECT_TRUE (processor->isApplied()); } },
            { Step::resetPlugIn, [&] (const juce::String&) { EXPECT_TRUE (isCorrected (lavFile())); } },
            { Step::revert, [&] (const juce::String& status)
              {
                  EXPECT_EQ (status, restored);
                  EXPECT_EQ (lavFile(), lavOriginal());
              } },
            { Step::destroy } });
}

// Closing the window tries to end the preview, but the trimmed item keeps it active. Revert then
// releases Lav by name, which is why its correction may remain after destroy.
TEST_F (ReaperScenarioTest, APreviewEditedMeanwhileIsReleasedByRevert)
{
    play ({ { Step::capture }, { Step::analyze }, { Step::auditionOn }, { Step::trimLav },
            { Step::closeWindow, [&] (const juce::String&) { EXPECT_TRUE (processor->isCorrectionActive()); } },
            { Step::revert, [&] (const juce::String& status)
              {
                  EXPECT_FALSE (processor->isCorrectionActive());
                  EXPECT_EQ (status, "An edited item keeps its correction: \"Lav\" (2  Lav). REAPER Undo restores it.");
              } },
            { Step::destroy } });
}

// Changing the primary swaps the roles: the correction lands on Boom and Lav keeps its original.
// After the host's undo the session no longer counts as applied, so revert has no restore to
// report.
TEST_F (ReaperScenarioTest, AnotherPrimaryPreviewApplyAndHostUndo)
{
    play ({ { Step::capture }, { Step::analyze }, { Step::auditionOn },
            { Step::closeWindow, [&] (const juce::String&) { EXPECT_EQ (lavFile(), lavOriginal()); } },
            { Step::analyzeWithLavPrimary }, { Step::auditionOn },
            { Step::apply, [&] (const juce::String&)
              {
                  EXPECT_TRUE (isCorrected (reaper.takeFile (*boom->activeTake)));
                  EXPECT_EQ (lavFile(), lavOriginal());
              } },
            { Step::hostUndo, [&] (const juce::String&) { EXPECT_FALSE (processor->isApplied()); } },
            { Step::revert, [&] (const juce::String& status) { EXPECT_NE (status, restored); } },
            { Step::moveBoom }, { Step::destroy } });
}

TEST_F (ReaperScenarioTest, DestroyingThePlugInSwitchesAPreviewBack)
{
    play ({ { Step::capture }, { Step::analyze }, { Step::auditionOn },
            { Step::destroy, [&] (const juce::String&) { EXPECT_EQ (lavFile(), lavOriginal()); } } });
}
