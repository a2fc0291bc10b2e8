// Every figure of whole runs, to the last bit: checksums of each AlignmentResult field and of the
// rendered samples over a table of cases (both modes, every search range, 44.1 to 96 kHz, mono and
// stereo, one and two primaries, results accepted at the gate and by the whitened second look,
// refusals). The golden values were recorded from the engine as it was before its speed work;
// any change to the arithmetic of the module or of its native services shows up here.
//
// The module run without its native kernels (its own Lua loops) gives the same checksums on a few
// cases. CORVANE_CHECKSUM_SUBSET=1 runs every third case, without that comparison (the sanitizer
// builds, where the whole table is slow).

#include "AnalysisModuleSource.h"
#include "ScriptFixture.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double pi = juce::MathConstants<double>::pi;
using Audio = juce::AudioBuffer<float>;

/** 64-bit FNV-1a. */
struct Hash
{
    uint64_t value = 1469598103934665603ull;

    template <typename T>
    Hash& add (T v)
    {
        unsigned char bytes[sizeof (T)];
        std::memcpy (bytes, &v, sizeof (T));
        for (auto b : bytes)
            value = (value ^ b) * 1099511628211ull;
        return *this;
    }

    Hash& add (const std::vector<double>& values)
    {
        add ((uint64_t) values.size());
        for (double v : values)
            add (v);
        return *this;
    }

    Hash& add (const juce::String& text)
    {
        for (auto* c = text.toRawUTF8(); *c != 0; ++c)
            add (*c);
        return *this;
    }
};

/** One checksum per field of the result, by name. */
std::map<std::string, uint64_t> checksums (const AlignmentResult& r)
{
    std::map<std::string, uint64_t> out;
    Hash rendered;
    rendered.add (r.rendered.getNumChannels()).add (r.rendered.getNumSamples());
    for (int ch = 0; ch < r.rendered.getNumChannels(); ++ch)
        for (int i = 0; i < r.rendered.getNumSamples(); ++i)
            rendered.add (r.rendered.getSample (ch, i));
    out["rendered"] = rendered.value;

    Hash points;
    points.add ((uint64_t) r.points.size());
    for (const auto& p : r.points)
        points.add (p.time).add (p.delay);
    out["points"] = points.value;

    // the message without the module's position prefix, whose line moves with any edit
    auto message = r.error;
    if (message.startsWith ("[string ") && message.contains ("]:"))
        message = message.fromFirstOccurrenceOf ("]:", false, false).fromFirstOccurrenceOf (": ", false, false);
    out["error"] = Hash().add (message).value;
    out["accepted_by"] = Hash().add (r.accepted_by).value;
    out["confidence"] = Hash().add (r.confidence).value;
    out["coverage"] = Hash().add (r.coverage).value;
    out["gain_db"] = Hash().add (r.gain_db).value;
    out["max_rotation"] = Hash().add (r.max_rotation).value;
    out["sign"] = Hash().add (r.sign).value;
    out["correlation"] = Hash().add (r.correlation).add (r.range).value;

    for (const auto& [name, s] : { std::pair<const char*, const SpectrumReport*> { "before", &r.before }, { "after", &r.after } })
    {
        Hash h;
        for (const auto* a : { &s->frequency, &s->primary, &s->target, &s->combined, &s->phase, &s->coherence, &s->difference })
            h.add (*a);
        h.add (s->comb);
        out[name] = h.value;
    }

    // Comb curves: the per-bin cancellation of the summed pair, before and after.
    Hash comb;
    for (const auto* s : { &r.before, &r.after })
        for (size_t k = 0; k < s->combined.size() && k < s->primary.size() && k < s->target.size(); ++k)
            comb.add (s->combined[k]).add (s->primary[k] + s->target[k]);
    out["comb"] = comb.value;
    return out;
}

/** One value standing for all of a result's checksums. */
uint64_t overall (const std::map<std::string, uint64_t>& sums)
{
    Hash h;
    for (const auto& [name, value] : sums)
        h.add (juce::String (name)).add (value);
    return h.value;
}

/** The 16 kHz source read at rate with a windowed sinc of radius 8, delay(t) seconds late and
    scaled by gain; channel 2 of a stereo result is a quieter copy. Deterministic hiss is added. */
