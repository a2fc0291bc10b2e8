/*
 * Draws the figures of each target as PNG images and puts them into the plots folder in two steps.
 * Construction makes the folder and settles the image names, refusing any that clash, before audio
 * is analysed. Workers call drawTargetImages, then addTarget stages the results under the target's
 * index. The statistics images list the targets together, so finish draws them last and then
 * commits what is pending; discard drops it instead. One lock serializes drawing across the
 * process, another guards the object's own lists.
 */
#include "Plots.h"

#include "AudioInput.h"
#include "ErrorText.h"
#include "GraphPanel.h"
#include "Platform.h"
#include "Report.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <map>

namespace crv::align
{

namespace
{
    [[noreturn]] void refuse (const juce::String& message)
    {
        throw InputError (message.toStdString());
    }

    /** The result without its rendered audio; the target clip is shared, not copied. The error
        reads as on standard error, without the interpreter's position. */
    AlignmentResult drawable (const AlignmentResult& result, const PlacedFile& placed)
    {
        // Copied field by field: a field added to AlignmentResult for the figures must be added
        // here too, or they will see its default.
        AlignmentResult copy;
        copy.target = result.target;
        if (copy.target == nullptr)
        {
            // A target that could not even be read still gets its name beside its error.
            auto named = std::make_shared<Clip>();
            named->trackLabel = placed.label();
            copy.target = named;
        }
        copy.points = result.points;
        copy.error = plainError (result.error);
        copy.confidence = result.confidence;
        copy.accepted_by = result.accepted_by;
        copy.coverage = result.coverage;
        copy.gain_db = result.gain_db;
        copy.max_rotation = result.max_rotation;
        copy.sign = result.sign;
        copy.before = result.before;
        copy.after = result.after;
        copy.correlation = result.correlation;
        copy.range = result.range;
        copy.doubtful = result.doubtful;
        copy.worse_after = result.worse_after;
        copy.comb_take_before = result.comb_take_before;
        copy.comb_take_after = result.comb_take_after;
        return copy;
    }
}

// The order matters: position k here is also position k in TargetImages::views and in each
// target's list of files. The name becomes part of the image's file name.
const std::vector<PlotKind>& plotKinds()
{
    static const std::vector<PlotKind> kinds {
        { delayCurveView, "delay" },
        { spectrumView, "spectrum" },
        { phaseCoherenceView, "phase" },
        { correlationView, "correlation" },
        { combFilterView, "comb" },
        { statisticsView, "statistics" },
    };
    return kinds;
}

// Grows by one row step per target, but never falls below plotHeight, so a short list gives an
// image of the usual height.
int statisticsPlotHeight (int targetCount)
{
    // The last row, 18 high, keeps a margin below it.
    return std::max (plotHeight, figures::statisticsFirstRow + figures::statisticsRowStep * targetCount + 8);
}

juce::String primaryNamesOf (const Options& options)
{
    juce::StringArray names;
    for (const auto& placed : options.primaries)
        names.add (placed.label());
    // A day's takes each have their own primary: the track they share names them.
    if (names.isEmpty() && options.primaryTrack.isNotEmpty())
        names.add (options.primaryTrack);
    return names.joinIntoString (" + ");
}

// Shared by drawTargetImages and Plots::finish, so that figures are drawn by one thread at a time.
std::mutex& drawingLock()
{
    static std::mutex lock;
    return lock;
}

// Touches no Plots object, so a worker can call it without holding that object's lock.
TargetImages drawTargetImages (const PlacedFile& placed, const AlignmentResult& result,
                               const juce::String& primaryNames, bool withThumbnail)
{
    figures::Subject subject;
    subject.result = drawable (result, placed);
    subject.targetName = placed.label();
    subject.primaryNames = primaryNames;

    TargetImages images;
    images.summary = figures::summaryOf (subject);

    std::vector<juce::Image> drawn;
    juce::Image thumbnail;
    {
        const std::lock_guard<std::mutex> guard (drawingLock());
        // The statistics view gets an invalid image as a placeholder, which becomes an empty block
        // below. Leaving it out would shift the later views away from their file names.
        for (const auto& kind : plotKinds())
            drawn.push_back (kind.view == statisticsView ? juce::Image() : figures::drawFigure (subject, kind.view, plotWidth, plotHeight));
        if (withThumbnail)
            thumbnail = figures::drawDelayThumbnail (subject, 240, 48);
    }

    // Compressing needs no fonts: workers do it side by side.
    for (const auto& image : drawn)
        images.views.push_back (image.isValid() ? figures::pngOf (image) : juce::MemoryBlock());
    if (thumbnail.isValid())
        images.thumbnail = figures::pngOf (thumbnail);
    return images;
}

// Returns one name per entry of plotKinds, in that order, the statistics image included. The
// folder of the target plays no part: a/take.wav and b/take.wav both give take.delay.png, which
// check then refuses.
std::vector<juce::File> plotFilesFor (const PlacedFile& target, const juce::File& folder)
{
    // A poly file's tracks each get their own: take.LAV1.delay.png.
    const auto base = target.file.getFileNameWithoutExtension() + (target.track.isEmpty() ? juce::String() : "." + target.track);
    std::vector<juce::File> names;
    for (const auto& kind : plotKinds())
        names.push_back (folder.getChildFile (base + "." + kind.name + ".png"));
    return names;
}

Plots::Plots (const Options& options, const std::vector<juce::File>& outputs)
    : primaryNames (primaryNamesOf (options))
{
    const auto& folder = options.plotsDir;
    const auto where = folder.getFullPathName();

    // Tested before make, so that the message can tell a file in the way from a folder that cannot
    // be created.
    if (folder.existsAsFile())
        refuse (where + ": --plots names a file, not a folder");
    if (! made.make (folder))
        refuse (where + ": the --plots folder cannot be created");

    // When a constructor throws, the object's destructor does not run, and MadeFolder removes
    // nothing by itself, so the folder has to be taken away here.
    try
    {
        check (options, outputs);
    }
    catch (const InputError&)
    {
        // Refused before any work: a folder made for the images goes again.
        made.removeIfEmpty();
        throw;
    }
}

void Plots::check (const Options& options, const std::vector<juce::File>& outputs)
{
    const auto& folder = options.plotsDir;
    const auto where = folder.getFullPathName();

    if (platform::whyNoNewFiles (folder).isNotEmpty())
        refuse (where + ": no file can be written in the --plots folder");

    // emplace keeps the first description, so the order of these loops decides what a message
    // calls a file that appears twice: an input before an output, an output before the report.
    std::map<juce::String, juce::String> taken; // file key -> what it is
    for (const auto* list : { &options.primaries, &options.targets })
        for (const auto& placed : *list)
            taken.emplace (platform::fileKey (placed.file), "an input");
    for (const auto& output : outputs)
        taken.emplace (platform::fileKey (output), "an output");
    if (options.report != "-")
        taken.emplace (platform::fileKey (juce::File (options.report)), "the report");

    for (const auto& placed : options.targets)
    {
        // files[i] belongs to options.targets[i]; the index given to addTarget has to follow the
        // same order.
        files.push_back (plotFilesFor (placed, folder));
        for (const auto& image : files.back())
        {
            const auto key = platform::fileKey (image);
            const auto name = image.getFullPathName();
            // Checked before exists, so that an image name that hits an input is reported as that
            // input and not just as an existing file.
            if (const auto other = taken.find (key); other != taken.end())
                refuse (placed.text + ": its image " + name + " would replace " + other->second + "; not overwritten");
            if (image.exists())
                refuse (placed.text + ": its image " + name + " already exists; not overwritten (remove it or choose another --plots folder)");
            // Claiming each accepted name catches two targets of this run that would write the
            // same image, which the exists test cannot see yet.
            taken.emplace (key, "the image of " + placed.text);
        }
    }
}

// Expects the caller to hold lock. A failed write is recorded instead of thrown, so one bad image
// does not stop the others.
void Plots::stage (const juce::MemoryBlock& png, const juce::File& destination)
{
    try
    {
        pending.push_back (staged.stageBytes (png, destination));
    }
    catch (const WriteError& e)
    {
        failures.add (messageOf (e));
    }
}

void Plots::addTarget (size_t index, const TargetImages& images)
{
    const std::lock_guard<std::mutex> guard (lock);

    const auto& kinds = plotKinds();
    for (size_t k = 0; k < kinds.size(); ++k)
        if (kinds[k].view != statisticsView)
            stage (images.views.at (k), files.at (index)[k]);

    // Targets may arrive in any order: if index 2 comes first, rows grows to 3 with two default
    // rows, and a later index 0 fills its own slot without shrinking the list.
    rows.resize (std::max (rows.size(), index + 1));
    rows[index] = images.summary;
}

void Plots::discard() noexcept
{
    const std::lock_guard<std::mutex> guard (lock);
    // The temporaries lie inside the folder, so they must go first; removeIfEmpty would otherwise
    // find it occupied and leave it.
    staged.discardAll();
    pending.clear();
    made.removeIfEmpty();
}

// Call it once the targets have been added: the rows present now decide the height and content of
// each statistics image.
juce::StringArray Plots::finish()
{
    // The statistics view lists every target; each target's image selects its own row, a failed
    // target's too (its error is in its row).
    const std::lock_guard<std::mutex> guard (lock);
    // Looks up the position of the statistics view, which is also its position in each target's
    // file list.
    const auto statistics = (size_t) (std::find_if (plotKinds().begin(), plotKinds().end(),
                                                    [] (const PlotKind& k) { return k.view == statisticsView; })
                                      - plotKinds().begin());
    const int height = statisticsPlotHeight ((int) rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
    {
        juce::MemoryBlock png;
        {
            // Taken while lock is held. Code that holds drawingLock must therefore not wait for
            // lock, or the two threads could block each other for good.
            const std::lock_guard<std::mutex> drawing (drawingLock());
            png = figures::pngOf (figures::drawStatistics (rows, (int) i, primaryNames, plotWidth, height));
        }
        stage (png, files.at (i)[statistics]);
    }

    for (int index : pending)
    {
        try
        {
            // With replace false, a file that has appeared under this name since check is left
            // alone and the image is reported as a failure.
            staged.commit (index, false);
        }
        catch (const WriteError& e)
        {
            failures.add (messageOf (e));
        }
    }
    pending.clear();
    // Holds staging failures from addTarget as well as those from here.
    return failures;
}

} // namespace crv::align
