/*
 * Checks the analysis host from the sample readers up to a whole scripted run. Clips are built in
 * memory, an AnalysisContext ties primaries and target together, and convertToAnalysisRate fills
 * its mono signals, which the script's readers then draw on. Tests of a whole run go through
 * runAnalysisWithModule with a small Lua module and inspect the AlignmentResult. Tests of single
 * services build a ScriptRuntime on a context themselves, so they must do the conversion first.
 * Expected values come from formulas worked out in the test or from the clips' own samples.
 */
#include "AnalysisRateConversion.h"
#include "NativeFFT.h"
#include "ScriptHost.h"
#include "ScriptRuntime.h"
#include "SincKernel.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace crv;

namespace
{
    constexpr double pi = juce::MathConstants<double>::pi;

    // The phase moves on by one radian per channel, so two channels never hold the same samples
    // and a mix-up between them would show.
    juce::AudioBuffer<float> sine (int channels, int samples, double frequency, double rate, float amplitude = 0.5f)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * pi * frequency * i / rate + ch));
        return buffer;
    }

    /** A whole-run module: crvRun emits the target unchanged and returns fixed tables. */
    std::string passthroughModule (int framesShort = 0)
    {
        // framesShort is spliced into the loop bound, so 1 makes the module emit count - 1 frames.
        // Frame indices start at 0 but channels at 1, and the output is interleaved: all channels
        // of frame 0, then those of frame 1. The fractional sign and the plain number in after
        // exercise the conversion of the returned tables.
        return R"(
function crvRun(sr, channels, count, phase, range, polarity)
  local out = {}
  for i = 0, count - 1 - )" + std::to_string (framesShort) + R"( do
    for c = 1, channels do out[#out + 1] = readTargetSample(i, c) end
  end
  emit(out)
  return { confidence = 87.5, coverage = 0.75, sign = -1.9, accepted_by = "whitened",
           points = { { time = 0, delay = 0.001 }, { time = 1, delay = 0.002 } } },
         { gain_db = -1.5, max_rotation = 0.25 },
         { before = { frequency = { 10, 20 }, primary = { 1, 2 }, target = { 3, 4 }, combined = { 5, 6 },
                      phase = { 0.1, 0.2 }, coherence = { 1, 0.5 }, difference = { 0, 1 }, comb = 12.5 },
           after = 7, correlation = { -0.5, 1, -0.5 }, range = 0.02 }
end
)";
    }

    struct HostRun
    {
        AlignmentResult run (const std::string& module, ClipPtr target, std::vector<ClipPtr> primaries = {})
        {
            // With no primaries given, one mono noise clip of the target's own length and rate
            // stands in, so the two cover the same span.
            if (primaries.empty())
                primaries.push_back (test::makeClip (test::noise (1, target->audio.getNumSamples(), 0.1f), target->sampleRate));
            return runAnalysisWithModule (module, primaries, target, settings, cancel, nullptr);
        }

        AnalysisSettings settings;
        // Passed by reference into the run, so a test can set it beforehand. Each HostRun has its
        // own flag, and a cancelled run cannot affect another.
        std::atomic<bool> cancel { false };
    };
}

TEST (ScriptHost, SixteenKilohertzTargetConvertsToItsChannelMean)
{
    auto target = test::makeClip (test::noise (2, 1000, 0.5f, 7), 16000.0);
    std::vector<ClipPtr> primaries { target };
    std::atomic<bool> cancel { false };
    // The target doubles as the only primary, so both converted signals must equal the same
    // channel mean.
    AnalysisContext context (primaries, target, cancel, nullptr);

    ASSERT_TRUE (convertToAnalysisRate (context));
    // At 16 kHz the source already has the analysis rate: 1000 frames in, 1000 values out.
    ASSERT_EQ (context.targetSignal.size(), 1000u);
    EXPECT_EQ (context.analysisRate, 16000.0);

    for (int i = 0; i < 1000; ++i)
    {
        const double mean = 0.5 * ((double) target->audio.getSample (0, i) + (double) target->audio.getSample (1, i));
        ASSERT_NEAR (context.targetSignal[(size_t) i], mean, 1e-9) << i;
        ASSERT_NEAR (context.primarySignal[(size_t) i], mean, 1e-9) << i;
    }
}

