#pragma once

#include "AlignmentResult.h"
#include "Clip.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <vector>

namespace crv
{

#if JucePlugin_Enable_ARA

/** The processor's side of an ARA binding: the framework's ARA extension. */
using AraExtension = juce::AudioProcessorARAExtension;

/** What a processor bound to an ARA document calls: capture (AraCapture.cpp), corrections
    (AraCorrections.cpp), the renderer's bypass and the host's transport (AraBinding.cpp). Message
    thread unless said otherwise; failures the user sees are thrown as std::runtime_error with the
    status text. */
namespace ara
{
    /** True when a playback renderer is bound and its document controller is ours. */
    bool isDocumentBound (const AraExtension& extension) noexcept;

    /** Every playback region of the bound document as a clip; stores the document's edit
        generation in capturedGeneration. */
    std::vector<ClipPtr> captureRegions (const AraExtension& extension, uint64_t& capturedGeneration);

    /** Puts the accepted results into their modifications: committed (Apply) or as an audition. */
    void applyCorrections (const AraExtension& extension, uint64_t capturedGeneration,
                           const std::vector<AlignmentResult>& results, bool commit);

    /** Empties every modification's corrections; nothing when no document is bound. */
    void revertCorrections (const AraExtension& extension);

    /** True when some playback region's modification holds committed corrections. */
    bool hasStoredCorrections (const AraExtension& extension);

    /** The A/B switch: false plays every region uncorrected and ends an audition (its preview
        copies are dropped, under the document's write lock); true plays what is committed. */
    void setCorrectionsEnabled (const AraExtension& extension, bool enabled) noexcept;

    /** The playback renderer's bypass flag; audio thread, real-time safe. */
    void setRendererBypassed (const AraExtension& extension, bool bypassed) noexcept;

    /** Asks the host's playback controller, when there is one, to move or start/stop playback. */
    void requestPlaybackPosition (const AraExtension& extension, double seconds);
    void requestStartOrStopPlayback (const AraExtension& extension, bool start);
}

#else

/** Without the ARA SDK nothing is ever bound: the ARA renderer never produces a block. */
class AraExtension
{
public:
    virtual ~AraExtension() = default;

protected:
    bool prepareToPlayForARA (double, int, int, juce::AudioProcessor::ProcessingPrecision) { return false; }
    bool releaseResourcesForARA() { return false; }
    bool processBlockForARA (juce::AudioBuffer<float>&, juce::AudioProcessor::Realtime,
                             const juce::AudioPlayHead::PositionInfo&) noexcept { return false; }
};

namespace ara
{
    inline bool isDocumentBound (const AraExtension&) noexcept { return false; }
    inline std::vector<ClipPtr> captureRegions (const AraExtension&, uint64_t&) { return {}; }
    inline void applyCorrections (const AraExtension&, uint64_t, const std::vector<AlignmentResult>&, bool) {}
    inline void revertCorrections (const AraExtension&) {}
    inline bool hasStoredCorrections (const AraExtension&) { return false; }
    inline void setCorrectionsEnabled (const AraExtension&, bool) noexcept {}
    inline void setRendererBypassed (const AraExtension&, bool) noexcept {}
    inline void requestPlaybackPosition (const AraExtension&, double) {}
    inline void requestStartOrStopPlayback (const AraExtension&, bool) {}
}

#endif

} // namespace crv
