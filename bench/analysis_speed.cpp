// Speed and peak memory of a whole runAnalysis: a 60-second 48 kHz stereo target against a mono
// primary at +/-20 ms, in "Dynamic time" and in "Time + phase" (the length, the target's channels
// and the search range can be chosen).
//
// Each mode runs in its own child process, so that its peak resident memory (VmHWM, reset
// once the input is built) belongs to that run alone. On Windows (no fork) both modes run in the
// one process, and the peak is the process's own, its input included. The real-time factor is taken on the
// process's processor time (the run is single-threaded and the machine may be shared); the
// progress labels split it into its stages.
//
// Usage: bench_analysis_speed [--help] [seconds [channels [range_ms]]]. Exit codes: 0 all targets met, 1 a target
// missed or a run failed, 2 the test recordings could not be read.

#include "ScriptHost.h"
#include "TestAudio.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#if defined(_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <psapi.h>
#else
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using namespace crv;

namespace
{

constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;
const char* const buildType = CORVANE_BUILD_TYPE;

#if defined(_WIN32)
/** The process's peak ("VmHWM") or current resident size in kiB. */
long statusKilobytes (const char* field)
{
    PROCESS_MEMORY_COUNTERS counters {};
    if (! ::GetProcessMemoryInfo (::GetCurrentProcess(), &counters, sizeof (counters)))
        return -1;
    const auto bytes = std::strcmp (field, "VmHWM") == 0 ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
    return (long) (bytes / 1024);
}

double processorSeconds()
{
    FILETIME created, exited, kernel, user;
    if (! ::GetProcessTimes (::GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    const auto ticks = [] (const FILETIME& t) { return (double) (((ULONGLONG) t.dwHighDateTime << 32) | t.dwLowDateTime); };
    return 1e-7 * (ticks (kernel) + ticks (user));
}

/** Windows cannot reset a process's peak. */
void resetPeak() {}
#else
/** A field of /proc/self/status in kiB (VmHWM, VmRSS). */
long statusKilobytes (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    const std::string key = std::string (field) + ":";
    while (std::getline (status, line))
        if (line.compare (0, key.size(), key) == 0)
            return std::stol (line.substr (key.size()));
    return -1;
}

double processorSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1e-9 * (double) now.tv_nsec;
}

/** Starts the peak resident size afresh from the current one. */
void resetPeak()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}
#endif

/** All 16 kHz read speech of the test recordings, back to back, looped to the length and
    brought to 48 kHz with a windowed sinc. */
juce::AudioBuffer<float> speech48 (double seconds, bool& ok)
{
    std::vector<float> source;
    for (const char* name : { "sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
                              "sense_and_sensibility_01_austen_64kb-0890", "sense_and_sensibility_01_austen_64kb-0920",
                              "sense_and_sensibility_01_austen_64kb-0930", "arctic_a0010", "cmu_arctic_us_aew_a0001",
                              "cmu_arctic_us_aew_a0002", "cmu_arctic_us_aew_a0003", "cmu_arctic_us_axb_a0004",
                              "cmu_arctic_us_axb_a0005", "cmu_arctic_us_axb_a0006" })
    {
        const auto file = test::testData (juce::String ("speech/") + name + ".wav");
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr || reader->sampleRate != 16000.0)
        {
            std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
            ok = false;
            return {};
        }
        juce::AudioBuffer<float> b (1, (int) reader->lengthInSamples);
        reader->read (&b, 0, b.getNumSamples(), 0, true, false);
        source.insert (source.end(), b.getReadPointer (0), b.getReadPointer (0) + b.getNumSamples());
    }

    const int count = (int) (seconds * rate);
    juce::AudioBuffer<float> out (1, count);
    constexpr int radius = 16;
    const int n = (int) source.size();
    for (int i = 0; i < count; ++i)
    {
        const double position = std::fmod (i / 3.0, (double) n);
        const int base = (int) std::floor (position);
        double sum = 0.0;
        for (int k = base - radius + 1; k <= base + radius; ++k)
        {
            const double x = k - position;
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            const double window = 0.42 + 0.5 * std::cos (pi * x / radius) + 0.08 * std::cos (2.0 * pi * x / radius);
            sum += sinc * window * source[(size_t) ((k % n + n) % n)];
        }
        out.setSample (0, i, (float) sum);
    }
    return out;
}

