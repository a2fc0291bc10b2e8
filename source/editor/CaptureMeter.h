#pragma once

#include "Processor.h"

namespace crv
{

/** What the window says about a sidechain capture while it records: how long it has run and how
    loud both inputs are, with a silent "Reference" said at once (the capture itself is refused
    only when it stops). Message thread. */
class CaptureMeter
{
public:
    /** A "Reference" quieter than this (-100 dBFS) for referenceSilentAfter seconds is silent. */
    static constexpr float silentPeak = 1.0e-5f;
    static constexpr double referenceSilentAfter = 0.3;

    /** Takes one timer tick's levels; tickSeconds is the time since the last. */
    void update (const Processor::CaptureLevels& levels, double tickSeconds) noexcept;

    bool isCapturing() const noexcept { return levels.capturing; }
    bool isReferenceSilent() const noexcept { return levels.capturing && silentFor >= referenceSilentAfter; }

    /** "capturing 4.2 s  |  Reference -23.1 dBFS  |  input -18.0 dBFS", the Reference said
        silent when it is; empty while not capturing. */
    juce::String text() const;

private:
    Processor::CaptureLevels levels;
    double silentFor = 0.0;
};

/** A peak in dBFS, one decimal, "-inf" below -100 dBFS. */
juce::String peakText (float peak);

} // namespace crv
