#pragma once

#include "CapturedItem.h"
#include "CorrectionPath.h"
#include "ReaperCorrection.h"
#include "ReaperItemCapture.h"
#include "TakeSources.h"

#include <vector>

namespace crv
{

class ReaperHost;

/** REAPER items: corrected files swapped into the takes of the project, inside its undo
    history. Owns the captured items and the peaks still to build; the files and swaps are the
    transaction's (ReaperCorrection). */
class ReaperPath final : public CorrectionPath
{
public:
    ReaperPath (SharedSession& session, ReaperHost& host) noexcept;

    bool capture() override;
    void audition (bool aligned) override;
    juce::String apply() override;
    juce::String revert() override;
    void forgetCapture() noexcept override;
    bool restoreArrives() noexcept override;
    void adoptRestore() noexcept override;
    void timerTick() noexcept override;
    void backgroundTick (bool audioCallbackInside) noexcept override;
    void destroy() noexcept override;

    /** The item of clip index, for selecting it in REAPER; null when there is none. */
    MediaItem* itemOfClip (int index) const noexcept;
    std::vector<CapturedItem>& capturedItems() noexcept { return items; }

private:
    void applyToTakes();
    /** Releases the items a revert had to leave corrected and says which they are. */
    juce::String releaseKept (const RevertOutcome& outcome);

    ReaperHost& host;
    ReaperItemCapture itemCapture { host };
    TakeSources sources { host };
    ReaperCorrection correction { host, itemCapture, sources };
    std::vector<CapturedItem> items;
    bool held = false;   // a restore arrived while a correction was in the takes
};

} // namespace crv
