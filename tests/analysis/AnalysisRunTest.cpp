// The analysis run entry crvRun: whole runs through crv::runAnalysis on real speech and real
// multi-microphone recordings, and its decisions (polarity probe, confidence gate, output
// measurement) through the script fixture.

#include "AnalysisModuleSource.h"
#include "ScriptFixture.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double pi = juce::MathConstants<double>::pi;

juce::AudioBuffer<float> allChannelsOf (const juce::String& path)
{
    return readWav (testData (path));
}

/** 7.1 s of read speech at 16 kHz. */
juce::AudioBuffer<float> speech()
{
    return allChannelsOf ("speech/sense_and_sensibility_01_austen_64kb-0870.wav");
}

// The Blackman window weighs 0.42 + 0.5 + 0.08 = 1 at x = 0 and 0.42 - 0.5 + 0.08 = 0 at the
// radius, so the kernel fades out without a step. At whole x other than 0 the sine is zero up to
// rounding, so a read at a whole position returns that sample.
double windowedSinc (double x, int radius)
{
    if (std::abs (x) >= radius)
        return 0.0;
    // sin(0) / 0 would be NaN, so the limit value 1 stands in for it around zero.
    const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
    return sinc * (0.42 + 0.5 * std::cos (pi * x / radius) + 0.08 * std::cos (2.0 * pi * x / radius));
}

/** The source read at fractional positions with a Blackman-windowed sinc of radius 32. */
double readAt (const juce::AudioBuffer<float>& source, int channel, double position)
{
    constexpr int radius = 32;
    // With radius 32 the sum covers 64 samples, from base - 31 to base + 32. Position 10.25 gives
    // base 10 and k from -21 to 42; indices outside the source are skipped, which treats them as
    // silence.
    const int base = (int) std::floor (position);
    double sum = 0.0;
    for (int k = base - radius + 1; k <= base + radius; ++k)
        if (k >= 0 && k < source.getNumSamples())
            sum += windowedSinc (k - position, radius) * source.getSample (channel, k);
    return sum;
}

/** The source arriving delay(t) seconds later at time t: out(t) = source(t - delay(t)). */
juce::AudioBuffer<float> delayedBy (const juce::AudioBuffer<float>& source, double rate, const std::function<double (double)>& delay)
{
    // The delay function works in seconds and the read position in samples: 2.53 ms at 16 kHz
    // reads 40.48 samples back. A negative delay reads ahead, so the target then leads the
    // primary. The length stays that of the source.
    juce::AudioBuffer<float> out (source.getNumChannels(), source.getNumSamples());
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        for (int i = 0; i < source.getNumSamples(); ++i)
            out.setSample (ch, i, (float) readAt (source, ch, i - delay (i / rate) * rate));
    return out;
}

/** The delay a perfect tracker reports at primary time t for a target made by delayedBy:
    the D with target(t + D) = primary(t), that is D = delay(t + D). */
double trueDelay (const std::function<double (double)>& delay, double t)
{
    // Solves D = delay(t + D) by repeated substitution. It converges because the delays used here
    // change slowly: a drift of 2 ms over 7.1 s shrinks the remaining error by a factor of about
    // 0.0003 per pass. A constant delay is exact from the start.
    double d = delay (t);
    for (int k = 0; k < 6; ++k)
        d = delay (t + d);
    return d;
}

// Triples the sample rate by reading at thirds of a sample, so output 3k falls on source sample k
// and times in seconds are kept. This takes the 16 kHz speech to 48 kHz without moving the delay
// between two clips.
juce::AudioBuffer<float> upsampled3 (const juce::AudioBuffer<float>& source)
{
    juce::AudioBuffer<float> out (source.getNumChannels(), source.getNumSamples() * 3);
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            out.setSample (ch, i, (float) readAt (source, ch, i / 3.0));
    return out;
}

