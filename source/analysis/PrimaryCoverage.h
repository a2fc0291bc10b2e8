#pragma once

#include "AnalysisContext.h"

namespace crv
{

/** How much of the target's speech the primaries cover: 20 ms frames of the target at the
    analysis rate within 20 dB of its loud frames (the 90th percentile) are its speech; a frame is
    covered when a primary clip spans its centre on the timeline. */
struct PrimaryCoverage
{
    double speech = 0.0;    // seconds of the target's speech
    double covered = 0.0;   // seconds of it under a primary
};

/** Needs the context's analysis-rate signals (convertToAnalysisRate). */
PrimaryCoverage primaryCoverage (AnalysisContext& context);

/** The refusal for a primary under less than half of the target's speech (from 1 s of it), else
    an empty text. */
juce::String shortPrimaryRefusal (const PrimaryCoverage& coverage);

} // namespace crv
