// corvane-align: aligns microphone recordings outside a host with the plug-in's analysis engine.

#include "AudioInput.h"
#include "CommandLine.h"
#include "ErrorText.h"
#include "ExitStatus.h"
#include "HtmlReport.h"
#include "OutputFiles.h"
#include "OutputPlan.h"
#include "Platform.h"
#include "Plots.h"
#include "ProgressDisplay.h"
#include "RenderScratch.h"
#include "SignalScratch.h"
#include "Report.h"
#include "AnalysisModuleSource.h"
#include "ScriptHost.h"
#include "DayFolder.h"
#include "FloatWav.h"
#include "PolyWav.h"
#include "TakePlan.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

using namespace crv;
using namespace crv::align;

namespace
{
    // Raised by Ctrl-C or SIGTERM and polled by the engine.
    std::atomic<bool> cancelRequested { false };

    void printError (const juce::String& message)
    {
        std::fprintf (stderr, "corvane-align: %s\n", message.toRawUTF8());
    }

    /** Everything that can be refused before any work: unreadable inputs, a primary that is also
        a target, outputs that exist or collide, an output or report that would overwrite an
        input, folders that cannot be written. Creates the --out folder, noted in outFolder so a
        refused run can take it away again. Throws InputError. */
    std::vector<juce::File> planOutputs (const Options& options, const TakePlan& plan, AudioInput& input, MadeFolder& outFolder)
    {
        const bool day = options.day != juce::File();

        // Every file is compared by its key, so another spelling of an input (a link to its
        // folder, "..", other letter case on Windows) is still that input.
        std::map<juce::String, juce::String> inputs; // key -> as typed
        for (const auto* list : { &options.primaries, &options.targets })
            for (const auto& placed : *list)
            {
                // A day's files were read when its takes were found; one that fails fails its take.
                if (! day)
                    input.check (placed);
                inputs.emplace (platform::fileKey (placed.file), placed.text);
            }
        for (const auto& group : plan.groups)
            for (const auto& placed : group.primaries)
                inputs.emplace (platform::fileKey (placed.file), placed.text);

        std::map<juce::String, juce::String> primaries; // key -> as typed
        for (const auto& placed : options.primaries)
            primaries.emplace (platform::fileKey (placed.file), placed.text);
        for (const auto& placed : options.targets)
            if (placed.channel < 0)
                if (const auto primary = primaries.find (platform::fileKey (placed.file)); primary != primaries.end())
                    throw InputError ((placed.text + " is both a primary (" + primary->second + ") and a target; "
                                       "a recording cannot be aligned to itself").toStdString());

        if (options.outDir != juce::File())
        {
            if (options.outDir.existsAsFile())
                throw InputError ((options.outDir.getFullPathName() + ": --out names a file, not a folder").toStdString());
            if (! outFolder.make (options.outDir))
                throw InputError ((options.outDir.getFullPathName() + ": the --out folder cannot be created").toStdString());
        }

        std::vector<juce::File> outputs;
        std::map<juce::String, juce::String> claimed; // output key -> target that writes it
        for (const auto& planned : plan.outputs)
        {
            const auto& placed = plan.jobs[(size_t) planned.jobs.front()].placed;
            const auto output = planned.file;
            const auto name = output.getFullPathName();
            const auto key = platform::fileKey (output);

            if (planned.doneBefore)
                continue;
            if (inputs.count (key) != 0)
                throw InputError ((placed.text + ": its output " + name + " is an input file; not overwritten").toStdString());
            if (output.exists())
                throw InputError ((placed.text + ": its output " + name + " already exists; not overwritten (remove it or use --out)").toStdString());
            if (const auto other = claimed.find (key); other != claimed.end())
                throw InputError ((placed.text + " and " + other->second + " would both be written to " + name + "; use separate runs or --out").toStdString());
            // A day's outputs keep the day's folders, made as they are needed.
            if (day && ! output.getParentDirectory().isDirectory() && ! outFolder.make (output.getParentDirectory()))
                throw InputError ((name + ": its folder cannot be created").toStdString());
            if (! output.getParentDirectory().isDirectory())
                throw InputError ((name + ": the folder does not exist").toStdString());

            claimed.emplace (key, placed.text);
            outputs.push_back (output);
        }

        std::set<juce::String> probed;
        for (const auto& output : outputs)
        {
            const auto folder = output.getParentDirectory();
            if (! probed.insert (folder.getFullPathName()).second)
                continue;
            if (const auto why = platform::whyNoNewFiles (folder); why.isNotEmpty())
                throw InputError ((folder.getFullPathName() + ": the output folder is not writable (" + why + ")").toStdString());
        }

        if (options.report != "-")
        {
            const juce::File report (options.report);
            const auto key = platform::fileKey (report);
            if (inputs.count (key) != 0 || claimed.count (key) != 0)
                throw InputError ((report.getFullPathName() + ": the report would overwrite an input or an output").toStdString());
            if (report.isDirectory())
                throw InputError ((report.getFullPathName() + ": --report names a folder").toStdString());
            if (! report.getParentDirectory().isDirectory())
                throw InputError ((report.getFullPathName() + ": the report's folder does not exist").toStdString());
            if (const auto why = platform::whyNoNewFiles (report.getParentDirectory()); why.isNotEmpty())
                throw InputError ((report.getFullPathName() + ": the report cannot be created (" + why + ")").toStdString());
        }

        // The report, the page and the images as well: through a link, two of them can be one file.
        OutputPlan claims;
        for (const auto* list : { &options.primaries, &options.targets })
            for (const auto& placed : *list)
                claims.addInput (placed.file);
        for (const auto& output : outputs)
            claims.claim (output, "an output");
        if (options.report != "-")
            claims.claim (juce::File (options.report), "the report");
        if (options.plotsDir != juce::File())
            for (const auto& placed : options.targets)
                for (const auto& image : plotFilesFor (placed, options.plotsDir))
                    if (! claims.isClaimed (image))   // a clash between images is the images' own message
                        claims.claim (image, "the image of " + placed.text);
        if (options.html != juce::File())
            claims.claim (options.html, "the page");

        return outputs;
    }

