// Everyday work in the sidechain and ARA modes: sequences of user actions, with what the plug-in
// plays, what a saved state brings back and what the status says checked after every step.
#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

using namespace crv;
using crv::test::pumpUntil;

namespace
{
    // Also used in the negative: a revert that had nothing to take back must not claim this.
    const juce::String restored = "Original audio restored.";

    enum class Step { analyze, auditionOn, auditionOff, apply, revert, saveAndRestore, resetPlugIn,
                      analyzeWithOtherPrimary, closeWindow, destroy };

    // Gives the step's name to the trace of a failed check, in the words of the user's action. The
    // last return is reached only by a value outside the enumeration.
    const char* nameOf (Step step)
    {
        switch (step)
        {
            case Step::analyze: return "analyze";
            case Step::auditionOn: return "Aligned";
            case Step::auditionOff: return "Original";
            case Step::apply: return "apply";
            case Step::revert: return "revert";
            case Step::saveAndRestore: return "save and restore the state";
            case Step::resetPlugIn: return "reset the plug-in (default state)";
            case Step::analyzeWithOtherPrimary: return "re-analyze with another primary";
            case Step::closeWindow: return "close the window";
            case Step::destroy: return "destroy the plug-in";
        }
        return "?";
    }

    // One step and an optional extra check. Without one the function stays empty, and play() tests
    // for that before calling it.
    struct Expect
    {
        Step step;
        std::function<void (Processor&)> check = {};
    };

    std::unique_ptr<Processor> makeProcessor()
    {
        auto p = std::make_unique<Processor>();
        ProcessorTestAccess::setAnalysisFunction (*p, [] (auto&, ClipPtr target, auto&, auto&, auto)
        {
            AlignmentResult r;
            r.target = target;
            r.rendered.makeCopyOf (target->audio);
            return r;
        });
        return p;
    }

    /** True when a playing block at the clips' timeline position comes out with the corrected
        target instead of the (silent) input. */
    bool playsCorrection (Processor& p)
    {
        // The play head is a local, so it has to be taken from the processor before the function
        // returns. The block is cleared first: any level above zero can then come from the
        // correction alone.
        test::TransportPlayHead head;
        p.setPlayHead (&head);
        p.prepareToPlay (48000.0, 256);
        juce::AudioBuffer<float> block (2, 256);
        block.clear();
        juce::MidiBuffer midi;
        p.processBlock (block, midi);
        p.setPlayHead (nullptr);
        return block.getMagnitude (0, 256) > 0.0f;
    }

    struct SidechainScenarioTest : ::testing::Test
    {
        SidechainScenarioTest()
        {
            ProcessorTestAccess::setClips (*processor, { clipOn ("Boom", 1), clipOn ("Lav", 2) });
        }

        static ClipPtr clipOn (const juce::String& label, int seed)
        {
            return test::makeClip (test::noise (1, 4800, 0.1f, seed), 48000.0, 0.0, label);
        }

        // Carries out one user action. A failed wait returns from here and not from the sequence,
        // which is why play() looks for a fatal failure after each step.
        void run (Step step)
        {
            switch (step)
            {
                case Step::analyze:
                    processor->analyze();
                    ASSERT_TRUE (pumpUntil ([&] { return ! processor->isAnalysing() && ! processor->getResults().empty(); }))
                        << processor->getStatus();
                    break;
                case Step::auditionOn: processor->audition (true); break;
                case Step::auditionOff: processor->audition (false); break;
                case Step::apply: processor->apply(); break;
                case Step::revert: processor->revert(); break;
                case Step::saveAndRestore: ProcessorTestAccess::saveAndRestore (*processor); break;
                case Step::resetPlugIn: ProcessorTestAccess::saveAndRestore (*processor, true); break;
                case Step::analyzeWithOtherPrimary:
                    // Swaps between the two labels, so repeated steps really do change the
                    // primary. With a correction applied the change is refused; no analysis
                    // follows then, and the refusal stays in the status for the step's check to
                    // read.
                    processor->setPrimaryTrack (processor->getPrimaryTrack() == "Boom" ? "Lav" : "Boom");
                    if (! processor->isApplied())
                        run (Step::analyze);
                    break;
                case Step::closeWindow:
                    // Closing the window ends an audition but leaves an applied correction
                    // playing, and it does not touch a running analysis.
                    if (! processor->isApplied() && ! processor->isAnalysing())
                        processor->audition (false);
                    break;
                // Afterwards checkInvariants() returns early, but a check given with this step
                // would be handed a null processor. It therefore has to be the last step and go
                // without one.
                case Step::destroy: processor.reset(); break;
            }
        }

