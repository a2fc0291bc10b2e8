#include "Processor.h"
#include "SessionError.h"

#include <algorithm>

namespace crv
{

void Processor::runCommand (const std::function<void()>& body)
{
    try
    {
        {
            // A restore the timer has not adopted yet is the session the command must act on.
            const std::lock_guard<std::recursive_mutex> lock (sessionLock);
            adoptRestoredState();
        }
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
    clips.clear();
    reaperItems.clear();

    // The lanes stay empty (no audio but the correction is stored): say what is playing.
    if (applied && std::any_of (results.begin(), results.end(), [] (const auto& r) { return r.isAccepted(); }))
    {
        try { setStatus ("A correction saved with the project is playing. Revert removes it."); }
        catch (...) {}
    }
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
    results.clear();
    playbackResults = nullptr;   // retired; freed by the timer
    sidechainPlayback = false;
}

void Processor::capture (bool araDocument)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        // Stopping comes before the guard: a correction that a host restore applied while the
        // capture recorded must not keep the capture from ending.
        if (auto* running = activeCapture.load(); running != nullptr && running->active)
        {
            running->active = false;
            stopRequested = true;
            setStatus ("Finishing sidechain capture...");
            return;
        }

        ensureEditable();

        if (analysisThread.joinable())
            analysisThread.join();

        clips.clear();
        reaperItems.clear();

        if (araDocument && isDocumentBound())
        {
            sourceMode = (int) SourceMode::ara;
            clips = captureRegions();
        }
        else if (reaperHost.isAvailable())
        {
            sourceMode = (int) SourceMode::reaper;
            reaperItems = reaperHost.captureSelectedItems();
            for (const auto& item : reaperItems)
                clips.push_back (item.clip);
        }
        else if (! isDocumentBound())
        {
            sourceMode = (int) SourceMode::sidechain;
            startSidechainCapture();
            return;
        }
        else
        {
            sourceMode = (int) SourceMode::ara;
            clips = captureRegions();
        }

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

        const auto mode = getSourceMode();

        if (mode == SourceMode::ara)
            applyCorrections (results, true);
        else if (mode == SourceMode::sidechain)
        {
            startSidechainReplay();
            sidechainPlayback = true;
        }
        else if (! correctionActive)
            applyReaperCorrection();

        applied = true;
        correctionActive = true;
        notifyStateChanged();

        setStatus (mode == SourceMode::reaper ? "Alignment applied. Revert or REAPER Undo restores the original."
                                              : "Alignment applied. Revert restores the original.");
    });
}

void Processor::revert()
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        if (analysing)
            return;

        const auto mode = getSourceMode();

        if (mode == SourceMode::reaper)
        {
            if (applied || correctionActive)
                reaperHost.revertNativeCorrection (reaperItems);
        }
        else if (mode == SourceMode::ara)
        {
            revertCorrections();
        }

        sidechainPlayback = false;
        applied = false;
        correctionActive = false;
        notifyStateChanged();
        setStatus ("Original audio restored.");
    });
}

void Processor::audition (bool aligned)
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        if (analysing || applied)
            return;

        switch (getSourceMode())
        {
            case SourceMode::ara:
                if (aligned)
                    applyCorrections (results, false);
                setCorrectionsEnabled (aligned);
                break;

            case SourceMode::sidechain:
                if (aligned)
                    startSidechainReplay();
                sidechainPlayback = aligned;
                break;

            case SourceMode::reaper:
                if (aligned && ! correctionActive)
                    applyReaperCorrection();
                else if (! aligned && correctionActive)
                    reaperHost.revertNativeCorrection (reaperItems);
                break;
        }

        correctionActive = aligned;
    });
}

void Processor::applyReaperCorrection()
{
    try
    {
        reaperHost.applyNativeCorrection (reaperItems, results);
    }
    catch (...)
    {
        // A roll-back that could not switch every take back leaves corrected takes in the
        // project: treat them as an active correction so that Revert can still reach them.
        if (std::any_of (reaperItems.begin(), reaperItems.end(),
                         [] (const CapturedItem& item) { return item.appliedPath.isNotEmpty(); }))
            correctionActive = true;
        throw;
    }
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
    try { reaperHost.buildPendingPeaks(); }
    catch (...) {}

    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        adoptRestoredState();

        if (clips.empty() && results.empty() && isDocumentBound() && hasStoredCorrections())
        {
            sourceMode = (int) SourceMode::ara;
            applied = true;
            correctionActive = true;
        }

        if (getSourceMode() == SourceMode::reaper && (applied || correctionActive)
            && reaperHost.detectHostUndo (reaperItems))
        {
            applied = false;
            correctionActive = false;
            setStatus ("Host Undo restored original sources. Apply or analyze again.");
        }

        if (auto* capture = activeCapture.load();
            capture != nullptr && (! capture->active || stopRequested) && capture->inUse == 0)
            finishSidechainCapture();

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

        if (callbacksInFlight == 0)
            reclaimRetiredObjects();
    });
}

} // namespace crv
