// Wall-clock time, processor time and peak memory of the built corvane-align on long takes: a
// 48 kHz mono boom of an hour (by default) and lavalier takes of the same length, written as
// 24-bit WAV files as production recorders write them. Cases:
//   mono     one target against the primary, --jobs 1 (the real-time factor on one core)
//   targets  four targets against the primary, --jobs 4
// each in "Dynamic time" (--mode time) and "Time + phase" (--mode phase). The takes vary along
// the hour: the talkers of the test recordings in turn, a noise bed of the test recordings under
// each lavalier (dishes, bike, tap), a few early reflections of a room, and a delay per target.
// Each run is its own process; its processor time and peak resident memory come from wait4.
// The takes are made by another process of this program (--write-takes): a spawned process's
// peak memory starts from its parent's, which would otherwise hold the hour of audio it made.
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
        (delay in samples, gain) and one of the noise beds, all at gain. */
    struct Lavalier
    {
        int delay;
        float gain;
        std::vector<std::pair<int, float>> reflections;
        int bed;
        float bedGain;

        float at (const float* boom, int count, int i, const std::vector<float>* beds) const
        {
            float value = i - delay >= 0 && i - delay < count ? boom[i - delay] : 0.0f;
            for (const auto& [lag, g] : reflections)
                if (i - delay - lag >= 0 && i - delay - lag < count)
                    value += g * boom[i - delay - lag];
            const auto& noise = beds[bed];
            return gain * value + bedGain * noise[(size_t) (i / 3) % noise.size()];
        }
    };

    const Lavalier lavaliers[] {
        { 96, 0.5f, { { 240, 0.3f }, { 610, 0.15f } }, 0, 0.02f },
        { 144, 0.4f, { { 90, 0.4f } }, 1, 0.03f },
        { -48, 0.6f, {}, 2, 0.01f },
        { 300, 0.3f, { { 480, 0.25f }, { 1300, 0.1f } }, 0, 0.04f },
        { 20, 0.7f, { { 150, 0.2f } }, 1, 0.015f },
        { 210, 0.35f, { { 700, 0.3f }, { 1900, 0.12f } }, 2, 0.03f },
    };

    juce::AudioBuffer<float> lavalierTake (const juce::AudioBuffer<float>& boom, const Lavalier& lav, const std::vector<float>* beds)
    {
        juce::AudioBuffer<float> out (1, boom.getNumSamples());
        for (int i = 0; i < boom.getNumSamples(); ++i)
            out.setSample (0, i, lav.at (boom.getReadPointer (0), boom.getNumSamples(), i, beds));
        return out;
    }

    /** An 8-track production take written by blocks: the boom, the six lavaliers and a mix. */
    bool writePoly (const juce::File& file, const juce::AudioBuffer<float>& boom, const std::vector<float>* beds)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 8, 24, {}, 0));
        if (writer == nullptr)
            return false;
        const int count = boom.getNumSamples();
        const float* in = boom.getReadPointer (0);
        juce::AudioBuffer<float> block (8, 1 << 16);
        for (int first = 0; first < count; first += block.getNumSamples())
        {
            const int n = std::min (block.getNumSamples(), count - first);
            for (int i = 0; i < n; ++i)
            {
                block.setSample (0, i, in[first + i]);
                for (int l = 0; l < 6; ++l)
                    block.setSample (1 + l, i, lavaliers[l].at (in, count, first + i, beds));
                block.setSample (7, i, 0.5f * (in[first + i] + block.getSample (1, i)));
            }
            if (! writer->writeFromAudioSampleBuffer (block, 0, n))
                return false;
        }
        return true;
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

