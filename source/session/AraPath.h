#pragma once

#include "AraBinding.h"
#include "CorrectionPath.h"

#include <cstdint>

namespace crv
{

/** The ARA document: corrections stored in the modifications the playback renderer plays, and
    saved by the host with the document. Nothing is bound without the ARA SDK. */
class AraPath final : public CorrectionPath
{
public:
    AraPath (SharedSession& session, const AraExtension& extension) noexcept;

    bool capture() override;
    void audition (bool aligned) override;
    juce::String apply() override;
    juce::String revert() override;
    bool restoreArrives() noexcept override;
    void adoptRestore() noexcept override;

    /** True when a bound document holds corrections a reopened project plays: the session that
        has nothing of its own takes charge of them. */
    bool holdsStoredCorrections() const;

private:
    const AraExtension& extension;
    uint64_t capturedGeneration = 0;   // the document's edit generation at capture
    bool previewToSilence = false;     // an audition was audible when a restore arrived
};

} // namespace crv
