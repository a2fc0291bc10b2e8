#include "ClipWindow.h"
#include "SincKernel.h"

#include <cmath>

namespace crv
{

ClipWindow::ClipWindow (const Clip& clipToRead)
    : clip (&clipToRead), frames (clipToRead.numFrames()), channels (clipToRead.numChannels())
{
    if (clip->source == nullptr)
        return;

    try
    {
        reader = clip->source->open();
    }
    catch (const std::exception&)
    {
        reader = nullptr;
    }
    readFailed = reader == nullptr;
}

const juce::AudioBuffer<float>& ClipWindow::load (int first, int last, int& offset)
{
    offset = 0;
    if (clip == nullptr || clip->source == nullptr)
        return clip != nullptr ? clip->audio : block;

    first = std::max (first, 0);
    last = std::min (last, frames - 1);
    if (first <= last && (first < start || last >= start + length))
    {
        // Reads wander back a little (the renderer's rings, a delay curve that turns): a new
        // block starts an eighth of a block before the read that needed it.
        const int blockFrames = std::max (1, clip->source->blockFrames());
        start = std::max (0, first - blockFrames / 8);
        length = std::min (frames - start, std::max (blockFrames, last - start + 1));
        block.setSize (channels, length, false, false, true);
        if (reader == nullptr || ! reader->read (block, start, length))
        {
            readFailed = true;
            block.clear();
        }
    }

    offset = start;
    return block;
}

double sincReadAt (ClipWindow& window, int channel, double position) noexcept
{
    if (! std::isfinite (position) || std::abs (position) > 4.0e9)
        return 0.0;

    // Every tap sincRead can reach: the 32 around the position's whole sample.
    const double whole = std::floor (position);
    const auto first = (juce::int64) whole - 15, last = (juce::int64) whole + 16;
    if (last < 0 || first >= window.numFrames())
        return 0.0;

    int offset = 0;
    const auto& buffer = window.cover ((int) std::max<juce::int64> (first, 0),
                                       (int) std::min<juce::int64> (last, window.numFrames() - 1), offset);
    return sincRead (buffer, channel, position - offset);
}

double sampleAt (ClipWindow& window, int channel, juce::int64 index) noexcept
{
    if (index < 0 || index >= window.numFrames() || channel < 0 || channel >= window.numChannels())
        return 0.0;

    int offset = 0;
    const auto& buffer = window.cover ((int) index, (int) index, offset);
    return buffer.getSample (channel, (int) index - offset);
}

} // namespace crv
