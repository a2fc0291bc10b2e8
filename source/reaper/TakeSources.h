#pragma once

#include "CapturedItem.h"

#include <utility>
#include <vector>

namespace crv
{

class ReaperHost;

/** Swaps the source a take plays, keeping its colours and selection, and builds the peaks of
    the new sources a step per timer tick. Owns the sources it replaces until it destroys them.
    Message thread only. */
class TakeSources
{
public:
    explicit TakeSources (ReaperHost& boundHost) noexcept : host (boundHost) {}

    /** Throws unless every function a swap calls is there, so that none is missing half-way. */
    void requireSwapFunctions() const;
    /** Makes the take play path from startOffset, keeping the colours and selection. The
        replaced source is destroyed (REAPER leaves it to the caller), and so is a refused one. */
    void replaceTakeSource (CapturedItem& item, const juce::String& path, double startOffset);
    /** One peak-building step for each replaced source that still needs one. */
    void buildPendingPeaks();

    size_t pendingPeakCount() const noexcept { return pendingPeaks.size(); }

private:
    /** Drops the peak work of a source about to be destroyed. */
    void forgetPeaks (PCM_source* source) noexcept;

    ReaperHost& host;
    std::vector<std::pair<MediaItem_Take*, PCM_source*>> pendingPeaks;
};

} // namespace crv
