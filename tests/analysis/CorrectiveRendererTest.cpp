// The corrective renderer P.render, driven directly through the real script host with
// hand-made delay curves, on real speech.

#include "AnalysisModuleSource.h"
#include "ScriptFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double speechRate = 16000.0;

/** Mono speech at 16 kHz, count samples from start (the recording is 7.1 s long). */
juce::AudioBuffer<float> speech (int start, int count)
{
    auto all = readWav (testData ("speech/sense_and_sensibility_01_austen_64kb-0870.wav"));
    juce::AudioBuffer<float> out (1, count);
    out.clear();
    for (int i = 0; i < count && start + i < all.getNumSamples(); ++i)
        out.setSample (0, i, all.getSample (0, start + i));
    return out;
}

/** source resampled by an integer factor with a Blackman-windowed sinc at the source's Nyquist. */
juce::AudioBuffer<float> upsampled (const juce::AudioBuffer<float>& source, int factor)
{
    constexpr int radius = 32;
    const int n = source.getNumSamples();
    juce::AudioBuffer<float> out (source.getNumChannels(), n * factor);
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        for (int i = 0; i < n * factor; ++i)
        {
            const double position = (double) i / factor;
            const int base = (int) std::floor (position);
            double sum = 0.0;
            for (int k = base - radius + 1; k <= base + radius; ++k)
            {
                if (k < 0 || k >= n)
                    continue;
                const double x = k - position;
                const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (juce::MathConstants<double>::pi * x) / (juce::MathConstants<double>::pi * x);
                const double window = 0.42 + 0.5 * std::cos (juce::MathConstants<double>::pi * x / radius)
                                    + 0.08 * std::cos (2.0 * juce::MathConstants<double>::pi * x / radius);
                sum += sinc * window * source.getSample (ch, k);
            }
            out.setSample (ch, i, (float) sum);
        }
    return out;
}

/** source with every frequency's phase turned by theta: cos(theta) x + sin(theta) H{x}, with H a
    Blackman-windowed Hilbert transformer. A pure time shift cannot undo it. */
juce::AudioBuffer<float> phaseTurned (const juce::AudioBuffer<float>& source, double theta)
{
    constexpr int taps = 256;
    std::vector<double> h (2 * taps + 1, 0.0);
    for (int k = -taps; k <= taps; ++k)
        if (k % 2 != 0)
        {
            const double pi = juce::MathConstants<double>::pi;
            const double window = 0.42 + 0.5 * std::cos (pi * k / taps) + 0.08 * std::cos (2.0 * pi * k / taps);
            h[(size_t) (k + taps)] = 2.0 / (pi * k) * window;
        }
    const int n = source.getNumSamples();
    juce::AudioBuffer<float> out (1, n);
    for (int i = 0; i < n; ++i)
    {
        double hilbert = 0.0;
        for (int k = -taps; k <= taps; ++k)
            if (i - k >= 0 && i - k < n)
                hilbert += h[(size_t) (k + taps)] * source.getSample (0, i - k);
        out.setSample (0, i, (float) (std::cos (theta) * source.getSample (0, i) + std::sin (theta) * hilbert));
    }
    return out;
}

juce::AudioBuffer<float> scaled (const juce::AudioBuffer<float>& source, float gain)
{
    juce::AudioBuffer<float> out (source);
    out.applyGain (gain);
    return out;
}

/** A stereo buffer with the given channels. */
juce::AudioBuffer<float> stereo (const juce::AudioBuffer<float>& left, const juce::AudioBuffer<float>& right)
{
    juce::AudioBuffer<float> out (2, left.getNumSamples());
    out.copyFrom (0, 0, left, 0, 0, left.getNumSamples());
    out.copyFrom (1, 0, right, 0, 0, left.getNumSamples());
    return out;
}

juce::String constantCurve (double delay, double duration)
{
    return "{ { time = 0, delay = " + num (delay) + " }, { time = " + num (duration) + ", delay = " + num (delay) + " } }";
}

struct Metrics
{
    double samples = 0, gainDb = 0, maxRotation = 0, phaseFrames = 0, boundaryFade = 0, peak = 0;
};