    /** --merge: the shards' reports of one day joined into one, written where --report says. */
    int mergeReports (const Options& options)
    {
        juce::String json, page;
        std::vector<juce::File> reports, pages;
        for (const auto& file : options.merge)
            (file.hasFileExtension ("html;htm") ? pages : reports).push_back (file);
        try
        {
            OutputPlan claims;
            for (const auto& file : options.merge)
                claims.addInput (file);
            if (options.report != "-")
                claims.claim (juce::File (options.report), "the report");
            if (options.html != juce::File())
            {
                claims.claim (options.html, "the page");
                if (pages.empty())
                    throw InputError ("--html with --merge joins the shards' pages: give each shard's page after its report");
                if (options.html.exists())
                    throw InputError ((options.html.getFullPathName() + ": the page already exists; not overwritten").toStdString());
            }
            else if (! pages.empty())
            {
                throw InputError ((pages.front().getFullPathName() + ": a page to join, but no --html to write the day's page to").toStdString());
            }
            if (reports.empty())
                throw InputError ("--merge needs the shards' reports");
            json = mergeDayReports (reports);
            if (options.html != juce::File())
                page = mergeDayPages (json, pages);
        }
        catch (const InputError& e)
        {
            printError (messageOf (e));
            return exitUsage;
        }

        if (options.html != juce::File())
        {
            try
            {
                StagedOutputs staged;
                staged.commit (staged.stageText (page, options.html), false);
            }
            catch (const WriteError& e)
            {
                printError (messageOf (e));
                return exitUsage;
            }
        }

        if (options.report == "-")
        {
            std::fputs (json.toRawUTF8(), stdout);
            return std::fflush (stdout) == 0 ? exitAligned : exitUsage;
        }
        try
        {
            StagedOutputs staged;
            staged.commit (staged.stageText (json, juce::File (options.report)), true);
        }
        catch (const WriteError& e)
        {
            printError (messageOf (e));
            return exitUsage;
        }
        return exitAligned;
    }

