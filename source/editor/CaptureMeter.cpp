#include "CaptureMeter.h"

#include <algorithm>
#include <cmath>

namespace crv
{

void CaptureMeter::update (const Processor::CaptureLevels& now) noexcept
{
    if (! now.capturing)
    {
        *this = {};
        return;
    }

    // Only audio that arrived counts: a host that stops sending blocks is not a silent input.
    const double arrived = levels.capturing ? std::max (0.0, now.seconds - levels.seconds) : now.seconds;
    // Silent from the start: an unconnected input. A Reference that has sounded and is quiet now
    // is a pause in the dialogue, shown by its level.
    if (now.reference >= silentPeak)
        referenceHeard = true;
    if (arrived > 0.0 && ! referenceHeard)
        silentFor += arrived;

    auto hold = [&] (float peak, float& held, double& since)
    {
        since += arrived;
        if (peak > 0.0f || since > holdSeconds)
        {
            held = peak;
            since = 0.0;
        }
    };
    hold (now.target, levels.target, targetSince);
    hold (now.reference, levels.reference, referenceSince);
    levels.capturing = true;
    levels.seconds = now.seconds;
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
    if (! (peak >= CaptureMeter::silentPeak))
        return "-inf dBFS";
    return juce::String (20.0 * std::log10 ((double) peak), 1) + " dBFS";
}

} // namespace crv