/** Calls P.render over the fixture's clips with the host's services; empty metrics on failure. */
Metrics render (ScriptFixture& fixture, double sampleRate, const juce::String& points, bool spectral, int sign)
{
    const auto& target = fixture.analysisContext().target->audio;
    const auto values = fixture.numbers (
        "local m = P.render(readPrimarySample, readTargetSample, " + num (sampleRate) + ", "
        + juce::String (target.getNumChannels()) + ", " + juce::String (target.getNumSamples()) + ", " + points
        + ", { spectral = " + (spectral ? "true" : "false") + ", sign = " + juce::String (sign)
        + ", process_fft = 2048, gate_db = -48, channel = 'Sum' }, emit, progress)\n"
          "return { m.samples, m.gain_db, m.max_rotation, m.phase_frames, m.boundary_fade, m.peak }");
    if (values.size() != 6)
        return {};
    return { values[0], values[1], values[2], values[3], values[4], values[5] };
}

double squaredDifference (const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b,
                          int channelB, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double d = (double) a.getSample (channelA, i) - b.getSample (channelB, i);
        sum += d * d;
    }
    return sum;
}

double energy (const juce::AudioBuffer<float>& a, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) a.getSample (0, i) * a.getSample (0, i);
    return sum;
}

} // namespace

TEST (CorrectiveRenderer, ZeroDelayAndSignOneGivesTheTargetExactly)
{
    const auto voice = speech (8000, 48000);
    for (int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels);
        auto audio = channels == 1 ? voice : stereo (voice, scaled (speech (30000, 48000), 0.7f));
        ScriptFixture fixture ({ makeClip (speech (8000, 48000), speechRate) }, makeClip (audio, speechRate));

        const auto m = render (fixture, speechRate, constantCurve (0.0, 3.0), false, 1);

        EXPECT_EQ (m.samples, 48000);
        EXPECT_EQ (m.gainDb, 0.0);
        EXPECT_EQ (m.maxRotation, 0.0);
        ASSERT_EQ (fixture.written(), 48000);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < 48000; ++i)
                ASSERT_EQ (fixture.rendered().getSample (ch, i), audio.getSample (ch, i)) << "channel " << ch << " sample " << i;
    }
}

TEST (CorrectiveRenderer, SignMinusOneInvertsInBothModes)
{
    // The microphone is wired the other way round: the primary is the inverse of the target's
    // left channel, so once the sign is applied nothing is left to turn.
    const auto voice = speech (8000, 48000);
    const auto audio = stereo (voice, scaled (voice, 0.6f));
    for (bool spectral : { false, true })
    {
        SCOPED_TRACE (spectral ? "Time + phase" : "Dynamic time");
        ScriptFixture fixture ({ makeClip (scaled (voice, -1.0f), speechRate) }, makeClip (audio, speechRate));

        const auto m = render (fixture, speechRate, constantCurve (0.0, 3.0), spectral, -1);

        EXPECT_NEAR (m.gainDb, 0.0, 1e-9);
        EXPECT_LT (m.maxRotation, 1e-6);
        ASSERT_EQ (fixture.written(), 48000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 48000; ++i)
                ASSERT_NEAR (fixture.rendered().getSample (ch, i), -audio.getSample (ch, i), 1e-6f) << "channel " << ch << " sample " << i;
    }
}

TEST (CorrectiveRenderer, OutputFadesFromAndBackToTheSignedTarget)
{
    // The target lags the primary by 3 ms. Inside the clip the output takes the target 3 ms
    // later; at both ends the correction fades out to the signed target itself.
    constexpr int lag = 48;
    constexpr int count = 40000;
    const auto voice = speech (20000, count + lag);
    juce::AudioBuffer<float> primary (1, count), target (1, count);
    for (int i = 0; i < count; ++i)
    {
        primary.setSample (0, i, voice.getSample (0, i + lag));
        target.setSample (0, i, voice.getSample (0, i));
    }
    ASSERT_GT (std::abs (target.getSample (0, 0)), 1e-3f);

    for (bool spectral : { false, true })
        for (int sign : { 1, -1 })
        {
            SCOPED_TRACE (juce::String (spectral ? "Time + phase" : "Dynamic time") + ", sign " + juce::String (sign));
            ScriptFixture fixture ({ makeClip (scaled (primary, (float) sign), speechRate) }, makeClip (target, speechRate));

            const auto m = render (fixture, speechRate, constantCurve (lag / speechRate, count / speechRate), spectral, sign);
            ASSERT_EQ (fixture.written(), count);
            const auto& out = fixture.rendered();

            EXPECT_EQ (out.getSample (0, 0), sign * target.getSample (0, 0));
            EXPECT_EQ (m.boundaryFade, 2048 / speechRate);
            if (! spectral)
            {
                // The read position is clamped to the last sample.
                EXPECT_EQ (out.getSample (0, count - 1), sign * target.getSample (0, count - 1));
                for (int i = 2048; i < count - 2048; ++i)
                    ASSERT_EQ (out.getSample (0, i), sign * primary.getSample (0, i)) << "sample " << i;
            }
            else
            {
                // The last sample is 1/2048 of the way into the fade. Frames that reach into the
                // fades see the target partly re-timed and turn it a little; that dies away
                // within a few frames.
                EXPECT_NEAR (out.getSample (0, count - 1), sign * target.getSample (0, count - 1), 1e-5f);
                EXPECT_LT (squaredDifference (out, 0, scaled (primary, (float) sign), 0, 4000, count - 4000),
                           1e-4 * energy (primary, 4000, count - 4000));
            }
        }
}

