#include "Processor.h"
#include "StateBlob.h"

namespace crv
{

void Processor::getStateInformation (juce::MemoryBlock& destData)
{
    // Called by the host: nothing may escape to it. On failure (out of memory) destData keeps
    // what it held.
    try
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        // A restore the timer has not adopted yet is what the session will be: save that.
        const bool restored = restoredPending;
        const auto& savedSettings = restored ? restoredSettings : settings;
        const auto& savedPrimary = restored ? restoredPrimary : primaryTrack;
        const auto& savedResults = restored ? restoredResults : results;

        const bool carriesCorrections = currentPath().savesCorrections();
        // A blob the reader would refuse loses everything on reload: save what it takes.
        const bool storable = ! carriesCorrections || StateBlob::canStore (savedResults, savedPrimary);
        const bool figuresStorable = ! carriesCorrections || StateBlob::canStoreFigures (savedResults, savedPrimary);
        const bool settingsStorable = StateBlob::isStorable (savedSettings);

        juce::MemoryBlock blob;
        StateBlob::write (blob, settingsStorable ? savedSettings : AnalysisSettings {}, savedPrimary,
                          carriesCorrections && storable ? &savedResults : nullptr, figuresStorable);
        destData.swapWith (blob);

        if (! storable)
            setStatus ("The correction cannot be saved with the project: only the settings and primary were saved.");
        else if (! figuresStorable)
            setStatus ("The correction's figures cannot be saved with the project: it plays after reopening, without them.");
        else if (! settingsStorable)
            setStatus ("The settings cannot be saved with the project: the defaults were saved in their place.");
    }
    catch (...)
    {
    }
}

void Processor::setStateInformation (const void* data, int sizeInBytes)
{
    // Called by the host: nothing may escape to it, and a restore that fails part way must
    // change nothing. Everything that can fail happens before the session is touched.
    try
    {
        if (sizeInBytes < 0)
            return;

        auto content = StateBlob::read (data, (size_t) sizeInBytes);
        if (! content)
            return;

        std::unique_ptr<std::vector<AlignmentResult>> replay;
        if (! content->corrections.empty())
            replay = std::make_unique<std::vector<AlignmentResult>> (content->corrections);   // deep copy

        // The state carries corrections only when the mode that plays them itself saved them.
        auto& savedPath = pathFor (SourceMode::sidechain);

        const std::lock_guard<std::recursive_mutex> lock (sessionLock);
        savedPath.reserveSavedCorrections();

        // From here on nothing throws.
        // A correction that lives in the host (REAPER's takes) stays the session's to take back:
        // the restore replaces the analysis inputs, not what the project plays.
        if (restoringPath == nullptr)
            restoringPath = &currentPath();
        const bool hostKeepsCorrection = restoringPath->restoreArrives();
        // A second restore before adoption: the path the first one chose lets go as well.
        if (restoringPath != &currentPath())
            currentPath().restoreArrives();

        cancelRequested = true;   // a running analysis drops its results
        resultsReady = false;
        pendingResults.clear();
        restoredSettings = content->settings;
        restoredPrimary = content->primaryTrack;
        restoredResults = std::move (content->corrections);
        restoredPending = true;

        if (hostKeepsCorrection)
            return;

        setCorrectionState (false, false);

        if (replay != nullptr)
        {
            savedPath.playSavedCorrections (std::move (replay));
            selectMode (SourceMode::sidechain);
            setCorrectionState (true, true);
        }
    }
    catch (...)
    {
    }
}

} // namespace crv
