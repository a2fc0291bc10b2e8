// corvane-align: aligns microphone recordings outside a host with the plug-in's analysis engine.

#include "AudioInput.h"
#include "CommandLine.h"
#include "ExitStatus.h"
#include "OutputFiles.h"
#include "Plots.h"
#include "ProgressDisplay.h"
#include "Report.h"
#include "ScriptHost.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>

using namespace crv;
using namespace crv::align;

namespace
{
    // Set by SIGINT/SIGTERM and polled by the engine; nothing else happens in the handler.
    std::atomic<bool> cancelRequested { false };
    static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

    extern "C" void requestCancel (int)
    {
        cancelRequested = true;
    }

    void installCancelHandler()
    {
        struct sigaction action {};
        action.sa_handler = requestCancel;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGTERM, &action, nullptr);
    }

    void printError (const juce::String& message)
    {
        std::fprintf (stderr, "corvane-align: %s\n", message.toRawUTF8());
    }

    /** Everything that can be refused before any work: unreadable inputs, outputs that exist or
        collide, an output or report that would overwrite an input. Throws InputError. */
    std::vector<juce::File> planOutputs (const Options& options, AudioInput& input)
    {
        std::map<juce::String, juce::String> inputs; // full path -> as typed
        for (const auto* list : { &options.primaries, &options.targets })
            for (const auto& placed : *list)
            {
                input.check (placed);
                inputs.emplace (placed.file.getFullPathName(), placed.text);
            }

        if (options.outDir != juce::File())
        {
            if (options.outDir.existsAsFile())
                throw InputError ((options.outDir.getFullPathName() + ": --out names a file, not a folder").toStdString());
            if (! options.outDir.createDirectory())
                throw InputError ((options.outDir.getFullPathName() + ": the --out folder cannot be created").toStdString());
        }

        std::vector<juce::File> outputs;
        std::map<juce::String, juce::String> claimed; // output path -> target that writes it
        for (const auto& placed : options.targets)
        {
            const auto output = alignedFileFor (placed.file, options.outDir);
            const auto key = output.getFullPathName();

            if (inputs.count (key) != 0)
                throw InputError ((placed.text + ": its output " + key + " is an input file; not overwritten").toStdString());
            if (output.exists())
                throw InputError ((placed.text + ": its output " + key + " already exists; not overwritten (remove it or use --out)").toStdString());
            if (const auto other = claimed.find (key); other != claimed.end())
                throw InputError ((placed.text + " and " + other->second + " would both be written to " + key + "; use separate runs or --out").toStdString());
            if (! output.getParentDirectory().isDirectory())
                throw InputError ((key + ": the folder does not exist").toStdString());

            claimed.emplace (key, placed.text);
            outputs.push_back (output);
        }

        if (options.report != "-")
        {
            const juce::File report (options.report);
            if (inputs.count (report.getFullPathName()) != 0 || claimed.count (report.getFullPathName()) != 0)
                throw InputError ((report.getFullPathName() + ": the report would overwrite an input or an output").toStdString());
            if (report.isDirectory())
                throw InputError ((report.getFullPathName() + ": --report names a folder").toStdString());
            if (! report.getParentDirectory().isDirectory())
                throw InputError ((report.getFullPathName() + ": the report's folder does not exist").toStdString());
        }

        return outputs;
    }

    int run (const Options& options)
    {
        AudioInput input;
        std::vector<juce::File> outputs;
        std::vector<ClipPtr> primaries;
        std::unique_ptr<Plots> plots;

        try
        {
            outputs = planOutputs (options, input);
            for (const auto& placed : options.primaries)
                primaries.push_back (input.read (placed, "primary"));
            if (options.plotsDir != juce::File())
                plots = std::make_unique<Plots> (options, outputs);
        }
        catch (const InputError& e)
        {
            printError (e.what());
            return exitUsage;
        }

        ProgressDisplay display (ProgressDisplay::styleFor (options.quiet));
        StagedOutputs staged;                        // deletes whatever is not committed
        std::vector<TargetOutcome> outcomes;
        std::vector<int> stagedIndex;                // per outcome, -1 when nothing was staged
        const int count = (int) options.targets.size();

        for (int i = 0; i < count && ! cancelRequested; ++i)
        {
            const auto& placed = options.targets[(size_t) i];
            TargetOutcome outcome { placed, {}, {} };
            int index = -1;

            display.startTarget (i, count, placed.file.getFileName());

            try
            {
                auto target = input.read (placed, placed.file.getFileName());
                outcome.result = runAnalysis (primaries, target, options.settings, cancelRequested,
                                              [&display] (const juce::String& label) { display.update (label); });
            }
            catch (const std::exception& e)
            {
                outcome.result.error = e.what();
            }

            if (cancelRequested)
                break;

            if (outcome.isAccepted())
            {
                try
                {
                    index = staged.stageWav (outcome.result.rendered, outcome.result.target->sampleRate, outputs[(size_t) i]);
                    outcome.output = outputs[(size_t) i];
                }
                catch (const WriteError& e)
                {
                    outcome.result.error = e.what();
                }
            }

            if (plots != nullptr)
                plots->addTarget ((size_t) i, placed, outcome.result);

            // The report needs none of the audio; a folder of long takes must not pile up in memory.
            outcome.result.rendered = {};
            outcome.result.target.reset();

            display.finishTarget (summaryLine (outcome, i, count));
            outcomes.push_back (std::move (outcome));
            stagedIndex.push_back (index);
        }

        if (cancelRequested)
        {
            display.clear();
            staged.discardAll();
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
                outcomes[i].result.error = e.what();
                outcomes[i].output = juce::File();
                printError (e.what());
            }
        }

        bool imagesWritten = true;
        if (plots != nullptr)
            for (const auto& failure : plots->finish())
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
                printError (e.what());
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
    installCancelHandler();

    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    Options options;
    try
    {
        options = parseCommandLine (arguments, juce::File::getCurrentWorkingDirectory());
    }
    catch (const UsageError& e)
    {
        printError (e.what());
        std::fputs ("Try 'corvane-align --help'.\n", stderr);
        return exitUsage;
    }

    if (options.help)
    {
        std::fputs (usageText().toRawUTF8(), stdout);
        return exitAligned;
    }

    return run (options);
}
