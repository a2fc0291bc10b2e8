#pragma once

#include "AlignmentResult.h"
#include "CapturedItem.h"

#include <stdexcept>
#include <vector>

namespace crv
{

class ReaperHost;

/** The two transactions that change the project: Apply (corrected files swapped into the takes)
    and Revert (the captured sources swapped back), each inside one undo block, each putting back
    what it changed when a swap fails part-way. Validation, the swap itself and the bookkeeping
    of sources and peaks stay with ReaperHost. Message thread only. */
class ReaperCorrection
{
public:
    explicit ReaperCorrection (ReaperHost& boundHost) noexcept : host (boundHost) {}

    void apply (std::vector<CapturedItem>& items, const std::vector<AlignmentResult>& results);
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
};

} // namespace crv
