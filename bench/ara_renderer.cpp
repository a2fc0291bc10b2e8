// The ARA side's costs, through the framework's ARA host classes with an in-process document:
//   ara/render/uncorrected   the playback renderer playing two stereo regions of 44.1 kHz sources
//                            at 48 kHz (buffered reads and linear interpolation), as a fraction of
//                            real time: processor time of the calling thread inside processBlock
//                            per second of audio, blocks of 512, median of five runs
//   ara/render/corrected     the same regions with committed corrections over their whole
//                            length (one windowed-sinc read per sample and channel, at fractional
//                            positions since the corrections are at the sources' 44.1 kHz)
//   ara/capture              capture of four 10-minute mono 48 kHz regions on four sequences:
//                            wall seconds, and the process's peak resident memory before and after
// Rendering is offline (the renderer waits for its readers), so every block does its work.
//
// Usage: bench_ara_renderer [--help]. Exit codes: 0 measured, 1 a case did not do its work or
// rendering ran slower than real time.

#include "AraTestSession.h"
#include "TestAudio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

using namespace crv;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
const char* const buildType = CORVANE_BUILD_TYPE;

double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1e-9 * (double) now.tv_nsec;
}

/** The process's peak resident memory so far, in MiB. */
double peakMiB()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::stod (line.substr (6)) / 1024.0;
    return 0.0;
}

/** Plays `seconds` of the timeline; returns the fraction of real time and the output's peak. */
std::pair<double, float> play (test::AraSession& session, double seconds)
{
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    double busy = 0.0;
    float peak = 0.0f;
    const int blocks = (int) (seconds * rate / blockSize);
    for (int k = 0; k < blocks; ++k)
    {
        block.clear();
        session.head.seconds = k * blockSize / rate;
        const double t0 = threadSeconds();
        session.processor->processBlock (block, midi);
        busy += threadSeconds() - t0;
        peak = std::max (peak, block.getMagnitude (0, 0, blockSize));
    }
    return { busy / (blocks * blockSize / rate), peak };
}

int renderCase (bool corrected)
{
    const double seconds = 20.0;
    test::AraSession session;
    const double sourceRate = 44100.0;
    const auto audio = test::noise (2, (int) (sourceRate * seconds), 0.3f, 1);
    {
        const test::AraHost::EditCycle cycle (session.host);
        for (int k = 0; k < 2; ++k)
            session.host.addRegion (session.host.addModification (session.host.addSource (audio, sourceRate, "src" + juce::String (k)), "mod" + juce::String (k)),
                                    session.host.addSequence ("Mic " + juce::String (k)), { 0.0, seconds, 0.0 });
    }
    session.bindAndPrepare (rate, blockSize, false);
    session.processor->capture (true);
    if (session.processor->getClips().size() != 2)
    {
        std::printf ("capture failed: %s\n", session.processor->getStatus().toRawUTF8());
        return 1;
    }

    if (corrected)
    {
        std::vector<AlignmentResult> results;
        for (const auto& clip : session.processor->getClips())
        {
            AlignmentResult r;
            r.target = clip;
            r.rendered = test::noise (2, clip->audio.getNumSamples(), 0.2f, 7);
            results.push_back (std::move (r));
        }
        ProcessorTestAccess::setResults (*session.processor, std::move (results));
        session.processor->apply();
        if (! session.processor->isApplied())
        {
            std::printf ("apply failed: %s\n", session.processor->getStatus().toRawUTF8());
            return 1;
        }
    }

    std::vector<double> fractions;
    float peak = 0.0f;
    for (int run = 0; run < 5; ++run)
    {
        const auto [fraction, runPeak] = play (session, seconds - 1.0);
        fractions.push_back (fraction);
        peak = runPeak;
    }
    std::sort (fractions.begin(), fractions.end());
    std::printf ("ara/render/%s/48000 Hz stereo from 44100 Hz sources, 2 regions, block %d, %s: %.5f of real time\n",
                 corrected ? "corrected" : "uncorrected", blockSize, buildType, fractions[2]);
    return peak > 0.0f && fractions[2] < 1.0 ? 0 : 1;
}

int captureCase()
{
    const double seconds = 600.0;
    test::AraSession session;
    {
        const test::AraHost::EditCycle cycle (session.host);
        for (int k = 0; k < 4; ++k)
            session.host.addRegion (session.host.addModification (session.host.addSource (test::noise (1, (int) (rate * seconds), 0.3f, k + 1), rate,
                                                                                        "src" + juce::String (k)), "mod" + juce::String (k)),
                                    session.host.addSequence ("Mic " + juce::String (k)), { 0.0, seconds, 0.0 });
    }
    session.bindAndPrepare (rate, blockSize, false);

    const double before = peakMiB();
    const auto start = std::chrono::steady_clock::now();
    session.processor->capture (true);
    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const double after = peakMiB();

    const bool ok = session.processor->getClips().size() == 4;
    std::printf ("ara/capture/four 10-minute mono regions, 48000 Hz, %s: %.2f s\n", buildType, elapsed);
    std::printf ("ara/capture/peak resident memory (the host's sources and the clips hold %.0f MiB each): %.0f MiB before, %.0f MiB after\n",
                 4 * seconds * rate * 4 / 1048576.0, before, after);
    if (! ok)
        std::printf ("capture failed: %s\n", session.processor->getStatus().toRawUTF8());
    return ok ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_ara_renderer: the ARA renderer's cost (uncorrected and corrected) and the capture of four\n"
                     "10-minute regions. Exit 0 when measured, 1 when a case failed.\n");
        return 0;
    }

    juce::ScopedJuceInitialiser_GUI framework;
    int failures = 0;
    failures += renderCase (false);
    failures += renderCase (true);
    failures += captureCase();
    return failures == 0 ? 0 : 1;
}