// Takes the buffer by value, so the caller's audio is left as it was. Callers give primary and
// target different seeds; the same noise in both would itself correlate and point to a false
// delay.
juce::AudioBuffer<float> withNoise (juce::AudioBuffer<float> audio, float amplitude, int seed)
{
    const auto hiss = noise (audio.getNumChannels(), audio.getNumSamples(), amplitude, seed);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        audio.addFrom (ch, 0, hiss, ch, 0, audio.getNumSamples());
    return audio;
}

juce::AudioBuffer<float> scaled (juce::AudioBuffer<float> audio, float gain)
{
    audio.applyGain (gain);
    return audio;
}

/** Two channels: the source and a quieter copy of it. */
juce::AudioBuffer<float> asStereo (const juce::AudioBuffer<float>& mono)
{
    juce::AudioBuffer<float> out (2, mono.getNumSamples());
    out.copyFrom (0, 0, mono, 0, 0, mono.getNumSamples());
    out.copyFrom (1, 0, mono, 0, 0, mono.getNumSamples());
    out.applyGain (1, 0, mono.getNumSamples(), 0.8f);
    return out;
}

// The result has count samples even where the source ends earlier. The clear supplies the silence
// there, since a new AudioBuffer is not zeroed.
juce::AudioBuffer<float> slice (const juce::AudioBuffer<float>& source, int start, int count)
{
    juce::AudioBuffer<float> out (source.getNumChannels(), count);
    out.clear();
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        for (int i = 0; i < count && start + i < source.getNumSamples(); ++i)
            out.setSample (ch, i, source.getSample (ch, start + i));
    return out;
}

/** Normalised correlation of channel 0 of a and b over [from, to). */
double correlation (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to)
{
    // The means are not removed, so this is the plain cosine of the two signals: 1 for equal shape
    // at any positive gain, -1 for an inverted copy. The floor of 1e-30 makes silence give 0
    // instead of NaN.
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double x = a.getSample (0, i), y = b.getSample (0, i);
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return ab / std::sqrt (std::max (1e-30, aa * bb));
}

/** |measured - true| in seconds every 10 ms from first to last. */
std::vector<double> curveErrors (const AlignmentResult& result, const std::function<double (double)>& delay, double first, double last)
{
    // The errors are returned in ascending order, which percentile relies on when it picks by
    // index. The true value comes from trueDelay because the curve is read at primary time, while
    // delayedBy defines its delay at target time.
    std::vector<double> errors;
    for (double t = first; t <= last; t += 0.01)
        errors.push_back (std::abs (delayAt (result.points, t) - trueDelay (delay, t)));
    std::sort (errors.begin(), errors.end());
    return errors;
}

// Takes the element at floor(p * n), capped at the last one: for 100 values, p = 0.5 gives index
// 50 and p = 1.0 the largest error. The input must be sorted already.
double percentile (const std::vector<double>& sorted, double p)
{
    return sorted.empty() ? 0.0 : sorted[(size_t) std::min<double> ((double) sorted.size() - 1, std::floor (p * (double) sorted.size()))];
}

// Runs one primary against one target, both starting at time 0, with a cancel flag that stays
// false. The settings are written throughout as range in milliseconds, time + phase on or off, and
// polarity, where 0 asks for the probe.
AlignmentResult analyse (const juce::AudioBuffer<float>& primary, const juce::AudioBuffer<float>& target, double rate,
                         AnalysisSettings settings, std::vector<juce::String>* labels = nullptr)
{
    std::atomic<bool> cancel { false };
    return runAnalysis ({ makeClip (primary, rate, 0.0, "Boom") }, makeClip (target, rate, 0.0, "Lav"), settings, cancel,
                        [labels] (const juce::String& label) { if (labels != nullptr) labels->push_back (label); });
}

