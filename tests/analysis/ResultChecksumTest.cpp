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
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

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

/** The samples of a clip handed out a few at a time, as a long take's file hands them out; the
    clip's buffer is left empty. failAfter > 0 makes each reader fail from its failAfter-th read. */
struct BlockSource : ClipSource
{
    BlockSource (Audio samples, int block, int failAfter = 0) : audio (std::move (samples)), block (block), failAfter (failAfter) {}

    int numChannels() const override { return audio.getNumChannels(); }
    int numFrames() const override { return audio.getNumSamples(); }
    int blockFrames() const override { return block; }

    std::unique_ptr<ClipBlockReader> open() const override
    {
        struct Reader : ClipBlockReader
        {
            const BlockSource& source;
            int reads = 0;
            explicit Reader (const BlockSource& s) : source (s) {}
            bool read (Audio& into, int first, int count) override
            {
                if (source.failAfter > 0 && ++reads >= source.failAfter)
                    return false;
                for (int ch = 0; ch < into.getNumChannels(); ++ch)
                    into.copyFrom (ch, 0, source.audio, ch, first, count);
                return true;
            }
        };
        return std::make_unique<Reader> (*this);
    }

    Audio audio;
    int block, failAfter;
};

/** The same clip with its samples behind a BlockSource. */
ClipPtr readByBlocks (const ClipPtr& clip, int block, int failAfter = 0)
{
    auto copy = std::make_shared<Clip> (*clip);
    copy->source = std::make_shared<BlockSource> (clip->audio, block, failAfter);
    copy->audio = {};
    return copy;
}

/** A sink that keeps what it is given, to hand it back and to compare it. failAt >= 0 refuses
    the write that would take the output past that frame. */
struct KeptOutput : RenderSink
{
    explicit KeptOutput (int failAt = -1) : failAt (failAt) {}

    bool write (const Audio& block, int count) override
    {
        if (failAt >= 0 && frames + count > failAt)
            return false;
        kept.setSize (block.getNumChannels(), frames + count, true);
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            kept.copyFrom (ch, frames, block, ch, 0, count);
        frames += count;
        return true;
    }

    bool read (Audio& into, int first, int count) override
    {
        ++readsBack;
        if (first < 0 || first + count > frames)
            return false;
        for (int ch = 0; ch < into.getNumChannels(); ++ch)
            into.copyFrom (ch, 0, kept, ch, first, count);
        return true;
    }

    Audio kept;
    int frames = 0, failAt, readsBack = 0;
};

/** A signal store that keeps its values in a vector and hands them to readers of a small, odd
    block, counting the reads. failAppend refuses the values (a full disk); failReadAfter > 0
    fails every read from the failReadAfter-th on. */
struct KeptSignal : SignalStore
{
    KeptSignal (size_t block, bool failAppend = false, int failReadAfter = 0)
        : block (block), failAppend (failAppend), failReadAfter (failReadAfter) {}

    bool append (const double* v, size_t count) override
    {
        if (failAppend)
            return false;
        values.insert (values.end(), v, v + count);
        return true;
    }

    bool read (size_t first, size_t count, double* into) override
    {
        if (++*reads >= failReadAfter && failReadAfter > 0)
            return false;
        if (first + count > values.size())
            return false;
        std::copy (values.begin() + (std::ptrdiff_t) first, values.begin() + (std::ptrdiff_t) (first + count), into);
        return true;
    }

    size_t readerBlock() const override { return block; }

    std::vector<double> values;
    size_t block;
    bool failAppend;
    int failReadAfter;
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>> (0);   // outlives the store
};

/** Stores of block for every signal of a run, the reads of each counted in made. */
SignalStores keptSignals (size_t block, std::vector<std::shared_ptr<std::atomic<int>>>& made, std::mutex& lock)
{
    return [block, &made, &lock]() -> std::unique_ptr<SignalStore>
    {
        auto store = std::make_unique<KeptSignal> (block);
        const std::lock_guard<std::mutex> guard (lock);
        made.push_back (store->reads);
        return store;
    };
}

struct Case
{
    const char* name;
    std::vector<ClipPtr> primaries;
    ClipPtr target;
    AnalysisSettings settings;
    uint64_t digest;
};

/** The table of recorded cases. */
void checksumCases (std::vector<Case>& cases)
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

    cases = {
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
}

} // namespace