TEST (ScriptHost, FortyEightKilohertzTargetIsLowPassedToTheAnalysisRate)
{
    const int samples = 48001;
    std::atomic<bool> cancel { false };

    struct Case { double frequency; double minimumGain, maximumGain; };
    // The analysis rate can hold nothing above 8 kHz. 1 kHz must pass almost unchanged, while 12
    // kHz must be filtered out, or it would fold back to 16 - 12 = 4 kHz.
    for (auto c : { Case { 1000.0, 0.98, 1.02 }, Case { 12000.0, 0.0, 0.01 } })
    {
        auto target = test::makeClip (sine (1, samples, c.frequency, 48000.0), 48000.0);
        std::vector<ClipPtr> primaries { target };
        AnalysisContext context (primaries, target, cancel, nullptr);
        ASSERT_TRUE (convertToAnalysisRate (context));

        // The length rounds up: 16000 * 48001 / 48000 is 16000.33, so 16001 values are expected.
        EXPECT_EQ (context.targetSignal.size(), (size_t) std::ceil (16000.0 * samples / 48000.0));

        double peak = 0.0;
        // 1000 values (62.5 ms) are left out at both ends, where the filter reaches past the clip
        // and the sine's abrupt start and stop would disturb the peak.
        for (size_t k = 1000; k < context.targetSignal.size() - 1000; ++k)
            peak = std::max (peak, std::abs (context.targetSignal[k]));
        EXPECT_GE (peak / 0.5, c.minimumGain) << c.frequency;
        EXPECT_LE (peak / 0.5, c.maximumGain) << c.frequency;
    }
}

TEST (ScriptHost, LowpassReadMatchesTheDirectKernel)
{
    // The fast kernel (rotated cosines) against the formula evaluated tap by tap.
    auto clip = test::makeClip (test::noise (1, 500, 0.8f, 3), 44100.0);
    const double ratio = 16000.0 / 44100.0;
    const double cutoff = 0.94 * ratio;
    // The kernel widens as the ratio falls: 16 / 0.3628 is 44.1, so the radius is 45 and each read
    // takes 90 source samples.
    const int radius = (int) std::ceil (16.0 / ratio);

    // A whole position meets the x = 0 case, 123.456 is an ordinary fraction, and the last two lie
    // so near the ends that part of the kernel falls outside the clip.
    for (double position : { 100.0, 123.456, 2.75, 497.9 })
    {
        const double base = std::floor (position);
        double value = 0.0, norm = 0.0;
        for (int i = (int) base - radius + 1; i <= (int) base + radius; ++i)
        {
            const double x = i - position;
            // Blackman window: 1 at the centre, falling to 0 at a distance of radius.
            const double w = 0.42 + 0.5 * std::cos (pi * x / radius) + 0.08 * std::cos (2.0 * pi * x / radius);
            // At x = 0 the quotient is 0 / 0, so its limit, the cutoff, is used instead.
            const double h = std::abs (x) < 1e-12 ? cutoff : std::sin (pi * x * cutoff) / (pi * x);
            // The weight is added to norm before the range check, so taps outside the clip count
            // as silence. At position 2.75 the taps run from -42 to 47; dividing only by the
            // weights of the 0 to 47 part would raise the level near the edge.
            norm += h * w;
            if (i >= 0 && i < 500)
                value += h * w * clip->audio.getSample (0, i);
        }
        EXPECT_NEAR (lowpassRead (*clip, 0, position, ratio), value / norm, 1e-12) << position;
    }
}

TEST (ScriptHost, ConversionAgreesWithTheDirectLowpassRead)
{
    // The conversion reuses kernels between reads at equal fractions; it must match a fresh read.
    for (double rate : { 44100.0, 48000.0, 22050.0 })
    {
        // The cast binds before the division, giving 11025, 12000 and 5512 frames, about a quarter
        // of a second each.
        auto target = test::makeClip (test::noise (2, (int) rate / 4, 0.5f, 5), rate);
        std::vector<ClipPtr> primaries { target };
        std::atomic<bool> cancel { false };
        AnalysisContext context (primaries, target, cancel, nullptr);
        ASSERT_TRUE (convertToAnalysisRate (context));

        // At 44.1 kHz each value advances 2.75625 source samples, so fractions repeat every 160
        // values; at 22.05 kHz they repeat every 320. Seven shares no factor with either, so the
        // roughly 570 values checked still visit every fraction, and reused kernels are compared
        // as well as fresh ones.
        for (size_t k = 0; k < context.targetSignal.size(); k += 7)
        {
            const double position = (double) k / 16000.0 * rate;
            const double expected = 0.5 * (lowpassRead (*target, 0, position, 16000.0 / rate)
                                         + lowpassRead (*target, 1, position, 16000.0 / rate));
            ASSERT_NEAR (context.targetSignal[k], expected, 1e-7) << rate << " " << k;
        }
    }
}

