#include "Processor.h"
#include "StateBlob.h"

namespace crv
{

void Processor::getStateInformation (juce::MemoryBlock& destData)
{
    const std::lock_guard<std::recursive_mutex> lock (sessionLock);

    // A restore the timer has not adopted yet is what the session will be: save that.
    const bool restored = restoredPending;
    const auto& savedSettings = restored ? restoredSettings : settings;
    const auto& savedPrimary = restored ? restoredPrimary : primaryTrack;
    const auto& savedResults = restored ? restoredResults : results;

    const bool carriesCorrections = getSourceMode() == SourceMode::sidechain && applied;
    StateBlob::write (destData, savedSettings, savedPrimary, carriesCorrections ? &savedResults : nullptr);
}

void Processor::setStateInformation (const void* data, int sizeInBytes)
{
    if (sizeInBytes < 0)
        return;

    auto content = StateBlob::read (data, (size_t) sizeInBytes);
    if (! content)
        return;

    const std::lock_guard<std::recursive_mutex> lock (sessionLock);

    cancelRequested = true;   // a running analysis drops its results
    resultsReady = false;
    pendingResults.clear();
    restoredSettings = content->settings;
    restoredPrimary = content->primaryTrack;
    restoredResults = std::move (content->corrections);
    restoredPending = true;
    playbackResults = nullptr;
    sidechainPlayback = false;
    applied = false;
    correctionActive = false;

    if (! restoredResults.empty())
    {
        publishPlaybackCopy (restoredResults);
        sourceMode = (int) SourceMode::sidechain;
        applied = true;
        correctionActive = true;
        sidechainPlayback = true;
    }
}

} // namespace crv