TEST (ResultChecksums, EveryFigureOfEveryCaseIsTheRecordedOne)
{
    std::vector<Case> cases;
    ASSERT_NO_FATAL_FAILURE (checksumCases (cases));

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

/** The result of copy of case k has the recorded figures (elsewhere than on Linux, whose
    libraries recorded them: those of the engine given the whole clips). */
static void expectRecordedFigures (const Case& c, size_t k, int copy, const AlignmentResult& result)
{
    const auto digest = overall (checksums (result));
   #if defined(__linux__)
    EXPECT_EQ (digest, c.digest) << "case " << k << ", copy " << copy << ": accepted by '" << result.accepted_by
                                 << "', error '" << result.error << "'";
   #else
    std::atomic<bool> cancel { false };
    EXPECT_EQ (digest, overall (checksums (runAnalysis (c.primaries, c.target, c.settings, cancel, nullptr)))) << "case " << k << ", copy " << copy;
   #endif
}

// A long take is read by blocks from its file and written out as it is rendered, and two tracks
// of a take analysed at once share the primary's mixdown; the figures and the corrected samples
// are the recorded ones all the same. Blocks of odd, small sizes make every reader move its block
// many times, forwards and back, and cross a block edge inside each read.
TEST (ResultChecksums, ClipsReadByBlocksAndRenderedIntoASinkGiveTheRecordedFigures)
{
    std::vector<Case> cases;
    ASSERT_NO_FATAL_FAILURE (checksumCases (cases));

    const bool subset = subsetOnly();
    for (size_t k = 0; k < cases.size(); ++k)
    {
        if (subset && k % 3 != 1)
            continue;
        const auto& c = cases[k];
        SCOPED_TRACE (c.name);
        const int block = k % 2 == 0 ? 777 : 4099;
        std::vector<ClipPtr> primaries;
        for (const auto& primary : c.primaries)
            primaries.push_back (readByBlocks (primary, block + 200));

        // Two copies of the target at once, as two tracks of one take.
        PrimarySignalShare share;
        KeptOutput outputs[2];
        AlignmentResult results[2];
        std::atomic<bool> cancel { false };
        const auto analyse = [&] (int copy)
        { results[copy] = runAnalysisInto (outputs[copy], &share, primaries, readByBlocks (c.target, block + copy), c.settings, cancel, nullptr); };
        std::thread other (analyse, 1);
        analyse (0);
        other.join();

        for (int copy = 0; copy < 2; ++copy)
        {
            auto& result = results[copy];
            const auto& output = outputs[copy];
            EXPECT_EQ (result.rendered.getNumSamples(), 0) << "the take is never held whole";
            if (result.isAccepted())
            {
                ASSERT_EQ (output.frames, c.target->audio.getNumSamples());
                EXPECT_GT (output.readsBack, 0) << "the measured blocks are read back from the sink";
                result.rendered = output.kept;
            }
            expectRecordedFigures (c, k, copy, result);
        }
    }
}

// The signals at the analysis rate kept in stores, read back through small blocks of odd sizes
// (smaller than the longest windows, so a block also grows to a read), and the primary's shared by
// two tracks of a take read at once: the recorded figures all the same.
TEST (ResultChecksums, SignalsKeptInStoresGiveTheRecordedFigures)
{
    std::vector<Case> cases;
    ASSERT_NO_FATAL_FAILURE (checksumCases (cases));

    const bool subset = subsetOnly();
    for (size_t k = 0; k < cases.size(); ++k)
    {
        if (subset && k % 3 != 2)
            continue;
        const auto& c = cases[k];
        SCOPED_TRACE (c.name);
        const size_t block = k % 2 == 0 ? 613 : 5003;

        PrimarySignalShare share;
        KeptOutput outputs[2];
        AlignmentResult results[2];
        std::vector<std::shared_ptr<std::atomic<int>>> made;
        std::mutex lock;
        std::atomic<bool> cancel { false };
        const auto analyse = [&] (int copy)
        { results[copy] = runAnalysisInto (outputs[copy], &share, c.primaries, c.target, c.settings, cancel, nullptr, keptSignals (block, made, lock)); };
        std::thread other (analyse, 1);
        analyse (0);
        other.join();

        EXPECT_GE (made.size(), 3u) << "each target's signal and at least one primary's";
        for (const auto& reads : made)
            EXPECT_GT (reads->load(), 1) << "read back by blocks";
        for (int copy = 0; copy < 2; ++copy)
        {
            auto& result = results[copy];
            if (result.isAccepted())
                result.rendered = outputs[copy].kept;
            expectRecordedFigures (c, k, copy, result);
        }
    }
}

// A store that refuses the signal (a full disk) or stops giving it back fails the target with a
// message that says so, and nothing is accepted.
TEST (ResultChecksums, AFailingSignalStoreRefusesTheTarget)
{
    std::vector<Case> cases;
    ASSERT_NO_FATAL_FAILURE (checksumCases (cases));
    const auto& c = cases[0];   // accepted at the gate, 48 kHz stereo

    struct Failure
    {
        const char* name;
        bool failAppend;
        int failReadAfter;
        const char* error;
    };
    const Failure failures[] {
        { "refused when written", true, 0, "The audio at the analysis rate could not be kept on disk (is the disk full?)" },
        { "lost when read back", false, 40, "The audio could not be read again from its file" },
    };

    for (const auto& f : failures)
    {
        SCOPED_TRACE (f.name);
        KeptOutput output;
        std::atomic<bool> cancel { false };
        const auto result = runAnalysisInto (output, nullptr, c.primaries, c.target, c.settings, cancel, nullptr,
                                             [&f]() -> std::unique_ptr<SignalStore>
                                             { return std::make_unique<KeptSignal> (1000, f.failAppend, f.failReadAfter); });
        EXPECT_FALSE (result.isAccepted());
        EXPECT_TRUE (result.error.contains (f.error)) << result.error;
        EXPECT_EQ (result.rendered.getNumSamples(), 0);
    }
}

// A file that stops giving its samples, or an output that cannot be kept (a full disk), fails the
// target with a message that says so, and nothing is accepted.
TEST (ResultChecksums, AFailingSourceOrSinkRefusesTheTarget)
{
    std::vector<Case> cases;
    ASSERT_NO_FATAL_FAILURE (checksumCases (cases));
    const auto& c = cases[0];   // accepted at the gate, 48 kHz stereo

    struct Failure
    {
        const char* name;
        bool primaryFails, targetFails;
        int sinkFailsAt;
        const char* error;
    };
    const Failure failures[] {
        { "the target's file", false, true, -1, "The audio could not be read again from its file" },
        { "the primary's file", true, false, -1, "The audio could not be read again from its file" },
        { "the output", false, false, 100000, "The corrected audio could not be written (is the disk full?)" },
    };

    for (const auto& f : failures)
    {
        SCOPED_TRACE (f.name);
        KeptOutput output (f.sinkFailsAt);
        std::atomic<bool> cancel { false };
        const auto result = runAnalysisInto (output, nullptr, { readByBlocks (c.primaries[0], 5000, f.primaryFails ? 20 : 0) },
                                             readByBlocks (c.target, 5000, f.targetFails ? 20 : 0), c.settings, cancel, nullptr);
        EXPECT_FALSE (result.isAccepted());
        EXPECT_TRUE (result.error.contains (f.error)) << result.error;
        EXPECT_EQ (result.rendered.getNumSamples(), 0);
    }
}

// The analyses that ask for one key while it is made wait for it and get the same signal; one
// made while none holds it is made again, and a cancelled making leaves the next to make it.
TEST (PrimarySignalShare, MakesEachSignalOnceWhileItIsHeld)
{
    PrimarySignalShare share;
    const Clip boom;
    const PrimarySignalShare::Key key { { &boom }, 16000.0, 0.0, 100 }, other { { &boom }, 16000.0, 0.5, 100 };
    std::atomic<int> makes { 0 };
    const auto make = [&makes]
    {
        ++makes;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        auto signal = std::make_shared<AnalysisSignal>();
        for (int k = 0; k < 100; ++k)
            signal->push (1.0);
        return PrimarySignalShare::Signal (signal);
    };

    PrimarySignalShare::Signal signals[4];
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back ([&, i] { signals[i] = share.get (key, make); });
    for (auto& asker : askers)
        asker.join();
    EXPECT_EQ (makes.load(), 1);
    for (const auto& signal : signals)
        EXPECT_EQ (signal, signals[0]);

    EXPECT_NE (share.get (other, make), signals[0]);
    EXPECT_EQ (makes.load(), 2);

    for (auto& signal : signals)
        signal = nullptr;
    EXPECT_EQ (share.get (key, [] { return PrimarySignalShare::Signal(); }), nullptr);   // cancelled
    EXPECT_NE (share.get (key, make), nullptr);
    EXPECT_EQ (makes.load(), 3);
}