/** Replaces the tracker by one that reports the given confidence and a zero delay curve. */
juce::String stubTracker (double confidence)
{
    // The two points span the whole requested range, so rendering has a valid curve and the target
    // passes through unshifted. Tests can then vary the confidence alone, without depending on
    // what the real tracker makes of the audio.
    return "P.track = function(readx, ready, start, finish, sr, cfg, sign, progress)\n"
           "  return { confidence = " + num (confidence) + ", coverage = 1,\n"
           "           points = { { time = start, delay = 0 }, { time = finish, delay = 0 } } }\n"
           "end";
}

// A 2048-sample block gives 1024 bins once the one at 0 Hz is left out. The ASSERT leaves only
// this helper when it fails; the calling test goes on.
void expectWholeReport (const SpectrumReport& report)
{
    ASSERT_EQ (report.frequency.size(), 1024u);
    EXPECT_EQ (report.primary.size(), 1024u);
    EXPECT_EQ (report.target.size(), 1024u);
    EXPECT_EQ (report.combined.size(), 1024u);
    EXPECT_EQ (report.phase.size(), 1024u);
    EXPECT_EQ (report.coherence.size(), 1024u);
    EXPECT_EQ (report.difference.size(), 1024u);
}

} // namespace

TEST (AnalysisRun, RecoversAConstantDelay)
{
    struct Case
    {
        double rate;
        int channels;
        double delayMs;
        bool phase;
    };
    // The delays are fractions of a sample at their rate: 2.53 ms is 40.48 samples at 16 kHz and
    // 0.71 ms is 34.08 at 48 kHz. Rounding to whole samples would miss the error limits below. The
    // negative delay covers a target that leads.
    const Case cases[] = {
        { 16000.0, 1, 2.53, false },
        { 16000.0, 2, -1.31, true },
        { 48000.0, 1, 0.71, false },
        { 48000.0, 2, 3.12, true },
    };
    const auto voice = speech();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, " + juce::String (c.channels) + " ch, " + juce::String (c.delayMs) + " ms, "
                      + (c.phase ? "Time + phase" : "Dynamic time"));
        const auto delay = [&c] (double) { return c.delayMs / 1000.0; };
        auto primary = withNoise (voice, 0.002f, 11);
        auto target = withNoise (delayedBy (voice, 16000.0, delay), 0.002f, 12);
        // The delay is made at 16 kHz and both signals are then raised together, so it keeps its
        // value in seconds.
        if (c.rate == 48000.0)
        {
            primary = upsampled3 (primary);
            target = upsampled3 (target);
        }
        if (c.channels == 2)
            target = asStereo (target);

        const auto result = analyse (primary, target, c.rate, { 20.0, c.phase, 1 });

        ASSERT_TRUE (result.isAccepted()) << result.error;
        EXPECT_EQ (result.sign, 1);
        EXPECT_GT (result.confidence, 90.0);
        EXPECT_EQ (result.rendered.getNumChannels(), c.channels);
        EXPECT_EQ (result.rendered.getNumSamples(), target.getNumSamples());
        // The first and last 0.2 s are left out, where windows have little audio on one side. The
        // duration comes from the 16 kHz original and so holds for the 48 kHz cases too.
        const auto errors = curveErrors (result, delay, 0.2, voice.getNumSamples() / 16000.0 - 0.2);
        // The limits are in seconds: a median of 10 microseconds is 0.16 of a sample at 16 kHz,
        // and the worst point, at 40 microseconds, may be 0.64 of one.
        EXPECT_LT (percentile (errors, 0.5), 10e-6);
        EXPECT_LT (percentile (errors, 1.0), 40e-6);
        EXPECT_NEAR (result.gain_db, 0.0, 0.1);
        if (! c.phase)
        {
            EXPECT_EQ (result.max_rotation, 0.0);
        }
        expectWholeReport (result.before);
        expectWholeReport (result.after);
        EXPECT_LT (result.after.comb, 0.2 * result.before.comb);
    }
}

