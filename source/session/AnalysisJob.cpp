/*
 * Runs the analysis on a worker thread and hands its results back to the session. The command
 * splits the captured clips into primary and target ones, gives the worker its own lists of them
 * and its own settings, and starts it; called during a run, it asks that run to stop instead. The
 * worker takes the targets in turn, collects their results privately and publishes them in one
 * step under sessionLock.
 */
#include "Processor.h"
#include "SessionError.h"

#include <chrono>

namespace crv
{

/** What the worker thread owns: copies of the clips (shared) and settings, so the session may
    change meanwhile. Targets are analysed one after another on this one thread. */
class Processor::AnalysisJob
{
public:
    AnalysisJob (Processor& ownerToUse, std::vector<ClipPtr> primaryClips, std::vector<ClipPtr> targetClips,
                 AnalysisSettings settingsToUse, AnalysisFunction analysisToUse)
        : owner (ownerToUse), primaries (std::move (primaryClips)), targets (std::move (targetClips)),
          settings (settingsToUse), analysis (std::move (analysisToUse))
    {
    }

    /** The worker thread's whole life: nothing may escape it (that would end the host). */
    void run() noexcept
    {
        try
        {
            analyseTargets();
        }
        catch (...)
        {
            owner.reportFailure (nullptr, unknownFailure);
        }

        // Cleared last, after the worker's final use of sessionLock, so analyze() can join a
        // finished worker while holding that lock without a deadlock.
        owner.analysing = false;
    }

private:
    static constexpr const char* unknownFailure = "Analysis failed unexpectedly.";

    void analyseTargets()
    {
        std::vector<AlignmentResult> collected;
        const auto total = juce::String ((int) targets.size());

        for (size_t i = 0; i < targets.size() && ! owner.cancelRequested; ++i)
        {
            const auto number = juce::String ((int) i + 1);
            owner.setStatus ("Target " + number + " / " + total);
            auto lastProgress = now();

            auto progress = [this, &lastProgress, prefix = number + "/" + total + "  "] (const juce::String& label)
            {
                const auto time = now();
                // Labels that come too soon are dropped: with calls 20, 50 and 70 ms after the
                // start only the third is shown, and the next must come later than 130 ms.
                if (time - lastProgress > progressInterval)
                {
                    lastProgress = time;
                    owner.setStatus (prefix + label);
                }
            };

            try
            {
                collected.push_back (analysis (primaries, targets[i], settings, owner.cancelRequested, progress));
            }
            catch (const std::exception& failure)
            {
                owner.reportFailure (failure.what(), nullptr);
                break;
            }
            catch (...)
            {
                owner.reportFailure (nullptr, unknownFailure);
                break;
            }
        }

        if (owner.cancelRequested)
        {
            owner.setStatus ("Cancelled. Project unchanged.");
        }
        else
        {
            const std::lock_guard<std::recursive_mutex> lock (owner.sessionLock);
            // Asked again under the lock, because a cancel may arrive while the worker waits for
            // it; the collected results are then dropped.
            if (! owner.cancelRequested)
            {
                owner.pendingResults = std::move (collected);
                owner.resultsReady = true;
            }
        }
    }

    static int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds> (
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    static constexpr int64_t progressInterval = 60'000'000;   // ns between status updates

    Processor& owner;
    std::vector<ClipPtr> primaries, targets;
    AnalysisSettings settings;
    AnalysisFunction analysis;
};

void Processor::analyze()
{
    runCommand ([&]
    {
        const std::lock_guard<std::recursive_mutex> lock (sessionLock);

        if (analysing)
        {
            cancelRequested = true;
            return;
        }

        ensureEditable();

        // A finished run leaves its thread joinable, and assigning a new thread over a joinable
        // one would end the process.
        if (analysisThread.joinable())
            analysisThread.join();

        std::vector<ClipPtr> primaries, targets;
        for (const auto& clip : clips)
            (clip->trackLabel == primaryTrack ? primaries : targets).push_back (clip);

        if (primaries.empty() || targets.empty())
            throw SessionError ("Capture reference and target dialogue first.");

        auto job = std::make_unique<AnalysisJob> (*this, std::move (primaries), std::move (targets), settings,
                                                analysisFunction);
        // A cancel left from the last run would stop this one before its first target. Both flags
        // are set before the thread exists: a very short run could otherwise clear analysing first
        // and then have it set for good.
        cancelRequested = false;
        analysing = true;
        setStatus ("Analyzing...");

        try
        {
            analysisThread = std::thread ([ownedJob = std::move (job)] { ownedJob->run(); });
        }
        catch (...)
        {
            // No worker exists to clear the flag, and left set it would turn every later call into
            // a cancel.
            analysing = false;
            throw;
        }
    });
}

} // namespace crv
