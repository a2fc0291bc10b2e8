#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace crv
{

/** Takes the corrected target from the renderer a block at a time, so that a long take is
    written out as it is made instead of held whole in the result. Used by one analysis. */
struct RenderSink
{
    virtual ~RenderSink() = default;

    /** Appends frames 0 .. count - 1 of block to the output; false when they could not be kept. */
    virtual bool write (const juce::AudioBuffer<float>& block, int count) = 0;

    /** Reads back frames first .. first + count - 1 of what was written into channels and frames
        0 .. count - 1 of into; false when they could not be read. */
    virtual bool read (juce::AudioBuffer<float>& into, int first, int count) = 0;
};

} // namespace crv
