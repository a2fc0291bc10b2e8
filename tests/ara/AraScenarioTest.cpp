// Everyday work in ARA mode: audition, host state restores, apply and revert, with what the
// renderer plays and what the status says checked after every step.
#include "AraTestSession.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

using namespace crv;

namespace
{
    // The scenario expects this text from the revert that follows an apply and rejects it from the
    // two reverts that have nothing applied.
    const juce::String restored = "Original audio restored.";

    /** A boom and a lavalier region at 1 s; the lavalier region covers 0.25 .. 0.75 s of its source. */
    struct AraScenario : test::AraSession
    {
        // The sources are 44100 samples long, while corrected has 22050, the 0.5 s of the region
        // at 44100 Hz.
        juce::AudioBuffer<float> boom = test::noise (1, 44100, 0.4f, 3), lav = test::noise (1, 44100, 0.4f, 4);
        juce::AudioBuffer<float> corrected = test::noise (1, 22050, 0.2f, 9);

        AraScenario()
        {
            {
                // The inner block ends the cycle's lifetime before bindAndPrepare() runs, so the
                // regions are in place by then.
                const test::AraHost::EditCycle cycle (host);
                const int seqBoom = host.addSequence ("Boom"), seqLav = host.addSequence ("Lavalier");
                host.addRegion (host.addModification (host.addSource (boom, 44100.0, "src-boom"), "mod-boom"), seqBoom, { 0.25, 0.5, 1.0 });
                host.addRegion (host.addModification (host.addSource (lav, 44100.0, "src-lav"), "mod-lav"), seqLav, { 0.25, 0.5, 1.0 });
            }
            bindAndPrepare();
        }

        /** What the renderer plays for the lavalier: 1 corrected, 0 original, -1 neither. */
        int lavalierPlays()
        {
            // The boom region starts 0.25 s into its source, which is sample 11025. Subtracting
            // the boom from there leaves the lavalier's share of the mix.
            auto out = render (1.0, 22050);
            out.addFrom (0, 0, boom, 0, 11025, 22050, -1.0f);
            float toCorrected = 0.0f, toOriginal = 0.0f;
            for (int i = 0; i < 22050; ++i)
            {
                toCorrected = std::max (toCorrected, std::abs (out.getSample (0, i) - corrected.getSample (0, i)));
                toOriginal = std::max (toOriginal, std::abs (out.getSample (0, i) - lav.getSample (0, 11025 + i)));
            }
            // Both distances are peaks over the whole region, so one stray sample, or a blend of
            // the two signals, gives -1.
            return toCorrected < 1e-5f ? 1 : toOriginal < 1e-5f ? 0 : -1;
        }

        void restoreState (bool defaults)
        {
            // With defaults the state comes from a fresh processor and acts as a reset. Otherwise
            // the processor gets its own state back, as on saving and reopening.
            juce::MemoryBlock state;
            if (defaults)
                Processor().getStateInformation (state);
            else
                processor->getStateInformation (state);
            processor->setStateInformation (state.getData(), (int) state.getSize());
            ProcessorTestAccess::tick (*processor);
        }
    };
}

TEST (AraScenario, WhatPlaysFollowsTheSessionThroughAuditionRestoreApplyAndRevert)
{
    AraScenario s;
    auto& p = *s.processor;
    p.capture (true);
    // This has to be an ASSERT, because getClips()[1] is read just below.
    ASSERT_EQ (p.getClips().size(), 2u) << p.getStatus();
    AlignmentResult result;
    result.target = p.getClips()[1];
    result.rendered = s.corrected;
    ProcessorTestAccess::setResults (p, { result });

    // The steps share one session and depend on their order: each starts from what the previous
    // one left, and the last revert needs the apply from two steps earlier.
    struct Step { const char* name; std::function<void()> act; };
    const std::vector<Step> steps {
        { "revert with nothing applied", [&] { p.revert(); EXPECT_NE (p.getStatus(), restored); } },
        { "Aligned", [&] { p.audition (true); } },
        { "reset the plug-in", [&] { s.restoreState (true); EXPECT_FALSE (p.isCorrectionActive()); } },
        { "revert after the reset", [&] { p.revert(); EXPECT_NE (p.getStatus(), restored); } },
        { "capture, Aligned and apply again", [&]
          {
              p.capture (true);
              AlignmentResult again;
              again.target = p.getClips()[1];
              again.rendered = s.corrected;
              ProcessorTestAccess::setResults (p, { again });
              p.audition (true);
              p.apply();
          } },
        { "save and restore", [&] { s.restoreState (false); EXPECT_TRUE (p.isApplied()); } },
        { "revert", [&] { p.revert(); EXPECT_EQ (p.getStatus(), restored); } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.act();
        // The expected value is 1 or 0, so a result of -1 fails in every step.
        EXPECT_EQ (s.lavalierPlays(), p.isCorrectionActive() ? 1 : 0) << p.getStatus();
    }
}
