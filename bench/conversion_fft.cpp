// Times the native work of the script host: the conversion of a clip to the analysis rate and the
// native FFT at the sizes the analysis module uses.
//   bench_conversion_fft [seconds]   (default 60 s of audio)
// Prints one line per figure; exits 1 when a result is not finite.

#include "AnalysisRateConversion.h"
#include "NativeFFT.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace crv;

namespace
{
    // Elapsed wall time on a monotonic clock, so a change of the system clock during a run cannot
    // distort a figure.
    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    // Fills channel after channel from one generator with a fixed seed, so equal arguments give
    // equal noise in [-0.5, 0.5) and runs stay comparable. A mono clip equals the first channel of
    // a stereo one of the same rate and length.
    ClipPtr makeNoiseClip (int channels, double rate, double seconds)
    {
        auto clip = std::make_shared<Clip>();
        clip->sampleRate = rate;
        clip->audio.setSize (channels, (int) (rate * seconds));
        juce::Random random (42);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < clip->audio.getNumSamples(); ++i)
                clip->audio.setSample (ch, i, random.nextFloat() - 0.5f);
        return clip;
    }
}

int main (int argc, char** argv)
{
    // atof gives 0 for text that is no number, so such an argument ends at the usage message; the
    // negated comparison below also catches NaN.
    const double seconds = argc > 1 ? std::atof (argv[1]) : 60.0;
    if (! (seconds > 0.0))
    {
        std::fprintf (stderr, "usage: bench_conversion_fft [seconds > 0]\n");
        return 2;
    }

    std::printf ("# build %s, %g s of audio per conversion\n", CORVANE_BUILD_TYPE, seconds);
    bool ok = true;

    for (double rate : { 16000.0, 44100.0, 48000.0, 96000.0 })
    {
        auto target = makeNoiseClip (2, rate, seconds);
        auto primary = makeNoiseClip (1, rate, seconds);
        std::vector<ClipPtr> primaries { primary };
        std::atomic<bool> cancel { false };
        AnalysisContext context (primaries, target, cancel, nullptr);

        // The clock starts once the noise and the context exist, so only the conversion is timed.
        const auto start = std::chrono::steady_clock::now();
        convertToAnalysisRate (context);
        const double elapsed = secondsSince (start);

        // Samples just the last value of each converted signal. Once false, ok stays false, but
        // the remaining cases still run and print.
        ok = ok && std::isfinite (context.targetSignal[context.targetSignal.size() - 1]) && std::isfinite (context.primarySignal[context.primarySignal.size() - 1]);
        // Scaled to a minute whatever the length: 30 s converted in 0.5 s prints 1.000 s per
        // minute and 60.0x.
        std::printf ("analysis/convert/stereo-target+mono-primary/%.0fHz: %.3f s per minute of audio (%.1fx real time)\n",
                     rate, elapsed * 60.0 / seconds, seconds / elapsed);
    }

    for (size_t n = 128; n <= 16384; n *= 2)
    {
        std::vector<std::complex<double>> points (n);
        juce::Random random ((juce::int64) n);
        for (auto& p : points)
            p = { random.nextDouble(), random.nextDouble() };

        // Keeps the points transformed per size near 4 million: 31250 repeats at n = 128, 244 at n
        // = 16384.
        const int repeats = (int) std::max<size_t> (20, 4'000'000 / n);
        const auto start = std::chrono::steady_clock::now();
        // Each transform works on the previous one's output, with the flag false on even passes
        // and true on odd ones.
        for (int r = 0; r < repeats; ++r)
            transformInPlace (points, (r & 1) != 0);
        const double elapsed = secondsSince (start);

        ok = ok && std::isfinite (points[0].real());
        std::printf ("analysis/nativeFFT/%zu: %.2f us per transform\n", n, elapsed * 1e6 / repeats);
    }

    return ok ? 0 : 1;
}
