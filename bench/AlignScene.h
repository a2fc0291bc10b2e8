#pragma once

// The scene the corvane-align benchmarks play, and a run of the built program measured by the
// kernel (wall-clock, processor time and peak resident memory from wait4).

#include "TestAudio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crv::bench
{

inline constexpr double rate = 48000.0;
inline const char* const buildType = CORVANE_BUILD_TYPE;

/** The 16 kHz read speech of the test recordings back to back, looped to the length and brought
    to 48 kHz by linear interpolation (the analysis only needs speech, not fidelity). */
inline juce::AudioBuffer<float> speech48 (double seconds, bool& ok)
{
    std::vector<float> source;
    for (const char* name : { "sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
                              "sense_and_sensibility_01_austen_64kb-0890", "sense_and_sensibility_01_austen_64kb-0920",
                              "sense_and_sensibility_01_austen_64kb-0930", "arctic_a0010", "cmu_arctic_us_aew_a0001",
                              "cmu_arctic_us_aew_a0002", "cmu_arctic_us_aew_a0003" })
    {
        double sourceRate = 0.0;
        const auto part = test::readWav (test::testData (juce::String ("speech/") + name + ".wav"), &sourceRate);
        if (part.getNumSamples() == 0 || sourceRate != 16000.0)
        {
            std::fprintf (stderr, "cannot read the speech recording %s\n", name);
            ok = false;
            return {};
        }
        source.insert (source.end(), part.getReadPointer (0), part.getReadPointer (0) + part.getNumSamples());
    }

    const int count = (int) (seconds * rate);
    const auto n = source.size();
    juce::AudioBuffer<float> out (1, count);
    for (int i = 0; i < count; ++i)
    {
        const size_t base = (size_t) (i / 3) % n;
        const float fraction = (float) (i % 3) / 3.0f;
        out.setSample (0, i, source[base] + fraction * (source[(base + 1) % n] - source[base]));
    }
    return out;
}

/** A take of the boom heard by a lavalier: later by delay samples, gain, and a second channel. */
inline juce::AudioBuffer<float> lavalier (const juce::AudioBuffer<float>& boom, int delay, float gain)
{
    const auto mono = test::delayed (boom, delay, gain);
    juce::AudioBuffer<float> out (2, mono.getNumSamples());
    out.copyFrom (0, 0, mono, 0, 0, mono.getNumSamples());
    out.copyFrom (1, 0, mono, 0, 0, mono.getNumSamples());
    out.applyGain (1, 0, mono.getNumSamples(), 0.7f);
    return out;
}

struct Run
{
    int status = -1;
    double seconds = 0.0, cpuSeconds = 0.0;
    long peakKb = 0;
};

/** The program the benchmarks run: the one built beside them, or another build named by the
    environment variable CORVANE_ALIGN_BINARY (to measure two builds back to back). */
inline const char* alignerBinary()
{
    const char* other = std::getenv ("CORVANE_ALIGN_BINARY");
    return other != nullptr && *other != 0 ? other : CORVANE_ALIGN_BINARY;
}

inline Run runAligner (const juce::StringArray& arguments, const juce::File& folder)
{
    std::vector<std::string> storage { alignerBinary() };
    for (const auto& a : arguments)
        storage.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn (&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
        return run;
    posix_spawn_file_actions_destroy (&actions);

    int status = 0;
    rusage usage {};
    while (::wait4 (pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    run.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    run.peakKb = usage.ru_maxrss;
    run.cpuSeconds = (double) usage.ru_utime.tv_sec + 1e-6 * (double) usage.ru_utime.tv_usec
                   + (double) usage.ru_stime.tv_sec + 1e-6 * (double) usage.ru_stime.tv_usec;
    return run;
}

} // namespace crv::bench