TEST (ScriptHost, PrimariesAddWhereTheyOverlapAndAreSilentElsewhere)
{
    juce::AudioBuffer<float> ones (1, 1600);
    ones.clear();
    for (int i = 0; i < 1600; ++i)
        ones.setSample (0, i, 0.25f);

    auto target = test::makeClip (ones, 16000.0, 1.0);               // timeline 1.0 .. 1.1 s
    auto late = test::makeClip (ones, 16000.0, 1.05);                // starts 50 ms into the target
    auto overlapping = test::makeClip (ones, 16000.0, 1.075);        // adds from 75 ms
    std::vector<ClipPtr> primaries { late, overlapping };
    std::atomic<bool> cancel { false };
    AnalysisContext context (primaries, target, cancel, nullptr);
    ASSERT_TRUE (convertToAnalysisRate (context));

    EXPECT_EQ (context.primarySignal[100], 0.0);    // 6.25 ms: no primary yet
    // The first primary starts 50 ms in, at index 800. Index 799 must be exactly zero, so nothing
    // may spread ahead of the clip's start.
    EXPECT_EQ (context.primarySignal[799], 0.0);
    EXPECT_NEAR (context.primarySignal[1000], 0.25, 1e-6);
    // Index 1400 is 87.5 ms, past the second start at index 1200, so the two levels of 0.25 add
    // up.
    EXPECT_NEAR (context.primarySignal[1400], 0.5, 1e-6);
}

TEST (ScriptHost, UnsupportedFormatsAreRejectedBeforeAnyWork)
{
    struct Case { int channels; int samples; double rate; };
    for (auto c : { Case { 3, 100, 48000.0 }, Case { 1, 100, 7999.0 }, Case { 1, 100, 384001.0 },
                    Case { 1, 0, 48000.0 }, Case { 0, 100, 48000.0 } })
    {
        HostRun run;
        // A valid primary is passed explicitly. The default one would copy the target's length and
        // rate, and the rejection could then be due to the primary instead.
        auto result = run.run (passthroughModule(), test::makeClip (juce::AudioBuffer<float> (c.channels, c.samples), c.rate),
                               { test::makeClip (test::noise (1, 100, 0.1f), 48000.0) });
        EXPECT_EQ (result.error, "Unsupported source format") << c.channels << " " << c.rate;
        EXPECT_EQ (result.rendered.getNumChannels(), 0);
        EXPECT_EQ (result.rendered.getNumSamples(), 0);
    }
}

TEST (ScriptHost, CancelBeforeTheRunStopsInTheConversion)
{
    HostRun run;
    run.cancel = true;
    auto target = test::makeClip (test::noise (2, 5000, 0.1f), 48000.0);
    // The error call sits at the module's top level, so merely loading the module would replace
    // "Cancelled" with another message.
    auto result = run.run ("error('the interpreter must not run')", target);
    EXPECT_EQ (result.error, "Cancelled");
    // A cancelled run still returns a silent buffer of the target's shape, unlike a rejected
    // format, which leaves the buffer empty.
    EXPECT_EQ (result.rendered.getNumChannels(), 2);
    EXPECT_EQ (result.rendered.getNumSamples(), 5000);
    EXPECT_EQ (result.rendered.getMagnitude (0, 5000), 0.0f);
}

