#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace crv
{

/** The processor's side of an ARA binding. The framework's ARA extension needs the ARA SDK, which
    this build does not have, so this stands in with the same calls: nothing is ever bound, and
    the ARA renderer never produces a block. */
class AraProcessorExtension
{
public:
    virtual ~AraProcessorExtension() = default;

    bool isBoundToARA() const noexcept { return false; }

    void prepareToPlayForARA (double, int, int, juce::AudioProcessor::ProcessingPrecision) {}
    void releaseResourcesForARA() {}

    /** Returns true when the ARA playback renderer produced the block. Real-time safe. */
    bool processBlockForARA (juce::AudioBuffer<float>&, bool /*isRealtime*/,
                             const juce::Optional<juce::AudioPlayHead::PositionInfo>&) noexcept
    {
        return false;
    }

    /** The playback renderer's bypass flag, set around a bypassed block. */
    void setRendererBypassed (bool) noexcept {}
};

} // namespace crv
