#pragma once

#include "AlignmentResult.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

// The scales and texts of the diagnostic graph panel, as plain functions so that the drawing and
// the tests share one definition of each. Every mapping returns NaN for a non-finite input, so a
// bad value in a result becomes a left-out point rather than a point pinned to an edge.

namespace crv::graphs
{

/** The plot rectangle of a panel: 14 in from the sides, 27 from the top and bottom edges, never
    of negative size. */
juce::Rectangle<float> plotArea (juce::Rectangle<int> panel) noexcept;

/** A value on a 0-to-1 scale: 0 at the bottom of plot, 1 at the top, clamped to the plot. */
double unitY (double value, juce::Rectangle<float> plot) noexcept;

/** The logarithmic frequency axis: 20 Hz (and every bin below it) at the left edge, lastFrequency
    at the right. An axis without span (lastFrequency not above 20 Hz) puts every bin at the left
    edge. */
double frequencyX (double frequency, double lastFrequency, juce::Rectangle<float> plot) noexcept;

/** Phase in radians on the 0-to-1 scale: -pi at 0, +pi at 1. */
double phaseUnit (double phase) noexcept;

/** The comb-filter ratio in dB: the coherent sum against the summed powers, 0 dB meaning no
    interference, floored at -120 dB. */
double combDb (double combined, double primary, double target) noexcept;

/** The comb dB scale on 0 to 1: -24 dB at the bottom, +3 dB at the top. */
double combUnit (double db) noexcept;

/** The spectrum reference: the largest finite power of both arrays, at least 1e-24. */
double spectrumReference (const std::vector<double>& primary, const std::vector<double>& target) noexcept;

/** A power on the spectrum scale: 60 dB below reference at 0, 6 dB above it at 1. */
double spectrumUnit (double power, double reference) noexcept;

/** The vertical bounds of a delay curve: 0.2 ms beyond its smallest and largest finite delay. */
struct DelayBounds
{
    double lo = 0.0, hi = 0.0;   // seconds
    bool valid = false;          // false when the curve has no finite delay
};

DelayBounds delayBounds (const std::vector<DelayPoint>& points) noexcept;

/** The target's length in seconds: its clip's, or, for a result restored from a saved project
    (whose clip holds no audio), its corrected audio's, which has the same rate and length. */
double takeDuration (const AlignmentResult& result);

/** A point of the delay curve: time along the target's duration, delay between the bounds. */
juce::Point<double> delayPosition (const DelayPoint& point, double duration, const DelayBounds& bounds,
                                   juce::Rectangle<float> plot) noexcept;

/** The delay title's suffix, "  |  -1.20 to 3.40 ms"; empty without valid bounds. */
juce::String delaySuffix (const DelayBounds& bounds);

/** Correlation value index of count (lags -L to +L) on the plot: +1 at the top, -1 at the
    bottom, 0 in the middle. */
juce::Point<double> correlationPosition (int index, int count, double value, juce::Rectangle<float> plot) noexcept;

/** The correlation's range label, "+/- 20.0 ms". */
juce::String correlationRangeText (double range);

/** Fixed notation with exactly decimals digits after the point ("91.60"); a value that rounds to
    zero is "0.00", never "-0.00". */
juce::String fixedText (double value, int decimals);

/** The standard stream's default notation: at most six significant digits, no trailing zeros
    (100, 85.7143, 62.5). */
juce::String defaultNotationText (double value);

/** One row of the statistics view: "<label>  <error>" for a failed target, else
    "<label>  91.6 / 100  |  85.7143% coverage  |  -0.25 dB change  |  RETAIN". */
juce::String statisticsRow (const AlignmentResult& result);

} // namespace crv::graphs