TEST (CorrectiveRenderer, FadeLengthCoversTheLargestDelay)
{
    struct Case
    {
        double rate, delay, fade;
    };
    const Case cases[] = {
        { 48000.0, 0.010, 0.06 },                    // the 0.06 s floor
        { 48000.0, 0.040, 0.08 + 16.0 / 48000.0 },   // twice the delay plus the kernel
        { 48000.0, -0.035, 0.07 + 16.0 / 48000.0 },
        { 16000.0, 0.002, 2048.0 / 16000.0 },        // one frame
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, delay " + juce::String (c.delay));
        const int count = (int) c.rate;
        const auto audio = noise (1, count, 0.5f, 7);
        ScriptFixture fixture ({ makeClip (noise (1, count, 0.5f, 8), c.rate) }, makeClip (audio, c.rate));

        const auto m = render (fixture, c.rate, constantCurve (c.delay, 1.0), false, 1);
        EXPECT_NEAR (m.boundaryFade, c.fade, 1e-12);

        // Halfway into the fade the delay is half applied.
        const int i = (int) std::round (c.fade * c.rate / 2);
        const double position = i + c.delay * c.rate * ((double) i / c.rate) / c.fade;
        const double expected = fixture.number ("return nativeSample(nil, " + num (position) + ", 1, 16)");
        EXPECT_FLOAT_EQ (fixture.rendered().getSample (0, i), (float) expected);
        // Past the fade the whole delay is applied.
        const int j = (int) std::ceil (c.fade * c.rate) + 10;
        const double full = fixture.number ("return nativeSample(nil, " + num (j + c.delay * c.rate) + ", 1, 16)");
        EXPECT_FLOAT_EQ (fixture.rendered().getSample (0, j), (float) full);
    }
}

TEST (CorrectiveRenderer, FollowsThePiecewiseLinearCurve)
{
    // Straight lines between points, the end values held outside them, a point's own time on
    // the segment that ends there (here a jump: two points share 0.5 s), and the fade of the
    // first 0.128 s.
    constexpr int count = 19200;
    const auto audio = noise (1, count, 0.5f, 9);
    ScriptFixture fixture ({ makeClip (noise (1, count, 0.5f, 10), speechRate) }, makeClip (audio, speechRate));
    const auto m = render (fixture, speechRate,
                           "{ { time = 0.2, delay = 0.001 }, { time = 0.5, delay = 0.004 },"
                           "  { time = 0.5, delay = -0.002 }, { time = 0.8, delay = 0 } }",
                           false, 1);
    ASSERT_EQ (fixture.written(), count);
    EXPECT_DOUBLE_EQ (m.boundaryFade, 0.128);

    struct Probe
    {
        double time, delay;
    };
    const Probe probes[] = {
        { 0.05, 0.001 * 0.05 / 0.128 },   // fading in
        { 0.15, 0.001 },                  // before the first point
        { 0.3, 0.002 },
        { 0.5, 0.004 },                   // the end of the first segment
        { 0.6, -0.002 + 0.002 / 3.0 },
        { 0.9, 0.0 },                     // after the last point
    };
    for (const auto& p : probes)
    {
        SCOPED_TRACE (p.time);
        const int i = (int) std::lround (p.time * speechRate);
        const double expected = fixture.number ("return nativeSample(nil, " + num (i + p.delay * speechRate) + ", 1, 16)");
        EXPECT_NEAR (fixture.rendered().getSample (0, i), expected, 1e-6);
    }
}