struct Figures
{
    double seconds = 0, cpuSeconds = 0;
    double probe = 0, tracking = 0, rendering = 0, measuring = 0;
    long peakKb = 0, baseKb = 0;
    int accepted = 0;
    double confidence = 0;
};

double searchRange = 20.0;

Figures runOnce (const std::vector<ClipPtr>& primaries, ClipPtr target, bool phase)
{
    Figures f;
    resetPeak();
    f.baseKb = statusKilobytes ("VmRSS");

    // Stages are split on processor time: the machine may be shared, and the run uses one core.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double cpuStart = processorSeconds();
    double firstTracking = -1, firstRendering = -1, measuring = -1;
    auto since = [cpuStart] { return processorSeconds() - cpuStart; };

    std::atomic<bool> cancel { false };
    const auto result = runAnalysis (primaries, target, { searchRange, phase, 0 }, cancel,
                                     [&] (const juce::String& label)
                                     {
                                         if (firstTracking < 0 && label.startsWith ("Tracking"))
                                             firstTracking = since();
                                         else if (firstRendering < 0 && label.startsWith ("Rendering"))
                                             firstRendering = since();
                                         else if (measuring < 0 && label == "Measuring rendered output")
                                             measuring = since();
                                     });
    f.seconds = std::chrono::duration<double> (Clock::now() - start).count();
    f.cpuSeconds = since();
    f.peakKb = statusKilobytes ("VmHWM");
    f.accepted = result.isAccepted() ? 1 : 0;
    f.confidence = result.confidence;
    if (! result.isAccepted())
        std::fprintf (stderr, "run failed: %s\n", result.error.toRawUTF8());
    // The conversion to the analysis rate and the polarity probe come before the first
    // tracking label; the first rendering label arrives after one block or frame.
    f.probe = firstTracking;
    f.tracking = firstRendering - firstTracking;
    f.rendering = measuring - firstRendering;
    f.measuring = f.cpuSeconds - measuring;
    return f;
}

