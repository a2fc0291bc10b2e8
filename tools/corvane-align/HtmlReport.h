#pragma once

#include "CommandLine.h"
#include "OutputFiles.h"
#include "Plots.h"
#include "Report.h"

#include <mutex>
#include <vector>

namespace crv::align
{

/** The --html page of a run: one self-contained file (images inline, nothing fetched) with the
    settings, a table with a row per target in command-line order and every target's graphs. It
    is written when the run is complete, under a temporary name, and never replaces a file. */
class HtmlReport
{
public:
    /** Checks, before any work, that the page can be created: not a folder, in an existing
        folder that takes new files, not an existing file, and not in the place of an input, an
        output, the report or an image. Throws InputError. */
    HtmlReport (const Options& options, const std::vector<juce::File>& outputs);

    /** Keeps the pictures of the target at index. Safe to call from any thread. */
    void addTarget (size_t index, const TargetImages& images);

    /** A take of a day that was not aligned, and why: listed under the table. */
    void addSkipped (const juce::String& take, const juce::String& reason);

    /** Writes the page. Call once, after every target has been added. Returns the messages of a
        failure; empty when the page was written. */
    juce::StringArray finish (const std::vector<TargetOutcome>& outcomes);

private:
    Options options;
    std::mutex lock;
    std::vector<TargetImages> targets;
    juce::StringArray skipped;
    StagedOutputs staged;
};

/** The page itself, from the run's options, its outcomes and each target's pictures (same
    order; a target without pictures gets none). */
juce::String htmlPage (const Options& options, const std::vector<TargetOutcome>& outcomes,
                       const std::vector<TargetImages>& images, const juce::StringArray& skipped = {});

} // namespace crv::align