TEST (AnalysisRun, FollowsASlowlyChangingDelay)
{
    // The talker drifts from 1 ms to 3 ms behind the primary over the clip.
    const auto voice = speech();
    const double duration = voice.getNumSamples() / 16000.0;
    // In samples the target moves from 16 to 48 behind the primary. The clamp holds the end values
    // when the curve is evaluated outside the clip, as trueDelay does near its end.
    const auto delay = [duration] (double t) { return 0.001 + 0.002 * juce::jlimit (0.0, 1.0, t / duration); };
    const auto primary = withNoise (voice, 0.002f, 21);
    const auto target = withNoise (delayedBy (voice, 16000.0, delay), 0.002f, 22);

    for (bool phase : { false, true })
    {
        SCOPED_TRACE (phase ? "Time + phase" : "Dynamic time");
        const auto result = analyse (primary, target, 16000.0, { 20.0, phase, 0 });

        ASSERT_TRUE (result.isAccepted()) << result.error;
        const auto errors = curveErrors (result, delay, 0.3, duration - 0.3);
        EXPECT_LT (percentile (errors, 0.5), 15e-6);
        // The 95th percentile is used instead of the maximum, so a few points may lag behind the
        // drift. 60 microseconds is just under one sample at 16 kHz.
        EXPECT_LT (percentile (errors, 0.95), 60e-6);
        EXPECT_LT (result.after.comb, 0.2 * result.before.comb);
    }
}

TEST (AnalysisRun, RefusesRealRoomPairsBelowTheGate)
{
    // One utterance in a room: a close studio microphone against one behind the talker and a
    // capsule on the wall. Neither reaches confidence 65 nor passes the whitened second look, so
    // nothing is corrected. (The mid-distance microphone, also below 65, is accepted by the
    // second look: see WhitenedCheckTest.)
    const auto refused = moduleErrors ("Low-confidence timing; no correction applied.", "Low-confidence timing; no correction applied.");
    // The message is taken from the module's own source, so a change of wording there does not
    // break the comparison. Exactly one match is required before front() is used.
    ASSERT_EQ (refused.size(), 1u);
    const auto close = allChannelsOf ("multimic/Lab41-SRI-VOiCES-rm1-none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav");
    for (const char* other : { "multimic/Lab41-SRI-VOiCES-rm1-musi-sp0083-ch003054-sg0005-mc07-stu-beh-dg090.wav",
                               "multimic/Lab41-SRI-VOiCES-rm1-babb-sp0083-ch003054-sg0005-mc12-lav-wal-dg090.wav" })
    {
        SCOPED_TRACE (other);
        const auto target = allChannelsOf (other);
        // The recordings can differ in length, so both are cut to the shorter one.
        const int count = std::min (close.getNumSamples(), target.getNumSamples());

        const auto result = analyse (slice (close, 0, count), slice (target, 0, count), 16000.0, { 20.0, false, 0 });

        EXPECT_EQ (result.error, refused.front());
        // A refused run carries no audio at all, not even an unshifted copy of the target.
        EXPECT_EQ (result.rendered.getNumChannels(), 0);
        EXPECT_EQ (result.rendered.getNumSamples(), 0);
    }
}

TEST (AnalysisRun, IdenticalMicrophonesComeBackUnchanged)
{
    const auto voice = speech();
    const auto result = analyse (voice, voice, 16000.0, { 20.0, false, 0 });

    ASSERT_TRUE (result.isAccepted()) << result.error;
    EXPECT_EQ (result.sign, 1);
    EXPECT_EQ (result.gain_db, 0.0);
    for (const auto& p : result.points)
        ASSERT_LT (std::abs (p.delay), 1e-12) << p.time;
    // Samples are compared for exact equality: at zero delay and gain 0 dB the renderer must hand
    // the input through, with no trace of interpolation or filtering.
    for (int i = 0; i < voice.getNumSamples(); ++i)
        ASSERT_EQ (result.rendered.getSample (0, i), voice.getSample (0, i)) << i;
}

