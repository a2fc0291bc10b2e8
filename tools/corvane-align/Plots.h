#pragma once

#include "AlignmentResult.h"
#include "CommandLine.h"
#include "GraphFigures.h"
#include "OutputFiles.h"

#include <juce_core/juce_core.h>

#include <mutex>
#include <vector>

namespace crv::align
{

/** One diagnostic image of a target: the panel's view and the word in the file name. */
struct PlotKind
{
    int view;
    const char* name;
};

/** The images of each target, <target>.<name>.png, in the order they are listed. */
const std::vector<PlotKind>& plotKinds();

/** Image size. The window's panel is only 144 pixels high; a file is looked at on its own, so
    the graphs get 2.5 times that for their axes and legends, at the width of the panel in the
    default window. The statistics image grows so that every target's row fits. */
constexpr int plotWidth = 960;
constexpr int plotHeight = 360;
int statisticsPlotHeight (int targetCount);

/** The image files of target in folder, in plotKinds() order. */
std::vector<juce::File> plotFilesFor (const PlacedFile& target, const juce::File& folder);

/** The primaries' file names as the images name them: "boom.wav", or "a.wav + b.wav". */
juce::String primaryNamesOf (const Options& options);

/** One target's pictures, drawn once for the --plots folder and the --html report alike. */
struct TargetImages
{
    std::vector<juce::MemoryBlock> views;   // PNG per plotKinds() entry; the statistics entry stays empty
    juce::MemoryBlock thumbnail;            // PNG of the small delay curve; empty when there is none
    figures::Summary summary;
};

/** Draws the graph views of a target (and its thumbnail when asked). The result may be a
    failure; the views then show its error. Safe to call from any thread: drawing is done one
    at a time, since text drawing shares the framework's font caches. */
TargetImages drawTargetImages (const PlacedFile& placed, const AlignmentResult& result,
                               const juce::String& primaryNames, bool withThumbnail);

/** Held while drawing anything: the framework's font caches are shared. */
std::mutex& drawingLock();

/** The --plots images of a run. Graph images are written as each target finishes; the statistics
    images, which list every target, at the end. All are staged under temporary names and only
    renamed into place by finish(); whatever is not finished is deleted with this object.
    addTarget may be called from several worker threads at once; the images are drawn one at a
    time, since text drawing shares the framework's font caches. */
class Plots
{
public:
    /** Checks, before any work, that the folder exists or can be created, takes new files, and
        that no image already exists or would replace an input, an output, the report or another
        target's image. Throws InputError. */
    Plots (const Options& options, const std::vector<juce::File>& outputs);

    /** Stages the graph images of the target at index. Safe to call from any thread. */
    void addTarget (size_t index, const TargetImages& images);

    /** For a cancelled run: deletes every staged image, and the folder if this run made it and
        it is empty. */
    void discard() noexcept;

    /** Stages the statistics images and renames every image into place. Call once, after every
        target has been added and no other thread calls addTarget. Returns one message per image
        that could not be written; empty when all were. */
    juce::StringArray finish();

private:
    void check (const Options& options, const std::vector<juce::File>& outputs);
    void stage (const juce::MemoryBlock& png, const juce::File& destination);  // with lock held

    juce::String primaryNames;
    MadeFolder made;                               // the --plots folder, when this run created it
    std::mutex lock;                               // guards drawing and everything below files
    std::vector<std::vector<juce::File>> files;   // per target, plotKinds() order; fixed after construction
    std::vector<figures::Summary> rows;            // per target added, for the statistics
    StagedOutputs staged;
    std::vector<int> pending;
    juce::StringArray failures;
};

} // namespace crv::align