TEST (ScriptHost, ResultTablesAreExtracted)
{
    HostRun run;
    auto target = test::makeClip (test::noise (2, 300, 0.3f, 11), 48000.0);
    auto result = run.run (passthroughModule(), target);

    EXPECT_EQ (result.error, "");
    // Compares pointers: the result refers to the very clip that was passed in.
    EXPECT_EQ (result.target, target);
    EXPECT_EQ (result.confidence, 87.5);
    EXPECT_EQ (result.coverage, 0.75);
    EXPECT_EQ (result.sign, -1);   // truncated toward zero
    EXPECT_EQ (result.accepted_by, "whitened");
    ASSERT_EQ (result.points.size(), 2u);
    EXPECT_EQ (result.points[1].time, 1.0);
    EXPECT_EQ (result.points[1].delay, 0.002);
    EXPECT_EQ (result.gain_db, -1.5);
    EXPECT_EQ (result.max_rotation, 0.25);
    EXPECT_EQ (result.before.frequency, (std::vector<double> { 10, 20 }));
    EXPECT_EQ (result.before.difference, (std::vector<double> { 0, 1 }));
    EXPECT_EQ (result.before.comb, 12.5);
    EXPECT_TRUE (result.after.isEmpty());   // not a table
    EXPECT_EQ (result.correlation, (std::vector<double> { -0.5, 1, -0.5 }));
    EXPECT_EQ (result.range, 0.02);

    // Exact equality holds because a float survives the trip through Lua's doubles and back
    // without loss.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ (result.rendered.getSample (ch, i), target->audio.getSample (ch, i));
}

TEST (ScriptHost, OneFrameShortIsIncompleteButKeepsEverythingElse)
{
    HostRun run;
    auto result = run.run (passthroughModule (1), test::makeClip (test::noise (1, 300, 0.3f), 48000.0));
    EXPECT_EQ (result.error, "Incomplete output rejected");
    EXPECT_EQ (result.accepted_by, "");   // flagged: no test accepted it
    EXPECT_EQ (result.confidence, 87.5);
    EXPECT_EQ (result.points.size(), 2u);
    EXPECT_EQ (result.rendered.getNumSamples(), 300);
    EXPECT_EQ (result.correlation.size(), 3u);
}

TEST (ScriptHost, ServiceAndModuleErrorsCarryThePositionPrefix)
{
    const std::string prefix = "[string \"-- host test module...\"]:";
    struct Case { const char* body; const char* expected; };
    // The third case emits 402 values, 201 stereo frames for a 200-frame target. Lua's stock
    // assert raises its message without a position, so the last case passes only if the host
    // supplies one.
    const Case cases[] = {
        { "emit({ 1, 2, 3 })",                      "3: Invalid render size" },       // odd count, stereo
        { "emit({ 1e39, 0 })",                      "3: Non-finite render" },         // overflows a float
        { "local t = {} for i = 1, 2 * 201 do t[i] = 0 end emit(t)", "3: Invalid render size" },  // too many frames
        { "assert(false, 'Module check failed.')",  "3: Module check failed." },
    };

    for (const auto& c : cases)
    {
        HostRun run;
        const std::string module = std::string ("-- host test module\nfunction crvRun()\n") + c.body + "\nend\n";
        auto target = test::makeClip (test::noise (2, 200, 0.1f), 48000.0);

        auto result = run.run (module, target);
        EXPECT_EQ (result.error, juce::String (prefix + c.expected)) << c.body;
        // These errors empty the rendered buffer, whereas a run that merely ends short keeps it at
        // full length.
        EXPECT_EQ (result.rendered.getNumSamples(), 0) << c.body;
        EXPECT_EQ (result.rendered.getNumChannels(), 0) << c.body;
    }
}

TEST (ScriptHost, ProgressReportsLabelsAndCancelsAtTheNextCall)
{
    std::atomic<bool> cancel { false };
    std::vector<juce::String> labels;
    std::vector<ClipPtr> primaries { test::makeClip (test::noise (1, 200, 0.1f), 48000.0) };
    auto target = test::makeClip (test::noise (1, 200, 0.1f), 48000.0);

    auto result = runAnalysisWithModule ("-- m\nfunction crvRun()\nprogress('FFT') progress() progress('Welch spectra')\nend\n",
                                         primaries, target, {}, cancel,
                                         [&] (const juce::String& label)
                                         {
                                             labels.push_back (label);
                                             if (label.isEmpty())
                                                 cancel = true;
                                         });
    EXPECT_EQ (labels, (std::vector<juce::String> { "FFT", "" }));
    EXPECT_EQ (result.error, "[string \"-- m...\"]:3: Cancelled");
}

