// Wall-clock time and peak memory of the built corvane-align on a scene of 4 lavalier takes of
// 60 s each (48 kHz stereo) against a mono boom, analysed one at a time (--jobs 1) and two at a
// time (--jobs 2), and the ratio of the two times. Each run is its own process; its processor
// time and peak resident memory come from the kernel (wait4). On a shared machine the wall-clock
// ratio depends on what else runs: read it beside the processor times and the load average
// printed first. The two runs must give the same report.
//
// Usage: bench_align_jobs [--help] [seconds]. Exit codes: 0 measured, 1 a run failed or the
// reports differ, 2 the test recordings could not be read.

#include "AlignScene.h"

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
        std::printf ("bench_align_jobs [seconds]: corvane-align on 4 stereo 48 kHz takes (default 60 s each) at --jobs 1 and 2\n");
        return 0;
    }
    const double seconds = argc > 1 ? std::atof (argv[1]) : 60.0;

    bool ok = true;
    const auto boom = speech48 (seconds, ok);
    if (! ok)
        return 2;

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("bench-align-jobs", "", false);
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
    std::snprintf (params, sizeof (params), "targets=4,length=%.0fs,channels=2,rate=%.0fHz,cores=%u,build=%s",
                   seconds, rate, std::thread::hardware_concurrency(), buildType);

    double load[3] = {};
    if (::getloadavg (load, 3) > 0)
        std::printf ("align/load_average/%s: %.1f\n", params, load[0]);

    int exitCode = 0;
    double wall[3] = {};
    juce::String reports[3];
    for (int jobs : { 1, 2 })
    {
        const auto tag = "jobs" + juce::String (jobs);
        juce::StringArray arguments { "--primary", "boom.wav", "--jobs", juce::String (jobs), "--out", tag,
                                      "--report", tag + ".json", "--quiet" };
        arguments.addArray (targets);
        const auto run = runAligner (arguments, folder);
        if (run.status != 0)
        {
            std::printf ("align/run/jobs=%d,%s: failed (status %d)\n", jobs, params, run.status);
            exitCode = 1;
            continue;
        }
        wall[jobs] = run.seconds;
        reports[jobs] = folder.getChildFile (tag + ".json").loadFileAsString().replace ("/" + tag + "/", "/jobs/");
        std::printf ("align/wall_time/jobs=%d,%s: %.2f s\n", jobs, params, run.seconds);
        std::printf ("align/cpu_time/jobs=%d,%s: %.2f s\n", jobs, params, run.cpuSeconds);
        std::printf ("align/peak_memory/jobs=%d,%s: %.1f MiB\n", jobs, params, run.peakKb / 1024.0);
    }

    if (exitCode == 0)
    {
        std::printf ("align/wall_time_ratio/jobs=2:jobs=1,%s: %.2f\n", params, wall[2] / wall[1]);
        if (reports[1] != reports[2])
        {
            std::printf ("align/same_report/%s: no\n", params);
            exitCode = 1;
        }
    }

    folder.deleteRecursively();
    return exitCode;
}
