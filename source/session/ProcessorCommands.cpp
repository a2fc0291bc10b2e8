/*
 * Carries out the session's commands and its periodic upkeep. Each command passes its body to
 * runCommand, which first adopts a waiting restore and then turns whatever the body throws into
 * status text. Bodies that change the session hold sessionLock, which is recursive because
 * commands nest, and leave the work on the audio itself to the current path object. The timer
 * finishes what other threads began: it adopts restores, follows the host's undo, ends captures,
 * takes over analysis results and frees retired audio objects.
 */
#include "Processor.h"
#include "SessionError.h"

#include <algorithm>
#include <utility>

namespace crv
{

// Callers never see an exception, so one that depends on the outcome must check the session state
// afterwards, as ensureEditable does after audition.
void Processor::runCommand (const std::function<void()>& body)
{
    try
    {
        {
            // A restore the timer has not adopted yet is the session the command must act on.
            const std::lock_guard<std::recursive_mutex> lock (sessionLock);
            adoptRestoredState();
        }
        // The lock is already released here; a body that needs it takes it again.
        body();
    }
    catch (const std::exception& failure)
    {
        reportFailure (failure.what(), nullptr);
    }
    catch (...)
    {
        reportFailure (nullptr, "The command failed unexpectedly.");
    }
}

void Processor::reportFailure (const char* text, const char* unknownFailureText) noexcept
{
    try
    {
        setStatus (text != nullptr ? juce::String::fromUTF8 (text) : juce::String (unknownFailureText));
    }
    catch (...)
    {
        // Out of memory even for the message: the status keeps its last text.
    }
}

// Callers hold sessionLock. The exchange lets one restore be adopted only once, however many
// commands and timer ticks ask.
void Processor::adoptRestoredState() noexcept
{
    if (! restoredPending.exchange (false))
        return;

    settings = restoredSettings;
    primaryTrack = restoredPrimary;
    results = std::move (restoredResults);
    restoredResults.clear();

    // setStateInformation noted the path that was current when the restore arrived, and may since
    // have switched sourceMode to sidechain. The noted path has to clean up its own capture or
    // preview, so currentPath() is only the fallback.
    auto* path = std::exchange (restoringPath, nullptr);
    (path != nullptr ? *path : currentPath()).adoptRestore();

    // A restored sidechain correction has no clips to show: say what is playing.
    if (getSourceMode() == SourceMode::sidechain && applied
        && std::any_of (results.begin(), results.end(), [] (const auto& r) { return r.isAccepted(); }))
    {
        try { setStatus ("A correction saved with the project is playing. Revert removes it."); }
        catch (...) {}
    }
}

// Discards the analysis so that its inputs may change. The two guards come first because audition
// returns without doing anything while analysing or applied is set.
void Processor::ensureEditable()
{
    const std::lock_guard<std::recursive_mutex> lock (sessionLock);

    if (analysing)
        throw SessionError ("Cancel analysis before changing its inputs.");
    if (applied)
        throw SessionError ("Revert the current correction before changing analysis.");

    audition (false);
    // A preview that could not be switched off stops the change here (its failure is the status):
    // dropping the results and items would leave corrected takes nothing can revert.
    if (correctionActive)
        throw SessionError (getStatus());
    results.clear();
    playbackResults = nullptr;   // retired; freed by the timer
    sidechainPlayback = false;
}

// Works as a toggle: while a sidechain capture records, the same command stops it.
void Processor::capture (bool araDocument)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        // Stopping comes before the guard: a correction that a host restore applied while the
        // capture recorded must not keep the capture from ending.
        if (auto* running = activeCapture.load(); running != nullptr && running->active)
        {
            // Only asks for the end: the timer finishes the capture once inUse is zero, so a block
            // still being copied is complete before it is read.
            running->active = false;
            stopRequested = true;
            setStatus ("Finishing sidechain capture...");
            return;
        }

        ensureEditable();

        // ensureEditable has ruled out a running analysis, but a finished thread stays joinable
        // until it is joined.
        if (analysisThread.joinable())
            analysisThread.join();

        // ReaperPath::capture appends to clips, so leftovers would appear beside the new ones.
        clips.clear();
        reaperItems.clear();

        // An ARA request counts only with a bound document. Otherwise REAPER wins if available,
        // then an unbound plug-in records its sidechain, and a bound one uses ARA even when
        // araDocument is false.
        const auto mode = araDocument && isDocumentBound() ? SourceMode::ara
                        : reaperHost.isAvailable()       ? SourceMode::reaper
                        : ! isDocumentBound()            ? SourceMode::sidechain
                                                         : SourceMode::ara;
        sourceMode = (int) mode;
        if (! pathFor (mode).capture())
            return;   // recording; the timer finishes it

