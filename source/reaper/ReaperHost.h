#pragma once

#include "ReaperApi.h"

#include <juce_graphics/juce_graphics.h>


namespace Steinberg { class FUnknown; }

namespace crv
{

/** The binding to the hosting REAPER's programming interface: its functions by name, the
    plug-in's project, theme colours and the transport. Capture and validation of items
    (ReaperItemCapture), source swaps (TakeSources) and the transactions that change the project
    (ReaperCorrection) call REAPER through it.

    Unbound (any host but REAPER) it is unavailable, and only themeColour may be called. Every
    failure is a std::runtime_error whose text is the status message. Message thread only; no
    lock of its own; never touched by the audio thread. */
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

    /** The project the plug-in is in; null when unbound. Never throws. */
    ReaProject* project() const noexcept;

    /** A REAPER function by name; throws "Host API unavailable: <name>" when there is none. */
    void* apiFunction (const char* name) const;

    /** The function of that name as the type REAPER declares; throws when there is none. */
    template <typename Function>
    Function function (const char* name) const { return reinterpret_cast<Function> (apiFunction (name)); }

    /** The function of that name, or null when unbound or missing. Never throws. */
    template <typename Function>
    Function softFunction (const char* name) const noexcept
    {
        return api != nullptr ? reinterpret_cast<Function> (api->getReaperApi (name)) : nullptr;
    }

    /** The current REAPER theme's colour for key, opaque; the fallback whenever REAPER, one of
        the two functions or the key is missing. Never throws. */
    juce::Colour themeColour (const char* key, juce::Colour fallback) const;

    void locate (double seconds, MediaItem* item, bool addToSelection);
    void togglePlayback();
    void setTimeSelection (double start, double end);

    static constexpr const char* renderFolderName = "Corvane Renders";
    static constexpr const char* applyUndoLabel = "Corvane - apply native correction";
    static constexpr const char* revertUndoLabel = "Corvane - revert native correction";
    static constexpr const char* rolledBackUndoLabel = "Corvane - rolled back";
    static constexpr const char* revertRolledBackUndoLabel = "Corvane - revert rolled back";

private:
    reaper::IReaperHostApplication* api = nullptr;

    JUCE_DECLARE_NON_COPYABLE (ReaperHost)
};

} // namespace crv
