#pragma once

#include "CapturedItem.h"

#include <vector>

namespace crv
{

class ReaperHost;

/** Reads the selected items of the plug-in's project into clips, with the snapshot that later
    proves an item is still the one captured, and checks items against that snapshot. Touches
    nothing in the project. Message thread only. */
class ReaperItemCapture
{
public:
    explicit ReaperItemCapture (const ReaperHost& boundHost) noexcept : host (boundHost) {}

    /** Validates and reads the selected items, in selection order. All or nothing. */
    std::vector<CapturedItem> captureSelectedItems() const;
    /** Throws unless the item is still the one captured (playing its corrected file when
        expectApplied). */
    void validateItem (const CapturedItem& item, bool expectApplied) const;
    /** True (and every appliedPath cleared) when the host's own Undo has put every applied item
        back in its captured state. Never throws. */
    bool detectHostUndo (std::vector<CapturedItem>& items) const;
    /** The file name of the take's source; empty for sources without a file. */
    juce::String sourceFileName (MediaItem_Take* take) const;

private:
    const ReaperHost& host;
};

} // namespace crv
