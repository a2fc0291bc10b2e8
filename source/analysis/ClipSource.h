#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace crv
{

/** Reads blocks of one clip's samples from where they are kept (a long take's file), so that
    the analysis holds a few blocks instead of the whole take. Used by one analysis at a time. */
struct ClipBlockReader
{
    virtual ~ClipBlockReader() = default;

    /** Fills channels 0 .. into's channel count - 1 of into, frames 0 .. count - 1, with the
        clip's frames first .. first + count - 1 (all inside the clip); false when they could
        not be read. */
    virtual bool read (juce::AudioBuffer<float>& into, int first, int count) = 0;
};

/** The samples of a clip that does not hold them in its buffer. Shared by every analysis of the
    clip; each opens its own reader, so analyses on several threads never share one. */
struct ClipSource
{
    virtual ~ClipSource() = default;

    virtual int numChannels() const = 0;
    virtual int numFrames() const = 0;

    /** How many frames an analysis holds and reads at a time. */
    virtual int blockFrames() const { return 1 << 17; }   // 2.7 s at 48 kHz, 1 MiB of stereo

    /** A new reader; throws when the samples cannot be reached any more. */
    virtual std::unique_ptr<ClipBlockReader> open() const = 0;
};

} // namespace crv
