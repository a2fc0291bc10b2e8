// The second look below the confidence gate: whole runs on short pieces of the real recordings
// (pairs it must accept and pairs it must refuse), bad inputs, the check called directly on
// signals it must never pass, and runs above the gate that must come out exactly as before.

#include "AnalysisModuleSource.h"
#include "NativeFFT.h"
#include "ScriptFixture.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double pi = juce::MathConstants<double>::pi;
constexpr double rate = 16000.0;

using Audio = juce::AudioBuffer<float>;

const juce::String voices = "multimic/Lab41-SRI-VOiCES-rm1-";

double rms (const Audio& a)
{
    return a.getRMSLevel (0, 0, a.getNumSamples());
}

Audio at (Audio a, float level)
{
    a.applyGain (level / (float) std::max (1e-12, rms (a)));
    return a;
}

/** a plus b scaled to snr dB below a. */
Audio plus (Audio a, const Audio& b, double snr)
{
    const float gain = (float) (rms (a) / std::max (1e-12, rms (b)) * std::pow (10.0, -snr / 20.0));
    for (int i = 0; i < a.getNumSamples(); ++i)
        a.setSample (0, i, a.getSample (0, i) + gain * b.getSample (0, i % b.getNumSamples()));
    return a;
}

/** The source read at fractional positions with a Blackman-windowed sinc of radius 32. */
double readAt (const Audio& source, double position)
{
    constexpr int radius = 32;
    const int base = (int) std::floor (position);
    double sum = 0.0;
    for (int k = base - radius + 1; k <= base + radius; ++k)
    {
        const double x = k - position;
        if (k < 0 || k >= source.getNumSamples() || std::abs (x) >= radius)
            continue;
        const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
        sum += sinc * (0.42 + 0.5 * std::cos (pi * x / radius) + 0.08 * std::cos (2.0 * pi * x / radius)) * source.getSample (0, k);
    }
    return sum;
}

/** out(t) = source(t - delay(t)). */
Audio along (const Audio& source, const std::function<double (double)>& delay)
{
    Audio out (1, source.getNumSamples());
    for (int i = 0; i < out.getNumSamples(); ++i)
        out.setSample (0, i, (float) readAt (source, i - delay (i / rate) * rate));
    return out;
}

/** A measured room response at 16 kHz (low-passed and resampled from its own rate), its direct
    sound made a clean impulse of the same energy so that the path's delay is known. Returns the
    response; delay receives the path's delay in seconds. */
std::vector<double> room (const juce::String& path, int channel, double& delay)
{
    double sr = 0.0;
    readWav (testData (path), &sr);
    const auto measured = recording (path, channel);
    const double cutoff = 0.95 * rate / sr;
    const int radius = 64;
    std::vector<double> h ((size_t) (measured.getNumSamples() * rate / sr));
    for (size_t i = 0; i < h.size(); ++i)
    {
        const double position = (double) i * sr / rate;
        const int base = (int) std::floor (position);
        double sum = 0.0;
        for (int k = base - radius + 1; k <= base + radius; ++k)
        {
            if (k < 0 || k >= measured.getNumSamples())
                continue;
            const double x = (k - position) * cutoff;
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            sum += cutoff * sinc * (0.5 + 0.5 * std::cos (pi * (k - position) / radius)) * measured.getSample (0, k);
        }
        h[i] = sum;
    }
    size_t direct = 0;
    for (size_t k = 0; k < h.size(); ++k)
        if (std::abs (h[k]) > std::abs (h[direct]))
            direct = k;
    double energy = 0.0;
    for (size_t k = 0; k <= direct + 16 && k < h.size(); ++k)
    {
        if (k + 16 >= direct)
            energy += h[k] * h[k];
        h[k] = 0.0;
    }
    h[direct] = std::sqrt (energy);
    delay = (double) direct / rate;
    return h;
}

/** A measured room response at 16 kHz used as it is (direct sound, reflections, tail); delay
    receives its direct-path delay in seconds: the direct sound is the first local maximum of |h|
    reaching half the largest. other, when given, receives where the direct sound peaks in the
    other sign (a direct sound of both signs is heard there by a run of the other polarity). */