TEST (ScriptHost, InvalidTransformSizeLeavesTheRunAsAnException)
{
    HostRun run;
    auto target = test::makeClip (test::noise (1, 200, 0.1f), 48000.0);
    // Three is not a power of two. This error is not turned into result.error: it leaves
    // runAnalysisWithModule as a C++ exception, so callers have to be ready to catch it.
    EXPECT_THROW (run.run ("function crvRun() nativeFFT({ 1, 2, 3 }, { 0, 0, 0 }, false) end", target), FFTSizeError);
}

TEST (ScriptHost, SincReadTable)
{
    juce::AudioBuffer<float> ramp (1, 64);
    for (int i = 0; i < 64; ++i)
        ramp.setSample (0, i, (float) std::sin (0.3 * i) + 0.01f * i);

    // A position this close to a whole sample must return that sample bit for bit, with no kernel
    // rounding.
    EXPECT_EQ (sincRead (ramp, 0, 10.0000000000001), ramp.getSample (0, 10));
    EXPECT_NEAR (sincRead (ramp, 0, 10.9999), ramp.getSample (0, 11), 1e-12);   // row 1024
    EXPECT_EQ (sincRead (ramp, 0, -1.0), 0.0);
    EXPECT_EQ (sincRead (ramp, 1, 5.0), 0.0);
    // NaN and 1e300 fit no integer type, and casting them is undefined in C++, so the range check
    // has to come before any conversion to an index.
    EXPECT_EQ (sincRead (ramp, 0, std::nan ("")), 0.0);
    EXPECT_EQ (sincRead (ramp, 0, 1e300), 0.0);

    // Weights that sum to 1 keep a constant signal at its level whatever the fraction.
    for (const auto& row : kernelTable())
    {
        double sum = 0.0;
        for (double w : row)
            sum += w;
        ASSERT_NEAR (sum, 1.0, 1e-12);
    }

    // Half-way between samples of a slow sine, the read is close to the sine itself.
    juce::AudioBuffer<float> slow (1, 200);
    for (int i = 0; i < 200; ++i)
        slow.setSample (0, i, (float) std::sin (2.0 * pi * i / 40.0));
    EXPECT_NEAR (sincRead (slow, 0, 100.5), std::sin (2.0 * pi * 100.5 / 40.0), 1e-4);
}

TEST (ScriptHost, NativeTransformMatchesTheDirectDFT)
{
    for (size_t n : { (size_t) 1, (size_t) 2, (size_t) 8, (size_t) 128, (size_t) 1024 })
    {
        // Seeding with the size makes the input the same on each run, so a failure can be
        // repeated.
        juce::Random random ((juce::int64) n);
        std::vector<std::complex<double>> x (n);
        for (auto& v : x)
            v = { random.nextDouble() - 0.5, random.nextDouble() - 0.5 };

        auto forward = x;
        transformInPlace (forward, false);

        for (size_t k = 0; k < n; ++k)
        {
            std::complex<double> direct;
            // Reducing k * m modulo n keeps the angle within one turn. For n = 1024 the product
            // reaches 1046529, and the larger angle would cost precision in the reference itself.
            for (size_t m = 0; m < n; ++m)
                direct += x[m] * std::polar (1.0, -2.0 * pi * (double) (k * m % n) / (double) n);
            ASSERT_NEAR (std::abs (forward[k] - direct), 0.0, 1e-9 * (double) n) << n << " " << k;
        }

        auto back = forward;
        // Getting x back shows that the inverse carries the 1 / n scaling, since the forward
        // result matched the unscaled sum.
        transformInPlace (back, true);
        for (size_t m = 0; m < n; ++m)
            ASSERT_NEAR (std::abs (back[m] - x[m]), 0.0, 1e-12) << n;
    }

    std::vector<std::complex<double>> bad (6);
    EXPECT_THROW (transformInPlace (bad, false), FFTSizeError);
    std::vector<std::complex<double>> none;
    EXPECT_THROW (transformInPlace (none, false), FFTSizeError);
}

