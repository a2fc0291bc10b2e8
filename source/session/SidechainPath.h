#pragma once

#include "CorrectionPath.h"
#include "SidechainCapture.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

namespace crv
{

/** The "Reference" sidechain: the main input and the sidechain recorded on the audio thread,
    the corrected target replayed by the plug-in itself, and the correction saved with the
    project. Objects the audio thread may hold (captures, replay copies) are published through
    atomics and kept until a tick finds no callback inside. */
class SidechainPath final : public CorrectionPath
{
public:
    /** The label of the captured reference, always the primary, and of the captured target. */
    static constexpr const char* referenceLabel = "Primary / Reference";
    static constexpr const char* targetLabel = "Target";

    /** buses: the processor whose main input and sidechain are recorded and whose output replays. */
    SidechainPath (SharedSession& session, juce::AudioProcessor& buses) noexcept;

    bool capture() override;
    bool stopCapture() override;
    void checkPrimary (const juce::String& label) const override;
    void audition (bool aligned) override;
    juce::String apply() override;
    juce::String revert() override;
    void dropResults() noexcept override;

    bool savesCorrections() const noexcept override;
    void reserveSavedCorrections() override;
    void playSavedCorrections (std::unique_ptr<std::vector<AlignmentResult>> corrections) noexcept override;
    bool restoreArrives() noexcept override;
    void adoptRestore() noexcept override;

    void processBlock (juce::AudioBuffer<float>& buffer, const BlockTime& time) noexcept override;
    void timerTick() override;
    void backgroundTick (bool audioCallbackInside) noexcept override;

    /** True while a capture is published and still recording. Any thread. */
    bool isCapturing() const noexcept;
    /** The published capture's length and input peaks since the last call, which resets them. */
    CaptureLevels takeCaptureLevels() noexcept;
    /** Frees retired captures and replay copies now. */
    void reclaimRetired();

    // What tests observe of the hand-over to the audio thread.
    size_t keptReplayCopies() const noexcept { return playbackKeeper.size(); }
    size_t keptCaptures() const noexcept { return captureKeeper.size(); }
    const std::vector<AlignmentResult>* publishedReplay() const noexcept { return playbackResults.load(); }
    /** Samples recorded so far by the published capture, or -1 when none is published. */
    int recordedSamples() const noexcept;

private:
    void finishCapture();
    void startReplay();
    void publishReplay (std::unique_ptr<std::vector<AlignmentResult>> copy);
    void captureBlock (juce::AudioBuffer<float>& buffer, const BlockTime& time) noexcept;
    void replayBlock (juce::AudioBuffer<float>& buffer, double seconds) noexcept;
    bool hasReference() const noexcept;

    juce::AudioProcessor& buses;
    std::vector<std::unique_ptr<SidechainCapture>> captureKeeper;
    std::atomic<SidechainCapture*> activeCapture { nullptr };
    bool stopRequested = false;
    std::vector<std::unique_ptr<std::vector<AlignmentResult>>> playbackKeeper;
    std::atomic<std::vector<AlignmentResult>*> playbackResults { nullptr };
    std::atomic<bool> replaying { false };
};

} // namespace crv