std::vector<double> wholeRoom (const juce::String& path, int channel, double& delay, double* other = nullptr)
{
    double sr = 0.0;
    readWav (testData (path), &sr);
    const auto measured = recording (path, channel);
    const double cutoff = 0.95 * rate / sr;
    const int radius = 64;
    std::vector<double> h ((size_t) (measured.getNumSamples() * rate / sr));
    for (size_t i = 0; i < h.size(); ++i)
    {
        const double position = (double) i * sr / rate;
        const int base = (int) std::floor (position);
        double sum = 0.0;
        for (int k = base - radius + 1; k <= base + radius; ++k)
        {
            if (k < 0 || k >= measured.getNumSamples())
                continue;
            const double x = (k - position) * cutoff;
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            sum += cutoff * sinc * (0.5 + 0.5 * std::cos (pi * (k - position) / radius)) * measured.getSample (0, k);
        }
        h[i] = sum;
    }
    double top = 0.0;
    for (double v : h)
        top = std::max (top, std::abs (v));
    size_t k = 1;
    while (k + 1 < h.size() && std::abs (h[k]) < 0.5 * top)
        ++k;
    while (k + 1 < h.size() && std::abs (h[k + 1]) > std::abs (h[k]))
        ++k;
    // the 2 ms around it, whitened over the speech band, peak at the direct sound's delay (its
    // centre where it is a doublet)
    const size_t n = 4096;
    std::vector<std::complex<double>> z (n);
    for (size_t i = k - std::min<size_t> (k, 16); i <= k + 16 && i < h.size(); ++i)
        z[i] = h[i];
    transformInPlace (z, false);
    for (size_t i = 0; i < n; ++i)
    {
        const double f = (double) std::min (i, n - i) * rate / (double) n;
        z[i] = f >= 80.0 && f <= 7000.0 && std::abs (z[i]) > 0.0 ? z[i] / std::abs (z[i]) : 0.0;
    }
    transformInPlace (z, true);
    const auto peakOf = [&] (double sign)
    {
        size_t peak = 1;
        for (size_t i = 1; i + 1 < n / 2; ++i)
            if (sign * z[i].real() > sign * z[peak].real())
                peak = i;
        const double a = sign * z[peak - 1].real(), b = sign * z[peak].real(), c = sign * z[peak + 1].real();
        const double den = a - 2.0 * b + c;
        return ((double) peak + (std::abs (den) > 1e-12 ? std::clamp (0.5 * (a - c) / den, -0.5, 0.5) : 0.0)) / rate;
    };
    delay = peakOf (1.0);
    if (other != nullptr)
        *other = peakOf (-1.0);
    return h;
}

Audio convolved (const Audio& x, const std::vector<double>& h)
{
    size_t n = 1;
    while (n < (size_t) x.getNumSamples() + h.size())
        n <<= 1;
    std::vector<std::complex<double>> a (n), b (n);
    for (int i = 0; i < x.getNumSamples(); ++i)
        a[(size_t) i] = x.getSample (0, i);
    for (size_t i = 0; i < h.size(); ++i)
        b[i] = h[i];
    transformInPlace (a, false);
    transformInPlace (b, false);
    for (size_t k = 0; k < n; ++k)
        a[k] *= b[k];
    transformInPlace (a, true);
    Audio out (1, x.getNumSamples());
    for (int i = 0; i < x.getNumSamples(); ++i)
        out.setSample (0, i, (float) a[(size_t) i].real());
    return out;
}

Audio tone (double frequency, double seconds, double delay = 0.0, float level = 0.1f)
{
    Audio out (1, (int) (seconds * rate));
    for (int i = 0; i < out.getNumSamples(); ++i)
        out.setSample (0, i, level * (float) std::sin (2.0 * pi * frequency * (i / rate - delay)));
    return out;
}

Audio constant (double seconds, float value)
{
    Audio out (1, (int) (seconds * rate));
    for (int i = 0; i < out.getNumSamples(); ++i)
        out.setSample (0, i, value);
    return out;
}

/** Read speech: 3.0 s of one reader. */
Audio reader()
{
    return at (recording ("speech/sense_and_sensibility_01_austen_64kb-0880.wav"), 0.063f);
}

Audio noiseBed (const char* name)
{
    return recording (juce::String ("noise/") + name + ".wav");
}

AlignmentResult analyse (const Audio& primary, const Audio& target, double sr = rate, double range = 20.0, bool phase = false)
{
    std::atomic<bool> cancel { false };
    return runAnalysis ({ makeClip (primary, sr, 0.0, "Boom") }, makeClip (target, sr, 0.0, "Lav"), { range, phase, 0 },
                        cancel, nullptr);
}

juce::String refusal()
{
    const auto texts = moduleErrors ("Low-confidence timing; no correction applied.", "Low-confidence timing; no correction applied.");
    return texts.size() == 1 ? texts.front() : juce::String ("(the gate's message is not on exactly one line)");
}

/** wholeRoom less the measurement's latency beyond 5 ms before the direct sound, as in the bench;
    direct and other are moved with it. */
std::vector<double> benchRoom (const juce::String& path, int channel, double& direct, double& other)
{
    auto h = wholeRoom (path, channel, direct, &other);
    const auto latency = (size_t) std::max (0.0, std::floor ((direct - 0.005) * rate));
    h.erase (h.begin(), h.begin() + (std::ptrdiff_t) latency);
    direct -= (double) latency / rate;
    other -= (double) latency / rate;
    return h;
}

/** A curve's error against the truth every 10 ms from `from` to `to`: median and 95th percentile. */
struct Errors
{
    double median, p95;
};

