#pragma once

#include "AraDocument.h"
#include "AraSourceReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#if JucePlugin_Enable_ARA

#include <map>

namespace crv
{

/** The playback renderer: plays each assigned region's corrected samples wherever a segment of its
    modification covers it, and the region's source audio elsewhere.

    Each region reads its source through a read-ahead reader of its own: a reader buffers only
    ahead of its last read, so two regions of one take sounding together, far apart in the take,
    would evict each other's audio from a shared one. A region that is not sounding keeps its
    reader parked where it will next be read (its start, or the stopped play position inside it).

    Threads: processBlock runs on the audio thread, only tries the render side of the document's
    lock and allocates nothing; a block it cannot render is silent. prepareToPlay, releaseResources
    and the 5 Hz reader refresh run on the message thread. The refresh makes new readers under the
    read side (renderers keep playing), takes the write side only to swap the reader map in, and
    lets the readers no region needs go after it has let the lock go. */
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

    /** Makes a read-ahead reader for every assigned region whose source is sample-accessible and
        drops the readers of regions no longer assigned. Message thread. */
    void refreshReaders();

    /** Source frames the scratch buffer holds for one region in one block. */
    int scratchLength() const noexcept { return scratch.getNumSamples(); }
    bool hasReaderFor (juce::ARAPlaybackRegion* region) const { return readers.count (region) != 0; }

private:
    struct RegionReader
    {
        juce::ARAAudioSource* source = nullptr;
        std::unique_ptr<juce::BufferingAudioReader> reader;
        juce::int64 lastReadStart = -1;   // source frame of the last read; audio thread only
    };

    void timerCallback() override { refreshReaders(); }
    bool readersNeedChange() const;
    void renderRegion (juce::ARAPlaybackRegion& region, juce::AudioBuffer<float>& buffer,
                       double blockStart, double blockEnd, bool playing, bool realtime) noexcept;

    Document* document;
    double sampleRate = 48000.0;
    int maxBlockSize = 512;
    int numChannels = 2;
    juce::AudioBuffer<float> scratch;
    juce::AudioBuffer<float> parkScratch { 2, 1 };
    // Shared so that a refresh can build the next map beside the one that plays.
    using ReaderMap = std::map<juce::ARAPlaybackRegion*, std::shared_ptr<RegionReader>>;
    ReaderMap readers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Renderer)
};

} // namespace crv

#endif
