// The continuous timing tracker P.track, driven through the real script host: on real clips
// through the host's readers, and on readers that choose each window's content by its centre,
// which place accepted, rejected and quiet windows exactly.

#include "ScriptFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double rate = 16000.0;

const juce::String prelude = R"lua(
cfg = { search_ms = 20, time_hop = 0.02, max_delay_slew = 0.01, hp = 70, gate_db = -48, exclude_clipped = true }

function noise(n, seed)
  math.randomseed(seed)
  local x = {}
  for i = 1, n do x[i] = math.random() - 0.5 end
  return x
end

-- Readers whose windows are made by their centre: kindAt(centre, count) gives the window's kind
-- and the target's delay in samples. "shared": the target is the primary delayed; "other":
-- both active but unrelated; "quiet": both silent; "clipped": shared, with four target samples
-- at full scale; "periodic": shared noise repeating every 52 samples (equal peaks every 52 lags).
function scheduled(kindAt)
  local base, other = noise(120000, 1), noise(120000, 2)
  local function reader(isTarget)
    return function(time, count, rate)
      local kind, delay = kindAt(time + count / rate / 2, count)
      local first = math.floor(time * rate + 0.5) + 2000
      local out = {}
      for i = 1, count do
        local k = first + i
        local v
        if kind == "quiet" then v = 0.0
        elseif kind == "periodic" then v = base[(isTarget and k - delay or k) % 52 + 1]
        elseif not isTarget then v = base[k]
        elseif kind == "other" then v = other[k]
        else v = base[k - delay] end
        if kind == "clipped" and isTarget and i % 500 == 0 then v = 1.0 end
        out[i] = v
      end
      return out
    end
  end
  return reader(false), reader(true)
end

function track(readx, ready, finish, sign, search, progress)
  local c = {}
  for k, v in pairs(cfg) do c[k] = v end
  c.search_ms = search or 20
  return P.track(readx, ready, 0, finish, 16000, c, sign or 1, progress)
end

