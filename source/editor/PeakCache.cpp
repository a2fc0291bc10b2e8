/*
 * Reduces a clip's samples to one minimum and maximum per pixel column and turns those into bars.
 * updatePeaks compares the request with the entry: new sample data rebuilds the block summary and
 * the peak, while a changed view only recomputes the columns from them. waveformColumns reads the
 * finished entry, so updatePeaks has to run first. The bars show channel 0, but their scale comes
 * from the peak of all channels.
 */
#include "PeakCache.h"

#include <algorithm>
#include <cmath>

namespace crv
{

namespace
{
    // Compares the address and size of the data, not its content, so a buffer rewritten in place
    // counts as the same data.
    bool sameData (const PeakCacheEntry& e, const juce::AudioBuffer<float>& samples) noexcept
    {
        const void* data = samples.getNumChannels() > 0 ? samples.getReadPointer (0) : nullptr;
        return e.dataIdentity == data && e.dataSamples == samples.getNumSamples()
               && e.dataChannels == samples.getNumChannels();
    }

    void summarise (PeakCacheEntry& e, const juce::AudioBuffer<float>& samples)
    {
        const int n = samples.getNumSamples();
        e.dataIdentity = samples.getNumChannels() > 0 ? samples.getReadPointer (0) : nullptr;
        e.dataSamples = n;
        e.dataChannels = samples.getNumChannels();
        e.blocks.clear();

        float peak = 0.0f;
        // A buffer flagged as cleared is known to be silent, so the scan is skipped and the peak
        // stays 0.
        if (! samples.hasBeenCleared())
            for (int ch = 0; ch < samples.getNumChannels(); ++ch)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (samples.getReadPointer (ch), n);
                peak = std::max ({ peak, std::abs (range.getStart()), std::abs (range.getEnd()) });
            }
        // The floor keeps waveformColumns from dividing by zero for silent data; a non-finite peak
        // falls back to a scale of 1.
        e.peakNorm = std::isfinite (peak) ? std::max (peak, 0.000001f) : 1.0f;

        if (samples.getNumChannels() == 0)
            return;

        const float* data = samples.getReadPointer (0);
        // The extra one makes room for a partial last block: 600 samples make blocks of 256, 256
        // and 88.
        e.blocks.reserve ((size_t) (n / PeakCacheEntry::blockSize + 1));
        for (int start = 0; start < n; start += PeakCacheEntry::blockSize)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (data + start,
                                                                           std::min (PeakCacheEntry::blockSize, n - start));
            e.blocks.emplace_back (range.getStart(), range.getEnd());
        }
    }

    /** Minimum and maximum of channel 0 over [s0, s1), both starting from 0. */
    std::pair<float, float> extremes (const PeakCacheEntry& e, const float* data, int s0, int s1) noexcept
    {
        constexpr int B = PeakCacheEntry::blockSize;
        // Starting from 0 means lo <= 0 <= hi, so every bar reaches the centre line even where all
        // samples have the same sign.
        float lo = 0.0f, hi = 0.0f;

        auto scan = [&] (int from, int to)
        {
            for (int i = from; i < to; ++i)
            {
                lo = std::min (lo, data[i]);
                hi = std::max (hi, data[i]);
            }
        };

        // Rounds s0 up and s1 down to whole blocks. For 100 to 1000 this gives blocks 1 and 2,
        // with samples 100 to 255 and 768 to 999 scanned singly.
        const int firstWhole = (s0 + B - 1) / B, endWhole = s1 / B;
        // No whole block fits, as with 10 to 200, so the samples are read directly.
        if (firstWhole >= endWhole)
        {
            scan (s0, s1);
            return { lo, hi };
        }

        scan (s0, firstWhole * B);
        for (int b = firstWhole; b < endWhole; ++b)
        {
            lo = std::min (lo, e.blocks[(size_t) b].first);
            hi = std::max (hi, e.blocks[(size_t) b].second);
        }
        scan (endWhole * B, s1);
        return { lo, hi };
    }

    int toSample (double seconds, double sampleRate, int n) noexcept
    {
        const double s = seconds * sampleRate;
        // Limited before the cast to keep the conversion to int defined; updatePeaks then narrows
        // the result to 0 to n.
        return std::isfinite (s) ? (int) juce::jlimit (-1.0, (double) n + 1.0, s) : 0;
    }
}

