#include "AraPath.h"

#include <utility>

namespace crv
{

AraPath::AraPath (SharedSession& sessionToUse, const AraExtension& extensionToUse) noexcept
    : CorrectionPath (sessionToUse), extension (extensionToUse)
{
}

bool AraPath::capture()
{
    session.capturedClips() = ara::captureRegions (extension, capturedGeneration);
    return true;
}

void AraPath::audition (bool aligned)
{
    if (aligned)
        ara::applyCorrections (extension, capturedGeneration, session.analysisResults(), false);
    ara::setCorrectionsEnabled (extension, aligned);
}

juce::String AraPath::apply()
{
    ara::applyCorrections (extension, capturedGeneration, session.analysisResults(), true);
    return "Alignment applied. Revert restores the original.";
}

juce::String AraPath::revert()
{
    ara::revertCorrections (extension);
    return "Original audio restored.";
}

bool AraPath::restoreArrives() noexcept
{
    // The restore clears the flags at once; the renderer must not go on playing an audition
    // the window no longer shows. Switched off on the message thread, at adoption.
    previewToSilence = previewToSilence || (session.correctionAudible() && ! session.correctionApplied());
    return false;
}

void AraPath::adoptRestore() noexcept
{
    if (std::exchange (previewToSilence, false))
        ara::setCorrectionsEnabled (extension, false);
    forgetCapture();
}

bool AraPath::holdsStoredCorrections() const
{
    return ara::isDocumentBound (extension) && ara::hasStoredCorrections (extension);
}

} // namespace crv
