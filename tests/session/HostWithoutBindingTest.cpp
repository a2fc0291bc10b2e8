// A host that binds neither REAPER nor an ARA document (an AAX host, or any plain VST3 host): the
// shared session takes the sidechain path for every capture and its transport requests go nowhere.

#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

using namespace crv;
using crv::test::pumpUntil;

namespace
{
const juce::String noSidechain = "Enable the Reference sidechain and route your primary microphone to it first.";
const juce::String capturing = "Capturing up to 30 seconds. Play dialogue, then press Stop capture.";

juce::AudioProcessor::BusesLayout layout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& reference,
                                          const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses = { in, reference };
    l.outputBuses = { out };
    return l;
}
} // namespace

TEST (HostWithoutBinding, EveryCaptureTakesTheSidechainPath)
{
    for (const bool araDocument : { false, true })
    {
        SCOPED_TRACE (araDocument ? "capture (true)" : "capture (false)");
        Processor processor;
        test::SimulatedHost host (processor, 48000.0);
        host.target = test::noise (2, 48000 * 4, 0.5f, 1);
        host.reference = test::noise (1, 48000 * 4, 0.5f, 2);
        ASSERT_FALSE (processor.getReaperHost().isAvailable());
        ASSERT_FALSE (processor.isDocumentBound());

        // Without the side-chain connected there is nothing to capture from.
        ASSERT_TRUE (host.configure (2, 0, 512));
        processor.capture (araDocument);
        EXPECT_EQ (processor.getStatus(), noSidechain);
        EXPECT_EQ (processor.getSourceMode(), SourceMode::sidechain);
        EXPECT_FALSE (processor.isCapturing());

        // A mono side-chain on a stereo track: the capture records, in sidechain mode.
        ASSERT_TRUE (host.configure (2, 1, 512));
        processor.capture (araDocument);
        EXPECT_EQ (processor.getStatus(), capturing);
        EXPECT_EQ (processor.getSourceMode(), SourceMode::sidechain);
        EXPECT_TRUE (processor.isCapturing());

        host.render (48000, 24000, 512);
        processor.capture (araDocument);   // Stop capture
        ASSERT_TRUE (pumpUntil ([&] { return ProcessorTestAccess::capturedSamples (processor) < 0; }));
        ASSERT_EQ (processor.getClips().size(), 2u) << processor.getStatus();

        // Apply is heard only through the real-time replay.
        ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto)
        {
            AlignmentResult r;
            r.target = target;
            r.rendered.makeCopyOf (target->audio);
            return r;
        });
        processor.analyze();
        ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }));
        processor.apply();
        EXPECT_EQ (processor.getStatus(), "Alignment applied. Revert restores the original.");

        // The transport requests have nothing to drive and change nothing.
        processor.togglePlayback();
        processor.locate (1.0, 1, false);
        processor.setTimeSelection (1.0, 2.0);
        EXPECT_EQ (processor.getStatus(), "Alignment applied. Revert restores the original.");
        EXPECT_TRUE (processor.isApplied());
    }
}

TEST (HostWithoutBinding, LayoutsWithAMonoSideChainAreAccepted)
{
    // The stem pairs an AAX host asks about: mono and stereo, each with the side-chain absent or
    // mono. A main output unlike the main input is never offered.
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto none = juce::AudioChannelSet::disabled();
    const struct { juce::AudioChannelSet in, reference, out; bool accepted; } cases[] = {
        { mono, none, mono, true },     { mono, mono, mono, true },
        { stereo, none, stereo, true }, { stereo, mono, stereo, true },
        { mono, mono, stereo, false },  { stereo, mono, mono, false },
    };

    Processor processor;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.in.getDescription() + " / " + c.reference.getDescription() + " -> " + c.out.getDescription()).toStdString());
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout (c.in, c.reference, c.out)), c.accepted);
    }
}
