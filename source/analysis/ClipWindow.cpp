/*
 * Gives random access to a clip's samples, whether they lie in its buffer or come from a source in
 * blocks. The read functions work out which frames they need, get a buffer holding them from the
 * window, and subtract the offset it reports to turn clip frames into buffer frames. A later load
 * may refill that same buffer, so its pointers serve only until the next one. Failed reads yield
 * zeros and set readFailed.
 */
#include "ClipWindow.h"
#include "SincKernel.h"

#include <algorithm>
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
    // A clip without a source is handed out whole, so its offset stays 0.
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
        // Reaches at least to last, even for a request longer than a block, but not past the
        // clip's end. With blocks of 131072, a read at 200000 starts at 183616.
        length = std::min (frames - start, std::max (blockFrames, last - start + 1));
        block.setSize (channels, length, false, false, true);
        if (reader == nullptr || ! reader->read (block, start, length))
        {
            readFailed = true;
            // start and length stay set, so later reads inside this range get the zeros without
            // another attempt.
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
    // Position 10.25 needs frames -5 to 26; a partial overlap like this goes on, clamped to 0 to
    // 26.
    if (last < 0 || first >= window.numFrames())
        return 0.0;

    int offset = 0;
    const auto& buffer = window.cover ((int) std::max<juce::int64> (first, 0),
                                       (int) std::min<juce::int64> (last, window.numFrames() - 1), offset);
    return sincRead (buffer, channel, position - offset);
}

void sincReadRun (ClipWindow& window, int channel, const double* positions, double* values, int count) noexcept
{
    const auto& table = kernelTable();
    int k = 0;
    for (; k + 4 <= count; k += 4)
    {
        const double* p = positions + k;
        double lo = p[0], hi = p[0];
        bool inside = true;
        for (int l = 0; l < 4; ++l)
        {
            inside = inside && std::isfinite (p[l]) && std::abs (p[l]) <= 4.0e9;
            lo = std::min (lo, p[l]);
            hi = std::max (hi, p[l]);
        }
        const double firstFrame = std::floor (lo) - 15, lastFrame = std::floor (hi) + 16;
        // The span limit lets one cover call hold the taps of all four reads; positions far apart
        // are read singly.
        inside = inside && firstFrame >= 0 && lastFrame < window.numFrames() && lastFrame - firstFrame < 256;
        const float* samples[4] {};
        const double* weights[4] {};
        if (inside)
        {
            int offset = 0;
            const auto& buffer = window.cover ((int) firstFrame, (int) lastFrame, offset);
            inside = channel < buffer.getNumChannels();
            for (int l = 0; l < 4 && inside; ++l)
            {
                const double q = p[l] - offset;
                const double whole = std::floor (q);
                const double fraction = q - whole;
                const int first = (int) whole - 15;
                inside = fraction >= 1e-12 && first >= 0 && first + sincKernelTaps <= buffer.getNumSamples();
                // Rounds to the nearest of 1025 rows: 0.25 gives row 256, and 0.9999 gives row
                // 1024.
                const int row = juce::jlimit (0, 1024, (int) std::floor (fraction * 1024.0 + 0.5));
                weights[l] = table[(size_t) row].data();
                samples[l] = buffer.getReadPointer (channel) + (inside ? first : 0);
            }
        }
        if (! inside)
        {
            // One unsuitable position sends all four through the single read, which handles clip
            // edges and whole-sample positions.
            for (int l = 0; l < 4; ++l)
                values[k + l] = sincReadAt (window, channel, p[l]);
            continue;
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int tap = 0; tap < sincKernelTaps; ++tap)
        {
            s0 += weights[0][tap] * samples[0][tap];
            s1 += weights[1][tap] * samples[1][tap];
            s2 += weights[2][tap] * samples[2][tap];
            s3 += weights[3][tap] * samples[3][tap];
        }
        // Stored after all four sums are done, so values may be the same array as positions.
        values[k] = s0, values[k + 1] = s1, values[k + 2] = s2, values[k + 3] = s3;
    }
    // The last one to three positions, too few for a group.
    for (; k < count; ++k)
        values[k] = sincReadAt (window, channel, positions[k]);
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
