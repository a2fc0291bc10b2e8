// corvane-align: aligns microphone recordings outside a host with the plug-in's analysis engine.

#include "AudioInput.h"
#include "CommandLine.h"
#include "ErrorText.h"
#include "ExitStatus.h"
#include "HtmlReport.h"
#include "OutputFiles.h"
#include "Platform.h"
#include "Plots.h"
#include "ProgressDisplay.h"
#include "RenderScratch.h"
#include "Report.h"
#include "ScriptHost.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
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
    std::vector<juce::File> planOutputs (const Options& options, AudioInput& input, MadeFolder& outFolder)
    {
        // Every file is compared by its key, so another spelling of an input (a link to its
        // folder, "..", other letter case on Windows) is still that input.
        std::map<juce::String, juce::String> inputs; // key -> as typed
        for (const auto* list : { &options.primaries, &options.targets })
            for (const auto& placed : *list)
            {
                input.check (placed);
                inputs.emplace (platform::fileKey (placed.file), placed.text);
            }

        std::map<juce::String, juce::String> primaries; // key -> as typed
        for (const auto& placed : options.primaries)
            primaries.emplace (platform::fileKey (placed.file), placed.text);
        for (const auto& placed : options.targets)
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
        for (const auto& placed : options.targets)
        {
            const auto output = alignedFileFor (placed.file, options.outDir);
            const auto name = output.getFullPathName();
            const auto key = platform::fileKey (output);

            if (inputs.count (key) != 0)
                throw InputError ((placed.text + ": its output " + name + " is an input file; not overwritten").toStdString());
            if (output.exists())
                throw InputError ((placed.text + ": its output " + name + " already exists; not overwritten (remove it or use --out)").toStdString());
            if (const auto other = claimed.find (key); other != claimed.end())
                throw InputError ((placed.text + " and " + other->second + " would both be written to " + name + "; use separate runs or --out").toStdString());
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

        return outputs;
    }

    int run (const Options& options)
    {
        AudioInput input;
        std::vector<juce::File> outputs;
        std::vector<ClipPtr> primaries;
        std::unique_ptr<Plots> plots;
        std::unique_ptr<HtmlReport> page;
        MadeFolder outFolder;                                    // --out, when this run created it

        try
        {
            outputs = planOutputs (options, input, outFolder);
            for (const auto& placed : options.primaries)
                primaries.push_back (input.read (placed, "primary"));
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

        const int count = (int) options.targets.size();
        const auto primaryNames = primaryNamesOf (options);
        ProgressDisplay display (ProgressDisplay::styleFor (options.quiet), count);
        StagedOutputs staged;                                    // deletes whatever is not committed
        std::vector<TargetOutcome> outcomes;                     // in target order, whatever finishes first
        std::vector<int> stagedIndex ((size_t) count, -1);      // per outcome, -1 when nothing was staged
        for (const auto& placed : options.targets)
            outcomes.push_back ({ placed, {}, {} });

        // Each target is analysed on its own in a fresh interpreter, so targets run side by side
        // and each result is the one a run of its own would give.
        std::atomic<int> next { 0 };
        PrimarySignalShare primarySignals;                       // one mixdown for the tracks of a take
        auto work = [&]
        {
            AudioInput targetInput;

            for (int i; ! cancelRequested && (i = next++) < count;)
            {
                auto& outcome = outcomes[(size_t) i];
                const auto& placed = outcome.placed;
                display.startTarget (i, placed.file.getFileName());

                std::vector<WavChunk> metadata;
                std::unique_ptr<RenderScratch> scratch;              // the corrected take, until it is staged
                try
                {
                    // Named by its file, as the images label each target.
                    auto target = targetInput.read (placed, placed.file.getFileName());
                    metadata = readMetadataChunks (placed.file);
                    scratch = std::make_unique<RenderScratch> (outputs[(size_t) i], target->numChannels());
                    outcome.result = runAnalysisInto (*scratch, &primarySignals, primaries, target, options.settings, cancelRequested,
                                                      [&display, i] (const juce::String& label) { display.update (i, label); });
                    outcome.analysed = true;
                    outcome.measured = outcome.result.isAccepted();
                }
                catch (const std::exception& e)
                {
                    outcome.result.error = messageOf (e);
                }

                if (cancelRequested)
                    break;

                if (outcome.isAccepted())
                {
                    try
                    {
                        stagedIndex[(size_t) i] = staged.stageWav (scratch->frames(), outcome.result.target->sampleRate,
                                                                   outputs[(size_t) i], metadata);
                        outcome.output = outputs[(size_t) i];
                    }
                    catch (const WriteError& e)
                    {
                        outcome.result.error = messageOf (e);
                    }
                }

                // Drawn here while the result is complete; the statistics image, which lists every
                // target, is drawn by finish() once all have run.
                if (plots != nullptr || page != nullptr)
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

        const int jobs = std::min (count, options.jobs > 0 ? options.jobs : juce::jmax (1, (int) std::thread::hardware_concurrency()));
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

        if (cancelRequested)
        {
            display.clear();
            staged.discardAll();
            if (plots != nullptr)
                plots->discard();
            outFolder.removeIfEmpty();
            printError ("cancelled; nothing was written");
            return exitCancelled;
        }

        // Past this point the run is complete and is no longer cancelled halfway.
        for (size_t i = 0; i < outcomes.size(); ++i)
        {
            if (stagedIndex[i] < 0)
                continue;
            try
            {
                staged.commit (stagedIndex[i], false);
            }
            catch (const WriteError& e)
            {
                outcomes[i].result.error = messageOf (e);
                outcomes[i].output = juce::File();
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
            for (const auto& failure : page->finish (outcomes))
            {
                printError (failure);
                imagesWritten = false;
            }

        const auto json = reportJson (options, outcomes);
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

        const bool allAccepted = std::all_of (outcomes.begin(), outcomes.end(), [] (auto& o) { return o.isAccepted(); });
        return allAccepted ? exitAligned : exitRejected;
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

    return run (options);
}
