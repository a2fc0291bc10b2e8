#include "ReaperPath.h"
#include "ReaperHost.h"
#include "SessionError.h"

#include <algorithm>

namespace crv
{

namespace
{
    bool anyApplied (const std::vector<CapturedItem>& items)
    {
        return std::any_of (items.begin(), items.end(),
                            [] (const CapturedItem& item) { return item.appliedPath.isNotEmpty(); });
    }
}

ReaperPath::ReaperPath (SharedSession& sessionToUse, ReaperHost& hostToUse) noexcept
    : CorrectionPath (sessionToUse), host (hostToUse)
{
}

bool ReaperPath::capture()
{
    items = itemCapture.captureSelectedItems();
    for (const auto& item : items)
        session.capturedClips().push_back (item.clip);
    return true;
}

void ReaperPath::forgetCapture() noexcept
{
    CorrectionPath::forgetCapture();
    items.clear();
}

MediaItem* ReaperPath::itemOfClip (int index) const noexcept
{
    return index >= 0 && index < (int) items.size() ? items[(size_t) index].item : nullptr;
}

void ReaperPath::applyToTakes()
{
    try
    {
        correction.apply (items, session.analysisResults());
    }
    catch (...)
    {
        // A roll-back that could not switch every take back leaves corrected takes in the
        // project: treat them as an active correction so that Revert can still reach them.
        if (anyApplied (items))
            session.setCorrectionState (session.correctionApplied(), true);
        throw;
    }
}

void ReaperPath::audition (bool aligned)
{
    if (aligned && ! session.correctionAudible())
    {
        applyToTakes();
    }
    else if (! aligned && session.correctionAudible())
    {
        // Switching a preview off must not lose anything: items edited meanwhile stay corrected
        // and the preview stays on for them, so that Revert can still release them.
        const auto outcome = correction.revert (items);
        if (! outcome.complete())
            throw SessionError (outcome.firstFailure);
    }
}

juce::String ReaperPath::apply()
{
    if (! session.correctionAudible())   // else the audition's files are already in place
        applyToTakes();
    return "Alignment applied. Revert or REAPER Undo restores the original.";
}

juce::String ReaperPath::revert()
{
    const auto outcome = correction.revert (items);
    if (! outcome.complete())
        return releaseKept (outcome);
    return "Original audio restored.";
}

juce::String ReaperPath::releaseKept (const RevertOutcome& outcome)
{
    // The session lets go of them: their takes keep playing the corrected files, the project's
    // undo history still holds the correction, and nothing here can prove a switch safe any more.
    juce::StringArray names;
    for (auto* kept : outcome.kept)
    {
        names.add (kept->clip != nullptr ? "\"" + kept->clip->name + "\" (" + kept->clip->trackLabel + ")"
                                         : juce::String ("\"Dialogue\""));
        kept->appliedPath.clear();
    }

    const bool one = outcome.kept.size() == 1;
    const juce::String start = outcome.switched > 0
        ? (one ? "Original audio restored except on an edited item, which keeps its correction: "
               : "Original audio restored except on edited items, which keep their correction: ")
        : (one ? "An edited item keeps its correction: " : "Edited items keep their correction: ");
    return start + names.joinIntoString (", ") + (one ? ". REAPER Undo restores it." : ". REAPER Undo restores them.");
}

bool ReaperPath::restoreArrives() noexcept
{
    // The corrected takes are in the project, not in the state: the session keeps what Revert
    // (or, for a preview, the adoption) needs to put the originals back.
    if (! held)
        held = session.correctionAudible();
    return held;
}

void ReaperPath::adoptRestore() noexcept
{
    const bool wasHeld = std::exchange (held, false);

    try
    {
        if (! wasHeld)
        {
            forgetCapture();
            return;
        }

        // An applied correction stays revertible: its items stay (the restored results, none in
        // this mode, replace the analysis). A host Undo meanwhile is the timer's to notice.
        if (session.correctionApplied() || ! session.correctionAudible())
            return;

        // A preview belongs to the session that made it, not to the restored one.
        const auto outcome = correction.revert (items);
        session.setCorrectionState (session.correctionApplied(), false);
        if (! outcome.complete())
            session.setStatus (releaseKept (outcome));
        forgetCapture();
    }
    catch (const std::exception& failure)
    {
        // Nothing was switched back: the preview and its items stay for Revert.
        try { session.setStatus (juce::String::fromUTF8 (failure.what())); } catch (...) {}
    }
    catch (...)
    {
    }
}

void ReaperPath::timerTick() noexcept
{
    if ((session.correctionApplied() || session.correctionAudible())
        && itemCapture.detectHostUndo (items))
    {
        session.setCorrectionState (false, false);
        try { session.setStatus ("Host Undo restored original sources. Apply or analyze again."); } catch (...) {}
    }
}

void ReaperPath::backgroundTick (bool) noexcept
{
    // Peaks of swapped sources go on building after the session has moved on.
    try { sources.buildPendingPeaks(); }
    catch (...) {}
}

void ReaperPath::destroy() noexcept
{
    // An auditioned but unapplied correction must not outlive the plug-in.
    if (! session.correctionAudible() || session.correctionApplied())
        return;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || ! mm->isThisTheMessageThread())
        return;
    try { correction.revert (items); }
    catch (...) {}
}

} // namespace crv
