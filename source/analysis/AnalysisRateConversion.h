#pragma once

#include "AnalysisContext.h"
#include "ClipWindow.h"

namespace crv
{

constexpr double maximumAnalysisRate = 16000.0;

/** Anti-aliased fractional read of one channel of a clip, used for the conversion to the
    analysis rate. ratio is analysis rate / clip rate; at 0.999 and above it is a plain sincRead. */
double lowpassRead (const Clip& clip, int channel, double position, double ratio);

/** The primary mixdown at a timeline instant: the sum of every primary clip that covers it, each
    as its channel mean of sincRead at full resolution, read through its window (one per primary,
    in the same order). */
double primaryMixdownAt (const std::vector<ClipPtr>& primaries, std::vector<ClipWindow>& windows,
                         double timelineSeconds);

/** primaryMixdownAt at count timeline instants into values (which may be the instants), each the
    very value of its own call, the reads four at a time (sincReadRun). */
void primaryMixdownRun (const std::vector<ClipPtr>& primaries, std::vector<ClipWindow>& windows,
                        const double* instants, double* values, int count);

/** Sets the context's analysisRate and fills primarySignal and targetSignal.
    Returns false when the cancel flag was seen (checked before every 4096th sample). */
bool convertToAnalysisRate (AnalysisContext& context);

} // namespace crv
