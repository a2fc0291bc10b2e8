#pragma once

#include "Clip.h"
#include "ReaperApi.h"

#include <utility>
#include <vector>

namespace crv
{

/** One captured REAPER item: its handles, the snapshot that proves later that it is still the
    item that was captured, and its clip. Only appliedPath changes after capture: it names the
    corrected WAV while that file is the take's source. Moved, never copied. */
struct CapturedItem
{
    using Properties = std::vector<std::pair<juce::String, double>>;

    ReaProject* project = nullptr;
    MediaItem* item = nullptr;
    MediaItem_Take* take = nullptr;
    juce::String sourcePath;
    juce::String appliedPath;
    double position = 0.0;          // seconds
    double length = 0.0;            // seconds
    double startOffset = 0.0;       // seconds into the source
    double takeVolume = 1.0;
    juce::int64 sourceSize = 0;     // bytes; 0 when unreadable
    juce::int64 sourceModified = 0; // ms since 1970 UTC; 0 when unreadable
    Properties itemProperties;      // "D_VOL", "D_FADEINLEN", ... in capture order
    Properties takeProperties;      // "D_VOL", "D_PAN", ... in capture order
    ClipPtr clip;

    CapturedItem() = default;
    CapturedItem (CapturedItem&&) = default;
    CapturedItem& operator= (CapturedItem&&) = default;
    CapturedItem (const CapturedItem&) = delete;
    CapturedItem& operator= (const CapturedItem&) = delete;
};

/** What a revert did. Items it could not prove unedited since the correction (moved, trimmed,
    split, deleted) are left as they are and keep their appliedPath. */
struct RevertOutcome
{
    int switched = 0;                       // takes switched back to their captured source
    std::vector<CapturedItem*> kept;        // left alone, in item order
    juce::String firstFailure;              // why the first kept item could not be switched

    bool complete() const noexcept { return kept.empty(); }
};

} // namespace crv
