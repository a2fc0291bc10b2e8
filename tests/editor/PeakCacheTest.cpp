// The per-column waveform reduction: the (minimum, maximum) pairs against a plain scan of the
// samples, when it is recomputed, and clips that are silent, tiny or broken.

#include "PeakCache.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace crv;

namespace
{
    /** The columns by the rule itself, sample by sample. */
    std::vector<std::pair<float, float>> plainColumns (const PeakRequest& r)
    {
        std::vector<std::pair<float, float>> out;
        const auto& audio = *r.samples;
        const int n = audio.getNumSamples();
        // The width is held at 1 or more because it is a divisor below.
        const double span = r.viewEnd - r.viewStart, width = std::max (r.drawingWidth, 1.0);
        for (int c = r.x0; c < r.x1; ++c)
        {
            const double t = r.viewStart + (c - r.xL) / width * span;
            // Both limits are clamped to the clip, so a column before its start or after its end
            // gets an empty range and the pair (0, 0).
            const int s0 = juce::jlimit (0, n, (int) ((t - r.position) * r.sampleRate));
            // A column takes at least one sample while any are left. At a 10 ms view, 480 samples
            // meet 808 columns, so neighbouring columns share a sample instead of leaving holes.
            const int s1 = juce::jlimit (s0, n, std::max (s0 + 1, (int) ((t + span / width - r.position) * r.sampleRate)));
            // Starting from 0 means that a pair always includes the zero line: samples of 0.1 to
            // 0.3 give (0, 0.3), not (0.1, 0.3).
            float lo = 0.0f, hi = 0.0f;
            for (int i = s0; i < s1; ++i)
            {
                lo = std::min (lo, audio.getSample (0, i));
                hi = std::max (hi, audio.getSample (0, i));
            }
            out.emplace_back (lo, hi);
        }
        return out;
    }

    // Places the clip at 1.0 s, with 808 pixels for the view starting at pixel 144. x0 and x1
    // limit the columns, x1 excluded, without changing the scale. The request keeps pointers to
    // the buffer, so the buffer must outlive it.
    PeakRequest requestFor (const juce::AudioBuffer<float>& audio, double viewStart, double viewEnd, int x0, int x1)
    {
        PeakRequest r;
        r.clipIdentity = &audio;
        r.samples = &audio;
        r.position = 1.0;
        r.sampleRate = 48000.0;
        r.viewStart = viewStart;
        r.viewEnd = viewEnd;
        r.xL = 144.0;
        r.drawingWidth = 808.0;
        r.x0 = x0;
        r.x1 = x1;
        return r;
    }
}

TEST (PeakCache, ColumnsHoldTheExtremesOfChannelZero)
{
    // Ten seconds of noise with a louder second channel (which only the normalisation sees).
    auto audio = test::noise (2, 480000, 0.5f, 3);
    // Channel 1 is made louder so that the two rules can be told apart: the columns must ignore
    // it, while peakNorm must include it.
    audio.applyGain (1, 0, audio.getNumSamples(), 1.8f);

    struct Case { double viewStart, viewEnd; int x0, x1; };
    const Case cases[] = {
        { 1.0, 11.0, 144, 952 },          // the whole clip: about 594 samples per column
        { 0.0, 12.0, 211, 884 },          // clip inside a wider view
        { 3.0, 3.01, 144, 952 },          // zoomed in: under one sample per column
        { 5.123, 5.789, 144, 952 },       // columns that straddle block edges
        { 10.99, 11.5, 144, 952 },        // the clip's end inside the view
    };
    for (const auto& c : cases)
    {
        // A fresh entry for each case, so the update has to compute and return true.
        PeakCacheEntry entry;
        const auto request = requestFor (audio, c.viewStart, c.viewEnd, c.x0, c.x1);
        EXPECT_TRUE (updatePeaks (entry, request));
        const auto expected = plainColumns (request);
        ASSERT_EQ (entry.columns.size(), expected.size());
        for (size_t j = 0; j < expected.size(); ++j)
        {
            // Exact comparison is right here: both sides pick existing samples or 0 and calculate
            // no new values.
            ASSERT_EQ (entry.columns[j], expected[j]) << "view " << c.viewStart << " column " << j;
            ASSERT_LE (entry.columns[j].first, 0.0f);
            ASSERT_GE (entry.columns[j].second, 0.0f);
        }
        EXPECT_EQ (entry.peakNorm, audio.getMagnitude (0, audio.getNumSamples()));
    }
}

TEST (PeakCache, RecomputedOnlyWhenClipDataViewOrSpanChange)
{
    auto audio = test::noise (1, 48000, 0.3f, 4);
    auto other = test::noise (1, 48000, 0.3f, 5);
    const auto base = requestFor (audio, 1.0, 2.0, 144, 952);

    PeakCacheEntry entry;
    ASSERT_TRUE (updatePeaks (entry, base));
    EXPECT_FALSE (updatePeaks (entry, base));
    EXPECT_FALSE (updatePeaks (entry, base));

    // Each row changes a single field of the base request, so a field left out of the comparison
    // shows up under its own name.
    struct Case { const char* what; std::function<void (PeakRequest&)> change; };
    const Case cases[] = {
        { "another clip", [&] (PeakRequest& r) { r.clipIdentity = &other; } },
        { "other sample data", [&] (PeakRequest& r) { r.samples = &other; } },
        { "view start", [] (PeakRequest& r) { r.viewStart = 1.1; } },
        { "view end", [] (PeakRequest& r) { r.viewEnd = 1.9; } },
        { "first column", [] (PeakRequest& r) { r.x0 = 150; } },
        { "last column", [] (PeakRequest& r) { r.x1 = 900; } },
    };
    // All rows share one entry. It remembers just the latest request, so going back to the base
    // counts as a change and is computed again.
    for (const auto& c : cases)
    {
        auto changed = base;
        c.change (changed);
        EXPECT_TRUE (updatePeaks (entry, changed)) << c.what;
        EXPECT_FALSE (updatePeaks (entry, changed)) << c.what;
        EXPECT_TRUE (updatePeaks (entry, base)) << c.what;
    }
}