        const auto labels = getTrackLabels();
        if (labels.size() < 2)
            throw SessionError ("Capture at least two microphone tracks with shared dialogue.");

        if (! labels.contains (primaryTrack))
        {
            primaryTrack = labels[0];
            notifyStateChanged();
        }

        setStatus ("Captured " + juce::String ((int) clips.size()) + " clips. Choose the primary and Analyze.");
    });
}

void Processor::apply()
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        if (analysing)
            return;
        if (results.empty())
            throw SessionError ("Analyze the captured dialogue first.");

        const auto message = currentPath().apply();

        // Reached only if the path did not throw, so a failed apply never counts as applied.
        applied = true;
        correctionActive = true;
        notifyStateChanged();
        setStatus (message);
    });
}

void Processor::revert()
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        if (analysing)
            return;

        // correctionActive alone is enough to go on: a REAPER apply whose roll-back failed leaves
        // it set while applied is false.
        if (! applied && ! correctionActive)
        {
            setStatus ("Nothing to revert: the original audio is playing.");
            return;
        }

        const auto message = currentPath().revert();

        sidechainPlayback = false;
        applied = false;
        correctionActive = false;
        notifyStateChanged();
        setStatus (message);
    });
}

void Processor::audition (bool aligned)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        if (analysing || applied)
            return;

        currentPath().audition (aligned);
        correctionActive = aligned;
    });
}

void Processor::setPrimaryTrack (juce::String label)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);
        ensureEditable();
        primaryTrack = std::move (label);
        notifyStateChanged();
    });
}

void Processor::setSettings (AnalysisSettings value)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);
        ensureEditable();
        settings = value;
        notifyStateChanged();
    });
}

void Processor::togglePlayback()
{
    runCommand ([&]
    {
        if (reaperHost.isAvailable())
            reaperHost.togglePlayback();
        else
            requestStartOrStopPlayback (! hostPlaying);
    });
}

void Processor::locate (double seconds, int clipIndex, bool addToSelection)
{
    runCommand ([&]
    {
        if (reaperHost.isAvailable())
        {
            // ReaperPath::capture adds one clip per item, so a clip index also selects the item.
            // An index such as -1 passes no item.
            const bool validIndex = clipIndex >= 0 && clipIndex < (int) reaperItems.size();
            reaperHost.locate (seconds, validIndex ? reaperItems[(size_t) clipIndex].item : nullptr, addToSelection);
        }
        else
        {
            requestPlaybackPosition (seconds);
        }
    });
}

void Processor::setTimeSelection (double start, double end)
{
    runCommand ([&]
    {
        if (reaperHost.isAvailable())
            reaperHost.setTimeSelection (start, end);
    });
}

void Processor::timerCallback()
{
    // Has its own try so that a failure here neither replaces the status nor skips the work below.
    try { reaperHost.buildPendingPeaks(); }
    catch (...) {}

    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        // A restore may have arrived between runCommand releasing the lock and this body taking
        // it.
        adoptRestoredState();

        // An empty session whose document already holds corrections counts as applied, so that
        // Revert is offered and edits are refused.
        if (clips.empty() && results.empty() && isDocumentBound() && hasStoredCorrections())
        {
            sourceMode = (int) SourceMode::ara;
            applied = true;
            correctionActive = true;
        }

        currentPath().followHost();

        if (auto* capture = activeCapture.load();
            capture != nullptr && (! capture->active || stopRequested) && capture->inUse == 0)
            finishSidechainCapture();

        if (resultsReady.exchange (false))
        {
            results = std::move (pendingResults);
            pendingResults.clear();

            const auto accepted = std::count_if (results.begin(), results.end(),
                                                 [] (const AlignmentResult& r) { return r.isAccepted(); });
            // With 2 of 3 accepted the status reads "Analyzed 2 / 3 targets. Apply to keep
            // corrections."; with none accepted, the first result's error explains why.
            const juce::String suffix = accepted > 0 ? juce::String ("Apply to keep corrections.")
                                      : results.empty() ? juce::String ("No targets.")
                                                        : results.front().error;
            setStatus ("Analyzed " + juce::String ((int) accepted) + " / " + juce::String ((int) results.size())
                       + " targets. " + suffix);
        }

        // A callback under way may still hold a retired object, so freeing waits for a later tick.
        if (callbacksInFlight == 0)
            reclaimRetiredObjects();
    });
}

} // namespace crv
