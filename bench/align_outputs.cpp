// The cost of the diagnostic outputs of the built corvane-align: the wall-clock and processor
// time of a scene of 4 lavalier takes of 60 s (48 kHz stereo) against a mono boom, aligned
// without and with --plots and --html, in alternating rounds (the least of each figure counts,
// as the machine is shared; on a loaded machine read the processor time), and the ratio of the two; then the size of the --html page of a run of
// 100 targets (10 s each, so that it finishes in minutes) against the 20 MB it must stay under.
//
// Usage: bench_align_outputs [--help] [rounds]. Exit codes: 0 measured, 1 a run failed,
// 2 the test recordings could not be read.

#include "AlignScene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace crv;

using namespace crv::bench;

int main (int argc, char* argv[])
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_align_outputs [rounds]: corvane-align on 4 stereo 48 kHz takes of 60 s without and with --plots and --html "
                     "(default 3 rounds), then the --html page of 100 targets\n");
        return 0;
    }
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3;

    bool ok = true;
    const auto boom = speech48 (60.0, ok);
    if (! ok)
        return 2;

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("bench-align-outputs", "", false);
    folder.createDirectory();
    test::writeWav (folder.getChildFile ("boom.wav"), boom, rate);
    juce::StringArray targets;
    const int delays[] = { 96, 144, -48, 200 };
    for (int i = 0; i < 4; ++i)
    {
        const auto name = "lav" + juce::String (i + 1) + ".wav";
        test::writeWav (folder.getChildFile (name), lavalier (boom, delays[i], 0.3f + 0.1f * (float) i), rate);
        targets.add ("--target");
        targets.add (name);
    }

    char params[160];
    std::snprintf (params, sizeof (params), "targets=4,length=60s,channels=2,rate=%.0fHz,jobs=2,cores=%u,build=%s",
                   rate, std::thread::hardware_concurrency(), buildType);
    double load[3] = {};
    if (::getloadavg (load, 3) > 0)
        std::printf ("align_outputs/load_average: %.1f\n", load[0]);

    int exitCode = 0;
    Run best[2];
    for (int round = 0; round < rounds; ++round)
        for (int withOutputs : { 0, 1 })
        {
            const auto tag = "r" + juce::String (round) + (withOutputs ? "with" : "without");
            juce::StringArray arguments { "--primary", "boom.wav", "--jobs", "2", "--out", tag, "--report", tag + ".json", "--quiet" };
            if (withOutputs)
                arguments.addArray ({ "--plots", tag + "-plots", "--html", tag + ".html" });
            arguments.addArray (targets);
            const auto run = runAligner (arguments, folder);
            if (run.status != 0)
            {
                std::printf ("align_outputs/run/%s: failed (status %d)\n", tag.toRawUTF8(), run.status);
                exitCode = 1;
                continue;
            }
            // The least of each figure: other work on the machine only ever adds to them.
            auto& b = best[withOutputs];
            if (b.status != 0)
                b = run;
            b.seconds = std::min (b.seconds, run.seconds);
            b.cpuSeconds = std::min (b.cpuSeconds, run.cpuSeconds);
            b.peakKb = std::min (b.peakKb, run.peakKb);
            // Keep the disk from filling over the rounds.
            folder.getChildFile (tag).deleteRecursively();
        }

    if (exitCode == 0)
    {
        for (int withOutputs : { 0, 1 })
        {
            const char* what = withOutputs ? "with_plots_html" : "without";
            std::printf ("align_outputs/wall_time/%s,%s: %.2f s\n", what, params, best[withOutputs].seconds);
            std::printf ("align_outputs/cpu_time/%s,%s: %.2f s\n", what, params, best[withOutputs].cpuSeconds);
            std::printf ("align_outputs/peak_memory/%s,%s: %.1f MiB\n", what, params, best[withOutputs].peakKb / 1024.0);
        }
        std::printf ("align_outputs/wall_time_added/%s: %.1f %% (at most 10 %%)\n", params,
                     100.0 * (best[1].seconds / best[0].seconds - 1.0));
        std::printf ("align_outputs/cpu_time_added/%s: %.1f %%\n", params, 100.0 * (best[1].cpuSeconds / best[0].cpuSeconds - 1.0));
    }

    // The page of a long batch: 100 takes of 10 s, each aligned and drawn.
    const auto shortBoom = speech48 (10.0, ok);
    test::writeWav (folder.getChildFile ("short-boom.wav"), shortBoom, rate);
    const auto batch = folder.getChildFile ("batch");
    batch.createDirectory();
    juce::StringArray many { "--primary", "../short-boom.wav", "--jobs", "2", "--out", "out", "--report", "batch.json",
                             "--html", "batch.html", "--quiet" };
    for (int i = 0; i < 100; ++i)
    {
        const auto name = "take" + juce::String (i) + ".wav";
        test::writeWav (batch.getChildFile (name), lavalier (shortBoom, 24 + 3 * i, 0.5f), rate);
        many.addArray ({ "--target", name });
    }
    const auto run = runAligner (many, batch);
    if (run.status != 0)
    {
        std::printf ("align_outputs/html_size/targets=100: the run failed (status %d)\n", run.status);
        exitCode = 1;
    }
    else
    {
        const auto bytes = batch.getChildFile ("batch.html").getSize();
        std::printf ("align_outputs/html_size/targets=100,length=10s: %.2f MB (under 20 MB)\n", (double) bytes / 1e6);
        std::printf ("align_outputs/html_size_per_target/targets=100,length=10s: %.0f kB\n", (double) bytes / 100.0 / 1e3);
    }

    folder.deleteRecursively();
    return exitCode;
}
