// Speed of the continuous timing tracker P.track alone: a 60 s, 48 kHz stereo target (real speech,
// 2 ms late, a little room noise per channel) against its mono primary, at ±20 ms and ±100 ms.
// The clips are converted to the 16 kHz analysis rate first, as a run does; only P.track is timed,
// in a fresh interpreter per repetition (best of three).
//
// Exit codes: 0 success, 1 missing test audio, 2 the module failed or tracked the wrong delay.

#include "AnalysisContext.h"
#include "AnalysisRateConversion.h"
#include "ScriptRuntime.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{

constexpr double targetRate = 48000.0;
constexpr double seconds = 60.0;
// Also a whole number of samples at the 16 kHz analysis rate (96 / 3 = 32), so the expected delay
// falls on the grid at both rates.
constexpr int delaySamples = 96;   // 2 ms at 48 kHz
constexpr int repetitions = 3;

juce::File speechFolder()
{
    return juce::File (CORVANE_SOURCE_DIR).getSiblingFile ("shared").getChildFile ("testdata").getChildFile ("speech");
}

/** The 16 kHz speech recordings joined end to end, repeated to `count` samples; empty when none
    can be read. */
std::vector<float> speechAt16k (int count)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::vector<float> joined;
    auto files = speechFolder().findChildFiles (juce::File::findFiles, false, "*.wav");
    // Directory listing order is not guaranteed, so sorting keeps the joined signal the same from
    // run to run.
    files.sort();

    for (const auto& file : files)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        // Files at another rate are skipped rather than resampled, as are files no registered
        // format can open.
        if (reader == nullptr || reader->sampleRate != 16000.0)
            continue;
        juce::AudioBuffer<float> buffer (1, (int) reader->lengthInSamples);
        // The two flags select the left channel only, so a stereo recording adds just its left
        // side to the mono signal.
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, false);
        joined.insert (joined.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
    }

    // Returning here also keeps the modulo below from dividing by zero.
    if (joined.empty())
        return joined;

    std::vector<float> out ((size_t) count);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = joined[i % joined.size()];
    return out;
}

/** x upsampled by 3 with a Blackman-windowed sinc of radius 16 input samples. */
std::vector<float> upsampledBy3 (const std::vector<float>& x)
{
    constexpr int radius = 16;
    const double pi = juce::MathConstants<double>::pi;
    // One row of taps per output position between two input samples (0, 1/3 and 2/3), computed
    // once so that the main loop only multiplies and adds.
    double taps[3][2 * radius];
    for (int phase = 0; phase < 3; ++phase)
        for (int j = 0; j < 2 * radius; ++j)
        {
            // Distance in input samples from the output position to tap j. At phase 0, j = 15
            // gives t = 0 and the other taps land on zeros of the sinc, so original samples pass
            // through practically unchanged. t stays within -15.67 to 16, inside the window's
            // span.
            const double t = (j - radius + 1) - phase / 3.0;
            const double sinc = std::abs (t) < 1e-12 ? 1.0 : std::sin (pi * t) / (pi * t);
            const double window = 0.42 + 0.5 * std::cos (pi * t / radius) + 0.08 * std::cos (2.0 * pi * t / radius);
            taps[phase][j] = sinc * window;
        }

    const auto n = (int) x.size();
    std::vector<float> out ((size_t) n * 3);
    for (int i = 0; i < n * 3; ++i)
    {
        // Output 7, for example, has base 2 and phase 1, which is input position 2.333.
        const int base = i / 3, phase = i % 3;
        double sum = 0.0;
        for (int j = 0; j < 2 * radius; ++j)
        {
            const int k = base - radius + 1 + j;
            // Input beyond either end counts as silence, so outputs near the ends are built from
            // fewer samples.
            if (k >= 0 && k < n)
                sum += taps[phase][j] * x[(size_t) k];
        }
        out[(size_t) i] = (float) sum;
    }
    return out;
}

struct Figures
{
    // Elapsed time of the run, unlike the namespace constant of the same name, which is the length
    // of the audio.
    double seconds = 0.0;
    // Coverage is a fraction, scaled to percent when printed; lowest and highest are the extreme
    // delays in seconds.
    double confidence = 0.0, coverage = 0.0, lowest = 0.0, highest = 0.0;
    juce::String error;
};

