#pragma once

#include "AlignmentResult.h"
#include "CapturedItem.h"

#include <stdexcept>
#include <vector>

namespace crv
{

class ReaperHost;
class ReaperItemCapture;
class TakeSources;

/** The two transactions that change the project: Apply (corrected files swapped into the takes)
    and Revert (the captured sources swapped back), each inside one undo block, each putting back
    what it changed when a swap fails part-way. Validation is the capture's, the swap itself and
    the peaks are TakeSources'. Message thread only. */
class ReaperCorrection
{
public:
    ReaperCorrection (ReaperHost& boundHost, const ReaperItemCapture& itemCheck, TakeSources& takeSources) noexcept
        : host (boundHost), capture (itemCheck), sources (takeSources) {}

    /** Writes one corrected WAV per accepted result into the project's render folder and swaps
        them into the takes inside one undo block; rolls back what it changed on failure. */
    void apply (std::vector<CapturedItem>& items, const std::vector<AlignmentResult>& results);
    /** Switches the applied takes back to their captured sources inside one undo block. Items
        edited since (moved, trimmed, deleted) cannot be proven safe to switch: they are left as
        they are, keep their appliedPath and are listed in the outcome. Throws, touching nothing,
        when the project itself is out of reach or a switch fails (then rolled back). */
    RevertOutcome revert (std::vector<CapturedItem>& items);

private:
    juce::File renderFolder (ReaProject* project) const;
    juce::File writeCorrectedFile (const juce::File& folder, const AlignmentResult& result) const;

    /** Puts the items begun back on their captured sources, closes the block and rethrows. */
    [[noreturn]] void rollBackApply (const std::vector<CapturedItem*>& begun, ReaProject* project,
                                     const std::runtime_error& failure);
    /** Puts the items switched back on their corrected files, closes the block and rethrows. */
    [[noreturn]] void rollBackRevert (const std::vector<CapturedItem*>& switched, ReaProject* project,
                                      const std::runtime_error& failure);
    [[noreturn]] void closeRolledBack (ReaProject* project, const char* undoLabel, const std::runtime_error& failure,
                                       const juce::String& rollBackFailure);

    ReaperHost& host;
    const ReaperItemCapture& capture;
    TakeSources& sources;
};

} // namespace crv
