#pragma once

#include "Clip.h"

#include <algorithm>
#include <memory>

namespace crv
{

/** One analysis's view of a clip's samples. A clip that holds its samples is read in place; a
    clip with a source is read through a block of it that moves with the reads, so a long take
    costs a block of memory, not the whole take. Reads give the same values either way. Private
    to one thread. */
class ClipWindow
{
public:
    ClipWindow() = default;
    explicit ClipWindow (const Clip& clipToRead);

    /** A buffer that holds the clip's frames first .. last (clamped to the clip, which must leave
        at least one) at their own places less offset, and no frame of the clip outside them that
        a read of first .. last could reach, so a read of the buffer at (position - offset) is a
        read of the clip at position. */
    const juce::AudioBuffer<float>& cover (int first, int last, int& offset)
    {
        // Inline for the reads a block already holds: nearly all of them, millions a take.
        if (clip != nullptr && clip->source == nullptr)
        {
            offset = 0;
            return clip->audio;
        }
        if (clip != nullptr && std::max (first, 0) >= start && std::min (last, frames - 1) < start + length)
        {
            offset = start;
            return block;
        }
        return load (first, last, offset);
    }

    /** True once a block could not be read from the source (its frames then read as silence). */
    bool failed() const noexcept { return readFailed; }

    int numFrames() const noexcept { return frames; }
    int numChannels() const noexcept { return channels; }

private:
    const juce::AudioBuffer<float>& load (int first, int last, int& offset);

    const Clip* clip = nullptr;
    std::unique_ptr<ClipBlockReader> reader;
    juce::AudioBuffer<float> block;
    int frames = 0, channels = 0;
    int start = 0, length = 0;       // the clip frames the block holds
    bool readFailed = false;
};

/** sincRead of the clip's samples, through the window. */
double sincReadAt (ClipWindow& window, int channel, double position) noexcept;

/** sincReadAt at count positions into values, each the very value of its own read; four at a
    time where four lie inside one block, their sums kept apart so that none waits on another. */
void sincReadRun (ClipWindow& window, int channel, const double* positions, double* values, int count) noexcept;

/** One sample of the clip; 0 outside it or for a channel it does not have. */
double sampleAt (ClipWindow& window, int channel, juce::int64 index) noexcept;

} // namespace crv