TEST (AnalysisRun, PolarityIsProbedOrTaken)
{
    struct Case
    {
        int polarity;
        bool inverted;
        int sign;
    };
    // Polarity 0 lets the probe find the sign, while 1 and -1 are taken as given. The given values
    // here agree with how the target was made, so all four cases must end aligned and in phase.
    const Case cases[] = { { 0, true, -1 }, { 0, false, 1 }, { -1, true, -1 }, { 1, false, 1 } };
    const auto voice = speech();
    const auto delay = [] (double) { return 0.0017; };
    const auto primary = withNoise (voice, 0.002f, 31);
    const auto lav = withNoise (delayedBy (voice, 16000.0, delay), 0.002f, 32);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("polarity ") + juce::String (c.polarity) + (c.inverted ? ", inverted" : ""));
        const auto target = c.inverted ? scaled (lav, -1.0f) : lav;

        const auto result = analyse (primary, target, 16000.0, { 20.0, true, c.polarity });

        ASSERT_TRUE (result.isAccepted()) << result.error;
        EXPECT_EQ (result.sign, c.sign);
        EXPECT_LT (percentile (curveErrors (result, delay, 0.2, 6.9), 0.5), 10e-6);
        EXPECT_LT (result.after.comb, 0.2 * result.before.comb);
        // Once re-timed and signed, the lavalier sounds like the primary.
        EXPECT_GT (correlation (result.rendered, primary, 8000, voice.getNumSamples() - 8000), 0.99);
    }
}

TEST (AnalysisRun, CorrelationSpanFollowsTheRange)
{
    struct Case
    {
        double range;
        int lags;
    };
    // L = range x 16 samples at 16 kHz, capped at 682 (a third of the 2048-sample window).
    const Case cases[] = { { 10.0, 160 }, { 20.0, 320 }, { 50.0, 682 }, { 100.0, 682 } };
    const auto voice = speech();
    const auto delay = [] (double) { return 0.0025; };
    const auto target = delayedBy (voice, 16000.0, delay);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.range);
        const auto result = analyse (voice, target, 16000.0, { c.range, false, 1 });

        ASSERT_TRUE (result.isAccepted()) << result.error;
        // The curve holds lags -L to L with lag 0 at index L: a range of 10 ms gives 321 values.
        ASSERT_EQ (result.correlation.size(), (size_t) (2 * c.lags + 1));
        // The range reported is the one used after the cap, in seconds. Requests for 50 and 100 ms
        // both come back as 682 / 16000 = 0.042625 s.
        EXPECT_DOUBLE_EQ (result.range, c.lags / 16000.0);
        // The display curve peaks at the delay: 40 samples after its middle.
        const auto best = std::max_element (result.correlation.begin(), result.correlation.end());
        EXPECT_EQ (best - result.correlation.begin(), c.lags + 40);
        EXPECT_GT (*best, 0.9);
    }
}

