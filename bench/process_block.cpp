// Cost of Processor::processBlock on 48 kHz stereo with a stereo "Reference" sidechain, in
// blocks of 512, as a fraction of real time (processor time of the calling thread spent inside
// processBlock per second of audio):
//   passthrough           nothing captured or replayed
//   capture               recording a sidechain capture (29 s, under the 30-second limit)
//   replay                replaying an applied 30-second correction whose position falls between
//                         samples, so every output sample is an interpolated read (the worst case)
//   replay-sample-grid    the same correction on whole samples of the host timeline, as a
//                         capture at the host's own rate gives it
// Each figure is the median of five runs.
//
// Usage: bench_process_block [--help]. Exit codes: 0 measured, 1 a case did not do its work
// (nothing recorded, nothing replayed) or ran slower than real time.

#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace crv;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
constexpr int runs = 5;
const char* const buildType = CORVANE_BUILD_TYPE;

double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1e-9 * (double) now.tv_nsec;
}

/** A processor on a host at 48 kHz, stereo in and out with a stereo sidechain, timing only the
    processBlock calls. */
struct Bench
{
    Bench() : host (processor, rate)
    {
        host.target = test::noise (2, (int) (rate * 34), 0.5f, 1);
        host.reference = test::noise (2, (int) (rate * 34), 0.5f, 2);
        ok = host.configure (2, 2, blockSize);
        host.onAudioCall = [this] (bool entering)
        {
            if (entering)
                started = threadSeconds();
            else
                spent += threadSeconds() - started;
        };
    }

    /** Processor seconds per second of audio for [first, first + seconds) of the timeline. */
    double play (double first, double seconds, juce::AudioBuffer<float>& output)
    {
        spent = 0.0;
        host.play ((juce::int64) (first * rate), (int) (seconds * rate), blockSize, output);
        return spent / seconds;
    }

    Processor processor;
    test::SimulatedHost host;
    double started = 0.0, spent = 0.0;
    bool ok = false;
};

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

/** Applies one accepted stereo correction of 30 s at the given timeline position. */
bool applyCorrection (Processor& processor, double position)
{
    auto target = test::makeClip (test::noise (2, (int) (rate * 30), 0.1f, 3), rate, position, "Target");
    AlignmentResult result;
    result.target = target;
    result.rendered = test::noise (2, (int) (rate * 30), 0.3f, 4);
    std::vector<AlignmentResult> results;
    results.push_back (std::move (result));

    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 48, 0.1f, 5), rate, position, "Primary / Reference"),
                                                std::move (target) });
    ProcessorTestAccess::setResults (processor, std::move (results));
    processor.apply();
    return processor.isApplied();
}

void report (const char* name, double fraction)
{
    std::printf ("session/processBlock/%s/%.0fHz/%d: %.5f fraction-of-real-time\n", name, rate, blockSize, fraction);
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "-h") == 0))
    {
        std::printf ("bench_process_block: cost of Processor::processBlock per second of 48 kHz stereo audio\n"
                     "(blocks of 512) while passing through, capturing and replaying, as a fraction of real time.\n"
                     "Exit codes: 0 measured, 1 a case failed or ran slower than real time.\n");
        return 0;
    }

    const juce::ScopedJuceInitialiser_GUI framework;
    bool ok = true;
    std::printf ("session/processBlock/build-type: %s\n", buildType);

    juce::AudioBuffer<float> output (2, (int) (rate * 30));

    {
        Bench bench;
        ok = ok && bench.ok;
        std::vector<double> figures;
        for (int run = 0; run < runs; ++run)
            figures.push_back (bench.play (1.0, 29.0, output));
        report ("passthrough", median (figures));
        ok = ok && median (figures) < 1.0;
    }

    {
        Bench bench;
        ok = ok && bench.ok;
        std::vector<double> figures;
        for (int run = 0; run < runs; ++run)
        {
            bench.processor.capture (false);
            figures.push_back (bench.play (1.0, 29.0, output));
            if (ProcessorTestAccess::capturedSamples (bench.processor) != (int) (29.0 * rate))
            {
                std::fprintf (stderr, "capture: recorded %d samples, not %d (%s)\n",
                              ProcessorTestAccess::capturedSamples (bench.processor), (int) (29.0 * rate),
                              bench.processor.getStatus().toRawUTF8());
                ok = false;
            }
            bench.processor.capture (false);   // Stop capture; the tick finishes it
            ProcessorTestAccess::tick (bench.processor);
        }
        report ("capture", median (figures));
        ok = ok && median (figures) < 1.0;
    }

    for (const auto& [name, position] : { std::pair<const char*, double> { "replay", 2.0 + 0.37 / rate },
                                          std::pair<const char*, double> { "replay-sample-grid", 2.0 } })
    {
        Bench bench;
        ok = ok && bench.ok && applyCorrection (bench.processor, position);
        std::vector<double> figures;
        for (int run = 0; run < runs; ++run)
            figures.push_back (bench.play (2.0, 30.0, output));

        // The corrected stretch replaced the input.
        if (output.getSample (0, 48000) == bench.host.target.getSample (0, (int) (3.0 * rate)))
        {
            std::fprintf (stderr, "%s: the input passed where the correction should replay\n", name);
            ok = false;
        }
        report (name, median (figures));
        ok = ok && median (figures) < 1.0;
    }

    if (! ok)
        std::printf ("session/processBlock/verdict: FAIL\n");
    return ok ? 0 : 1;
}
