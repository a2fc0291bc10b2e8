#pragma once

#include "Clip.h"

#include <vector>

namespace crv
{

/** One point of a piecewise-linear delay curve. A positive delay means the target arrives later
    than the primary: the corrected output at time t takes the target at t + delay. */
struct DelayPoint
{
    double time = 0.0;    // seconds from the target's first sample
    double delay = 0.0;   // seconds
};

/** The delay of a curve at time t: straight lines between points, flat before the first and
    after the last; 0 for an empty curve. */
inline double delayAt (const std::vector<DelayPoint>& points, double t)
{
    if (points.empty())
        return 0.0;
    if (t <= points.front().time)
        return points.front().delay;

    for (size_t k = 1; k < points.size(); ++k)
        if (t <= points[k].time)
        {
            const auto& a = points[k - 1];
            const auto& b = points[k];
            return b.time > a.time ? a.delay + (b.delay - a.delay) * (t - a.time) / (b.time - a.time) : a.delay;
        }

    return points.back().delay;
}

/** Spectra of the primary against a target, one entry per bin from bin 1 to N/2. Empty when the
    analysis supplied none. */
struct SpectrumReport
{
    std::vector<double> frequency, primary, target, combined, phase, coherence, difference;
    double comb = 0.0;    // cancellation score, 0 to 100

    bool isEmpty() const noexcept { return frequency.empty(); }
};

/** A stretch of a target where the result deserves a listen: the curve there is not confirmed by
    clear evidence, or disagrees with it. Seconds from the target's first sample. */
struct DoubtfulStretch
{
    double start = 0.0;
    double end = 0.0;
};

/** The outcome for one target clip; accepted when error is empty. Moved, never shared. */
struct AlignmentResult
{
    ClipPtr target;
    juce::AudioBuffer<float> rendered;   // corrected target at its own rate and length
    std::vector<DelayPoint> points;
    juce::String error;
    double confidence = 0.0;             // 0 to 100
    juce::String accepted_by;            // which test accepted it: "confidence" (the gate),
                                         // "whitened" (the second look below it) or
                                         // "whitened-repaired" (the second look, after rebuilding
                                         // stretches of the curve); empty when refused, and in a
                                         // result restored from a state without its figures
                                         // section (written by releases before it)
    double coverage = 0.0;               // 0 to 1
    double gain_db = 0.0;
    double max_rotation = 0.0;           // radians
    int sign = 1;
    SpectrumReport before, after;
    std::vector<double> correlation;     // lags -L to +L at the analysis rate
    double range = 0.0;                  // L / analysis rate, seconds
    std::vector<DoubtfulStretch> doubtful;   // in time order, not overlapping
    bool worse_after = false;            // the sum is worse after the correction than before
    double comb_take_before = 0.0;       // comb-filter score over all of the take's shared
    double comb_take_after = 0.0;        // speech (power-weighted, capped per block), 0 to 100

    bool isAccepted() const noexcept { return error.isEmpty(); }
};

} // namespace crv
