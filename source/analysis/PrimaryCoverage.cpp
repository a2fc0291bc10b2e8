/*
 * Splits the target into short frames, adds up the seconds loud enough to count as speech and the
 * part of them under a primary clip, then words a refusal when that part is too small. The first
 * function only measures. The second applies the limits and returns an empty text when there is
 * nothing to refuse.
 */
#include "PrimaryCoverage.h"

#include <algorithm>
#include <cmath>

namespace crv
{

namespace
{
    juce::String clock (double seconds)
    {
        const auto s = (int) std::floor (std::max (0.0, seconds));
        if (s >= 3600)
            return juce::String::formatted ("%d:%02d:%02d", s / 3600, s % 3600 / 60, s % 60);
        return juce::String::formatted ("%d:%02d", s / 60, s % 60);
    }
}

PrimaryCoverage primaryCoverage (AnalysisContext& context)
{
    PrimaryCoverage coverage;
    if (context.target == nullptr)
        return coverage;

    auto& signal = context.signalReader (false);
    // 960 samples at 48000 Hz; at least 1, so the division below cannot be by zero. Samples after
    // the last whole frame are ignored.
    const auto frame = (size_t) std::max (1.0, std::round (0.02 * context.analysisRate));
    const size_t frames = signal.size() / frame;
    std::vector<double> power (frames);
    for (size_t f = 0; f < frames; ++f)
    {
        const double* values = signal.cover (f * frame, (f + 1) * frame - 1);
        double sum = 0.0;
        for (size_t i = 0; i < frame; ++i)
            sum += values[i] * values[i];
        power[f] = sum / (double) frame;
    }
    if (frames == 0)
        return coverage;

    auto sorted = power;
    // With 100 frames k is 90. The selection reorders its input, so it works on a copy: the loop
    // below needs power in time order.
    const auto k = std::min (frames - 1, (size_t) (0.9 * (double) frames));
    std::nth_element (sorted.begin(), sorted.begin() + (std::ptrdiff_t) k, sorted.end());
    const double loud = sorted[k];
    const double seconds = (double) frame / context.analysisRate;

    for (size_t f = 0; f < frames; ++f)
    {
        // A power ratio of 0.01 is 20 dB; the absolute floor keeps digital silence out when loud
        // itself is 0.
        if (! (power[f] > 1e-12 && power[f] >= 0.01 * loud))
            continue;
        coverage.speech += seconds;
        const double centre = ((double) f + 0.5) * seconds + context.target->position;
        for (const auto& clip : context.primaries)
            if (clip != nullptr && clip->position <= centre
                && centre < clip->position + clip->numFrames() / clip->sampleRate)
            {
                coverage.covered += seconds;
                // Overlapping clips count a frame once, so covered cannot exceed speech.
                break;
            }
    }
    return coverage;
}

juce::String shortPrimaryRefusal (const PrimaryCoverage& coverage)
{
    // The 1 s minimum also keeps the division below from a zero speech time.
    if (coverage.speech < 1.0 || coverage.covered >= 0.5 * coverage.speech)
        return {};
    // Joined rather than formatted with %s: on Windows the framework formats through the wide
    // printf, which reads a narrow %s argument as wide text.
    return "The primary covers only " + juce::String (100.0 * coverage.covered / coverage.speech, 1)
           + " % of the target's speech (" + clock (coverage.covered) + " of " + clock (coverage.speech)
           + "); analyse against a primary that covers at least half of it.";
}

} // namespace crv