    /** Whether every sample of a track is below the quietest a recorder's input gives (one
        16-bit step): an unarmed track, copied instead of aligned. */
    bool isSilent (const Clip& clip)
    {
        constexpr float threshold = 1.0f / 32768.0f;
        if (clip.source == nullptr)
            return clip.audio.getMagnitude (0, clip.audio.getNumSamples()) < threshold;
        // A track read by blocks is scanned by blocks, and stops at its first sound.
        const auto reader = clip.source->open();
        juce::AudioBuffer<float> block (clip.numChannels(), clip.source->blockFrames());
        for (int first = 0; first < clip.numFrames(); first += block.getNumSamples())
        {
            const int count = std::min (block.getNumSamples(), clip.numFrames() - first);
            if (! reader->read (block, first, count))
                throw InputError ((clip.name + ": the audio data could not be read").toStdString());
            if (block.getMagnitude (0, count) >= threshold)
                return false;
        }
        return true;
    }

    int run (const Options& given)
    {
        AudioInput input;
        TakePlan plan;
        Options options = given;
        std::vector<juce::File> outputs;
        std::unique_ptr<Plots> plots;
        std::unique_ptr<HtmlReport> page;
        MadeFolder outFolder;                                    // --out, when this run created it
        const bool day = options.day != juce::File();

        try
        {
            plan = day ? planDay (options) : planCommandLine (options);
            // The report, the images and the page see a row per track.
            options.targets = plan.targets();
            options.primaries = day ? std::vector<PlacedFile>() : plan.groups[0].primaries;
            for (const auto& note : plan.notes)
                if (! options.quiet)
                    printError (note);
            outputs = planOutputs (options, plan, input, outFolder);
            if (options.plotsDir != juce::File())
                plots = std::make_unique<Plots> (options, outputs);
            if (options.html != juce::File())
                page = std::make_unique<HtmlReport> (options, outputs);
        }
        catch (const InputError& e)
        {
            if (plots != nullptr)
                plots->discard();
            outFolder.removeIfEmpty();
            printError (messageOf (e));
            return exitUsage;
        }

        // A day's takes each have their primaries, read when the first of their tracks starts
        // and let go with the last; a plain run reads its primaries before any work.
        struct Group
        {
            std::mutex lock;
            std::vector<ClipPtr> clips;
            juce::String error;
            bool read = false;
            int remaining = 0;
        };
        std::vector<Group> groups (plan.groups.size());
        for (const auto& job : plan.jobs)
            if (! job.doneBefore && job.copied.isEmpty())
                ++groups[(size_t) job.group].remaining;
        if (! day && ! groups.empty())
        {
            try
            {
                for (const auto& placed : plan.groups[0].primaries)
                    groups[0].clips.push_back (input.read (placed, "primary"));
                groups[0].read = true;
            }
            catch (const InputError& e)
            {
                if (plots != nullptr)
                    plots->discard();
                outFolder.removeIfEmpty();
                printError (messageOf (e));
                return exitUsage;
            }
        }
        auto primariesOf = [&] (int index) -> std::vector<ClipPtr>
        {
            auto& group = groups[(size_t) index];
            const std::lock_guard<std::mutex> guard (group.lock);
            if (! group.read)
            {
                group.read = true;
                try
                {
                    AudioInput reader;
                    for (const auto& placed : plan.groups[(size_t) index].primaries)
                        group.clips.push_back (reader.read (placed, "primary"));
                }
                catch (const std::exception& e)
                {
                    group.clips.clear();
                    group.error = "the primary track " + messageOf (e);
                }
            }
            if (group.error.isNotEmpty())
                throw InputError (group.error.toStdString());
            return group.clips;
        };
        auto releaseGroup = [&] (int index)
        {
            auto& group = groups[(size_t) index];
            const std::lock_guard<std::mutex> guard (group.lock);
            if (--group.remaining == 0)
                group.clips.clear();
        };

        const int count = (int) plan.jobs.size();
        const auto primaryNames = primaryNamesOf (options);
        ProgressDisplay display (ProgressDisplay::styleFor (options.quiet), count);
        StagedOutputs staged;                                    // deletes whatever is not committed
        std::vector<TargetOutcome> outcomes;                     // in job order, whatever finishes first
        for (const auto& job : plan.jobs)
        {
            TargetOutcome outcome;
            outcome.placed = job.placed;
            outcomes.push_back (std::move (outcome));
        }

        // Per output: the tracks still running, their renderings, the staged file.
        struct Assembly
        {
            int remaining = 0;
            std::map<int, std::unique_ptr<RenderScratch>> rendered;   // channel -> corrected track
            int staged = -1;
            bool committed = false;
        };
        std::vector<Assembly> assemblies (plan.outputs.size());
        std::mutex assemblyLock;
        for (size_t o = 0; o < plan.outputs.size(); ++o)
            assemblies[o].remaining = (int) plan.outputs[o].jobs.size();

        std::atomic<bool> writeFailed { false };
        juce::String writeFailure;
        std::atomic<bool> stop { false };   // cancelled, or the disk is full

        // Writes an output whose tracks have all run: a poly file's tracks in their order, the
        // corrected ones replaced; with --day it is kept at once, so a run cut short keeps its takes.
        auto assemble = [&] (int o, RenderScratch* single, const std::vector<WavChunk>& metadata, double rate)
        {
            auto& planned = plan.outputs[(size_t) o];
            auto& assembly = assemblies[(size_t) o];
            if (planned.poly)
            {
                if (assembly.rendered.empty())
                    return;   // nothing aligned: no copy of the file is made
                // The copied tracks come from the source as the file is written, block by block.
                const auto& facts = planned.facts;
                FloatWavFormat format;
                format.channels = facts.channels;
                format.sampleRate = facts.sampleRate;
                format.frames = facts.frames;
                format.channelMask = facts.channelMask;
                WavBlockReader reader (planned.source, facts);
                std::vector<int> all;
                for (int ch = 0; ch < facts.channels; ++ch)
                    all.push_back (ch);
                const auto& rendered = assembly.rendered;
                juce::AudioBuffer<float> corrected;
                assembly.staged = staged.stageWav (format, [&] (juce::int64 start, juce::AudioBuffer<float>& block)
                {
                    reader.read (start, all, block, 0, block.getNumSamples());
                    for (const auto& [channel, track] : rendered)
                    {
                        const auto count = std::min ((juce::int64) block.getNumSamples(), (juce::int64) track->format (rate).frames - start);
                        if (count <= 0)
                            continue;
                        corrected.setSize (1, (int) count, false, false, true);
                        if (! track->read (corrected, (int) start, (int) count))
                            return false;
                        block.copyFrom (channel, 0, corrected, 0, 0, (int) count);
                    }
                    return true;
                }, planned.file, metadata);
                assembly.rendered.clear();
            }
            else
            {
                assembly.staged = staged.stageWav (single->format (rate), single->frames(), planned.file, metadata);
            }
            if (day)
            {
                staged.commit (assembly.staged, false);
                assembly.committed = true;
            }
        };
        // Each track's outcome names the file its output went to; the other tracks of a poly
        // file may still be finishing when it is written, so they learn it once all have run.
        auto noteOutput = [&] (size_t job)
        {
            const auto& assembly = assemblies[(size_t) plan.jobs[job].output];
            if (assembly.staged >= 0 && (outcomes[job].isAccepted() || outcomes[job].copied.isNotEmpty()))
                outcomes[job].output = plan.outputs[(size_t) plan.jobs[job].output].file;
        };

        // Each target is analysed on its own in a fresh interpreter, so targets run side by side
        // and each result is the one a run of its own would give.
        std::atomic<int> next { 0 };
        PrimarySignalShare primarySignals;                       // one mixdown for the tracks of a take
        std::atomic<bool> signalsUnwritten { false };            // a signal's scratch met a full disk
        auto work = [&]
        {
            AudioInput targetInput;

            for (int i; ! cancelRequested && ! stop && (i = next++) < count;)
            {
                const auto& job = plan.jobs[(size_t) i];
                auto& outcome = outcomes[(size_t) i];
                const auto& placed = outcome.placed;
                const auto& planned = plan.outputs[(size_t) job.output];
                outcome.copied = job.copied;
                outcome.doneBefore = job.doneBefore;
                if (job.doneBefore)
                {
                    outcome.output = planned.file;
                    display.finishTarget (i, summaryLine (outcome, i, count, false));
                    continue;
                }
                display.startTarget (i, placed.label());

                std::vector<WavChunk> metadata;
                bool aligned = false;
                std::unique_ptr<RenderScratch> scratch;              // a single output's corrected take, until staged
                if (job.copied.isEmpty())
                {
                    try
                    {
                        const auto facts = WavFacts::read (placed.file);
                        outcome.placed.truncated = facts.isWav && facts.truncated();
                        outcome.placed.heldFrames = facts.frames;
                        // Named by its file (and track), as the images label each target.
                        auto target = targetInput.read (placed, placed.label());
                        if (placed.channel >= 0 && isSilent (*target))
                        {
                            outcome.copied = "silent";
                        }
                        else
                        {
                            metadata = readMetadataChunks (placed.file);
                            const auto primaries = primariesOf (job.group);
                            const auto progress = [&display, i] (const juce::String& label) { display.update (i, label); };
                            // Written as it is rendered: a single output is staged from its
                            // scratch, a poly file's tracks are assembled from theirs.
                            scratch = std::make_unique<RenderScratch> (planned.file, target->numChannels());
                            outcome.result = runAnalysisInto (*scratch, &primarySignals, primaries, target, options.settings,
                                                              cancelRequested, progress, SignalScratch::beside (planned.file, &signalsUnwritten));
                            outcome.analysed = true;
                            outcome.measured = outcome.result.isAccepted();
                            aligned = true;
                        }
                    }
                    catch (const std::exception& e)
                    {
                        outcome.result.error = messageOf (e);
                    }
                    releaseGroup (job.group);
                }

                if (cancelRequested)
                    break;

                try
                {
                    // A full disk while the take was rendered is a full disk like any other.
                    if ((scratch != nullptr && scratch->failedToWrite()) || (aligned && signalsUnwritten.load()))
                        throw WriteError ((planned.file.getFullPathName() + ": could not be written completely (disk full or not writable?)").toStdString());
                    // The last of an output's tracks to finish writes it, outside the lock, so
                    // that the others go on meanwhile.
                    RenderScratch* single = nullptr;
                    bool last = false;
                    {
                        const std::lock_guard<std::mutex> guard (assemblyLock);
                        auto& assembly = assemblies[(size_t) job.output];
                        if (aligned && outcome.isAccepted())
                        {
                            if (planned.poly)
                                assembly.rendered[placed.channel] = std::move (scratch);
                            else
                                single = scratch.get();
                        }
                        last = --assembly.remaining == 0 && (planned.poly || single != nullptr);
                    }
                    if (last)
                    {
                        if (planned.poly && metadata.empty())
                            metadata = readMetadataChunks (planned.source);
                        assemble (job.output, single, metadata, outcome.result.target != nullptr ? outcome.result.target->sampleRate : 0.0);
                        noteOutput ((size_t) i);
                    }
                }
                catch (const WriteError& e)
                {
                    // Nothing after a full disk can be kept: the run stops and takes its files away.
                    const std::lock_guard<std::mutex> guard (assemblyLock);
                    if (! writeFailed.exchange (true))
                        writeFailure = messageOf (e);
                    stop = true;
                }
                catch (const std::exception& e)
                {
                    outcome.result.error = messageOf (e);
                }

                // Drawn here while the result is complete; the statistics image, which lists every
                // target, is drawn by finish() once all have run.
                if ((plots != nullptr || page != nullptr) && outcome.copied.isEmpty())
                {
                    const auto images = drawTargetImages (placed, outcome.result, primaryNames, page != nullptr);
                    if (plots != nullptr)
                        plots->addTarget ((size_t) i, images);
                    if (page != nullptr)
                        page->addTarget ((size_t) i, images);
                }

                // The report needs none of the audio; a folder of long takes must not pile up in memory.
                outcome.result.rendered = {};
                outcome.result.target.reset();

                display.finishTarget (i, summaryLine (outcome, i, count, options.settings.polarity != 0));
            }
        };

        const int jobs = std::max (1, std::min (count, options.jobs > 0 ? options.jobs : juce::jmax (1, (int) std::thread::hardware_concurrency())));
        std::vector<std::thread> workers;
        try
        {
            for (int j = 1; j < jobs; ++j)
                workers.emplace_back (work);
        }
        catch (const std::system_error&)
        {
            // Fewer threads than asked for: the ones there are take the remaining targets.
        }
        work();
        for (auto& worker : workers)
            worker.join();

        for (size_t job = 0; job < outcomes.size(); ++job)
            if (! outcomes[job].doneBefore)
                noteOutput (job);
        const int keptTakes = (int) std::count_if (assemblies.begin(), assemblies.end(), [] (auto& a) { return a.committed; });
        if (cancelRequested || writeFailed)
        {
            display.clear();
            staged.discardAll();
            if (plots != nullptr)
                plots->discard();
            outFolder.removeIfEmpty();
            const auto kept = keptTakes > 0 ? "; the " + juce::String (keptTakes) + " finished output files are kept, and a second run "
                                              "over the day does the rest"
                                            : juce::String ("; nothing was written");
            if (writeFailed)
            {
                printError (writeFailure);
                printError ("stopped: an output could not be written" + kept);
                return exitUsage;
            }
            printError ("cancelled" + kept);
            return exitCancelled;
        }

        // Past this point the run is complete and is no longer cancelled halfway.
        for (size_t o = 0; o < assemblies.size(); ++o)
        {
            if (assemblies[o].staged < 0 || assemblies[o].committed)
                continue;
            try
            {
                staged.commit (assemblies[o].staged, false);
            }
            catch (const WriteError& e)
            {
                for (int job : plan.outputs[o].jobs)
                {
                    if (outcomes[(size_t) job].isAccepted())
                        outcomes[(size_t) job].result.error = messageOf (e);
                    outcomes[(size_t) job].output = juce::File();
                }
                printError (messageOf (e));
            }
        }

        bool imagesWritten = true;
        if (plots != nullptr)
            for (const auto& failure : plots->finish())
            {
                printError (failure);
                imagesWritten = false;
            }
        if (page != nullptr)
        {
            for (const auto& take : plan.skipped)
                page->addSkipped (take.name, take.reason);
        }
        if (page != nullptr)
            for (const auto& failure : page->finish (outcomes))
            {
                printError (failure);
                imagesWritten = false;
            }

        const auto json = day ? dayReportJson (options, plan, outcomes) : reportJson (options, outcomes);
        if (options.report == "-")
        {
            std::fputs (json.toRawUTF8(), stdout);
            if (std::fflush (stdout) != 0)
            {
                printError ("the report could not be written to standard output");
                return exitUsage;
            }
        }
        else
        {
            try
            {
                // An older report of the same name is replaced in one step.
                staged.commit (staged.stageText (json, juce::File (options.report)), true);
            }
            catch (const WriteError& e)
            {
                printError (messageOf (e));
                return exitUsage;
            }
        }

        if (! imagesWritten)
            return exitUsage;

        const bool allAccepted = std::all_of (outcomes.begin(), outcomes.end(), [] (auto& o)
        {
            return o.isAccepted() || o.copied.isNotEmpty() || o.doneBefore;
        });
        return allAccepted && plan.skipped.empty() ? exitAligned : exitRejected;
    }
}

int main (int argc, char* argv[])
{
    platform::onInterrupt (cancelRequested);

    const auto arguments = platform::commandLineArguments (argc, argv);

    Options options;
    try
    {
        options = parseCommandLine (arguments, juce::File::getCurrentWorkingDirectory());
    }
    catch (const UsageError& e)
    {
        printError (messageOf (e));
        std::fputs ("Try 'corvane-align --help'.\n", stderr);
        return exitUsage;
    }

    if (options.help)
    {
        std::fputs (usageText().toRawUTF8(), stdout);
        return exitAligned;
    }

    if (options.version)
    {
        std::fputs (versionText().toRawUTF8(), stdout);
        return exitAligned;
    }

    if (! options.merge.empty())
        return mergeReports (options);

    return run (options);
}