        void checkInvariants()
        {
            if (processor == nullptr)
                return;

            // Processes a real block instead of trusting the flag, so a replay left running after
            // the session was reset shows up here.
            const bool audible = playsCorrection (*processor);
            EXPECT_EQ (audible, processor->isCorrectionActive()) << "what plays is not what the session says";
            // Audition sets no status: the claim is the revert's own.
            if (lastStep == Step::revert && processor->getStatus() == restored)
            {
                EXPECT_FALSE (audible);
            }

            // A new instance given the saved state plays what this one plays once applied.
            juce::MemoryBlock state;
            processor->getStateInformation (state);
            auto other = makeProcessor();
            other->setStateInformation (state.getData(), (int) state.getSize());
            // The tick lets the new instance adopt the restored state, as its timer would in a
            // host.
            ProcessorTestAccess::tick (*other);
            EXPECT_EQ (other->isApplied(), processor->isApplied());
            EXPECT_EQ (playsCorrection (*other), processor->isApplied());
        }

        void play (const std::vector<Expect>& sequence)
        {
            for (const auto& [step, check] : sequence)
            {
                SCOPED_TRACE (nameOf (step));
                // Set before the step runs, because checkInvariants() judges the status by it. The
                // nested analysis in analyzeWithOtherPrimary calls run() directly and leaves it
                // unchanged.
                lastStep = step;
                run (step);
                checkInvariants();
                if (check)
                    check (*processor);
                if (HasFatalFailure())
                    return;
            }
        }

        // Created before the constructor's body runs, which already puts clips into it.
        std::unique_ptr<Processor> processor = makeProcessor();
        Step lastStep = Step::analyze;
    };
}

TEST_F (SidechainScenarioTest, AnAuditionEndsWithARestoreAndRevertSaysWhenThereIsNothingToRevert)
{
    // The two reverts have nothing to take back for different reasons: at first nothing has been
    // analyzed, and at the end the reset has already finished the audition.
    play ({ { Step::revert, [] (Processor& p) { EXPECT_NE (p.getStatus(), restored); } },
            { Step::analyze }, { Step::auditionOn },
            { Step::resetPlugIn, [] (Processor& p) { EXPECT_FALSE (p.isCorrectionActive()); } },
            { Step::revert, [] (Processor& p) { EXPECT_NE (p.getStatus(), restored); } } });
}

TEST_F (SidechainScenarioTest, AnAppliedCorrectionSurvivesItsOwnStateAndRevertEndsIt)
{
    // The new primary drops the first audition and its results, so apply keeps the second
    // analysis. From there the correction has to survive a refused change, its own saved state and
    // the closed window, until revert ends it.
    play ({ { Step::analyze }, { Step::auditionOn }, { Step::analyzeWithOtherPrimary }, { Step::apply },
            { Step::analyzeWithOtherPrimary, [] (Processor& p)
              { EXPECT_EQ (p.getStatus(), "Revert the current correction before changing analysis."); } },
            { Step::saveAndRestore, [] (Processor& p) { EXPECT_TRUE (p.isApplied()); } },
            { Step::closeWindow },
            { Step::revert, [] (Processor& p) { EXPECT_EQ (p.getStatus(), restored); } },
            // The restored results replay again without clips; closing the window silences them.
            { Step::auditionOn }, { Step::closeWindow }, { Step::destroy } });
}

TEST (CorrectionPaths, RevertWithNothingToRevertSaysSoInEveryMode)
{
    for (auto mode : { SourceMode::sidechain, SourceMode::ara })
    {
        Processor p;
        // Clips without an analysis: there is something to work on but no correction that could be
        // active, and the wording must be the same in both modes.
        ProcessorTestAccess::setClips (p, { test::makeClip (test::noise (1, 480, 0.1f), 48000.0, 0.0, "A"),
                                            test::makeClip (test::noise (1, 480, 0.1f), 48000.0, 0.0, "B") }, mode);
        p.revert();
        EXPECT_EQ (p.getStatus(), "Nothing to revert: the original audio is playing.") << (int) mode;
    }
}
