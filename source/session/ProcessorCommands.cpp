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

void Processor::adoptRestoredState() noexcept
{
    if (! restoredPending.exchange (false))
        return;

    settings = restoredSettings;
    primaryTrack = restoredPrimary;
    results = std::move (restoredResults);
    restoredResults.clear();

    // The path whose session the restore replaced adopts it, and so does the path the restore
    // chose when that is another (one that plays the corrections the state carried).
    auto* replaced = std::exchange (restoringPath, nullptr);
    if (replaced != nullptr && replaced != &currentPath())
        replaced->adoptRestore();
    currentPath().adoptRestore();
}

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
    currentPath().dropResults();
    results.clear();
}

void Processor::capture (bool araDocument)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        // Stopping comes before the guard: a correction that a host restore applied while the
        // capture recorded must not keep the capture from ending.
        if (currentPath().stopCapture())
            return;

        ensureEditable();

        if (analysisThread.joinable())
            analysisThread.join();

        currentPath().forgetCapture();

        const auto mode = araDocument && isDocumentBound() ? SourceMode::ara
                        : reaperHost.isAvailable()       ? SourceMode::reaper
                        : ! isDocumentBound()            ? SourceMode::sidechain
                                                         : SourceMode::ara;
        selectMode (mode);
        if (! currentPath().capture())
            return;   // recording; the timer finishes it

        const auto labels = getTrackLabels();
        if (labels.size() < 2)
            throw SessionError ("Capture at least two microphone tracks with shared dialogue.");

        if (! labels.contains (primaryTrack))
            choosePrimary (labels[0]);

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

        if (! applied && ! correctionActive)
        {
            setStatus ("Nothing to revert: the original audio is playing.");
            return;
        }

        const auto message = currentPath().revert();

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
        currentPath().checkPrimary (label);   // a refusal changes nothing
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
            ara::requestStartOrStopPlayback (*this, ! hostPlaying);
    });
}

void Processor::locate (double seconds, int clipIndex, bool addToSelection)
{
    runCommand ([&]
    {
        if (reaperHost.isAvailable())
            reaperHost.locate (seconds, reaperPath.itemOfClip (clipIndex), addToSelection);
        else
            ara::requestPlaybackPosition (*this, seconds);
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
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        adoptRestoredState();

        // A reopened document plays the corrections stored in it: an empty session takes charge.
        if (clips.empty() && results.empty() && araPath.holdsStoredCorrections())
        {
            selectMode (SourceMode::ara);
            setCorrectionState (true, true);
        }

        currentPath().timerTick();

        if (resultsReady.exchange (false))
        {
            results = std::move (pendingResults);
            pendingResults.clear();

            const auto accepted = std::count_if (results.begin(), results.end(),
                                                 [] (const AlignmentResult& r) { return r.isAccepted(); });
            const juce::String suffix = accepted > 0 ? juce::String ("Apply to keep corrections.")
                                      : results.empty() ? juce::String ("No targets.")
                                                        : results.front().error;
            setStatus ("Analyzed " + juce::String ((int) accepted) + " / " + juce::String ((int) results.size())
                       + " targets. " + suffix);
        }

        const bool audioCallbackInside = callbacksInFlight != 0;
        for (auto* path : std::initializer_list<CorrectionPath*> { &sidechainPath, &reaperPath, &araPath })
            path->backgroundTick (audioCallbackInside);
    });
}

} // namespace crv
