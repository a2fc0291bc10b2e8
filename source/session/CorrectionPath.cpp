/*
 * Switches a correction on, commits it and takes it back for the sidechain and ARA modes, working
 * directly on the Processor's session. The sidechain path starts a replay before it raises the
 * playback flag, and reverting only lowers that flag. The ARA path first hands the results to the
 * document, marked as committed or not, and an audition then switches them on or off.
 */
#include "CorrectionPath.h"
#include "Processor.h"

#include <utility>

namespace crv
{

void CorrectionPath::forgetCapture() noexcept
{
    processor.clips.clear();
    processor.reaperItems.clear();
}

void CorrectionPath::adoptRestore() noexcept
{
    forgetCapture();
}

//==============================================================================
bool SidechainPath::capture()
{
    processor.startSidechainCapture();
    return false;
}

void SidechainPath::audition (bool aligned)
{
    if (aligned)
        processor.startSidechainReplay();
    processor.sidechainPlayback = aligned;
}

juce::String SidechainPath::apply()
{
    processor.startSidechainReplay();
    processor.sidechainPlayback = true;
    return "Alignment applied. Revert restores the original.";
}

juce::String SidechainPath::revert()
{
    processor.sidechainPlayback = false;
    return "Original audio restored.";
}

//==============================================================================
bool AraPath::capture()
{
    processor.clips = processor.captureRegions();
    return true;
}

void AraPath::audition (bool aligned)
{
    if (aligned)
        processor.applyCorrections (processor.results, false);
    processor.setCorrectionsEnabled (aligned);
}

juce::String AraPath::apply()
{
    processor.applyCorrections (processor.results, true);
    return "Alignment applied. Revert restores the original.";
}

juce::String AraPath::revert()
{
    processor.revertCorrections();
    return "Original audio restored.";
}

// An earlier true is kept: a second restore before adoption finds the flags already cleared and
// would otherwise lose the audition. A committed correction does not set the mark.
bool AraPath::restoreArrives() noexcept
{
    // The restore clears the flags at once; the renderer must not go on playing an audition
    // the window no longer shows. Switched off on the message thread, at adoption.
    previewToSilence = previewToSilence || (processor.correctionActive && ! processor.applied);
    return false;
}

void AraPath::adoptRestore() noexcept
{
    // Read and reset in one step, so that a later restore without an audition leaves the switch
    // alone.
    if (std::exchange (previewToSilence, false))
        processor.setCorrectionsEnabled (false);
    forgetCapture();
}

} // namespace crv
