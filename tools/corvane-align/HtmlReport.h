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

/** What a page is made of: the counts of its lead line, its rows (each with its take's heading
    and its graphs' section) and the skipped takes. A day's shards' pages join by these. */
struct PageCounts
{
    int targets = 0, rejected = 0, doubtful = 0, copied = 0, doneBefore = 0, worse = 0, stretches = 0;
};

struct PageRow
{
    int number = 0;          // as the page shows it: a day's rows keep the day's numbers
    juce::String take;       // the heading it goes under; empty: none
    juce::String row;        // the table row
    juce::String section;    // its graphs; empty for a track copied unchanged
};

struct PageParts
{
    PageCounts counts;
    std::vector<PageRow> rows;
    juce::StringArray skipped;   // escaped "take: reason" lines
};

/** Text as the page writes it: &, <, >, " and ' escaped. */
juce::String escapedText (const juce::String& text);

/** The page from its parts: the one layout of htmlPage and of a merge of shards' pages. */
juce::String pageFromParts (const Options& options, const PageParts& parts);

/** The parts of a page that pageFromParts wrote. Throws InputError for any other text. */
PageParts pagePartsOf (const juce::String& page);

/** The page itself, from the run's options, its outcomes and each target's pictures (same
    order; a target without pictures gets none). */
juce::String htmlPage (const Options& options, const std::vector<TargetOutcome>& outcomes,
                       const std::vector<TargetImages>& images, const juce::StringArray& skipped = {});

} // namespace crv::align