Errors errorsAlong (const std::vector<DelayPoint>& points, const std::function<double (double)>& truth, double from, double to)
{
    std::vector<double> errors;
    for (double t = from; t < to; t += 0.01)
        errors.push_back (std::abs (delayAt (points, t) - truth (t)));
    std::sort (errors.begin(), errors.end());
    return { errors[errors.size() / 2], errors[errors.size() * 95 / 100] };
}

/** 64-bit FNV-1a over the bytes of a run's outcome: the rendered audio, the curve, and every
    figure the host reports. */
struct Digest
{
    uint64_t value = 1469598103934665603ull;

    template <typename T>
    void add (T v)
    {
        unsigned char bytes[sizeof (T)];
        std::memcpy (bytes, &v, sizeof (T));
        for (auto b : bytes)
            value = (value ^ b) * 1099511628211ull;
    }

    static uint64_t of (const AlignmentResult& r)
    {
        Digest d;
        for (int ch = 0; ch < r.rendered.getNumChannels(); ++ch)
            for (int i = 0; i < r.rendered.getNumSamples(); ++i)
                d.add (r.rendered.getSample (ch, i));
        for (const auto& p : r.points)
        {
            d.add (p.time);
            d.add (p.delay);
        }
        for (double v : { r.confidence, r.coverage, r.gain_db, r.max_rotation, r.range, r.before.comb, r.after.comb })
            d.add (v);
        d.add (r.sign);
        for (double v : r.correlation)
            d.add (v);
        for (const auto* s : { &r.before, &r.after })
            for (const auto* a : { &s->combined, &s->phase, &s->coherence })
                for (double v : *a)
                    d.add (v);
        return d.value;
    }
};

} // namespace