TEST (CorrectiveRenderer, PhaseModeTurnsTheTargetOntoThePrimary)
{
    // A constant phase turn that no delay can undo, at 48 kHz. Up to about 70 degrees the
    // shared-signal test passes and the rotation brings the target onto the primary; at 80
    // degrees too little of the cross power is in phase and the target is left alone.
    struct Case
    {
        double degrees;
        bool corrected;
    };
    const Case cases[] = { { 60.0, true }, { -45.0, true }, { 80.0, false } };
    const auto voice16 = speech (0, 100000);
    const auto primary = upsampled (voice16, 3);
    const int count = primary.getNumSamples();
    const int from = 24000, to = count - 24000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.degrees);
        const double theta = juce::degreesToRadians (c.degrees);
        const auto target = upsampled (phaseTurned (voice16, theta), 3);
        const double before = squaredDifference (target, 0, primary, 0, from, to);

        for (bool spectral : { false, true })
        {
            SCOPED_TRACE (spectral ? "Time + phase" : "Dynamic time");
            ScriptFixture fixture ({ makeClip (primary, 48000.0) }, makeClip (target, 48000.0));
            const auto m = render (fixture, 48000.0, constantCurve (0.0, count / 48000.0), spectral, 1);
            ASSERT_EQ (fixture.written(), count);
            const double after = squaredDifference (fixture.rendered(), 0, primary, 0, from, to);

            if (spectral && c.corrected)
            {
                EXPECT_NEAR (m.maxRotation, std::abs (theta), 0.1);
                EXPECT_GT (m.phaseFrames, 100);
                EXPECT_LT (after, 0.1 * before);
            }
            else
            {
                EXPECT_EQ (m.maxRotation, 0.0);
                EXPECT_EQ (m.phaseFrames, 0.0);
                EXPECT_NEAR (after / before, 1.0, 1e-4);
            }
        }
    }
}

TEST (CorrectiveRenderer, StereoChannelsShareOneRotation)
{
    // The right channel is the left one inverted and quieter. A rotation estimated per channel
    // would turn it differently; the channel mean gives both the same.
    const auto voice16 = speech (0, 100000);
    const auto primary = upsampled (voice16, 3);
    const auto left = upsampled (phaseTurned (voice16, juce::degreesToRadians (50.0)), 3);
    const auto target = stereo (left, scaled (left, -0.3f));
    const int count = target.getNumSamples();
    ScriptFixture fixture ({ makeClip (primary, 48000.0) }, makeClip (target, 48000.0));

    const auto m = render (fixture, 48000.0, constantCurve (0.0, count / 48000.0), true, 1);

    ASSERT_EQ (fixture.written(), count);
    EXPECT_GT (m.maxRotation, 0.7);
    const auto& out = fixture.rendered();
    EXPECT_LT (squaredDifference (out, 0, primary, 0, 24000, count - 24000),
               0.1 * squaredDifference (left, 0, primary, 0, 24000, count - 24000));
    for (int i = 0; i < count; ++i)
        ASSERT_NEAR (out.getSample (1, i), -0.3f * out.getSample (0, i), 1e-5f) << "sample " << i;
}

TEST (CorrectiveRenderer, MonoTargetRendersLikeEitherChannelOfItsStereoTwin)
{
    // A mono target is synthesised from the transform of its estimate, a stereo one from a
    // transform of its own; with both channels equal they must give the same audio.
    const auto voice16 = speech (0, 60000);
    const auto primary = upsampled (voice16, 3);
    const auto left = upsampled (phaseTurned (voice16, juce::degreesToRadians (-55.0)), 3);
    const int count = left.getNumSamples();
    const auto curve = "{ { time = 0, delay = 0.0004 }, { time = 2, delay = 0.0009 }, { time = " + num (count / 48000.0) + ", delay = 0.0002 } }";

    ScriptFixture mono ({ makeClip (primary, 48000.0) }, makeClip (left, 48000.0));
    ScriptFixture twin ({ makeClip (primary, 48000.0) }, makeClip (stereo (left, left), 48000.0));
    const auto m = render (mono, 48000.0, curve, true, -1);
    const auto s = render (twin, 48000.0, curve, true, -1);

    EXPECT_GT (m.maxRotation, 0.5);
    EXPECT_DOUBLE_EQ (m.maxRotation, s.maxRotation);
    EXPECT_EQ (m.phaseFrames, s.phaseFrames);
    ASSERT_EQ (mono.written(), count);
    ASSERT_EQ (twin.written(), count);
    for (int i = 0; i < count; ++i)
    {
        ASSERT_NEAR (mono.rendered().getSample (0, i), twin.rendered().getSample (0, i), 1e-6f) << "sample " << i;
        ASSERT_EQ (twin.rendered().getSample (0, i), twin.rendered().getSample (1, i)) << "sample " << i;
    }
}

