#pragma once

#include "AlignmentResult.h"
#include "AnalysisSignal.h"
#include "AnalysisSettings.h"
#include "Clip.h"
#include "PrimarySignalShare.h"
#include "RenderSink.h"

#include <atomic>
#include <functional>
#include <vector>

namespace crv
{

/** Analyses one target clip against the primaries with the embedded analysis module and returns
    its result. Runs on the calling thread (the analysis worker), in a fresh interpreter that is
    closed before it returns. An ordinary failure never throws: it is reported in `error`. The
    cancel flag is polled during the conversion and at every progress report; progress is called
    on this thread with the module's labels and may be empty.
    Throws only for a native fault that must reach the caller (an invalid transform size). */
AlignmentResult runAnalysis (const std::vector<ClipPtr>& primaries,
                             ClipPtr target,
                             const AnalysisSettings& settings,
                             const std::atomic<bool>& cancel,
                             std::function<void (const juce::String&)> progress);

/** runAnalysis with the corrected target handed to sink as it is rendered: the result's buffer
    stays empty, so a long take is never held whole. The sink's output is complete when the
    result is accepted. With a share, analyses running at the same time against the same
    primaries hold one primary mixdown between them where it is the same for each. With stores,
    the signals at the analysis rate are kept in them instead of memory. */
AlignmentResult runAnalysisInto (RenderSink& sink,
                                 PrimarySignalShare* share,
                                 const std::vector<ClipPtr>& primaries,
                                 ClipPtr target,
                                 const AnalysisSettings& settings,
                                 const std::atomic<bool>& cancel,
                                 std::function<void (const juce::String&)> progress,
                                 SignalStores stores = {});

/** runAnalysis with another module text in place of the embedded one; the host's own tests use
    it to drive the run with small modules of their own. */
AlignmentResult runAnalysisWithModule (const std::string& moduleText,
                                       const std::vector<ClipPtr>& primaries,
                                       ClipPtr target,
                                       const AnalysisSettings& settings,
                                       const std::atomic<bool>& cancel,
                                       std::function<void (const juce::String&)> progress,
                                       RenderSink* sink = nullptr,
                                       PrimarySignalShare* share = nullptr,
                                       SignalStores stores = {});

} // namespace crv