TEST (PeakCache, SilentTinyEmptyAndBrokenClipsDrawSafely)
{
    juce::AudioBuffer<float> silent (2, 48000), cleared (1, 4800), oneSample (1, 1), empty (1, 0), none;
    silent.clear();
    cleared.clear();
    oneSample.setSample (0, 0, -0.25f);
    auto broken = test::noise (1, 48000, 0.5f, 6);
    broken.setSample (0, 100, std::nanf (""));
    broken.setSample (0, 20000, INFINITY);

    // peakNorm is the exact value expected, or -1 where being finite and positive is enough. The
    // value 0.000001 is the floor for clips without any level; it keeps the later division by
    // peakNorm from dividing by zero.
    struct Case { const char* what; const juce::AudioBuffer<float>* audio; double rate; float peakNorm; bool drawn; };
    const Case cases[] = {
        { "silent", &silent, 48000.0, 0.000001f, false },
        { "flagged clear", &cleared, 48000.0, 0.000001f, false },
        { "one sample", &oneSample, 48000.0, 0.25f, true },
        { "no samples", &empty, 48000.0, 0.000001f, false },
        { "no channels", &none, 48000.0, 0.000001f, false },
        { "no sample rate", &oneSample, 0.0, 0.25f, false },
        { "NaN and infinity", &broken, 48000.0, -1.0f, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The view starts half a second before the clip, so the first quarter of the columns is
        // empty in every case. The single sample at 1.0 s belongs to column 346.
        auto request = requestFor (*c.audio, 0.5, 2.5, 144, 952);
        request.sampleRate = c.rate;
        PeakCacheEntry entry;
        updatePeaks (entry, request);
        // The number of columns follows from the span, 952 - 144, even for a clip without samples,
        // channels or a rate.
        EXPECT_EQ (entry.columns.size(), 808u);
        EXPECT_TRUE (std::isfinite (entry.peakNorm) && entry.peakNorm > 0.0f);
        if (c.peakNorm > 0.0f)
        {
            EXPECT_EQ (entry.peakNorm, c.peakNorm);
        }

        const auto bars = waveformColumns (entry, 142.0, 72.0);
        EXPECT_EQ (! bars.isEmpty(), c.drawn);
        const auto bounds = bars.getBounds();
        // Finite bounds show that neither the NaN nor the infinity reached the bars.
        EXPECT_TRUE (bars.isEmpty() || (std::isfinite (bounds.getY()) && std::isfinite (bounds.getBottom())));
    }

    // A clip reduced to an empty span has no columns and draws nothing.
    PeakCacheEntry entry;
    // First and last column are equal, so the span is empty although the clip does have a sample.
    updatePeaks (entry, requestFor (oneSample, 0.5, 2.5, 500, 500));
    EXPECT_TRUE (entry.columns.empty());
    EXPECT_TRUE (waveformColumns (entry, 0.0, 10.0).isEmpty());
}

TEST (PeakCache, BarsScaleToTheLaneAndSkipsSilentColumns)
{
    PeakCacheEntry entry;
    entry.firstColumn = 200;
    entry.peakNorm = 0.5f;
    // Filled by hand, so the drawing is tested without updatePeaks. The second column is silent
    // and must give no bar, yet it still counts for the position: the third is drawn at 202, not
    // 201.
    entry.columns = { { -0.5f, 0.25f }, { 0.0f, 0.0f }, { -0.1f, 0.0f }, { -0.3f, 0.3f } };

    // Lane at 100, 100 high: centre 155, 0.39 * 100 / 0.5 = 78 pixels per unit.
    const auto bars = waveformColumns (entry, 100.0, 100.0);
    ASSERT_EQ (bars.getNumRectangles(), 3);
    // The top is the centre less the maximum, 155 - 19.5 = 135.5, and the height covers minimum to
    // maximum, 58.5, so the bar ends at 194.
    EXPECT_EQ (bars.getRectangle (0), juce::Rectangle<float> (200.0f, 155.0f - 0.25f * 78.0f, 1.0f, 0.75f * 78.0f));
    EXPECT_EQ (bars.getRectangle (1).getX(), 202.0f);
    // With a maximum of 0 the bar starts on the centre line and reaches 7.8 pixels down.
    EXPECT_EQ (bars.getRectangle (1).getY(), 155.0f);
    EXPECT_NEAR (bars.getRectangle (1).getHeight(), 0.1f * 78.0f, 1e-4);
    EXPECT_EQ (bars.getRectangle (2).getX(), 203.0f);   // a neighbour stays a bar of its own
    EXPECT_NEAR (bars.getRectangle (2).getHeight(), 0.6f * 78.0f, 1e-4);
}