TEST (CorrectiveRenderer, ClipShorterThanOneFrameIsNeverRotated)
{
    // No 2048-sample frame lies wholly inside, so nothing is estimated; with 2048 samples one
    // frame is, but eight are needed before a rotation. The output is the target.
    for (int count : { 1500, 2047, 2048 })
    {
        SCOPED_TRACE (count);
        const auto voice = speech (20000, count);
        ScriptFixture fixture ({ makeClip (phaseTurned (voice, 0.8), speechRate) }, makeClip (voice, speechRate));

        const auto m = render (fixture, speechRate, constantCurve (0.0, count / speechRate), true, 1);

        EXPECT_EQ (m.samples, count);
        EXPECT_EQ (m.maxRotation, 0.0);
        EXPECT_EQ (m.phaseFrames, 0.0);
        ASSERT_EQ (fixture.written(), count);
        for (int i = 0; i < count; ++i)
            ASSERT_NEAR (fixture.rendered().getSample (0, i), voice.getSample (0, i), 1e-6f) << "sample " << i;
    }
}

TEST (CorrectiveRenderer, NonFiniteSampleFailsTheRun)
{
    const auto expected = moduleErrors ("error(NONFINITE)", "Processing produced a non-finite sample.");
    ASSERT_FALSE (expected.empty());
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
        for (bool spectral : { false, true })
        {
            SCOPED_TRACE (juce::String (bad) + (spectral ? ", Time + phase" : ", Dynamic time"));
            auto voice = speech (8000, 30000);
            voice.setSample (0, 20000, bad);
            ScriptFixture fixture ({ makeClip (speech (8000, 30000), speechRate) }, makeClip (voice, speechRate));

            const auto error = fixture.run (
                "P.render(readPrimarySample, readTargetSample, 16000, 1, 30000, " + constantCurve (0.001, 1.875)
                + ", { spectral = " + (spectral ? "true" : "false") + ", sign = 1 }, emit, progress)");

            EXPECT_NE (std::find (expected.begin(), expected.end(), error), expected.end()) << error;
        }
}

TEST (CorrectiveRenderer, StreamsWholeBlocksOf4096Frames)
{
    // 10100 frames: two whole blocks and a rest, in both modes and channel layouts.
    constexpr int count = 10100;
    for (bool spectral : { false, true })
        for (int channels : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (spectral ? "Time + phase" : "Dynamic time") + ", channels " + juce::String (channels));
            const auto voice = speech (8000, count);
            ScriptFixture fixture ({ makeClip (voice, speechRate) },
                                   makeClip (channels == 1 ? voice : stereo (voice, voice), speechRate));

            const auto sizes = fixture.numbers (
                "local sizes, labels, host, report = {}, {}, emit, progress\n"
                "local function spy(values) sizes[#sizes + 1] = #values; host(values) end\n"
                "local function heard(label) labels[#labels + 1] = label; report(label) end\n"
                "P.render(readPrimarySample, readTargetSample, 16000, " + juce::String (channels) + ", "
                + juce::String (count) + ", " + constantCurve (0.0005, count / speechRate) + ", { spectral = "
                + (spectral ? "true" : "false") + ", sign = 1 }, spy, heard)\n"
                  "lastLabel, firstLabel, labelCount = labels[#labels], labels[1], #labels\n"
                  "return sizes");

            const std::vector<double> expected { 4096.0 * channels, 4096.0 * channels, 1908.0 * channels };
            EXPECT_EQ (sizes, expected);
            EXPECT_EQ (fixture.written(), count);
            if (spectral)
            {
                // One report per frame of 2048 with hop 512, from -1536 to the last start in the clip.
                EXPECT_EQ (fixture.number ("return labelCount"), (count - 1 + 1536) / 512 + 1);
                EXPECT_EQ (fixture.string ("return firstLabel"), "Rendering 0.00 / 0.63 s");
                EXPECT_EQ (fixture.string ("return lastLabel"), "Rendering 0.61 / 0.63 s");
            }
            else
            {
                EXPECT_EQ (fixture.number ("return labelCount"), 3);
                EXPECT_EQ (fixture.string ("return firstLabel"), "Rendering 0.26 / 0.63 s");
                EXPECT_EQ (fixture.string ("return lastLabel"), "Rendering 0.63 / 0.63 s");
            }
        }
}

