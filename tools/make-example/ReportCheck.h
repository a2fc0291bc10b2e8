#pragma once

#include <juce_core/juce_core.h>

namespace crv::example
{

/** Reads a corvane-align report for the example and prints, for its first target, the measured
    delay next to the true one, the polarity and the comb scores before and after. With the
    generator's speech.txt, times in the pauses are marked and the error is also given over
    speech alone (across a pause the curve only bridges). Returns false (after saying why) when
    the report cannot be read or the target was rejected. */
bool checkReport (const juce::File& report, const juce::File& speech);

} // namespace crv::example
