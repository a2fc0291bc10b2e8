#pragma once

#include "AlignmentResult.h"
#include "AnalysisSignal.h"
#include "ClipWindow.h"
#include "PrimarySignalShare.h"
#include "RenderedOutput.h"

#include <atomic>
#include <complex>
#include <exception>
#include <functional>
#include <vector>

namespace crv
{

using ProgressCallback = std::function<void (const juce::String&)>;

/** Everything one analysis run works on. Lives on the stack of the run; every native service
    reaches it through the first upvalue of its closure. Private to the worker thread. */
struct AnalysisContext
{
    AnalysisContext (const std::vector<ClipPtr>& primaryClips, ClipPtr targetClip,
                     const std::atomic<bool>& cancelFlag, ProgressCallback progressCallback)
        : primaries (primaryClips), target (std::move (targetClip)),
          cancel (cancelFlag), progress (std::move (progressCallback))
    {
        result.target = target;
        for (const auto& primary : primaries)
            primaryWindows.push_back (primary != nullptr ? ClipWindow (*primary) : ClipWindow());
        if (target != nullptr)
        {
            targetReads = ClipWindow (*target);
            targetSamples = ClipWindow (*target);
        }
    }

    /** True when a clip's source failed to give some of its samples during the run. */
    bool sourceFailed() const noexcept
    {
        bool failed = targetReads.failed() || targetSamples.failed()
                   || primarySignalReads.failed() || targetSignalReads.failed();
        for (const auto& window : primaryWindows)
            failed = failed || window.failed();
        return failed || rendered.failed();
    }

    const std::vector<ClipPtr>& primaries;
    ClipPtr target;
    const std::atomic<bool>& cancel;
    ProgressCallback progress;
    AlignmentResult result;
    AnalysisSignal primarySignal;        // primary mixdown at the analysis rate
    PrimarySignalShare* share = nullptr; // where the mixdown may come from instead
    PrimarySignalShare::Signal sharedPrimary;   // set instead of primarySignal when it did
    SignalStores signalStores;           // where the signals are kept, when not in memory

    const AnalysisSignal& primaryAtAnalysisRate() const noexcept
    {
        return sharedPrimary != nullptr ? *sharedPrimary : primarySignal;
    }

    AnalysisSignal targetSignal;         // target channel mean at the analysis rate

    /** This analysis's reader of the primary's or the target's signal. */
    SignalReader& signalReader (bool primary)
    {
        auto& reader = primary ? primarySignalReads : targetSignalReads;
        const auto& signal = primary ? primaryAtAnalysisRate() : targetSignal;
        if (! reader.reads (signal))
            reader = SignalReader (signal);
        return reader;
    }

    /** True when a signal's store refused its values (a full disk). */
    bool signalsFailed() const noexcept { return primaryAtAnalysisRate().failed() || targetSignal.failed(); }

    SignalReader primarySignalReads, targetSignalReads;
    std::vector<ClipWindow> primaryWindows;   // one per primary: the conversion, the mixdown
    ClipWindow targetReads;              // the target's interpolated reads (conversion, re-timing)
    ClipWindow targetSamples;            // the target's samples as they are (the dry signal)
    std::vector<std::complex<double>> fftWork;
    RenderedOutput rendered { result.rendered };   // in the result's buffer, or through a sink
    int written = 0;                     // frames received through emit
    double analysisRate = 16000.0;

    // A native failure that must leave the run as an exception; carried across the interpreter,
    // which only knows its own errors, and rethrown once the interpreter is closed.
    std::exception_ptr pendingException;
};

} // namespace crv
