/*
 * Turns the levels of successive timer ticks into a status text: update() adds up how long the
 * reference has stayed quiet, and text() picks the peaks or a warning from that.
 */
#include "CaptureMeter.h"

#include <cmath>

namespace crv
{

void CaptureMeter::update (const Processor::CaptureLevels& now, double tickSeconds) noexcept
{
    if (! now.capturing)
    {
        levels = {};
        silentFor = 0.0;
        return;
    }
    // One tick at or above silentPeak restarts the count from zero.
    silentFor = now.reference < silentPeak ? silentFor + tickSeconds : 0.0;
    levels = now;
}

juce::String CaptureMeter::text() const
{
    if (! levels.capturing)
        return {};
    juce::String t;
    t << "capturing " << juce::String (levels.seconds, 1) << " s  |  ";
    if (isReferenceSilent())
        t << "Reference silent: connect the other microphone's track to the \"Reference\" input";
    else
        t << "Reference " << peakText (levels.reference) << "  |  input " << peakText (levels.target);
    return t;
}

juce::String peakText (float peak)
{
    // Written as a negation so that a NaN peak also gives "-inf dBFS"; 0.5 gives "-6.0 dBFS".
    if (! (peak >= CaptureMeter::silentPeak))
        return "-inf dBFS";
    return juce::String (20.0 * std::log10 ((double) peak), 1) + " dBFS";
}

} // namespace crv