Audio render (const Audio& source, double rate, int channels, const std::function<double (double)>& delay, float gain, int seed)
{
    constexpr int radius = 8;
    const double step = 16000.0 / rate;
    const int count = (int) (source.getNumSamples() / step);
    const auto hiss = noise (channels, count, 0.002f, seed);
    Audio out (channels, count);
    for (int i = 0; i < count; ++i)
    {
        const double position = (i / rate - delay (i / rate)) * 16000.0;
        const int base = (int) std::floor (position);
        double sum = 0.0;
        for (int k = base - radius + 1; k <= base + radius; ++k)
        {
            if (k < 0 || k >= source.getNumSamples())
                continue;
            const double x = k - position;
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            sum += sinc * (0.42 + 0.5 * std::cos (pi * x / radius) + 0.08 * std::cos (2.0 * pi * x / radius)) * source.getSample (0, k);
        }
        for (int ch = 0; ch < channels; ++ch)
            out.setSample (ch, i, (float) (gain * sum * (ch == 0 ? 1.0 : 0.6)) + hiss.getSample (ch, i));
    }
    return out;
}

bool subsetOnly()
{
    const char* value = std::getenv ("CORVANE_CHECKSUM_SUBSET");
    return value != nullptr && std::strcmp (value, "1") == 0;
}

} // namespace