namespace
{
    /** Writes boom.wav and lav1.wav .. lav4.wav of seconds each into folder, and with poly the
        8-track take.wav; 0 when done. */
    int writeTakes (double seconds, const juce::File& folder, bool poly)
    {
        bool ok = true;
        auto boom = speech48 (seconds, ok);
        const std::vector<float> beds[] = { noiseBed ("doing_the_dishes", ok), noiseBed ("exercise_bike", ok),
                                            noiseBed ("running_tap", ok) };
        if (! ok)
            return 2;

        // The boom hears the room's bed quietly too.
        auto* b = boom.getWritePointer (0);
        for (int i = 0; i < boom.getNumSamples(); ++i)
            b[i] += 0.01f * beds[2][(size_t) (i / 3) % beds[2].size()];

        bool written = write24 (folder.getChildFile ("boom.wav"), boom)
                    && (! poly || writePoly (folder.getChildFile ("take.wav"), boom, beds));
        for (int l = 0; l < 4; ++l)
            written = written && write24 (folder.getChildFile ("lav" + juce::String (l + 1) + ".wav"), lavalierTake (boom, lavaliers[l], beds));
        if (! written)
        {
            std::fprintf (stderr, "cannot write the takes to %s\n", folder.getFullPathName().toRawUTF8());
            return 1;
        }
        return 0;
    }
}

int main (int argc, char* argv[])
{
    if (argc == 5 && std::strcmp (argv[1], "--write-takes") == 0)
        return writeTakes (std::atof (argv[2]), juce::File (argv[3]), std::strcmp (argv[4], "poly") == 0);

    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_align_long [seconds] [mono|targets|poly] [time|phase]: corvane-align on 48 kHz mono takes"
                     " (default 3600 s) against a boom of the same length, or on an 8-track take (poly: every track"
                     " against its first, --jobs 4); all cases and both modes unless named\n");
        return 0;
    }
    double seconds = 3600.0;
    juce::StringArray cases { "mono", "targets", "poly" }, modes { "time", "phase" };
    for (int a = 1; a < argc; ++a)
    {
        const juce::String arg (argv[a]);
        if (arg == "mono" || arg == "targets" || arg == "poly")
            cases = { arg };
        else if (arg == "time" || arg == "phase")
            modes = { arg };
        else
            seconds = arg.getDoubleValue();
    }

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("bench-align-long", "", false);
    if (! folder.createDirectory())
        return 1;
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        std::vector<std::string> storage { self.toStdString(), "--write-takes", juce::String (seconds).toStdString(),
                                           folder.getFullPathName().toStdString(), cases.contains ("poly") ? "poly" : "mono" };
        std::vector<char*> args;
        for (auto& a : storage)
            args.push_back (a.data());
        args.push_back (nullptr);
        pid_t pid = -1;
        int status = 0;
        if (::posix_spawn (&pid, storage[0].c_str(), nullptr, nullptr, args.data(), environ) != 0
            || ::waitpid (pid, &status, 0) != pid || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        {
            folder.deleteRecursively();
            return WIFEXITED (status) && WEXITSTATUS (status) == 2 ? 2 : 1;
        }
    }

    double load[3] = {};
    if (::getloadavg (load, 3) > 0)
        std::printf ("align_long/load_average/cores=%u: %.1f\n", std::thread::hardware_concurrency(), load[0]);

    int exitCode = 0;
    for (const auto& name : cases)
        for (const auto& mode : modes)
        {
            // The poly take has no iXML, so no track is named a mix: all seven others are aligned.
            const bool poly = name == "poly";
            const int targets = name == "mono" ? 1 : (poly ? 7 : 4);
            const int jobs = name == "mono" ? 1 : 4;
            const auto tag = name + "-" + mode;
            juce::StringArray arguments { "--primary", poly ? "take.wav#1" : "boom.wav", "--mode", mode, "--jobs", juce::String (jobs),
                                          "--out", tag, "--report", tag + ".json", "--quiet" };
            if (poly)
                arguments.addArray ({ "--target", "take.wav" });
            for (int t = 1; ! poly && t <= targets; ++t)
                arguments.addArray ({ "--target", "lav" + juce::String (t) + ".wav" });

            char params[200];
            std::snprintf (params, sizeof (params), "mode=%s,targets=%d,jobs=%d,length=%.0fs,rate=48000Hz,channels=%d,build=%s",
                           mode == "time" ? "Dynamic time" : "Time + phase", targets, jobs, seconds, poly ? 8 : 1, buildType);

            const auto run = runAligner (arguments, folder);
            if (poly && run.status == 2)
                std::printf ("align_long/run/%s: this build does not take poly files (status 2)\n", params);
            else if (run.status != 0)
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
