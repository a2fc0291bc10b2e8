// Wall-clock time, processor time and peak memory of the built corvane-align on long takes: a
// 48 kHz mono boom of an hour (by default) and lavalier takes of the same length, written as
// 24-bit WAV files as production recorders write them. Cases:
//   mono     one target against the primary, --jobs 1 (the real-time factor on one core)
//   targets  four targets against the primary, --jobs 4
// each in "Dynamic time" (--mode time) and "Time + phase" (--mode phase). The takes vary along
// the hour: the talkers of the test recordings in turn, a noise bed of the test recordings under
// each lavalier (dishes, bike, tap), a few early reflections of a room, and a delay per target.
// Each run is its own process; its processor time and peak resident memory come from wait4.
//
// Usage: bench_align_long [--help] [seconds] [mono|targets] [time|phase]
// Exit codes: 0 measured, 1 a run failed, 2 the test recordings could not be read.

#include "AlignScene.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace crv;
using namespace crv::bench;

namespace
{
    /** A noise bed of the test recordings, looped and brought to 48 kHz like the speech. */
    std::vector<float> noiseBed (const char* name, bool& ok)
    {
        double sourceRate = 0.0;
        const auto part = test::readWav (test::testData (juce::String ("noise/") + name + ".wav"), &sourceRate);
        if (part.getNumSamples() == 0 || sourceRate != 16000.0)
        {
            std::fprintf (stderr, "cannot read the noise recording %s\n", name);
            ok = false;
            return {};
        }
        return { part.getReadPointer (0), part.getReadPointer (0) + part.getNumSamples() };
    }

    /** The boom heard by a lavalier: later by delay samples, with a room's early reflections
        (delay in samples, gain) and a noise bed, all at gain. */
    juce::AudioBuffer<float> lavalierTake (const juce::AudioBuffer<float>& boom, int delay, float gain,
                                           std::initializer_list<std::pair<int, float>> reflections,
                                           const std::vector<float>& bed, float bedGain)
    {
        const int count = boom.getNumSamples();
        const float* in = boom.getReadPointer (0);
        juce::AudioBuffer<float> out (1, count);
        float* o = out.getWritePointer (0);
        for (int i = 0; i < count; ++i)
        {
            float value = i >= delay && i - delay < count ? in[i - delay] : 0.0f;
            for (const auto& [lag, g] : reflections)
                if (i - delay - lag >= 0)
                    value += g * in[i - delay - lag];
            const size_t b = (size_t) (i / 3) % bed.size();
            o[i] = gain * value + bedGain * bed[b];
        }
        return out;
    }

    /** 24-bit PCM, as a production recorder writes it. */
    bool write24 (const juce::File& file, const juce::AudioBuffer<float>& audio)
    {
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned) audio.getNumChannels(), 24, {}, 0));
        return writer != nullptr && writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
}

int main (int argc, char* argv[])
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_align_long [seconds] [mono|targets] [time|phase]: corvane-align on 48 kHz mono takes"
                     " (default 3600 s) against a boom of the same length; all cases and both modes unless named\n");
        return 0;
    }
    double seconds = 3600.0;
    juce::StringArray cases { "mono", "targets" }, modes { "time", "phase" };
    for (int a = 1; a < argc; ++a)
    {
        const juce::String arg (argv[a]);
        if (arg == "mono" || arg == "targets")
            cases = { arg };
        else if (arg == "time" || arg == "phase")
            modes = { arg };
        else
            seconds = arg.getDoubleValue();
    }

    bool ok = true;
    auto boom = speech48 (seconds, ok);
    const std::vector<float> beds[] = { noiseBed ("doing_the_dishes", ok), noiseBed ("exercise_bike", ok),
                                        noiseBed ("running_tap", ok) };
    if (! ok)
        return 2;

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("bench-align-long", "", false);
    if (! folder.createDirectory())
        return 1;

    // The boom hears the room's bed quietly too.
    {
        auto* b = boom.getWritePointer (0);
        for (int i = 0; i < boom.getNumSamples(); ++i)
            b[i] += 0.01f * beds[2][(size_t) (i / 3) % beds[2].size()];
    }
    const bool written = write24 (folder.getChildFile ("boom.wav"), boom)
        && write24 (folder.getChildFile ("lav1.wav"), lavalierTake (boom, 96, 0.5f, { { 240, 0.3f }, { 610, 0.15f } }, beds[0], 0.02f))
        && write24 (folder.getChildFile ("lav2.wav"), lavalierTake (boom, 144, 0.4f, { { 90, 0.4f } }, beds[1], 0.03f))
        && write24 (folder.getChildFile ("lav3.wav"), lavalierTake (boom, -48, 0.6f, {}, beds[2], 0.01f))
        && write24 (folder.getChildFile ("lav4.wav"), lavalierTake (boom, 300, 0.3f, { { 480, 0.25f }, { 1300, 0.1f } }, beds[0], 0.04f));
    boom = {};
    if (! written)
    {
        std::fprintf (stderr, "cannot write the takes to %s\n", folder.getFullPathName().toRawUTF8());
        folder.deleteRecursively();
        return 1;
    }

    double load[3] = {};
    if (::getloadavg (load, 3) > 0)
        std::printf ("align_long/load_average/cores=%u: %.1f\n", std::thread::hardware_concurrency(), load[0]);

    int exitCode = 0;
    for (const auto& name : cases)
        for (const auto& mode : modes)
        {
            const int targets = name == "mono" ? 1 : 4;
            const int jobs = targets;
            const auto tag = name + "-" + mode;
            juce::StringArray arguments { "--primary", "boom.wav", "--mode", mode, "--jobs", juce::String (jobs),
                                          "--out", tag, "--report", tag + ".json", "--quiet" };
            for (int t = 1; t <= targets; ++t)
                arguments.addArray ({ "--target", "lav" + juce::String (t) + ".wav" });

            char params[200];
            std::snprintf (params, sizeof (params), "mode=%s,targets=%d,jobs=%d,length=%.0fs,rate=48000Hz,channels=1,build=%s",
                           mode == "time" ? "Dynamic time" : "Time + phase", targets, jobs, seconds, buildType);

            const auto run = runAligner (arguments, folder);
            if (run.status != 0)
            {
                std::printf ("align_long/run/%s: failed (status %d)\n", params, run.status);
                exitCode = 1;
            }
            else
            {
                const double audio = seconds * targets;
                std::printf ("align_long/wall_time/%s: %.2f s (%.1fx real time)\n", params, run.seconds, audio / run.seconds);
                std::printf ("align_long/cpu_time/%s: %.2f s (%.1fx real time per core)\n", params, run.cpuSeconds, audio / run.cpuSeconds);
                std::printf ("align_long/peak_memory/%s: %.1f MiB\n", params, run.peakKb / 1024.0);
            }
            std::fflush (stdout);
            folder.getChildFile (tag).deleteRecursively();
        }

    folder.deleteRecursively();
    return exitCode;
}
