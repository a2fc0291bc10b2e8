// The built Corvane.vst3 through the framework's VST3 hosting: the layouts it accepts, and a
// state holding an applied correction that replays on the timeline with no capture or analysis.

#include "PluginHost.h"
#include "ReplayExpectations.h"
#include "SimulatedHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

using crv::test::PluginHost;

namespace
{

using Set = juce::AudioChannelSet;

juce::String describe (const Set& set)
{
    return set.isDisabled() ? juce::String ("disabled") : set.getDescription();
}

/** A state blob as the plug-in writes it after Apply: one corrected stereo target at 1 s. */
juce::MemoryBlock appliedBlob (const juce::AudioBuffer<float>& corrected)
{
    crv::AlignmentResult result;
    result.target = crv::test::makeClip (crv::test::noise (2, corrected.getNumSamples(), 0.1f, 1), 48000.0, 1.0, "Target");
    result.rendered.makeCopyOf (corrected);
    const std::vector<crv::AlignmentResult> results { std::move (result) };

    juce::MemoryBlock blob;
    crv::StateBlob::write (blob, { 50.0, true, -1 }, "Primary / Reference", &results);
    return blob;
}

/** The framework host's state envelope around the plug-in's own bytes. */
juce::MemoryBlock hostStateHolding (const juce::MemoryBlock& blob)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (blob.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary (state, wrapped);
    return wrapped;
}

/** The plug-in's own bytes inside the host's state envelope. */
juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock wrapped, component;
    plugin.getStateInformation (wrapped);
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (wrapped.getData(), (int) wrapped.getSize()))
        if (auto* child = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());
    return component;
}

} // namespace

TEST (PluginStateReplay, AcceptsMatchingMonoOrStereoWithAnyReference)
{
    auto plugin = PluginHost::createInstance();
    ASSERT_NE (plugin, nullptr);
    const auto original = plugin->getBusesLayout();

    // Main buses stay enabled here: VST3 lets a host deactivate any bus, and the framework's
    // wrapper then feeds silence instead of asking the plug-in.
    const Set mains[] = { Set::mono(), Set::stereo(), Set::createLCR(), Set::quadraphonic(), Set::create5point1() };
    const Set references[] = { Set::disabled(), Set::mono(), Set::stereo(), Set::createLCR() };
    int accepted = 0;

    for (const auto& in : mains)
        for (const auto& out : mains)
            for (const auto& reference : references)
            {
                SCOPED_TRACE ("in " + describe (in) + ", out " + describe (out) + ", reference " + describe (reference));

                juce::AudioProcessor::BusesLayout layout;
                layout.inputBuses.add (in);
                layout.inputBuses.add (reference);
                layout.outputBuses.add (out);

                const bool expected = in == out && (out == Set::mono() || out == Set::stereo())
                                      && (reference.isDisabled() || reference == Set::mono() || reference == Set::stereo());
                EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), expected);
                EXPECT_EQ (plugin->setBusesLayout (layout), expected);
                if (expected)
                {
                    ++accepted;
                    EXPECT_TRUE (plugin->getBusesLayout() == layout);
                }
                ASSERT_TRUE (plugin->setBusesLayout (original));
            }

    EXPECT_EQ (accepted, 6);
    EXPECT_EQ (plugin->getLatencySamples(), 0);
}

TEST (PluginStateReplay, AStateWithAnAppliedCorrectionReplaysOnTheTimeline)
{
    auto plugin = PluginHost::createInstance (48000.0, 512);
    ASSERT_NE (plugin, nullptr);

    const auto corrected = crv::test::noise (2, 24000, 0.3f, 7);
    const auto blob = appliedBlob (corrected);
    plugin->setStateInformation (hostStateHolding (blob).getData(), (int) hostStateHolding (blob).getSize());

    // Saved again through the interface, the plug-in's part starts with the same bytes (the
    // framework appends its own data after them).
    const auto component = componentStateOf (*plugin);
    ASSERT_GE (component.getSize(), blob.getSize());
    EXPECT_EQ (juce::MemoryBlock (component.getData(), blob.getSize()), blob);

    crv::test::SimulatedHost host (*plugin, 48000.0);
    host.target = crv::test::noise (2, 48000 * 3, 0.5f, 11);
    host.reference = crv::test::noise (2, 48000 * 3, 0.5f, 12);
    const auto input = crv::test::timelineOf (host.target);
    const juce::int64 first = 24000, begin = 48000, end = begin + 24000;

    // Every accepted layout with the sidechain on; a mono output takes the first corrected channel.
    const struct { int main, reference; } layouts[] = { { 2, 1 }, { 2, 2 }, { 1, 1 }, { 1, 2 } };
    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (juce::String (layout.main) + " in/out, reference " + juce::String (layout.reference));
        ASSERT_TRUE (host.configure (layout.main, layout.reference, 512));
        EXPECT_EQ (plugin->getLatencySamples(), 0);

        for (int blockSize : { 512, 511, 97 })
        {
            SCOPED_TRACE ("block size " + juce::String (blockSize));
            EXPECT_TRUE (crv::test::playsCorrectedStretch (host.render (first, 72000, blockSize), first, begin, end, input,
                                                           crv::test::correctionOf (corrected, begin)));
        }

        // With the transport stopped the input passes, even inside the corrected stretch.
        EXPECT_TRUE (crv::test::passesInput (host.render (first, 72000, 512, { true, false, true }), first, input));
    }

    // Silence in gives silence out wherever nothing is replayed.
    ASSERT_TRUE (host.configure (2, 1, 512));
    host.target.clear();
    const auto output = host.render (first, 72000, 512);
    EXPECT_TRUE (crv::test::playsCorrectedStretch (output, first, begin, end, input, crv::test::correctionOf (corrected, begin)));
    EXPECT_EQ (output.getMagnitude (0, (int) (begin - first)), 0.0f);
    EXPECT_EQ (output.getMagnitude ((int) (end - first), (int) (first + 72000 - end)), 0.0f);
}

TEST (PluginStateReplay, AMalformedStateChangesNothing)
{
    auto plugin = PluginHost::createInstance (48000.0, 512);
    ASSERT_NE (plugin, nullptr);

    const auto corrected = crv::test::noise (2, 4800, 0.3f, 7);
    const auto blob = appliedBlob (corrected);
    plugin->setStateInformation (hostStateHolding (blob).getData(), (int) hostStateHolding (blob).getSize());
    const auto before = componentStateOf (*plugin);

    // Cut short by one byte: the restore must be ignored, and the correction keeps replaying.
    juce::MemoryBlock cut (blob.getData(), blob.getSize() - 1);
    plugin->setStateInformation (hostStateHolding (cut).getData(), (int) hostStateHolding (cut).getSize());
    EXPECT_EQ (componentStateOf (*plugin), before);

    crv::test::SimulatedHost host (*plugin, 48000.0);
    host.target = crv::test::noise (2, 48000 * 2, 0.5f, 11);
    host.reference = crv::test::noise (1, 48000 * 2, 0.5f, 12);
    ASSERT_TRUE (host.configure (2, 1, 512));
    EXPECT_TRUE (crv::test::playsCorrectedStretch (host.render (24000, 48000, 512), 24000, 48000, 52800,
                                                   crv::test::timelineOf (host.target),
                                                   crv::test::correctionOf (corrected, 48000)));
}
