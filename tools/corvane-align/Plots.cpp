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

    juce::MemoryBlock renderPng (const std::vector<AlignmentResult>& results, int view, int selected, int height)
    {
        juce::Image image (juce::Image::RGB, plotWidth, height, false, juce::SoftwareImageType());
        {
            juce::Graphics g (image);
            drawGraphPanel (g, results, view, selected, image.getBounds(), GraphColours {});
        }

        juce::MemoryOutputStream png;
        juce::PNGImageFormat().writeImageToStream (image, png);
        return png.getMemoryBlock();
    }

    /** The result without its rendered audio; the target clip is shared, not copied. The error
        reads as on standard error, without the interpreter's position. */
    AlignmentResult drawable (const AlignmentResult& result, const PlacedFile& placed)
    {
        AlignmentResult copy;
        copy.target = result.target;
        if (copy.target == nullptr)
        {
            // A target that could not even be read still gets its name beside its error.
            auto named = std::make_shared<Clip>();
            named->trackLabel = placed.file.getFileName();
            copy.target = named;
        }
        copy.points = result.points;
        copy.error = plainError (result.error);
        copy.confidence = result.confidence;
        copy.coverage = result.coverage;
        copy.gain_db = result.gain_db;
        copy.max_rotation = result.max_rotation;
        copy.sign = result.sign;
        copy.before = result.before;
        copy.after = result.after;
        copy.correlation = result.correlation;
        copy.range = result.range;
        return copy;
    }
}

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

int statisticsPlotHeight (int targetCount)
{
    // Rows start 30 down and are 20 apart; the last must start no lower than 18 above the bottom.
    return std::max (plotHeight, 28 + 20 * targetCount + 12);
}

std::vector<juce::File> plotFilesFor (const juce::File& target, const juce::File& folder)
{
    std::vector<juce::File> names;
    for (const auto& kind : plotKinds())
        names.push_back (folder.getChildFile (target.getFileNameWithoutExtension() + "." + kind.name + ".png"));
    return names;
}

Plots::Plots (const Options& options, const std::vector<juce::File>& outputs)
{
    const auto& folder = options.plotsDir;
    const auto where = folder.getFullPathName();

    if (folder.existsAsFile())
        refuse (where + ": --plots names a file, not a folder");
    if (! made.make (folder))
        refuse (where + ": the --plots folder cannot be created");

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
        files.push_back (plotFilesFor (placed.file, folder));
        for (const auto& image : files.back())
        {
            const auto key = platform::fileKey (image);
            const auto name = image.getFullPathName();
            if (const auto other = taken.find (key); other != taken.end())
                refuse (placed.text + ": its image " + name + " would replace " + other->second + "; not overwritten");
            if (image.exists())
                refuse (placed.text + ": its image " + name + " already exists; not overwritten (remove it or choose another --plots folder)");
            taken.emplace (key, "the image of " + placed.text);
        }
    }
}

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

void Plots::addTarget (size_t index, const PlacedFile& placed, const AlignmentResult& result)
{
    std::vector<AlignmentResult> one;
    one.push_back (drawable (result, placed));

    const std::lock_guard<std::mutex> guard (lock);

    const auto& kinds = plotKinds();
    for (size_t k = 0; k < kinds.size(); ++k)
        if (kinds[k].view != statisticsView)
            stage (renderPng (one, kinds[k].view, 0, plotHeight), files.at (index)[k]);

    Row row;
    row.label = one[0].target->trackLabel;
    row.error = one[0].error;
    row.confidence = result.confidence;
    row.coverage = result.coverage;
    row.gain_db = result.gain_db;
    row.sign = result.sign;
    rows.resize (std::max (rows.size(), index + 1));
    rows[index] = row;
}

void Plots::discard() noexcept
{
    const std::lock_guard<std::mutex> guard (lock);
    staged.discardAll();
    pending.clear();
    made.removeIfEmpty();
}

juce::StringArray Plots::finish()
{
    // The statistics view lists every target; each target's image selects its own row, so a
    // failed target's image shows its error.
    const std::lock_guard<std::mutex> guard (lock);
    std::vector<AlignmentResult> all;
    for (const auto& row : rows)
    {
        AlignmentResult r;
        auto clip = std::make_shared<Clip>();
        clip->trackLabel = row.label;
        r.target = clip;
        r.error = row.error;
        r.confidence = row.confidence;
        r.coverage = row.coverage;
        r.gain_db = row.gain_db;
        r.sign = row.sign;
        all.push_back (std::move (r));
    }

    const auto statistics = (size_t) (std::find_if (plotKinds().begin(), plotKinds().end(),
                                                    [] (const PlotKind& k) { return k.view == statisticsView; })
                                      - plotKinds().begin());
    const int height = statisticsPlotHeight ((int) all.size());
    for (size_t i = 0; i < all.size(); ++i)
        stage (renderPng (all, statisticsView, (int) i, height), files.at (i)[statistics]);

    for (int index : pending)
    {
        try
        {
            staged.commit (index, false);
        }
        catch (const WriteError& e)
        {
            failures.add (messageOf (e));
        }
    }
    pending.clear();
    return failures;
}

} // namespace crv::align