TEST (AnalysisRun, ReportsItsStagesAndStopsWhenCancelledWhileRendering)
{
    const auto voice = speech();
    const auto target = delayedBy (voice, 16000.0, [] (double) { return 0.001; });
    const auto cancelled = moduleErrors ("progress(format(\"Rendering", "Cancelled");
    // Two places in the module can raise this message, one per render route, and either is
    // accepted below.
    ASSERT_EQ (cancelled.size(), 2u);

    for (bool phase : { false, true })
    {
        SCOPED_TRACE (phase ? "Time + phase" : "Dynamic time");
        std::vector<juce::String> labels;
        const auto done = analyse (voice, target, 16000.0, { 20.0, phase, 1 }, &labels);
        ASSERT_TRUE (done.isAccepted()) << done.error;

        std::vector<juce::String> rendering;
        for (const auto& label : labels)
            if (label.startsWith ("Rendering "))
                rendering.push_back (label);
        ASSERT_FALSE (rendering.empty());
        EXPECT_EQ (rendering.back(), phase ? "Rendering 7.07 / 7.10 s" : "Rendering 7.10 / 7.10 s");
        const auto measuring = std::find (labels.begin(), labels.end(), "Measuring rendered output");
        ASSERT_NE (measuring, labels.end());
        EXPECT_EQ (*(measuring - 1), rendering.back());
        // Sixteen labels are the spectra before and after correction, with eight blocks each.
        EXPECT_EQ (std::count (measuring, labels.end(), "Welch spectra"), 16);

        std::atomic<bool> cancel { false };
        // The flag is raised from inside the progress callback at the first rendering label, so
        // the run is known to have passed analysis and begun its output when it is cancelled.
        const auto result = runAnalysis ({ makeClip (voice, 16000.0) }, makeClip (target, 16000.0), { 20.0, phase, 1 }, cancel,
                                         [&cancel] (const juce::String& label) { if (label.startsWith ("Rendering")) cancel = true; });
        EXPECT_TRUE (oneOf (cancelled, result.error)) << result.error;
        EXPECT_EQ (result.rendered.getNumSamples(), 0);
    }
}

TEST (AnalysisRun, ConfidenceGateAt65)
{
    const auto voice = speech();
    const int count = voice.getNumSamples();
    const auto refused = moduleErrors ("Low-confidence timing; no correction applied.", "Low-confidence timing; no correction applied.");
    ASSERT_EQ (refused.size(), 1u);

    // The values sit on both sides of the limit and show that 65 itself is accepted.
    for (double confidence : { 64.9, 65.0 })
    {
        SCOPED_TRACE (confidence);
        ScriptFixture fixture ({ makeClip (voice, 16000.0) }, makeClip (voice, 16000.0));
        ASSERT_EQ (fixture.run (stubTracker (confidence)), "");

        // Polarity 1 is passed so that the probe stays out of it and the stubbed confidence
        // decides. The written count shows that a refusal comes before any output sample.
        const auto error = fixture.run ("crvRun(16000, 1, " + juce::String (count) + ", false, 20, 1)");

        if (confidence < 65.0)
        {
            EXPECT_EQ (error, refused.front());
            EXPECT_EQ (fixture.written(), 0);
        }
        else
        {
            EXPECT_EQ (error, "");
            EXPECT_EQ (fixture.written(), count);
        }
    }
}

TEST (AnalysisRun, ProbeStartsSpreadOverTheClip)
{
    // Eight probes of min(duration, 0.25 s), from the start to the last full probe.
    struct Case
    {
        int samples;
        double rate;
        double length;
    };
    // For 10 s the starts are (10 - 0.25) / 7 = 1.393 s apart. The 0.2 s clip is shorter than a
    // full probe, so the probe shrinks to the clip and all eight start at 0.
    const Case cases[] = { { 480000, 48000.0, 0.25 }, { 160000, 16000.0, 0.25 }, { 3200, 16000.0, 0.2 } };
    const auto voice = speech();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.samples) + " samples at " + juce::String (c.rate));
        juce::AudioBuffer<float> audio (1, c.samples);
        for (int i = 0; i < c.samples; ++i)
            audio.setSample (0, i, voice.getSample (0, (int) (i * 16000.0 / c.rate) % voice.getNumSamples()));
        ScriptFixture fixture ({ makeClip (audio, c.rate) }, makeClip (audio, c.rate));

        // readPrimary is replaced by a version that notes its arguments and raises at the eighth
        // call, which ends the run before tracking; pcall absorbs that error. probeSize and
        // probeRate are globals so that the later chunks can still read them.
        const auto starts = fixture.numbers (
            "local starts, host = {}, readPrimary\n"
            "readPrimary = function(time, count, rate)\n"
            "  starts[#starts + 1] = time; probeSize = count; probeRate = rate\n"
            "  if #starts == 8 then error('enough') end\n"
            "  return host(time, count, rate)\n"
            "end\n"
            "pcall(crvRun, " + num (c.rate) + ", 1, " + juce::String (c.samples) + ", false, 20, 0)\n"
            "readPrimary = host\n"
            "return starts");

        const double duration = c.samples / c.rate;
        ASSERT_EQ (starts.size(), 8u);
        for (int k = 0; k < 8; ++k)
            EXPECT_NEAR (starts[(size_t) k], (duration - c.length) * k / 7.0, 1e-12) << k;
        // The probe reads at 16 kHz whatever the clip's rate: 0.25 s is 4000 samples and 0.2 s is
        // 3200.
        EXPECT_EQ (fixture.number ("return probeSize"), std::floor (c.length * 16000.0));
        EXPECT_EQ (fixture.number ("return probeRate"), 16000.0);
    }
}

