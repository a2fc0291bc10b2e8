#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <utility>
#include <vector>

namespace crv
{

/** The waveform of one clip reduced to one (minimum, maximum) pair of channel 0 per pixel
    column, for the visible range it was computed for. */
struct PeakCacheEntry
{
    const void* clipIdentity = nullptr;
    const void* dataIdentity = nullptr;
    int dataSamples = -1, dataChannels = 0;   // -1: never computed
    double viewStart = 0.0, viewEnd = 0.0;
    double xL = 0.0, drawingWidth = 0.0;
    int firstColumn = 0, lastColumn = -1;
    float peakNorm = 1.0f;
    std::vector<std::pair<float, float>> columns;

    // Per sample data: minimum and maximum of every block of channel 0, so a zoom step reads
    // blocks instead of every sample again. Built once per sample data.
    std::vector<std::pair<float, float>> blocks;
    static constexpr int blockSize = 256;
};

/** What one clip's waveform is drawn from and where. Columns x0 to x1 - 1 are reduced; column c
    shows the time viewStart + (c - xL) / max(drawingWidth, 1) * (viewEnd - viewStart). */
struct PeakRequest
{
    const void* clipIdentity = nullptr;
    const juce::AudioBuffer<float>* samples = nullptr;
    double position = 0.0, sampleRate = 0.0;
    double viewStart = 0.0, viewEnd = 0.0;
    double xL = 0.0, drawingWidth = 0.0;
    int x0 = 0, x1 = 0;
};

/** Brings entry up to date for request; returns true when it had to be recomputed (the clip,
    its sample data, the visible range or the pixel span changed). */
bool updatePeaks (PeakCacheEntry& entry, const PeakRequest& request);

/** The waveform as one 1-pixel-wide bar per column that is not silent, from c - max * s to
    c - min * s with c = top + 0.55 height and s = 0.39 height / peakNorm: the pixels a 1-wide
    stroke through the middle of each column covers. Filling bars is many times faster in the
    software renderer than stroking a path of thousands of segments. */
juce::RectangleList<float> waveformColumns (const PeakCacheEntry& entry, double laneTop, double laneHeight);

} // namespace crv