-- Flattens a track table: confidence, coverage, window, hop, slew, #points, #measured, then
-- time, delay, corr (-1 when absent) of every point, then time, delay, corr, silence_gap of every
-- measured point.
function flat(r)
  local out = { r.confidence, r.coverage, r.window, r.hop, r.slew, #r.points, #r.measured }
  for _, p in ipairs(r.points) do
    out[#out + 1] = p.time; out[#out + 1] = p.delay; out[#out + 1] = p.corr or -1
  end
  for _, m in ipairs(r.measured) do
    out[#out + 1] = m.time; out[#out + 1] = m.delay; out[#out + 1] = m.corr
    out[#out + 1] = m.silence_gap and 1 or 0
  end
  return out
end
)lua";

struct Point { double time, delay, corr; };
struct Measured { double time, delay, corr; bool silenceGap; };

struct Track
{
    double confidence = 0, coverage = 0, window = 0, hop = 0, slew = 0;
    std::vector<Point> points;
    std::vector<Measured> measured;
};

Track unflatten (const std::vector<double>& v)
{
    Track t;
    if (v.size() < 7)
    {
        ADD_FAILURE() << "no track";
        return t;
    }
    t.confidence = v[0]; t.coverage = v[1]; t.window = v[2]; t.hop = v[3]; t.slew = v[4];
    const auto points = (size_t) v[5], measured = (size_t) v[6];
    if (v.size() != 7 + 3 * points + 4 * measured)
    {
        ADD_FAILURE() << "malformed track";
        return t;
    }
    size_t i = 7;
    for (size_t p = 0; p < points; ++p, i += 3)
        t.points.push_back ({ v[i], v[i + 1], v[i + 2] });
    for (size_t m = 0; m < measured; ++m, i += 4)
        t.measured.push_back ({ v[i], v[i + 1], v[i + 2], v[i + 3] != 0.0 });
    return t;
}

const juce::String tooFewWindows = "Continuous timing found fewer than three reliable local speech windows. "
                                   "Try a clearer shared-speech range.";

juce::AudioBuffer<float> silence (int samples)
{
    juce::AudioBuffer<float> buffer (1, samples);
    buffer.clear();
    return buffer;
}

/** A fixture over a primary and a target at 16 kHz, so that the host's readers return the
    clips' own samples. */
struct Clips
{
    Clips (juce::AudioBuffer<float> primary, juce::AudioBuffer<float> target)
        : script ({ makeClip (std::move (primary), rate) }, makeClip (std::move (target), rate))
    {
    }

    /** Tracks the whole target with the host's readers. */
    juce::String run (const juce::String& arguments)
    {
        return script.run (prelude + "track(readPrimary, readTarget, " + arguments + ")");
    }

    Track track (const juce::String& arguments)
    {
        return unflatten (script.numbers (prelude + "return flat(track(readPrimary, readTarget, " + arguments + "))"));
    }

    ScriptFixture script;
};

Track scheduledTrack (const juce::String& kindAt, double finish)
{
    Clips clips (silence (16), silence (16));   // the readers are the test's own
    return unflatten (clips.script.numbers (prelude + "local x, y = scheduled(" + kindAt + ") return flat(track(x, y, "
                                            + num (finish) + "))"));
}

TEST (TimingTracker, TooShortASpanFailsWithTheWindowLength)
{
    // 16 kHz, 20 ms: a 2048-sample (0.128 s) window.
    const struct { int samples; const char* message; } cases[] = {
        { 1920, "Continuous timing needs at least 0.13 s of overlapping audio." },   // 0.12 s
        { 2047, "Continuous timing needs at least 0.13 s of overlapping audio." },
        { 2048, nullptr },   // exactly one window: passes the length check, then finds one window
    };
    for (const auto& c : cases)
    {
        auto audio = noise (1, c.samples, 0.5f, 3);
        Clips clips (audio, delayed (audio, 8));
        const auto error = clips.run (juce::String (c.samples) + " / 16000");
        EXPECT_EQ (moduleMessage (error), c.message != nullptr ? juce::String (c.message) : tooFewWindows) << c.samples;
    }

    // At ±100 ms the window is 8192 samples.
    auto audio = noise (1, 8000, 0.5f, 3);
    Clips clips (audio, audio);
    EXPECT_EQ (moduleMessage (clips.run ("0.5, 1, 100")),
               "Continuous timing needs at least 0.51 s of overlapping audio.");
}

TEST (TimingTracker, WindowFollowsRateAndRange)
{
    // Window = pow2(max(0.128 sr, 3.1 sr range)) samples; a span of 1.5 s of shared noise 16
    // samples late; a span just under one window fails with its length.
    const struct { double sr; int rangeMs; int window; const char* tooShort; } cases[] = {
        { 16000, 10, 2048, "0.13" }, { 16000, 50, 4096, "0.26" }, { 16000, 100, 8192, "0.51" },
        { 8000, 20, 1024, "0.13" }, { 11025, 50, 2048, "0.19" },
    };
    for (const auto& c : cases)
    {
        Clips clips (silence (16), silence (16));
        const auto r = clips.script.numbers (prelude + juce::String::formatted (R"lua(
            local x, y = scheduled(function() return "shared", 16 end)
            local c = C.copy(cfg)
            c.search_ms = %d
            local r = P.track(x, y, 0, 1.5, %.17g, c, 1)
            return { r.window, r.measured[1].delay, r.measured[#r.measured].delay, #r.measured }
        )lua", c.rangeMs, c.sr));
        ASSERT_EQ (r.size(), 4u) << c.sr << " " << c.rangeMs;
        EXPECT_NEAR (r[0], c.window / c.sr, 1e-15) << c.sr << " " << c.rangeMs;
        EXPECT_NEAR (r[1] * c.sr, 16.0, 0.01) << c.sr << " " << c.rangeMs;
        EXPECT_NEAR (r[2] * c.sr, 16.0, 0.01) << c.sr << " " << c.rangeMs;
        EXPECT_GT (r[3], 10.0) << c.sr << " " << c.rangeMs;

        const auto error = clips.script.run (prelude + juce::String::formatted (R"lua(
            local x, y = scheduled(function() return "shared", 16 end)
            local c = C.copy(cfg)
            c.search_ms = %d
            P.track(x, y, 0, %.17g, %.17g, c, 1)
        )lua", c.rangeMs, (c.window - 1) / c.sr, c.sr));
        EXPECT_EQ (moduleMessage (error), "Continuous timing needs at least " + juce::String (c.tooShort)
                                              + " s of overlapping audio.") << c.sr << " " << c.rangeMs;
    }
}

TEST (TimingTracker, NeedsThreeAcceptedWindows)
{
    // Noise in the first `frames` 20 ms frames of the primary only, then silence: windows
    // (starting every 320 samples) are active while four of their frames hold noise, so 5 frames
    // give two accepted windows and 6 give three.
    for (int frames : { 5, 6 })
    {
        auto primary = noise (1, 16000, 0.5f, 4);
        primary.clear (320 * frames, 16000 - 320 * frames);
        Clips clips (primary, delayed (primary, 8));
        if (frames == 5)
        {
            EXPECT_EQ (moduleMessage (clips.run ("1.0")), tooFewWindows);
        }
        else
        {
            const auto t = clips.track ("1.0");
            ASSERT_EQ (t.measured.size(), 3u);
            EXPECT_NEAR (t.measured[0].time, 0.064, 1e-9);
            EXPECT_NEAR (t.measured[2].time, 0.104, 1e-9);
            for (const auto& m : t.measured)
                EXPECT_NEAR (m.delay * rate, 8.0, 0.05);
        }
    }
}

TEST (TimingTracker, FollowsSpeechDelayedByTwoMilliseconds)
{
    double speechRate = 0.0;
    auto speech = readWav (testData ("speech/arctic_a0010.wav"), &speechRate);
    ASSERT_EQ (speechRate, rate);
    ASSERT_GT (speech.getNumSamples(), 16000);
    const double duration = speech.getNumSamples() / rate;

    // Target 32 samples (2 ms) later, earlier, or in step.
    for (int shift : { 32, -32, 0 })
    {
        Clips clips (shift < 0 ? delayed (speech, -shift) : speech, shift > 0 ? delayed (speech, shift) : speech);
        const auto t = clips.track (num (duration));
        ASSERT_GE (t.measured.size(), 20u) << shift;
        EXPECT_GT (t.confidence, 99.0) << shift;
        EXPECT_LE (t.confidence, 100.0) << shift;
        EXPECT_GT (t.coverage, 0.5) << shift;
        EXPECT_LE (t.coverage, 1.0) << shift;
        EXPECT_NEAR (t.window, 0.128, 1e-12);
        EXPECT_NEAR (t.hop, 0.02, 1e-12);
        EXPECT_NEAR (t.slew, 0.01, 1e-12);

        ASSERT_GE (t.points.size(), t.measured.size() + 2);
        EXPECT_EQ (t.points.front().time, 0.0);
        EXPECT_NEAR (t.points.back().time, duration, 1e-12);
        for (size_t i = 0; i < t.points.size(); ++i)
        {
            EXPECT_NEAR (t.points[i].delay, shift / rate, 1e-5) << shift << " point " << i;
            if (i > 0)
            {
                EXPECT_GT (t.points[i].time, t.points[i - 1].time);
            }
        }
        // The end points carry no correlation; measured points keep theirs.
        EXPECT_EQ (t.points.front().corr, -1.0);
        EXPECT_EQ (t.points.back().corr, -1.0);
        for (const auto& m : t.measured)
            EXPECT_GT (m.corr, 0.9);
    }
}

TEST (TimingTracker, RejectsPeaksAtTheEdgeOfTheRange)
{
    // ±10 ms: L = 160, and a best lag of L - 2 = 158 or beyond is never accepted, even at a
    // correlation of 1.
    for (int shift : { 157, 159, 160, 170, -157, -159 })
    {
        auto primary = noise (1, 16000, 0.5f, 5);
        Clips clips (shift > 0 ? primary : delayed (primary, -shift), shift > 0 ? delayed (primary, shift) : primary);
        if (std::abs (shift) < 158)
        {
            const auto t = clips.track ("1.0, 1, 10");
            ASSERT_FALSE (t.measured.empty());
            EXPECT_NEAR (t.measured.front().delay * rate, shift, 0.05);
            EXPECT_GT (t.measured.front().corr, 0.99);
        }
        else
        {
            EXPECT_EQ (moduleMessage (clips.run ("1.0, 1, 10")), tooFewWindows) << shift;
        }
    }
}

TEST (TimingTracker, HoldsTheDelayAcrossGaps)
{
    // Accepted windows with a 1 ms delay until the centre 0.5 s, a gap, then 2 ms. Windows are
    // centred at 0.064 + 0.02 i, so the last early frame is at 0.484.
    const struct { const char* name; const char* gap; double next; bool hold; } cases[] = {
        { "0.32 s of rejected windows", R"lua(c < 0.8 and "other")lua", 0.804, false },
        { "0.32 s with three quiet windows", R"lua(c < 0.56 and "quiet" or c < 0.8 and "other")lua", 0.804, true },
        { "0.32 s with two quiet windows", R"lua(c < 0.54 and "quiet" or c < 0.8 and "other")lua", 0.804, false },
        { "quiet windows then clipped ones", R"lua(c < 0.56 and "quiet" or c < 0.8 and "clipped")lua", 0.804, true },
        { "0.62 s of rejected windows", R"lua(c < 1.1 and "other")lua", 1.104, true },
        { "0.08 s with three quiet windows", R"lua(c < 0.56 and "quiet")lua", 0.564, false },
    };
    for (const auto& c : cases)
    {
        const auto t = scheduledTrack (juce::String (R"lua(function(c)
            if c < 0.5 then return "shared", 16 end
            local kind = )lua") + c.gap + R"lua(
            if kind then return kind, 32 end
            return "shared", 32
        end)lua", 1.5);

        // the last frame before the gap and the first after it
        size_t after = 0;
        while (after < t.points.size() && t.points[after].time < c.next - 1e-9)
            ++after;
        ASSERT_LT (after, t.points.size()) << c.name;
        ASSERT_GE (after, 2u) << c.name;
        EXPECT_NEAR (t.points[after].time, c.next, 1e-9) << c.name;

        const auto& before = t.points[after - (c.hold ? 3 : 1)];
        EXPECT_NEAR (before.time, 0.484, 1e-9) << c.name;
        EXPECT_NEAR (before.delay, 0.001, 1e-6) << c.name;

        int holds = 0;
        for (const auto& p : t.points)
            holds += p.corr == 0.0 ? 1 : 0;
        EXPECT_EQ (holds, c.hold ? 2 : 0) << c.name;

        if (c.hold)
        {
            // A hold would leave the new delay 0.2 ms a hop to slew in after the pause; the
            // windows settle on both sides, so the curve holds the last delay into the gap and
            // takes the new one 1 ms later, before the next frame.
            const auto& held = t.points[after - 2];
            const auto& jumped = t.points[after - 1];
            EXPECT_EQ (held.corr, 0.0) << c.name;
            EXPECT_GE (held.time, 0.484) << c.name;
            EXPECT_LE (held.time, c.next - 0.001 + 1e-9) << c.name;
            EXPECT_EQ (held.delay, before.delay) << c.name;
            EXPECT_NEAR (jumped.time, held.time + 0.001, 1e-9) << c.name;
            EXPECT_NEAR (jumped.delay, 0.002, 1e-6) << c.name;
            EXPECT_EQ (t.points[after].delay, jumped.delay) << c.name;
        }
        else if (c.next - 0.484 > 0.25)
        {
            EXPECT_NEAR (t.points[after].delay, 0.002, 1e-6) << c.name;
        }
        else
        {
            // Without a hold the slew bound still applies over the gap: 0.08 s at 10 ms/s.
            EXPECT_NEAR (t.points[after].delay - before.delay, 0.0008, 1e-12) << c.name;
        }

        const auto gapFrame = std::find_if (t.measured.begin(), t.measured.end(),
                                            [&] (const Measured& m) { return std::abs (m.time - c.next) < 1e-9; });
        ASSERT_NE (gapFrame, t.measured.end()) << c.name;
        EXPECT_EQ (gapFrame->silenceGap, juce::String (c.gap).contains ("c < 0.56 and \"quiet\"")) << c.name;
    }
}

/** The delay of a tracked curve at time t, straight lines between its points. */
double delayOf (const Track& t, double time)
{
    std::vector<DelayPoint> points;
    for (const auto& p : t.points)
        points.push_back ({ p.time, p.delay });
    return delayAt (points, time);
}

TEST (TimingTracker, BoundsTheSlewOfAMovingDelayAndJumpsWhereBothSidesSettle)
{
    // The delay climbs 4 samples (0.25 ms) per 20 ms frame from 0.5 s to 0.74 s, 12.5 ms/s: no
    // two frames agree, so the curve climbs 0.2 ms per frame, never faster.
    {
        const auto t = scheduledTrack (R"lua(function(c)
            if c < 0.5 then return "shared", 16 end
            if c < 0.74 then return "shared", 16 + 4 * math.floor((c - 0.5) / 0.02 + 0.5) end
            return "shared", 64
        end)lua", 1.2);
        double fastest = 0.0;
        for (size_t i = 1; i < t.points.size(); ++i)
            if (t.points[i].time > t.points[i - 1].time)
                fastest = std::max (fastest, (t.points[i].delay - t.points[i - 1].delay) / (t.points[i].time - t.points[i - 1].time));
        EXPECT_NEAR (fastest, 0.01, 1e-9);
        EXPECT_NEAR (delayOf (t, 1.15), 0.004, 1e-6);
    }

    // A step from 1 ms to 3 ms at 0.5 s, and the same step after 0.1 s of silence (too short a
    // gap for the slew bound to cross 2 ms): the windows settle on both sides, so the curve jumps
    // where the step is (short pieces find it), or in the middle of the silence; every point
    // away from the jump keeps its own side's delay.
    const struct { const char* name; const char* gap; double jump; } cases[] = {
        { "no pause", "false", 0.5 },
        { "0.1 s of silence", R"lua(c < 0.6 and "quiet")lua", 0.55 },
    };
    for (const auto& c : cases)
    {
        const auto t = scheduledTrack (juce::String (R"lua(function(c)
            if c < 0.5 then return "shared", 16 end
            local kind = )lua") + c.gap + R"lua(
            if kind then return kind, 48 end
            return "shared", 48
        end)lua", 1.2);
        EXPECT_NEAR (delayOf (t, c.jump - 0.02), 0.001, 1e-6) << c.name;
        EXPECT_NEAR (delayOf (t, c.jump + 0.02), 0.003, 1e-6) << c.name;
        for (const auto& p : t.points)
            if (std::abs (p.time - c.jump) > 0.02)
            {
                EXPECT_NEAR (p.delay, p.time < c.jump ? 0.001 : 0.003, 1e-6) << c.name << " " << p.time;
            }
    }
}

TEST (TimingTracker, PolarityChoosesPeaksOrTroughs)
{
    // The target holds the primary 8 samples later at 0.9 and, inverted, 40 samples earlier at
    // 0.8: a strong positive peak at lag 8 and a weaker trough at lag -40.
    auto primary = noise (1, 32000, 0.5f, 6);
    juce::AudioBuffer<float> target (1, 32000);
    target.clear();
    for (int i = 0; i < 32000; ++i)
        target.setSample (0, i, (i >= 8 ? 0.9f * primary.getSample (0, i - 8) : 0.0f)
                                    - (i + 40 < 32000 ? 0.8f * primary.getSample (0, i + 40) : 0.0f));
    Clips clips (primary, target);

    for (int sign : { 1, -1 })
    {
        const auto t = clips.track ("2.0, " + juce::String (sign));
        ASSERT_GE (t.measured.size(), 50u) << sign;
        for (const auto& m : t.measured)
            EXPECT_NEAR (m.delay * rate, sign > 0 ? 8.0 : -40.0, 0.1) << sign << " at " << m.time;
    }
}

TEST (TimingTracker, RetriesAmbiguousWindowsOverTwiceTheLength)
{
    // Every 2048-sample window is periodic (equal peaks 52 lags apart, no prominence); every
    // 4096-sample window holds a clean 20-sample delay. Only windows whose long read fits in
    // 0 .. 1 s (centres 0.144 to 0.864) are accepted, with the long window's delay.
    const auto t = scheduledTrack (R"lua(function(c, count)
        if count == 2048 then return "periodic", 8 end
        return "shared", 20
    end)lua", 1.0);
    ASSERT_FALSE (t.measured.empty());
    EXPECT_NEAR (t.measured.front().time, 0.144, 1e-9);
    EXPECT_NEAR (t.measured.back().time, 0.864, 1e-9);
    EXPECT_EQ (t.measured.size(), 37u);
    for (const auto& m : t.measured)
        EXPECT_NEAR (m.delay * rate, 20.0, 0.01) << m.time;

    // Without a clean long window nothing is accepted.
    Clips clips (silence (16), silence (16));
    EXPECT_EQ (moduleMessage (clips.script.run (prelude + R"lua(
        local x, y = scheduled(function() return "periodic", 8 end)
        track(x, y, 1.0)
    )lua")), tooFewWindows);
}

TEST (TimingTracker, ReportsProgressPerWindowAndStopsWhenCancelled)
{
    auto primary = noise (1, 16000, 0.5f, 7);
    Clips clips (primary, delayed (primary, 8));

    // 1 s at 16 kHz: windows centred 0.064 .. 0.924 (44 of them), each reported after its
    // three transforms.
    EXPECT_EQ (clips.script.string (prelude + R"lua(
        local labels = {}
        track(readPrimary, readTarget, 1.0, 1, 20, function(label) labels[#labels + 1] = label end)
        local tracking, transforms = 0, 0
        for _, l in ipairs(labels) do
          if l:find("^Tracking speech") then tracking = tracking + 1 elseif l == "FFT" then transforms = transforms + 1 end
        end
        return table.concat({ labels[1], labels[2], labels[3], labels[4], labels[#labels], tracking, transforms }, "|")
    )lua"), "FFT|FFT|FFT|Tracking speech 0.06 / 1.00 s|Tracking speech 0.92 / 1.00 s|44|132");

    clips.script.cancelFlag() = true;
    EXPECT_EQ (moduleMessage (clips.run ("1.0, 1, 20, progress")), "Cancelled");
}

} // namespace