TEST (CorrectiveRenderer, MemoryStaysFlatWithClipLength)
{
    // The interpreter's live heap while rendering 2 s and 20 s of stereo: every per-sample
    // value must be released once emitted, so the longer clip may not need more.
    auto peakKilobytes = [] (int count, bool spectral)
    {
        const auto audio = noise (2, count, 0.3f, 3);
        ScriptFixture fixture ({ makeClip (noise (1, count, 0.3f, 4), speechRate) }, makeClip (audio, speechRate));
        return fixture.number (
            "local peak, calls, report = 0, 0, progress\n"
            "collectgarbage('collect')\n"
            "local function watch(label)\n"
            "  calls = calls + 1\n"
            "  if calls % 4 == 0 then collectgarbage('collect'); peak = math.max(peak, collectgarbage('count')) end\n"
            "  report(label)\n"
            "end\n"
            "P.render(readPrimarySample, readTargetSample, 16000, 2, " + juce::String (count) + ", "
            + constantCurve (0.0015, count / speechRate) + ", { spectral = " + (spectral ? "true" : "false")
            + ", sign = 1 }, emit, watch)\n"
              "return peak");
    };
    for (bool spectral : { false, true })
    {
        SCOPED_TRACE (spectral ? "Time + phase" : "Dynamic time");
        const double shortClip = peakKilobytes (2 * 16000, spectral);
        const double longClip = peakKilobytes (20 * 16000, spectral);
        EXPECT_GT (shortClip, 0.0);
        EXPECT_LT (longClip, shortClip + 64.0) << shortClip << " KiB for 2 s, " << longClip << " KiB for 20 s";
    }
}

TEST (CorrectiveRenderer, EachPhaseKernelRendersExactlyAsItsLuaLoop)
{
    // "Time + phase" with one native kernel taken away at a time renders every sample, and every
    // metric, to the last bit as with all of them: a phase-turned target under a delay that
    // moves, so that frames rotate in speech, in its pauses and over the clip's end.
    const char* kernels[] = { "phase_synthesis", "phase_share", "phase_clear", "phase_primary", "phase_analysis", "phase_pack", "phase_average",
                              "phase_vectors", "phase_targets", "phase_slew", "overlap_add", "phase_release" };
    const auto voice = speech (0, 96000);
    const auto turned = phaseTurned (voice, juce::degreesToRadians (55.0));
    const juce::String points = "{ { time = 0, delay = 0.00002 }, { time = 2.5, delay = -0.00001 }, { time = 6, delay = 0.00001 } }";

    for (int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels);
        const auto target = channels == 1 ? turned : stereo (turned, scaled (voice, 0.4f));
        ScriptFixture fixture ({ makeClip (voice, speechRate) }, makeClip (target, speechRate));
        const juce::String render = R"lua(
local function render()
  local got = {}
  local m = P.render(readPrimarySample, readTargetSample, 16000, )lua"
                                    + juce::String (channels) + ", 96000, " + points + R"lua(,
    { spectral = true, sign = 1, process_fft = 2048, gate_db = -48 },
    function(block) for k = 1, #block do got[#got + 1] = block[k] end end)
  for _, v in ipairs({ m.gain_db, m.max_rotation, m.phase_frames, m.bypass_frames, m.peak }) do
    got[#got + 1] = v
  end
  return got, m
end
local function differences(a, b)
  if #a ~= #b then return -1 end
  local n = 0
  for k = 1, #a do
    if string.pack("<d", a[k]) ~= string.pack("<d", b[k]) then n = n + 1 end
  end
  return n
end
)lua";
        const auto reference = fixture.numbers (render + "local all, m = render()\nreturn { #all, m.max_rotation, m.phase_frames }");
        ASSERT_EQ (reference.size(), 3u);
        EXPECT_EQ (reference[0], 96000 * channels + 5);
        EXPECT_GT (reference[1], 0.5) << "the target is turned";
        EXPECT_GT (reference[2], 50.0);

        for (const char* kernel : kernels)
        {
            SCOPED_TRACE (kernel);
            const auto differing = fixture.number (render + "local all = render()\nlocal kernel = P.kernels." + kernel
                                                   + "\nP.kernels." + kernel + " = nil\nlocal loop = render()\nP.kernels." + kernel
                                                   + " = kernel\nreturn differences(all, loop)");
            EXPECT_EQ (differing, 0.0);
        }
    }
}
