#pragma once

#include "AlignmentResult.h"
#include "CapturedItem.h"

#include <juce_graphics/juce_graphics.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace Steinberg { class FUnknown; }

namespace crv
{

/** The binding to the hosting REAPER's programming interface: capture of the selected items,
    corrected takes swapped in inside undo blocks, revert, and a few host services.

    Unbound (any host but REAPER) it is unavailable, and only themeColour and buildPendingPeaks
    may be called. Every failure is a std::runtime_error whose text is the status message.
    Message thread only; no lock of its own; never touched by the audio thread. */
class ReaperHost
{
public:
    ReaperHost() = default;
    ~ReaperHost();

    /** Queries the VST3 host context for REAPER's interface and keeps it. Does nothing for a null
        context or once bound. */
    void bind (Steinberg::FUnknown* hostContext);
    bool isBound() const noexcept { return api != nullptr; }

    /** True when bound and the plug-in's project is REAPER's active project tab. Never throws. */
    bool isAvailable() const noexcept;

    /** A REAPER function by name; throws "Host API unavailable: <name>" when there is none. */
    void* apiFunction (const char* name) const;

    /** The current REAPER theme's colour for key, opaque; the fallback whenever REAPER, one of
        the two functions or the key is missing. Never throws. */
    juce::Colour themeColour (const char* key, juce::Colour fallback) const;

    /** Validates and reads the selected items, in selection order. All or nothing. */
    std::vector<CapturedItem> captureSelectedItems();
    /** The file name of the take's source; empty for sources without a file. */
    juce::String sourceFileName (MediaItem_Take* take) const;

    void locate (double seconds, MediaItem* item, bool addToSelection);
    void togglePlayback();
    void setTimeSelection (double start, double end);

    /** Writes one corrected WAV per accepted result into the project's render folder and swaps
        them into the takes inside one undo block; rolls back what it changed on failure. */
    void applyNativeCorrection (std::vector<CapturedItem>& items, const std::vector<AlignmentResult>& results);
    /** Switches the applied takes back to their captured sources inside one undo block. Items
        edited since (moved, trimmed, deleted) cannot be proven safe to switch: they are left as
        they are, keep their appliedPath and are listed in the outcome. Throws, touching nothing,
        when the project itself is out of reach or a switch fails (then rolled back). */
    RevertOutcome revertNativeCorrection (std::vector<CapturedItem>& items);
    /** Throws unless the item is still the one captured (playing its corrected file when
        expectApplied). Touches nothing. */
    void validateItem (CapturedItem& item, bool expectApplied);
    /** True (and every appliedPath cleared) when the host's own Undo has put every applied item
        back in its captured state. Never throws. */
    bool detectHostUndo (std::vector<CapturedItem>& items);
    /** Makes the take play path from startOffset, keeping the colours and selection. The
        replaced source is destroyed (REAPER leaves it to the caller), and so is a refused one. */
    void replaceTakeSource (CapturedItem& item, const juce::String& path, double startOffset);
    /** One peak-building step for each replaced source that still needs one. */
    void buildPendingPeaks();

    size_t pendingPeakCount() const noexcept { return pendingPeaks.size(); }

    static constexpr const char* renderFolderName = "Corvane Renders";
    static constexpr const char* applyUndoLabel = "Corvane - apply native correction";
    static constexpr const char* revertUndoLabel = "Corvane - revert native correction";
    static constexpr const char* rolledBackUndoLabel = "Corvane - rolled back";
    static constexpr const char* revertRolledBackUndoLabel = "Corvane - revert rolled back";

private:
    friend class ReaperCorrection;

    template <typename Function>
    Function function (const char* name) const { return reinterpret_cast<Function> (apiFunction (name)); }

    template <typename Function>
    Function softFunction (const char* name) const noexcept
    {
        return api != nullptr ? reinterpret_cast<Function> (api->getReaperApi (name)) : nullptr;
    }

    ReaProject* project() const noexcept;
    void requireSwapFunctions() const;
    /** Drops the peak work of a source about to be destroyed. */
    void forgetPeaks (PCM_source* source) noexcept;

    reaper::IReaperHostApplication* api = nullptr;
    std::vector<std::pair<MediaItem_Take*, PCM_source*>> pendingPeaks;

    JUCE_DECLARE_NON_COPYABLE (ReaperHost)
};

} // namespace crv