TEST (WhitenedCheck, AcceptsRoomPairsTheTrackerMeasuresAndRefusesTheRest)
{
    // Short pieces of the recordings. Each must-accept pair sits below the gate (so the second
    // test is what accepts it) and has a known delay; each must-refuse pair has no delay that
    // could be trusted.
    const auto speech = reader();
    const auto dishes = noiseBed ("doing_the_dishes"), tap = noiseBed ("running_tap"), bike = noiseBed ("exercise_bike");
    const auto close = cut (recording (voices + "none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav"), 6.0, 5.0, rate);
    const auto mid = cut (recording (voices + "tele-sp0083-ch003054-sg0005-mc03-stu-mid-dg090.wav"), 6.0, 5.0, rate);
    const auto behind = cut (recording (voices + "musi-sp0083-ch003054-sg0005-mc07-stu-beh-dg090.wav"), 6.0, 5.0, rate);
    const auto wall = cut (recording (voices + "babb-sp0083-ch003054-sg0005-mc12-lav-wal-dg090.wav"), 6.0, 5.0, rate);
    double roomDelay = 0.0;
    const auto boom = at (convolved (speech, room ("rir/rir_clap.wav", 0, roomDelay)), 0.063f);
    const auto lavAt = [&] (std::function<double (double)> delay) { return at (along (speech, delay), 0.063f); };
    const auto drift = [] (double t) { return 0.0010 + 0.0012 * t; };
    const auto arctic = at (cut (recording ("speech/cmu_arctic_us_aew_a0001.wav"), 0.0, 3.0, rate), 0.063f);
    double noiseRate = 0.0;
    readWav (testData ("multimic/noise_rec_one.wav"), &noiseRate);
    const auto sharedA = cut (recording ("multimic/noise_rec_one.wav", 2), 0.0, 2.5, noiseRate);
    const auto sharedB = cut (recording ("multimic/noise_rec_one.wav", 5), 0.0, 2.5, noiseRate);
    Audio lateMid (1, mid.getNumSamples());
    lateMid.clear();
    lateMid.copyFrom (0, 480, mid, 0, 0, mid.getNumSamples() - 480);   // 30 ms more: 32.5 ms in all

    struct Case
    {
        const char* name;
        Audio primary, target;
        double sr;
        std::function<double (double)> truth;   // empty: must refuse
    };
    const std::vector<Case> cases {
        { "real close/mid pair", close, mid, rate, [] (double) { return 0.0025; } },
        { "dry lavalier against a boom in a measured room", plus (boom, dishes, 20.0),
          plus (lavAt ([] (double) { return 0.001; }), tap, 20.0), rate, [&] (double) { return 0.001 - roomDelay; } },
        { "boom in a measured room, lavalier drifting", plus (boom, dishes, 20.0), plus (lavAt (drift), tap, 20.0), rate,
          [&] (double t) { double d = drift (t) - roomDelay; for (int k = 0; k < 6; ++k) d = drift (t + d) - roomDelay; return d; } },
        { "unrelated speech", speech, arctic, rate, {} },
        { "speech against noise", plus (speech, dishes, 20.0), at (cut (bike, 0.0, 3.0, rate), 0.02f), rate, {} },
        { "microphones sharing only a noise source", sharedA, sharedB, noiseRate, {} },
        { "real close/behind pair", close, behind, rate, {} },
        { "real close/wall pair", close, wall, rate, {} },
        { "delay beyond the search range", close, lateMid, rate, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = analyse (c.primary, c.target, c.sr);
        if (! c.truth)
        {
            EXPECT_FALSE (result.isAccepted()) << "confidence " << result.confidence << ", accepted by " << result.accepted_by;
            EXPECT_TRUE (result.accepted_by.isEmpty());
            EXPECT_EQ (result.rendered.getNumSamples(), 0);
            continue;
        }
        ASSERT_TRUE (result.isAccepted()) << result.error;
        EXPECT_LT (result.confidence, 65.0) << "the pair no longer exercises the second test";
        EXPECT_EQ (result.accepted_by, "whitened");
        EXPECT_EQ (result.rendered.getNumSamples(), c.target.getNumSamples());
        const auto errors = errorsAlong (result.points, c.truth, 0.5, c.target.getNumSamples() / c.sr - 0.5);
        EXPECT_LT (errors.median, 50e-6);
        EXPECT_LT (errors.p95, 200e-6);
        EXPECT_LT (result.after.comb, result.before.comb);
    }
}

TEST (WhitenedCheck, BadInputsAreRefusedWithTheUsualMessages)
{
    const auto speech = reader();
    const juce::String tooFew = "Continuous timing found fewer than three reliable local speech windows. Try a clearer shared-speech range.";
    const juce::String tooShort = "Continuous timing needs at least 0.13 s of overlapping audio.";
    Audio clipped (speech);
    for (int i = 0; i < clipped.getNumSamples(); ++i)
        clipped.setSample (0, i, juce::jlimit (-1.0f, 1.0f, 40.0f * clipped.getSample (0, i)));

    struct Case
    {
        const char* name;
        Audio primary, target;
        juce::String error;   // empty: the design's gate accepts it at full confidence
    };
    const std::vector<Case> cases {
        { "silent target", speech, constant (3.0, 0.0f), tooFew },
        { "silence on both", constant (3.0, 0.0f), constant (3.0, 0.0f), tooFew },
        { "DC on both", constant (3.0, 0.3f), constant (3.0, 0.3f), tooFew },
        { "one tone on both, delayed", tone (440.0, 3.0), tone (440.0, 3.0, 0.0013), tooFew },
        { "clip shorter than a window", cut (speech, 0.5, 0.1, rate), cut (speech, 0.5, 0.1, rate), tooShort },
        // The tracker measures the few windows around the clipping and the tone's one period in
        // range; the gate passes both, as before.
        { "clipped target", speech, clipped, {} },
        { "a low tone whose period exceeds the search range", tone (23.0, 3.0), tone (23.0, 3.0, 0.0013), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = analyse (c.primary, c.target);
        EXPECT_NE (result.accepted_by, "whitened");
        if (c.error.isEmpty())
        {
            EXPECT_TRUE (! result.isAccepted() || result.confidence >= 65.0) << result.confidence;
            continue;
        }
        EXPECT_FALSE (result.isAccepted()) << "confidence " << result.confidence << ", accepted by " << result.accepted_by;
        EXPECT_TRUE (result.error.endsWith (": " + c.error) || result.error == refusal()) << result.error;
        EXPECT_TRUE (result.accepted_by.isEmpty());
    }
}

TEST (WhitenedCheck, NeverPassesSignalsWithoutABroadSharedSpectrum)
{
    // The check alone, handed a track that claims the true delay in every window: a tone, DC,
    // silence and independent noise must still fail, because a whitened tone peaks at every
    // period and whitening rounding noise makes peaks out of nothing.
    Audio noiseA = noise (1, 48000, 0.05f, 3), noiseB = noise (1, 48000, 0.05f, 4);
    struct Case
    {
        const char* name;
        Audio primary, target;
        double delay;
    };
    const std::vector<Case> cases {
        { "tone", tone (440.0, 3.0), tone (440.0, 3.0, 0.0013), 0.0013 },
        { "two tones", [] { auto a = tone (440.0, 3.0); a.addFrom (0, 0, tone (1210.0, 3.0), 0, 0, a.getNumSamples()); return a; }(),
          [] { auto a = tone (440.0, 3.0, 0.0013); a.addFrom (0, 0, tone (1210.0, 3.0, 0.0013), 0, 0, a.getNumSamples()); return a; }(), 0.0013 },
        { "DC", constant (3.0, 0.3f), constant (3.0, 0.3f), 0.0 },
        { "silence", constant (3.0, 0.0f), constant (3.0, 0.0f), 0.0 },
        { "independent noise", noiseA, noiseB, 0.0 },
        { "clipped speech", reader(), [] { auto a = reader(); for (int i = 0; i < a.getNumSamples(); ++i)
                                               a.setSample (0, i, juce::jlimit (-1.0f, 1.0f, 40.0f * a.getSample (0, i)));
                                           return a; }(), 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptFixture fixture ({ makeClip (c.primary, rate) }, makeClip (c.target, rate));
        ASSERT_EQ (fixture.loadError(), "");
        const auto verdict = fixture.string (
            "local measured = {}\n"
            "for k = 0, 120 do measured[#measured + 1] = { time = 0.3 + 0.02 * k } end\n"
            "local track = { measured = measured, points = { { time = 0, delay = " + num (c.delay) + " },"
            " { time = 3, delay = " + num (c.delay) + " } } }\n"
            "local pass, s = P.whitened_check(readPrimary, readTarget, track, 0, 3, 16000, { search_ms = 20, hp = 70 }, 1)\n"
            "return (pass and 'pass' or 'refuse') .. ' ' .. s.windows .. ' windows, ' .. s.agreeing .. ' agreeing, prominence '"
            " .. s.prominence .. ', spread ' .. s.spread .. ', modulation ' .. s.modulation");
        EXPECT_TRUE (verdict.startsWith ("refuse")) << verdict;
        if (std::strcmp (c.name, "clipped speech") != 0)
        {
            EXPECT_FALSE (verdict.startsWith ("refuse 0 windows")) << "the check looked at nothing";
        }
    }

    // The same check passes the real speech it is there for, so the refusals above are its own.
    const auto speech = reader();
    ScriptFixture fixture ({ makeClip (speech, rate) }, makeClip (along (speech, [] (double) { return 0.0013; }), rate));
    const auto verdict = fixture.string (
        "local measured = {}\n"
        "for k = 0, 120 do measured[#measured + 1] = { time = 0.3 + 0.02 * k } end\n"
        "local track = { measured = measured, points = { { time = 0, delay = 0.0013 }, { time = 3, delay = 0.0013 } } }\n"
        "local pass, s = P.whitened_check(readPrimary, readTarget, track, 0, 3, 16000, { search_ms = 20, hp = 70 }, 1)\n"
        "return (pass and 'pass' or 'refuse') .. ' ' .. s.windows .. ' windows, ' .. s.agreeing .. ' agreeing, prominence '"
            " .. s.prominence .. ', spread ' .. s.spread .. ', modulation ' .. s.modulation");
    EXPECT_TRUE (verdict.startsWith ("pass")) << verdict;
}

TEST (WhitenedCheck, RunsAboveTheGateAreUnchangedToTheLastBit)
{
    // Pairs above the gate, in both modes: the outcome's digest is the one the engine gave before
    // the second test existed (recorded from that engine on this fixture), and the second test is never even called (a module in which
    // calling it fails gives the same result).
    const auto speech = reader();
    const auto tap = noiseBed ("running_tap");
    const auto lav = plus (at (along (speech, [] (double t) { return 0.0011 + 0.0004 * t; }), 0.05f), tap, 25.0);
    const auto trap = analysisModuleSource() + "\nP.whitened_check = function() error('second test called') end\n";

    struct Case
    {
        const char* name;
        bool phase;
        uint64_t digest;
    };
    const std::vector<Case> cases {
        { "dynamic time", false, 0xa450aec6bb40cfd8ull },
        { "time + phase", true, 0xbe06e2612b55ceddull },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = analyse (speech, lav, rate, 20.0, c.phase);
        ASSERT_TRUE (result.isAccepted()) << result.error;
        EXPECT_GE (result.confidence, 65.0);
        EXPECT_EQ (result.accepted_by, "confidence");
       #if defined(__linux__)
        // Recorded with glibc's math library; other libraries round some functions differently.
        EXPECT_EQ (Digest::of (result), c.digest) << std::hex << Digest::of (result);
       #endif

        std::atomic<bool> cancel { false };
        const auto trapped = runAnalysisWithModule (trap, { makeClip (speech, rate, 0.0, "Boom") }, makeClip (lav, rate, 0.0, "Lav"),
                                                    { 20.0, c.phase, 0 }, cancel, nullptr);
        ASSERT_TRUE (trapped.isAccepted()) << trapped.error;
        EXPECT_EQ (Digest::of (trapped), Digest::of (result));
    }
}

TEST (WhitenedCheck, ACurveOnAReflectionForAStretchIsRepairedOrRefusedNeverAcceptedAsItIs)
{
    // The check alone, on a boom through a whole measured room (with an early reflection at half the direct sound
    // 2.5 ms after the direct sound, as from a table) against a lavalier, handed a curve that is
    // right except for a stretch where it sits on the reflection. Today's whole-take fraction
    // passes such a curve; it must be rebuilt onto the direct sound there or refused.
    const auto speech = reader();
    double direct = 0.0;
    auto h = wholeRoom ("rir/rir_source_5.wav", 8, direct);
    const auto d = (size_t) std::lround (direct * rate);
    h[d + 40] += 0.5 * h[d];
    const auto boom = plus (at (convolved (speech, h), 0.063f), noiseBed ("doing_the_dishes"), 25.0);
    const auto lav = plus (at (along (speech, [] (double) { return 0.001; }), 0.063f), noiseBed ("running_tap"), 25.0);
    const double truth = 0.001 - direct, reflection = truth - 40.0 / rate;

    struct Case
    {
        const char* name;
        double from, to;   // the stretch on the reflection; from >= to: none
        bool repairOrRefuse;
    };
    const std::vector<Case> cases {
        { "on the reflection in the middle", 1.0, 2.2, true },
        { "on the reflection from the start", 0.0, 1.4, true },
        { "on the direct sound throughout", 0.0, 0.0, false },
    };
    ScriptFixture fixture ({ makeClip (boom, rate) }, makeClip (lav, rate));
    ASSERT_EQ (fixture.loadError(), "");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto verdict = fixture.string (
            "local truth, wrong, from, to = " + num (truth) + ", " + num (reflection) + ", " + num (c.from) + ", " + num (c.to) + "\n"
            "local measured = {}\n"
            "for k = 0, 120 do\n"
            "  local t = 0.3 + 0.02 * k\n"
            "  measured[#measured + 1] = { time = t, delay = (t >= from and t <= to) and wrong or truth, corr = 0.5 }\n"
            "end\n"
            "local points = { { time = 0, delay = measured[1].delay } }\n"
            "for i = 1, #measured do points[#points + 1] = { time = measured[i].time, delay = measured[i].delay } end\n"
            "points[#points + 1] = { time = 3, delay = measured[#measured].delay }\n"
            "local track = { measured = measured, points = points, hop = 0.02, slew = 0.01 }\n"
            "local pass, s = P.whitened_check(readPrimary, readTarget, track, 0, 3, 16000, { search_ms = 20, hp = 70 }, 1)\n"
            "local curve = s.points or points\n"
            "local worst = 0\n"
            "for t = 0.5, 2.5, 0.01 do\n"
            "  local k = 2\n"
            "  while k < #curve and curve[k].time < t do k = k + 1 end\n"
            "  local a, b = curve[k - 1], curve[k]\n"
            "  local v = b.time > a.time and a.delay + (b.delay - a.delay) * (t - a.time) / (b.time - a.time) or a.delay\n"
            "  worst = math.max(worst, math.abs(v - truth) * 16000)\n"
            "end\n"
            "return (pass and 'pass' or 'refuse') .. ' ' .. ((s.repaired or 0) > 0 and 'repaired' or 'as-is') .. ' '"
            " .. string.format('%.2f', worst) .. ' samples off at worst, ' .. s.windows .. ' windows, fraction '"
            " .. string.format('%.2f', s.fraction) .. ', prominence ' .. string.format('%.3f', s.prominence)"
            " .. ', modulation ' .. string.format('%.1f', s.modulation) .. ', stretch ' .. tostring(s.stretch)");
        juce::StringArray words;
        words.addTokens (verdict, " ", "");
        if (! c.repairOrRefuse)
        {
            EXPECT_EQ (words[0] + " " + words[1], "pass as-is") << verdict;
            continue;
        }
        // never accepted as it is; when accepted, the rebuilt curve is on the direct sound
        EXPECT_NE (words[0] + " " + words[1], "pass as-is") << verdict;
        if (words[0] == "pass")
        {
            EXPECT_LT (words[2].getDoubleValue(), 2.5) << verdict;
        }
    }
}

TEST (WhitenedCheck, WholeRoomPairsWithAMovingTalkerAreAcceptedAndAccurate)
{
    // Whole runs on 3 s of read speech: a boom through a whole measured room (the response as it
    // is) against a chest-near lavalier whose delay drifts, with real noise. Below the gate the
    // curve the tracker finds in such a room strays. What is accepted must be right along the take
    // and say how it was accepted; two pairs must be accepted, the others may be refused (a cut this
    // short leaves the second look a dozen windows), never accepted wrong.
    const auto speech = reader();
    const auto dishes = noiseBed ("doing_the_dishes"), tap = noiseBed ("running_tap");
    const auto drift = [] (double t) { return 0.0008 + 0.0008 * t; };
    struct Case
    {
        const char* name;
        const char* path;
        int channel;
        double snr;
        bool mustAccept;   // else a refusal is allowed, a wrong curve never
    };
    const std::vector<Case> cases {
        { "array room, source with a doubled direct sound", "rir/rir_source_1.wav", 0, 20.0, true },
        { "array room, near source", "rir/rir_source_5.wav", 8, 20.0, false },
        { "array room, near source, less noise", "rir/rir_source_5.wav", 8, 25.0, false },
        { "array room, far source", "rir/rir_source_9.wav", 16, 20.0, false },
        // A clap response heard at an ear: every window's whitened peak of the direct sound is low
        // (prominence about 0.02), so only windows pooled with their neighbours show it.
        { "seminar room at an ear", "rir/brir_clap.wav", 1, 20.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        double direct = 0.0, other = 0.0;
        const auto h = benchRoom (c.path, c.channel, direct, other);
        const auto boom = plus (at (convolved (speech, h), 0.063f), dishes, c.snr);
        const auto lav = plus (at (along (speech, drift), 0.063f), tap, c.snr);
        const auto result = analyse (boom, lav);
        // a direct sound of both signs is judged where the polarity used hears it
        const double heard = result.sign < 0 ? other : direct;
        const auto truth = [&] (double t) { double d = drift (t) - heard; for (int k = 0; k < 6; ++k) d = drift (t + d) - heard; return d; };
        if (! c.mustAccept && ! result.isAccepted())
        {
            EXPECT_EQ (result.error, refusal());
            continue;
        }
        ASSERT_TRUE (result.isAccepted()) << result.error;
        EXPECT_LT (result.confidence, 65.0) << "the pair no longer exercises the second test";
        EXPECT_TRUE (result.accepted_by == "whitened" || result.accepted_by == "whitened-repaired") << result.accepted_by;
        const auto errors = errorsAlong (result.points, truth, 0.5, 2.5);
        // a 3 s cut holds a dozen windows: the bench's aims, widened as for the pairs above
        EXPECT_LT (errors.median, 50e-6) << result.accepted_by;
        EXPECT_LT (errors.p95, 200e-6) << result.accepted_by;
    }
}

TEST (WhitenedCheck, APooledCurveIsTimedAtTheDirectSoundNotTheRoom)
{
    // A still talker in the seminar room heard at an ear, 15 s of read speech: only the pooled look
    // finds the curve. Heard through the whole room, the phase-only peak of the direct sound sits
    // a third of a sample off (about 20 us); timed alone, 1 ms either side of it, it is where the
    // response puts it. The direct sound leads with its positive lobe, so that is the polarity.
    Audio speech (1, 0);
    for (const char* part : { "0870", "0880", "0890", "0920", "0930" })
    {
        const auto next = recording (juce::String ("speech/sense_and_sensibility_01_austen_64kb-") + part + ".wav");
        Audio joined (1, speech.getNumSamples() + next.getNumSamples());
        joined.copyFrom (0, 0, speech, 0, 0, speech.getNumSamples());
        joined.copyFrom (0, speech.getNumSamples(), next, 0, 0, next.getNumSamples());
        speech = joined;
    }
    speech = at (speech, 0.063f);
    double direct = 0.0, other = 0.0;
    const auto h = benchRoom ("rir/brir_clap.wav", 1, direct, other);
    const double delay = 0.001;
    const auto boom = plus (at (convolved (speech, h), 0.063f), noiseBed ("doing_the_dishes"), 20.0);
    const auto lav = plus (at (along (speech, [&] (double) { return delay; }), 0.063f), noiseBed ("running_tap"), 20.0);

    const auto result = analyse (boom, lav);
    ASSERT_TRUE (result.isAccepted()) << result.error;
    EXPECT_LT (result.confidence, 65.0) << "the pair no longer exercises the second test";
    EXPECT_EQ (result.accepted_by, "whitened-repaired");
    EXPECT_EQ (result.sign, 1);
    // judged where the polarity used hears the direct sound, so that a run of the other sign
    // fails on its timing too
    const double heard = result.sign < 0 ? other : direct;
    const auto errors = errorsAlong (result.points, [&] (double) { return delay - heard; }, 0.5, (double) speech.getNumSamples() / rate - 0.5);
    EXPECT_LT (errors.median, 10e-6);
    EXPECT_LT (errors.p95, 40e-6);
}

namespace
{

/** a through a zero-phase filter of the given magnitude response (by its whole-signal spectrum). */
Audio shaped (const Audio& a, const std::function<double (double)>& magnitude)
{
    size_t n = 1;
    while (n < (size_t) a.getNumSamples() * 2)
        n <<= 1;
    std::vector<std::complex<double>> z (n);
    for (int i = 0; i < a.getNumSamples(); ++i)
        z[(size_t) i] = a.getSample (0, i);
    transformInPlace (z, false);
    for (size_t k = 0; k < n; ++k)
        z[k] *= magnitude ((double) std::min (k, n - k) * rate / (double) n);
    transformInPlace (z, true);
    Audio out (1, a.getNumSamples());
    for (int i = 0; i < a.getNumSamples(); ++i)
        out.setSample (0, i, (float) z[(size_t) i].real());
    return out;
}

} // namespace

TEST (WhitenedCheck, ATrackerRefusalForWantOfClearWindowsGoesToTheSecondLook)
{
    // A bright boom against a dull lavalier (under clothing): their spectra barely overlap, so no
    // window's plain correlation is clear and the tracker finds fewer than three, while every
    // bin's phase still says the delay. The second look builds the curve from its own evidence.
    // Without clear evidence the tracker's own message stands.
    const auto speech = reader();
    const auto bright = [] (double f) { const double q = std::pow (f / 1500.0, 4.0); return q / (1.0 + q); };
    const auto dull = [] (double f) { return 1.0 / (1.0 + std::pow (f / 400.0, 4.0)); };
    const auto drift = [] (double t) { return 0.0011 + 0.0003 * t; };
    const auto boom = plus (at (shaped (speech, bright), 0.063f), noiseBed ("doing_the_dishes"), 30.0);
    const auto lav = plus (at (shaped (along (speech, drift), dull), 0.063f), noiseBed ("running_tap"), 30.0);

    const auto result = analyse (boom, lav);
    ASSERT_TRUE (result.isAccepted()) << result.error;
    EXPECT_EQ (result.accepted_by, "whitened-repaired");
    EXPECT_EQ (result.confidence, 0.0) << "the tracker measured nothing, so it reports no confidence";
    EXPECT_EQ (result.rendered.getNumSamples(), lav.getNumSamples());
    const auto errors = errorsAlong (result.points, drift, 0.5, 2.5);
    EXPECT_LT (errors.median, 50e-6);
    EXPECT_LT (errors.p95, 200e-6);

    // the same lavalier against unrelated speech: refused with the tracker's message
    const auto arctic = at (cut (recording ("speech/cmu_arctic_us_aew_a0001.wav"), 0.0, 3.0, rate), 0.063f);
    const auto unrelated = analyse (plus (at (shaped (arctic, bright), 0.063f), noiseBed ("doing_the_dishes"), 30.0), lav);
    EXPECT_FALSE (unrelated.isAccepted()) << unrelated.accepted_by;
    EXPECT_TRUE (unrelated.error.endsWith (
        ": Continuous timing found fewer than three reliable local speech windows. Try a clearer shared-speech range."))
        << unrelated.error;
}

TEST (WhitenedCheck, ACurveRebuiltFromClearWindowsFollowsATalkerWhoWalksBetweenThemOrIsRefused)
{
    // 50 s at an ear in the seminar room: the talker walks over 2.4 ms in the first 15 s, then
    // stands still. The still part makes the take's clear windows agree with plenty to spare, while
    // in the walk they can lie seconds apart, and a curve that joins them with straight lines
    // misses the walk by up to 16 samples. So the windows between are looked at too; where 3 s of
    // speech or more still hold nothing while the curve moves across them, the take is refused.
    const auto first = recording ("speech/sense_and_sensibility_01_austen_64kb-0870.wav");
    const auto second = recording ("speech/sense_and_sensibility_01_austen_64kb-0890.wav");
    const int length = first.getNumSamples() + second.getNumSamples();
    Audio speech (1, 4 * length);
    for (int r = 0; r < 4; ++r)
    {
        speech.copyFrom (0, r * length, first, 0, 0, first.getNumSamples());
        speech.copyFrom (0, r * length + first.getNumSamples(), second, 0, 0, second.getNumSamples());
    }
    speech = at (speech, 0.063f);
    const auto walk = [] (double t)
    {
        static const double knots[] = { 0.6, 2.2, 1.4, 3.0, 1.8, 1.0 };
        const double u = std::clamp (t, 0.0, 15.0) / 3.0;
        const auto i = std::min<size_t> (4, (size_t) u);
        const double f = std::clamp (u - (double) i, 0.0, 1.0), s = f * f * (3.0 - 2.0 * f);
        return 0.0005 + 0.001 * (knots[i] + (knots[i + 1] - knots[i]) * s);
    };
    const auto chest = [] (double f)
    {
        const double q = (f / 150.0) * (f / 150.0);
        return q / (1.0 + q) * (1.0 + 0.6 * std::exp (-std::pow (std::log (f / 4000.0 + 1e-9) / 0.5, 2.0)));
    };
    const auto lavalier = along (at (shaped (speech, chest), 0.063f), walk);
    double direct = 0.0, other = 0.0;
    const auto h = benchRoom ("rir/brir_clap.wav", 1, direct, other);
    const auto boom = plus (at (convolved (speech, h), 0.063f), noiseBed ("doing_the_dishes"), 20.0);
    struct Case
    {
        const char* name;
        const char* lavBed;
        bool mustAccept;   // else a refusal is right, a wrong curve never
    };
    const std::vector<Case> cases {
        { "running tap on the lavalier: the windows between the clear ones carry the walk", "running_tap", true },
        // after the pause at 7 s the lavalier's windows hold nothing clear or near the curve for 4 s
        // of speech, while the talker walks 1 ms away and back
        { "exercise bike on the lavalier: 4 s of the walk hold no evidence", "exercise_bike", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = analyse (boom, plus (lavalier, noiseBed (c.lavBed), 20.0));
        if (! c.mustAccept && ! result.isAccepted())
        {
            EXPECT_EQ (result.error, refusal());
            continue;
        }
        ASSERT_TRUE (result.isAccepted()) << result.error;
        EXPECT_LT (result.confidence, 65.0) << "the pair no longer exercises the second test";
        const double heard = result.sign < 0 ? other : direct;
        const auto truth = [&] (double t) { double d = walk (t) - heard; for (int k = 0; k < 6; ++k) d = walk (t + d) - heard; return d; };
        const auto errors = errorsAlong (result.points, truth, 0.5, 15.0);
        EXPECT_LT (errors.median, 25e-6) << result.accepted_by;
        EXPECT_LT (errors.p95, 150e-6) << result.accepted_by;
    }
}
