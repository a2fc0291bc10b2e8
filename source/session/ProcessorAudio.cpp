#include "Processor.h"
#include "SincKernel.h"

#include <cmath>

namespace crv
{

namespace
{
    /** Counts an audio callback in callbacksInFlight for its whole duration, so the message
        thread never frees an object the callback may still hold. */
    struct InFlight
    {
        explicit InFlight (std::atomic<int>& c) noexcept : counter (c) { ++counter; }
        ~InFlight() { --counter; }
        std::atomic<int>& counter;
    };
}

//==============================================================================
void Processor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    // A host that reports no usable rate keeps the last one: capture lengths and replay times
    // divide by it.
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;

    // Builds the process-wide sinc table here rather than in the first replayed block.
    juce::AudioBuffer<float> silence (1, 32);
    silence.clear();
    juce::ignoreUnused (sincRead (silence, 0, 16.5));

    // The ARA renderer plays at the rate the processor keeps, so both agree on block times.
    prepareToPlayForARA (sampleRate, maximumExpectedSamplesPerBlock,
                         getMainBusNumOutputChannels(), getProcessingPrecision());
}

void Processor::releaseResources()
{
    releaseResourcesForARA();
}

void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const InFlight inFlight (callbacksInFlight);
    const juce::ScopedNoDenormals noDenormals;

    BlockTime time;
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;

    if (auto* head = getPlayHead())
        position = head->getPosition();

    if (position.hasValue())
    {
        time.playing = position->getIsPlaying();
        hostPlaying = time.playing;

        if (auto seconds = position->getTimeInSeconds(); seconds.hasValue())
        {
            time.seconds = *seconds;
            playheadSeconds = time.seconds;
            time.timed = true;
        }
    }

    if (processBlockForARA (buffer, isRealtime(), position.hasValue() ? *position : juce::AudioPlayHead::PositionInfo()))
        return;

    currentPath().processBlock (buffer, time);
}

void Processor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The renderer still plays the regions, uncorrected, at the host's play position.
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* head = getPlayHead())
        position = head->getPosition();

    ara::setRendererBypassed (*this, true);
    const bool produced = processBlockForARA (buffer, isRealtime(), position.hasValue() ? *position : juce::AudioPlayHead::PositionInfo());
    ara::setRendererBypassed (*this, false);

    if (! produced)
        juce::AudioProcessor::processBlockBypassed (buffer, midi);
}

} // namespace crv