TEST (ResultChecksums, EveryFigureOfEveryCaseIsTheRecordedOne)
{
    const auto speech = recording ("speech/sense_and_sensibility_01_austen_64kb-0880.wav");   // 3 s
    const auto other = cut (recording ("speech/cmu_arctic_us_aew_a0001.wav"), 0.0, 3.0, 16000.0);
    const juce::String voices = "multimic/Lab41-SRI-VOiCES-rm1-";
    const auto close = cut (recording (voices + "none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav"), 6.0, 5.0, 16000.0);
    const auto mid = cut (recording (voices + "tele-sp0083-ch003054-sg0005-mc03-stu-mid-dg090.wav"), 6.0, 5.0, 16000.0);
    ASSERT_GT (speech.getNumSamples(), 40000);

    const auto none = [] (double) { return 0.0; };
    const auto drift = [] (double t) { return 0.0011 + 0.0005 * t; };
    const auto walk = [] (double t) { return 0.004 + 0.002 * std::sin (2.0 * t); };
    const auto far = [] (double t) { return 0.035 + 0.001 * t; };

    struct Case
    {
        const char* name;
        std::vector<ClipPtr> primaries;
        ClipPtr target;
        AnalysisSettings settings;
        uint64_t digest;
    };

    const auto boomAt = [&] (double rate) { return makeClip (render (speech, rate, 1, none, 1.0f, 11), rate, 0.0, "Boom"); };
    const auto lavAt = [&] (double rate, int channels, std::function<double (double)> delay, float gain)
    { return makeClip (render (speech, rate, channels, delay, gain, 12), rate, 0.0, "Lav"); };
    // two primaries that overlap in the middle of the take
    const auto pairAt = [&] (double rate)
    {
        const auto whole = render (speech, rate, 1, none, 1.0f, 13);
        const int half = whole.getNumSamples() / 2, extra = (int) (0.4 * rate);
        Audio first (1, half + extra), second (1, whole.getNumSamples() - half + extra);
        first.copyFrom (0, 0, whole, 0, 0, first.getNumSamples());
        second.copyFrom (0, 0, whole, 0, half - extra, second.getNumSamples());
        return std::vector<ClipPtr> { makeClip (first, rate, 0.0, "Boom A"), makeClip (second, rate, (half - extra) / rate, "Boom B") };
    };

    const std::vector<Case> cases {
        { "48 kHz stereo, dynamic, 20 ms", { boomAt (48000.0) }, lavAt (48000.0, 2, drift, 0.8f), { 20.0, false, 0 }, 0x29afac8ba94609c4ull },
        { "48 kHz stereo, phase, 20 ms", { boomAt (48000.0) }, lavAt (48000.0, 2, drift, 0.8f), { 20.0, true, 0 }, 0x206792b62e82d134ull },
        { "48 kHz mono, dynamic, 10 ms", { boomAt (48000.0) }, lavAt (48000.0, 1, walk, 0.7f), { 10.0, false, 0 }, 0x4ce18564b6f4bdfeull },
        { "48 kHz mono, phase, 10 ms, retain", { boomAt (48000.0) }, lavAt (48000.0, 1, walk, 0.7f), { 10.0, true, 1 }, 0xe10ae5322343ee02ull },
        { "44.1 kHz mono, phase, 50 ms", { boomAt (44100.0) }, lavAt (44100.0, 1, far, 0.9f), { 50.0, true, 0 }, 0x485e3592e7e21fd1ull },
        { "44.1 kHz stereo, dynamic, 50 ms, inverted", { boomAt (44100.0) }, lavAt (44100.0, 2, drift, -0.8f), { 50.0, false, 0 }, 0x81eb6d8e9eaa8d8cull },
        { "96 kHz stereo, dynamic, 100 ms", { boomAt (96000.0) }, lavAt (96000.0, 2, far, 0.8f), { 100.0, false, 0 }, 0x68e2219d289e9b3bull },
        { "96 kHz mono, phase, 100 ms, invert", { boomAt (96000.0) }, lavAt (96000.0, 1, drift, -0.8f), { 100.0, true, -1 }, 0x2118cbddedd2c3cbull },
        { "48 kHz stereo, two primaries, phase, 20 ms", pairAt (48000.0), lavAt (48000.0, 2, drift, 0.8f), { 20.0, true, 0 }, 0x966a5ffdd761f2c3ull },
        { "48 kHz mono, two primaries, dynamic, 100 ms", pairAt (48000.0), lavAt (48000.0, 1, walk, 0.8f), { 100.0, false, 0 }, 0xa198c30588345f73ull },
        { "real close/mid pair (second look), dynamic", { makeClip (close, 16000.0, 0.0, "Boom") },
          makeClip (mid, 16000.0, 0.0, "Lav"), { 20.0, false, 0 }, 0x1d47d9f001d5c43cull },
        { "real close/mid pair (second look), phase", { makeClip (close, 16000.0, 0.0, "Boom") },
          makeClip (mid, 16000.0, 0.0, "Lav"), { 20.0, true, 0 }, 0x477c687730a2586aull },
        { "unrelated speech: refused", { boomAt (48000.0) }, makeClip (render (other, 48000.0, 2, none, 1.0f, 14), 48000.0),
          { 20.0, false, 0 }, 0xfe0292c042e3f489ull },
        { "delay beyond the range: refused", { boomAt (48000.0) }, lavAt (48000.0, 1, far, 0.8f), { 10.0, true, 0 }, 0x3c8efc96a4ede3d7ull },
        { "too short: refused", { boomAt (48000.0) }, makeClip (cut (render (speech, 48000.0, 1, none, 1.0f, 15), 0.0, 0.1, 48000.0), 48000.0),
          { 20.0, false, 0 }, 0xe9294cb9c1e01689ull },
        { "silent target: refused", { boomAt (48000.0) }, makeClip (noise (2, 144000, 1e-6f, 16), 48000.0), { 20.0, true, 0 }, 0xfe0292c042e3f489ull },
    };

    // The module's own Lua loops, with the native kernels taken away, give the same figures too.
    const auto withoutKernels = analysisModuleSource() + "\nC.set_kernels({})\nP.kernels = nil\n";

    const bool subset = subsetOnly();
    for (size_t k = 0; k < cases.size(); ++k)
    {
        if (subset && k % 3 != 0)
            continue;
        const auto& c = cases[k];
        SCOPED_TRACE (c.name);
        std::atomic<bool> cancel { false };
        const auto result = runAnalysis (c.primaries, c.target, c.settings, cancel, nullptr);
        // (12 and 13 are refused after the pooled look)
        if (! subset && (k == 0 || k == 1 || k == 8 || k == 11 || k == 12 || k == 13))
        {
            const auto plain = runAnalysisWithModule (withoutKernels, c.primaries, c.target, c.settings, cancel, nullptr);
            EXPECT_EQ (overall (checksums (plain)), overall (checksums (result))) << "case " << k << ": the Lua loops differ";
        }
        const auto sums = checksums (result);
        juce::String detail;
        for (const auto& [name, value] : sums)
            detail << name << " " << juce::String::toHexString ((juce::int64) value) << "\n";
        const auto digest = overall (sums);
       #if defined(__linux__)
        // Recorded with glibc's math library; other libraries round some functions differently.
        EXPECT_EQ (digest, c.digest) << "case " << k << ": 0x" << juce::String::toHexString ((juce::int64) digest)
                                     << "ull\naccepted by '" << result.accepted_by << "', error '" << result.error
                                     << "', confidence " << result.confidence << "\n" << detail;
       #endif
    }
}