bool updatePeaks (PeakCacheEntry& e, const PeakRequest& r)
{
    // An empty buffer replaces a null pointer, so both take the same path. A new entry has
    // dataSamples -1, which differs from the 0 here, so its first call still computes.
    static const juce::AudioBuffer<float> nothing;
    const auto& samples = r.samples != nullptr ? *r.samples : nothing;

    const bool dataChanged = ! sameData (e, samples);
    if (! dataChanged && e.clipIdentity == r.clipIdentity && e.viewStart == r.viewStart && e.viewEnd == r.viewEnd
        && e.firstColumn == r.x0 && e.lastColumn == r.x1 - 1 && e.xL == r.xL && e.drawingWidth == r.drawingWidth)
        return false;

    // Must come before the column loop, since extremes reads the blocks built here.
    if (dataChanged)
        summarise (e, samples);

    e.clipIdentity = r.clipIdentity;
    e.viewStart = r.viewStart;
    e.viewEnd = r.viewEnd;
    e.xL = r.xL;
    e.drawingWidth = r.drawingWidth;
    e.firstColumn = r.x0;
    e.lastColumn = r.x1 - 1;
    // Every column starts silent, so the early return below leaves nothing for waveformColumns to
    // draw.
    e.columns.assign ((size_t) std::max (r.x1 - r.x0, 0), { 0.0f, 0.0f });

    const int n = samples.getNumChannels() > 0 && r.sampleRate > 0.0 ? samples.getNumSamples() : 0;
    if (n == 0)
        return true;

    const float* data = samples.getReadPointer (0);
    const double span = r.viewEnd - r.viewStart;
    const double width = std::max (r.drawingWidth, 1.0);

    for (int c = r.x0; c < r.x1; ++c)
    {
        const double t = r.viewStart + (c - r.xL) / width * span;
        const int s0 = juce::jlimit (0, n, toSample (t - r.position, r.sampleRate, n));
        // Takes at least one sample, because a column can be shorter than that when zoomed in:
        // 0.01 s over 1000 columns at 48000 Hz is 0.48 samples each. Past the clip's end both
        // limits are n and the column stays silent.
        const int s1 = juce::jlimit (s0, n, std::max (s0 + 1, toSample (t + span / width - r.position, r.sampleRate, n)));
        e.columns[(size_t) (c - r.x0)] = extremes (e, data, s0, s1);
    }
    return true;
}

juce::RectangleList<float> waveformColumns (const PeakCacheEntry& e, double laneTop, double laneHeight)
{
    juce::RectangleList<float> bars;
    bars.ensureStorageAllocated ((int) e.columns.size());
    const double centre = laneTop + 0.55 * laneHeight;
    // The clip's peak reaches 0.39 of the lane height from the centre. With height 100 and
    // peakNorm 0.5 the scale is 78, so a sample of 0.5 is 39 pixels high.
    const double scale = 0.39 * laneHeight / e.peakNorm;

    for (size_t j = 0; j < e.columns.size(); ++j)
    {
        const auto [lo, hi] = e.columns[j];
        if ((lo == 0.0f && hi == 0.0f) || ! std::isfinite (lo) || ! std::isfinite (hi))
            continue;
        const auto top = (float) (centre - hi * scale), bottom = (float) (centre - lo * scale);
        // addWithoutMerging: neighbouring bars must stay separate, not be merged into one shape.
        bars.addWithoutMerging ({ (float) (e.firstColumn + (int) j), top, 1.0f, std::max (bottom - top, 0.0f) });
    }
    return bars;
}

} // namespace crv