TEST (ScriptHost, EveryServiceLeavesTheStackBalanced)
{
    auto target = test::makeClip (test::noise (2, 400, 0.3f), 48000.0);
    std::vector<ClipPtr> primaries { test::makeClip (test::noise (1, 400, 0.3f), 48000.0) };
    std::atomic<bool> cancel { false };
    AnalysisContext context (primaries, target, cancel, [] (const juce::String&) {});
    // Sized by hand to the target's shape, because this test bypasses runAnalysisWithModule.
    context.result.rendered.setSize (2, 400);
    ASSERT_TRUE (convertToAnalysisRate (context));
    ScriptRuntime runtime (context);
    ASSERT_TRUE (runtime.isValid());
    lua_State* L = runtime.state();

    // These are Lua globals, so they outlive this chunk and the calls below can name them.
    ASSERT_EQ (runtime.runChunk ("re, im, frames = { 1, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0.5, -0.5 }"), "");

    struct Call { const char* name; const char* arguments; int results; };
    const Call calls[] = {
        { "nativeFFT", "re, im, false", 0 },       { "nativeSample", "nil, 3.5, 1, 0", 1 },
        { "readPrimary", "0, 16, 16000", 1 },      { "readTarget", "0.001, 8, 16000", 1 },
        { "readPrimarySample", "5", 1 },           { "readTargetSample", "5, 2", 1 },
        { "readRenderedSample", "0, 1", 1 },       { "progress", "'FFT'", 0 },
        { "emit", "frames", 0 },
    };

    for (const auto& call : calls)
    {
        ASSERT_EQ (lua_gettop (L), 0);
        // As the last argument the call expands to all its results, and select('#') counts them,
        // so even a service returning nothing leaves one integer to check.
        ASSERT_EQ (runtime.runChunk (std::string ("return select('#', ") + call.name + "(" + call.arguments + "))", 1), "")
            << call.name;
        EXPECT_EQ (lua_tointeger (L, -1), call.results) << call.name;
        lua_pop (L, 1);
        EXPECT_EQ (lua_gettop (L), 0) << call.name;
    }

    // Native calls made straight from C leave exactly their results.
    lua_getglobal (L, "readTarget");
    lua_pushnumber (L, 0.0);
    lua_pushinteger (L, 4);
    lua_pushnumber (L, 16000.0);
    // LUA_MULTRET keeps whatever the function returns; a fixed count would pad or cut the results
    // and hide a stray value. The call is unprotected, so a Lua error here would end the process.
    lua_call (L, 3, LUA_MULTRET);
    EXPECT_EQ (lua_gettop (L), 1);
    lua_settop (L, 0);

    // Counts frames, not values: the two numbers emitted make one stereo frame.
    EXPECT_EQ (context.written, 1);
}

TEST (ScriptHost, ReadersInterpolateAndReadZeroOutsideTheSignal)
{
    juce::AudioBuffer<float> ramp (1, 100);
    for (int i = 0; i < 100; ++i)
        ramp.setSample (0, i, (float) i / 100.0f);
    auto target = test::makeClip (ramp, 16000.0);
    std::vector<ClipPtr> primaries { target };
    std::atomic<bool> cancel { false };
    AnalysisContext context (primaries, target, cancel, nullptr);
    ASSERT_TRUE (convertToAnalysisRate (context));
    ScriptRuntime runtime (context);
    lua_State* L = runtime.state();

    // The first read falls midway between samples 10 and 11, (0.10 + 0.11) / 2 = 0.105, and the
    // next one sample later. Results are read by absolute index, so the stack must be empty before
    // each chunk.
    ASSERT_EQ (runtime.runChunk ("local v = readTarget(10.5 / 16000, 3, 16000) return v[1], v[2], #v", 3), "");
    EXPECT_NEAR (lua_tonumber (L, 1), 0.105, 1e-7);
    EXPECT_NEAR (lua_tonumber (L, 2), 0.115, 1e-7);
    EXPECT_EQ (lua_tointeger (L, 3), 3);
    lua_settop (L, 0);

    // Starting two samples early, v[1] lies before the signal and v[3] is sample 0, where the ramp
    // itself is 0. Index 100 is one past the last sample, and channel 2 does not exist in a mono
    // clip.
    ASSERT_EQ (runtime.runChunk ("local v = readPrimary(-2 / 16000, 3, 16000) return v[1], v[3], readTargetSample(100, 1), readTargetSample(5, 2)", 4), "");
    EXPECT_EQ (lua_tonumber (L, 1), 0.0);
    EXPECT_NEAR (lua_tonumber (L, 2), 0.0, 1e-7);
    EXPECT_EQ (lua_tonumber (L, 3), 0.0);
    EXPECT_EQ (lua_tonumber (L, 4), 0.0);
    lua_settop (L, 0);
}