/** Runs one mode in a child process and reads its figures back through a pipe. */
bool runInChild (const std::vector<ClipPtr>& primaries, ClipPtr target, bool phase, Figures& figures)
{
   #if defined(_WIN32)
    figures = runOnce (primaries, target, phase);
    return true;
   #else
    int fds[2];
    if (pipe (fds) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0)
    {
        close (fds[0]);
        const auto f = runOnce (primaries, target, phase);
        const bool written = write (fds[1], &f, sizeof (f)) == (ssize_t) sizeof (f);
        close (fds[1]);
        _exit (written ? 0 : 1);
    }
    close (fds[1]);
    const bool read = child > 0 && ::read (fds[0], &figures, sizeof (figures)) == (ssize_t) sizeof (figures);
    close (fds[0]);
    int status = 0;
    if (child > 0)
        waitpid (child, &status, 0);
    return read && WIFEXITED (status) && WEXITSTATUS (status) == 0;
   #endif
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_analysis_speed [seconds [channels [range_ms]]]: times runAnalysis of a 48 kHz target\n"
                     "(default 60 s, stereo, +/-20 ms) in both modes, each in a child process, and reports real-time factors and peak\n"
                     "memory. Exit 0: targets met (15x and 5x real time, peak <= 4 x audio + 64 MiB); 1: missed\n"
                     "or failed; 2: test recordings missing.\n");
        return 0;
    }
    const double seconds = argc > 1 ? std::atof (argv[1]) : 60.0;
    const int channels = argc > 2 && std::atoi (argv[2]) == 1 ? 1 : 2;
    searchRange = argc > 3 ? std::atof (argv[3]) : 20.0;

    bool ok = true;
    std::vector<ClipPtr> primaries;
    ClipPtr targetClip;
    {
        const auto voice = speech48 (seconds, ok);
        if (! ok)
            return 2;
        const int count = voice.getNumSamples();

        // The lavalier drifts slowly from 1.2 to 2.4 ms behind the boom; each microphone has its
        // own hiss, and the right channel is a quieter copy with hiss of its own.
        juce::AudioBuffer<float> target (channels, count);
        const auto hiss = test::noise (3, count, 0.003f, 5);
        for (int i = 0; i < count; ++i)
        {
            const double delay = 0.0012 + 0.0012 * i / (double) count;
            const double position = i - delay * rate;
            const int base = (int) std::floor (position);
            const double f = position - base;
            const float a = base >= 0 && base < count ? voice.getSample (0, base) : 0.0f;
            const float b = base + 1 >= 0 && base + 1 < count ? voice.getSample (0, base + 1) : 0.0f;
            const float v = (float) (a + f * (b - a));
            target.setSample (0, i, v + hiss.getSample (0, i));
            if (channels == 2)
                target.setSample (1, i, 0.7f * v + hiss.getSample (1, i));
        }
        juce::AudioBuffer<float> primary (voice);
        primary.addFrom (0, 0, hiss, 2, 0, count);
        primaries.push_back (test::makeClip (std::move (primary), rate, 0.0, "Boom"));
        targetClip = test::makeClip (std::move (target), rate, 0.0, "Lav");
    }
    const int count = targetClip->audio.getNumSamples();
    const double audioMiB = (double) channels * count * sizeof (float) / 1048576.0;
    const double memoryBudgetMiB = 4.0 * audioMiB + 64.0;

    for (bool phase : { false, true })
    {
        Figures f;
        char params[160];
        std::snprintf (params, sizeof (params), "mode=%s,length=%.0fs,channels=%d,range=%.0fms,rate=%.0fHz,block=4096,build=%s",
                       phase ? "time_phase" : "dynamic_time", seconds, channels, searchRange, rate, buildType);
        if (! runInChild (primaries, targetClip, phase, f) || ! f.accepted)
        {
            std::printf ("analysis/run/%s: failed\n", params);
            ok = false;
            continue;
        }
        const double factor = seconds / f.cpuSeconds;
        const double peakMiB = f.peakKb / 1024.0;
        const double growthMiB = (f.peakKb - f.baseKb) / 1024.0;
        const double target = phase ? 5.0 : 15.0;

        std::printf ("analysis/wall_time/%s: %.2f s\n", params, f.seconds);
        std::printf ("analysis/cpu_time/%s: %.2f s\n", params, f.cpuSeconds);
        std::printf ("analysis/realtime_factor_wall/%s: %.1f x\n", params, seconds / f.seconds);
        std::printf ("analysis/realtime_factor/%s: %.1f x (one core; target %.0f x)\n", params, factor, target);
        std::printf ("analysis/stage_conversion_and_probe/%s: %.2f s\n", params, f.probe);
        std::printf ("analysis/stage_tracking/%s: %.2f s\n", params, f.tracking);
        std::printf ("analysis/stage_rendering/%s: %.2f s\n", params, f.rendering);
        std::printf ("analysis/stage_measuring/%s: %.2f s\n", params, f.measuring);
        std::printf ("analysis/peak_memory/%s: %.1f MiB (budget %.1f MiB)\n", params, peakMiB, memoryBudgetMiB);
        std::printf ("analysis/peak_memory_over_input/%s: %.1f MiB\n", params, growthMiB);
        std::printf ("analysis/confidence/%s: %.1f %%\n", params, f.confidence);
        std::fflush (stdout);

        if (factor < target || peakMiB > memoryBudgetMiB)
            ok = false;
    }
    std::printf ("analysis/verdict/build=%s: %s\n", buildType, ok ? "pass" : "FAIL");
    return ok ? 0 : 1;
}
