#pragma once

#include "AlignmentResult.h"
#include "CapturedItem.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace Steinberg { class FUnknown; }

namespace crv
{

/** The binding to the hosting REAPER's programming interface. Without a REAPER host (here always,
    until the binding is written) it is unavailable and every call is a harmless no-op.
    Message thread only. */
class ReaperHost
{
public:
    /** Receives the VST3 host context; keeps nothing while REAPER is not supported. */
    void bind (Steinberg::FUnknown* hostContext);

    bool isAvailable() const noexcept { return false; }

    /** The current REAPER theme's colour for `key`, made opaque; the fallback whenever REAPER or
        the key is not there. Never throws. */
    juce::Colour themeColour (const char* key, juce::Colour fallback) const;

    std::vector<CapturedItem> captureSelectedItems();
    void locate (double seconds, const CapturedItem* item, bool addToSelection);
    void togglePlayback();
    void setTimeSelection (double start, double end);
    void buildPendingPeaks();

    void applyNativeCorrection (const std::vector<CapturedItem>& items, const std::vector<AlignmentResult>& results);
    void revertNativeCorrection (const std::vector<CapturedItem>& items);
    bool detectHostUndo (const std::vector<CapturedItem>& items);
};

} // namespace crv
