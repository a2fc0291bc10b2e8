#pragma once

#include "AraDocument.h"

#include <juce_audio_formats/juce_audio_formats.h>

#if JucePlugin_Enable_ARA

#include <map>

namespace crv
{

/** The playback renderer: plays each assigned region's corrected samples wherever a segment of its
    modification covers it, and the region's source audio elsewhere.

    Threads: processBlock runs on the audio thread, only tries the document's read lock and
    allocates nothing; prepareToPlay, releaseResources and the 5 Hz reader refresh run on the
    message thread under the write lock. */
class Renderer : public juce::ARAPlaybackRenderer,
                 private juce::Timer
{
public:
    Renderer (ARA::PlugIn::DocumentController* controller, Document& owner);
    ~Renderer() override;

    std::atomic<bool> bypassed { false };

    void prepareToPlay (double sampleRate, int maximumSamplesPerBlock, int numChannels,
                        juce::AudioProcessor::ProcessingPrecision precision,
                        AlwaysNonRealtime alwaysNonRealtime) override;
    void releaseResources() override;
    bool processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                       const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept override;
    using juce::ARAPlaybackRenderer::processBlock;

    /** Makes one read-ahead reader per sample-accessible source of the assigned regions and drops
        the readers of sources no region uses any more. Message thread. */
    void refreshReaders();

    /** Source frames the scratch buffer holds for one region in one block. */
    int scratchLength() const noexcept { return scratch.getNumSamples(); }
    bool hasReaderFor (juce::ARAAudioSource* source) const { return readers.count (source) != 0; }

private:
    void timerCallback() override { refreshReaders(); }
    void renderRegion (juce::ARAPlaybackRegion& region, juce::AudioBuffer<float>& buffer,
                       double blockStart, double blockEnd, bool realtime) noexcept;

    Document* document;
    double sampleRate = 48000.0;
    int maxBlockSize = 512;
    int numChannels = 2;
    juce::AudioBuffer<float> scratch;
    std::map<juce::ARAAudioSource*, std::unique_ptr<juce::BufferingAudioReader>> readers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Renderer)
};

} // namespace crv

#endif