/** Runs P.track once over the whole target in a fresh interpreter and times it. */
Figures trackOnce (crv::AnalysisContext& context, int rangeMs)
{
    Figures figures;
    crv::ScriptRuntime runtime (context);
    if (! runtime.isValid())
    {
        figures.error = "no interpreter";
        return figures;
    }
    figures.error = runtime.loadModule();
    if (figures.error.isNotEmpty())
        return figures;

    // The literal is a printf format, so a percent sign added to the Lua text must be doubled.
    // With no points, lowest and highest stay infinite, which fails the delay check in main.
    const auto code = juce::String::formatted (R"lua(
        local cfg = { search_ms = %d, time_hop = 0.02, max_delay_slew = 0.01, hp = 70, gate_db = -48,
                      exclude_clipped = true }
        local r = P.track(readPrimary, readTarget, 0, %.17g, 16000, cfg, 1, progress)
        local lowest, highest = math.huge, -math.huge
        for _, p in ipairs(r.points) do
          lowest, highest = math.min(lowest, p.delay), math.max(highest, p.delay)
        end
        return r.confidence, r.coverage, lowest, highest
    )lua", rangeMs, seconds);

    auto* L = runtime.state();
    // Interpreter creation and module loading are already done, so they stay out of the time; the
    // short loop over the points is included.
    const auto started = std::chrono::steady_clock::now();
    figures.error = runtime.runChunk (code.toStdString(), 4);
    figures.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    if (figures.error.isEmpty())
    {
        // The four results sit on the stack in return order, confidence deepest, and must be read
        // before the pop.
        figures.confidence = lua_tonumber (L, -4);
        figures.coverage = lua_tonumber (L, -3);
        figures.lowest = lua_tonumber (L, -2);
        figures.highest = lua_tonumber (L, -1);
        lua_pop (L, 4);
    }
    return figures;
}

} // namespace

int main()
{
    // The 64 extra samples give the upsampler real input past the clip's end: the last output used
    // needs input up to index 960015, and 960064 exist.
    const int primaryCount = (int) (seconds * 16000.0) + 64;
    const auto speech = speechAt16k (primaryCount);
    if (speech.empty())
    {
        std::fprintf (stderr, "No 16 kHz speech in %s\n", speechFolder().getFullPathName().toRawUTF8());
        return 1;
    }

    const auto voice = upsampledBy3 (speech);
    const int samples = (int) (seconds * targetRate);

    auto primary = std::make_shared<crv::Clip>();
    primary->sampleRate = targetRate;
    primary->audio.setSize (1, samples);
    auto target = std::make_shared<crv::Clip>();
    target->sampleRate = targetRate;
    target->audio.setSize (2, samples);

    // A fixed seed gives the same noise on every run, keeping results comparable.
    juce::Random random (11);
    for (int i = 0; i < samples; ++i)
    {
        primary->audio.setSample (0, i, voice[(size_t) i]);
        const float late = i >= delaySamples ? voice[(size_t) (i - delaySamples)] : 0.0f;
        // Noise lies within ±0.003 and is drawn separately for each channel, so the two channels
        // differ by more than gain.
        target->audio.setSample (0, i, 0.9f * late + 0.003f * (random.nextFloat() * 2.0f - 1.0f));
        target->audio.setSample (1, i, 0.7f * late + 0.003f * (random.nextFloat() * 2.0f - 1.0f));
    }

    const std::vector<crv::ClipPtr> primaries { primary };
    std::atomic<bool> cancel { false };
    crv::AnalysisContext context (primaries, target, cancel, nullptr);
    if (! crv::convertToAnalysisRate (context))
    {
        std::fprintf (stderr, "conversion cancelled\n");
        return 2;
    }

    int status = 0;
    for (int rangeMs : { 20, 100 })
    {
        Figures best;
        // Larger than any real time, so the first repetition always replaces it.
        best.seconds = 1e300;
        for (int r = 0; r < repetitions; ++r)
        {
            auto figures = trackOnce (context, rangeMs);
            // A script error ends the benchmark at once, whereas a wrong delay further down only
            // sets the status and still prints the figures.
            if (figures.error.isNotEmpty())
            {
                std::fprintf (stderr, "range %d ms: %s\n", rangeMs, figures.error.toRawUTF8());
                return 2;
            }
            if (figures.seconds < best.seconds)
                best = figures;
        }

        // 96 / 48000 = 0.002 s. The tolerance of 5e-5 s is 0.8 of an analysis sample, and testing
        // both extremes holds every tracked point to it.
        const double expected = delaySamples / targetRate;
        if (best.confidence < 90.0 || std::abs (best.lowest - expected) > 5e-5 || std::abs (best.highest - expected) > 5e-5)
        {
            std::fprintf (stderr, "range %d ms: confidence %.1f, delays %.6f .. %.6f s, expected %.6f s\n",
                          rangeMs, best.confidence, best.lowest, best.highest, expected);
            status = 2;
        }

        // analysis-rate samples per correlation window
        const int window = juce::nextPowerOfTwo ((int) std::ceil (std::max (0.128 * 16000.0, 3.1 * 16000.0 * rangeMs / 1000.0)));
        // The window serves only as a label and is not passed to the script. At 20 ms the 2048
        // floor exceeds 992, giving 2048; at 100 ms, 4960 rounds up to 8192.
        const auto params = juce::String::formatted ("range=%dms,rate=48000Hz,channels=2,analysis=16000Hz,block=%d,build=%s",
                                                     rangeMs, window, CORVANE_BUILD_TYPE);
        std::printf ("tracking/track/%s: %.3f s per minute of audio\n", params.toRawUTF8(), best.seconds * 60.0 / seconds);
        std::printf ("tracking/track/%s: %.1f x real time\n", params.toRawUTF8(), seconds / best.seconds);
        std::printf ("tracking/track/%s: %.1f %% coverage\n", params.toRawUTF8(), best.coverage * 100.0);
    }
    return status;
}