TEST (AnalysisRun, ProbeKeepsSignOneWithoutSharedSpeech)
{
    // The target is the primary inverted; the probe finds it only where both carry speech.
    const auto voice = speech();
    const int count = voice.getNumSamples();
    struct Case
    {
        bool silentPrimary;
        int sign;
    };
    for (const auto& c : { Case { true, 1 }, Case { false, -1 } })
    {
        SCOPED_TRACE (c.silentPrimary ? "silent primary" : "shared speech");
        juce::AudioBuffer<float> primary (voice);
        if (c.silentPrimary)
            primary.clear();
        ScriptFixture fixture ({ makeClip (primary, 16000.0) }, makeClip (scaled (voice, -1.0f), 16000.0));
        // With confidence fixed at 100 the gate lets the run through even for a silent primary, so
        // the returned sign comes from the probe.
        ASSERT_EQ (fixture.run (stubTracker (100.0)), "");

        EXPECT_EQ (fixture.number ("local track = crvRun(16000, 1, " + juce::String (count) + ", false, 20, 0)\n"
                                   "return track.sign"),
                   c.sign);
    }
}

TEST (AnalysisRun, SpectraNeedOneWholeBlock)
{
    // Below 2048 samples there is no block to measure; at exactly 2048 the one block is
    // measured eight times.
    const auto voice = speech();
    for (int count : { 1500, 2047, 2048, 5000 })
    {
        SCOPED_TRACE (count);
        // Starting at sample 30000 takes the excerpt from inside the recording, 1.875 s in.
        const auto audio = slice (voice, 30000, count);
        ScriptFixture fixture ({ makeClip (audio, 16000.0) }, makeClip (audio, 16000.0));
        ASSERT_EQ (fixture.run (stubTracker (100.0)), "");

        // The fixture reads back numbers only, so presence is turned into 1 or 0, and a missing
        // report gives 0 bins and a comb of -1.
        const auto values = fixture.numbers (
            "local track, metrics, extra = crvRun(16000, 1, " + juce::String (count) + ", false, 20, 1)\n"
            "return { extra.before and 1 or 0, extra.after and 1 or 0, extra.before and #extra.before.frequency or 0,\n"
            "         extra.after and extra.after.comb or -1, #extra.correlation, extra.range, metrics.samples }");

        ASSERT_EQ (values.size(), 7u);
        const bool measured = count >= 2048;
        EXPECT_EQ (values[0], measured ? 1 : 0);
        EXPECT_EQ (values[1], measured ? 1 : 0);
        EXPECT_EQ (values[2], measured ? 1024 : 0);
        if (measured)
        {
            EXPECT_NEAR (values[3], 0.0, 1e-9);   // the output is the primary itself
        }
        // The correlation does not depend on the spectra: 20 ms at 16 kHz gives 2 * 320 + 1 = 641
        // lags even when no block could be measured.
        EXPECT_EQ (values[4], 641);
        EXPECT_DOUBLE_EQ (values[5], 0.02);
        EXPECT_EQ (values[6], count);
    }
}
