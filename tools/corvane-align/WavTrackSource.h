#pragma once

#include "ClipSource.h"
#include "PolyWav.h"

namespace crv::align
{

/** One track of a poly WAV file, read by blocks when the analysis needs it: each track of an
    hour-long 8-track take costs a block of memory per reader instead of the whole track. */
class WavTrackSource : public ClipSource
{
public:
    /** facts describe the file as it was checked; channel is 0-based. */
    WavTrackSource (const juce::File& file, const WavFacts& facts, int channel);

    int numChannels() const override { return 1; }
    int numFrames() const override { return (int) facts.frames; }

    /** Throws std::runtime_error when the file cannot be opened again. */
    std::unique_ptr<ClipBlockReader> open() const override;

private:
    juce::File file;
    WavFacts facts;
    int channel = 0;
};

} // namespace crv::align
