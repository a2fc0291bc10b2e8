// The core module C of the analysis script (transforms, conditioning, correlation, peak
// picking, Welch spectra, spectral metrics), driven through the real script host.

#include "ScriptFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace crv;
using namespace crv::test;

namespace
{

// Helpers every chunk below may use: deterministic noise and a direct (time-domain)
// normalised cross-correlation to compare C.ncc against.
const juce::String prelude = R"lua(
function noise(n, seed)
  math.randomseed(seed)
  local x = {}
  for i = 1, n do x[i] = math.random() * 2 - 1 end
  return x
end
function shifted(x, d, gain)
  local y = {}
  for i = 1, #x do y[i] = (gain or 1) * (x[i - d] or 0.0) end
  return y
end
function direct_ncc(x, y, L)
  local n, curve = #x, {}
  for l = -L, L do
    local r, ex, ey = 0, 0, 0
    for k = math.max(1, 1 - l), math.min(n, n - l) do
      r = r + x[k] * y[k + l]
      ex = ex + x[k] * x[k]
      ey = ey + y[k + l] * y[k + l]
    end
    curve[l] = r / math.sqrt(math.max(1e-24, ex * ey))
  end
  return curve
end
-- C.ncc's algorithm step by step through the public transforms.
function plain_ncc(x, y, L)
  local n = #x
  local N = C.pow2(2 * n)
  local xr, xi = C.real_fft(x, N)
  local yr, yi = C.real_fft(y, N)
  for k = 1, N do
    xr[k], xi[k] = xr[k] * yr[k] + xi[k] * yi[k], xr[k] * yi[k] - xi[k] * yr[k]
  end
  local r = C.real_ifft(xr, xi)
  local px, py = { [0] = 0 }, { [0] = 0 }
  for k = 1, n do px[k], py[k] = px[k - 1] + x[k] * x[k], py[k - 1] + y[k] * y[k] end
  local curve = {}
  for l = -L, L do
    local a, b = math.max(1, 1 - l), math.min(n, n - l)
    local ex, ey = px[b] - px[a - 1], py[b + l] - py[a + l - 1]
    curve[l] = C.clamp(r[l >= 0 and l + 1 or N + l + 1] / math.sqrt(math.max(1e-24, ex * ey)), -1, 1)
  end
  return curve
end
function max_difference(a, b, from, to)
  local worst = 0
  for i = from, to do worst = math.max(worst, math.abs(a[i] - b[i])) end
  return worst
end
)lua";

// Runs Lua chunks in a script host that holds one second of different noise as primary and as
// target. GoogleTest builds a new fixture for each test, so globals set by a chunk, removed
// kernels or a raised cancel flag do not carry over to the next test.
class CoreModule : public ::testing::Test
{
protected:
    CoreModule()
        : script ({ makeClip (noise (1, 16000, 0.5f, 1), 16000.0) }, makeClip (noise (1, 16000, 0.5f, 2), 16000.0))
    {
    }

    // The prelude is put in front of every chunk, so its helper functions are defined again on
    // each call and a chunk may rely on them without an earlier one having run.
    double number (const juce::String& code) { return script.number (prelude + code); }
    std::vector<double> numbers (const juce::String& code) { return script.numbers (prelude + code); }
    juce::String run (const juce::String& code) { return script.run (prelude + code); }

    ScriptFixture script;
};

TEST_F (CoreModule, MedianAndPowerOfTwo)
{
    // An even count averages the two middle values: {9, -1, 5, -1} sorts to -1, -1, 5, 9 and gives
    // (-1 + 5) / 2 = 2. pow2 rounds up to a power of two and accepts fractions: 3.1 * 11025 * 50 /
    // 1000 = 1708.875 becomes 2048.
    const struct { const char* expression; double expected; } cases[] = {
        { "C.median({3, 1, 2})", 2.0 },
        { "C.median({4, 1, 3, 2})", 2.5 },
        { "C.median({})", 0.0 },
        { "C.median({-7})", -7.0 },
        { "C.median({9, -1, 5, -1})", 2.0 },
        { "C.pow2(2049)", 4096.0 },
        { "C.pow2(2048)", 2048.0 },
        { "C.pow2(0)", 1.0 },
        { "C.pow2(1)", 1.0 },
        { "C.pow2(3)", 4.0 },
        { "C.pow2(0.128 * 16000)", 2048.0 },
        { "C.pow2(3.1 * 11025 * 50 / 1000)", 2048.0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (number (juce::String ("return ") + c.expression), c.expected) << c.expression;

    // The median works on a copy.
    EXPECT_EQ (number ("local a = {3, 1, 2}; C.median(a); return a[1] * 100 + a[2] * 10 + a[3]"), 312.0);
}

TEST_F (CoreModule, RealFftMatchesTheDirectTransform)
{
    // These sizes are small enough for a direct sum over every pair of k and m, and 2 is the
    // shortest length real_fft accepts.
    for (int n : { 2, 4, 8, 64 })
    {
        // The loops count k and m from 0 as the formula does, while Lua arrays start at 1, hence
        // the + 1 on each access. Both output arrays must hold all n bins, including the mirrored
        // upper half; a wrong length returns -1, which the first expectation below catches.
        const auto error = number (juce::String::formatted (R"lua(
            local n = %d
            local x = noise(n, 3)
            local re, im = C.real_fft(x)
            local worst = 0
            for k = 0, n - 1 do
              local sr, si = 0, 0
              for m = 0, n - 1 do
                sr = sr + x[m + 1] * math.cos(-2 * math.pi * k * m / n)
                si = si + x[m + 1] * math.sin(-2 * math.pi * k * m / n)
              end
              worst = math.max(worst, math.abs(re[k + 1] - sr), math.abs(im[k + 1] - si))
            end
            return #re == n and #im == n and worst or -1
        )lua", n));
        EXPECT_GE (error, 0.0) << n;
        EXPECT_LT (error, 1e-12) << n;
    }
}

TEST_F (CoreModule, RealInverseRestoresTheSignal)
{
    for (int n : { 2, 4, 8, 1024, 4096, 65536 })
    {
        // real_ifft works in place: the signal is read back from re, the array that held the
        // spectrum. The imaginary array must come back as zeros too, so its largest leftover
        // counts as error.
        const auto error = number (juce::String::formatted (R"lua(
            local x = noise(%d, 4)
            local re, im = C.real_fft(x)
            C.real_ifft(re, im)
            local worst = max_difference(re, x, 1, #x)
            for k = 1, #im do worst = math.max(worst, math.abs(im[k])) end
            return worst
        )lua", n));
        EXPECT_LT (error, 1e-11) << n;
    }
}

TEST_F (CoreModule, RealFftPadsTruncatesAndHandsOutItsOwnArrays)
{
    // n beyond the signal reads zeros; n below it ignores the rest.
    EXPECT_EQ (number (R"lua(
        local a = C.real_fft({1, 2, 3}, 8)
        local b = C.real_fft({1, 2, 3, 0, 0, 0, 0, 0})
        local c = C.real_fft({1, 2, 3, 4, 5, 6}, 4)
        local d = C.real_fft({1, 2, 3, 4})
        return max_difference(a, b, 1, 8) + max_difference(c, d, 1, 4) + (#c == 4 and 0 or 1)
    )lua"), 0.0);

    // A second transform must not overwrite the spectrum of the first.
    EXPECT_EQ (number (R"lua(
        local a = C.real_fft({1, 0, 0, 0})
        local keep = C.copy(a)
        C.real_fft({0, 5, 0, 7})
        return max_difference(a, keep, 1, 4)
    )lua"), 0.0);
}

TEST_F (CoreModule, LengthAndSizeChecksFailWithTheirMessages)
{
    // A length of 1 is refused although it is a power of two. ncc needs equal lengths and an L
    // below the length, since at lag n no samples overlap: L = 3 fails for three samples. An
    // accumulator started with one segment size cannot take segments of another.
    const struct { const char* code; const char* message; } cases[] = {
        { "C.real_fft({1, 2, 3}, 6)", "Real FFT length must be a power of two" },
        { "C.real_fft({1})", "Real FFT length must be a power of two" },
        { "C.real_fft({1, 2, 3})", "Real FFT length must be a power of two" },
        { "C.real_ifft({1, 2, 3}, {0, 0, 0})", "Real inverse length must be a power of two" },
        { "C.ncc({1, 2, 3}, {1, 2}, 1)", "assertion failed!" },
        { "C.ncc({1, 2, 3}, {1, 2, 3}, 3)", "assertion failed!" },
        { "local x = noise(4096, 1); C.welch_add(C.welch_add(nil, x, x, 16000, 1024), x, x, 16000, 2048)",
          "assertion failed!" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (moduleMessage (run (c.code)), c.message) << c.code;
}

TEST_F (CoreModule, NccEqualsTheDirectCorrelation)
{
    // Odd and even lengths, the largest L, and the one-sample case that cannot be folded.
    const struct { int n, L; } cases[] = { { 37, 36 }, { 64, 20 }, { 1000, 320 }, { 2, 1 }, { 1, 0 }, { 3, 2 } };
    for (const auto& c : cases)
    {
        // y is half noise of its own plus x delayed by three samples, so longer inputs have a
        // clear peak at lag 3 along with values that are not trivially 0 or 1.
        const auto r = numbers (juce::String::formatted (R"lua(
            local x, y = noise(%d, 5), noise(%d, 6)
            for i = 1, #y do y[i] = 0.5 * y[i] + (x[i - 3] or 0) end
            local L = %d
            local curve = C.ncc(x, y, L)
            return { max_difference(curve, direct_ncc(x, y, L), -L, L), max_difference(curve, plain_ncc(x, y, L), -L, L) }
        )lua", c.n, c.n, c.L));
        ASSERT_EQ (r.size(), 2u);
        // The direct sum adds its products in another order, so it can agree only up to rounding.
        // The plain route below repeats the same steps and must match exactly.
        EXPECT_LT (r[0], 1e-12) << c.n << " " << c.L;
        // The same operations as the plain route, to the last bit.
        EXPECT_EQ (r[1], 0.0) << c.n << " " << c.L;
    }
}

TEST_F (CoreModule, NccOfAShiftedCopyPeaksAtItsLag)
{
    // shift: the target's delay in samples; gain -1 inverts it.
    const struct { int shift; double gain; } cases[] = { { 5, 1.0 }, { 5, -1.0 }, { -5, 1.0 }, { 0, -1.0 } };
    for (const auto& c : cases)
    {
        // The strongest lag is searched by magnitude so that inverted copies are found as well.
        // shifted fills the gap with zeros, but ncc normalises each lag over its overlap alone, so
        // the matching lag still reaches 1 or -1.
        const auto r = numbers (juce::String::formatted (R"lua(
            local x = readPrimary(0.25, 2048, 16000)
            local curve = C.ncc(x, shifted(x, %d, %g), 20)
            local best = 0
            for l = -20, 20 do
              if math.abs(curve[l]) > math.abs(curve[best]) then best = l end
            end
            local p = C.peaks(curve, 20, 16000)[1]
            return { best, curve[best], p.lag, p.value, p.sign }
        )lua", c.shift, c.gain));
        ASSERT_EQ (r.size(), 5u);
        EXPECT_EQ (r[0], c.shift);
        EXPECT_NEAR (r[1], c.gain, 1e-12);
        // peaks moves the lag by a parabola through its neighbours, so it may lie up to half a
        // sample from the whole lag. The value it reports is a magnitude, with the polarity kept
        // apart in sign.
        EXPECT_NEAR (r[2], c.shift, 0.5);
        EXPECT_NEAR (r[3], 1.0, 1e-12);
        EXPECT_EQ (r[4], c.gain);
    }
}

TEST_F (CoreModule, TrackerWindowRouteEqualsThePlainRoute)
{
    // The tracker's one-pass route must give C.activity's figures and
    // C.ncc(C.preprocess(x), C.preprocess(y)) to the last bit.
    const struct { int n, L; } cases[] = { { 2048, 320 }, { 4096, 320 }, { 2048, 682 }, { 1001, 17 }, { 33, 32 }, { 2, 1 }, { 1, 0 } };
    // The lengths include odd ones and windows of one and two samples, each with an L below its
    // length, as ncc demands.
    for (const auto& c : cases)
    {
        // Every 97th sample of y is set to full scale to give it clipped samples, and the two
        // signals use different gates so that mixing them up would show. The third result of
        // window_activity is passed on to window_ncc, so the activity calls must come first.
        const auto r = numbers (juce::String::formatted (R"lua(
            local x = readPrimary(0.1, %d, 16000)
            local y = shifted(x, 7, -0.5)
            for i = 1, #y, 97 do y[i] = 1.0 end
            local ax, cx, sx = C.window_activity(x, 16000, -48)
            local ay, cy, sy = C.window_activity(y, 16000, -30)
            local rx, ry = C.activity(x, 16000, { gate_db = -48 }), C.activity(y, 16000, { gate_db = -30 })
            local fused = C.window_ncc(x, y, sx, sy, 16000, 70, %d)
            local plain = C.ncc(C.preprocess(x, 16000, 70), C.preprocess(y, 16000, 70), %d)
            local same = 1
            for l = -%d, %d do if fused[l] ~= plain[l] then same = 0 end end
            return { same, ax - rx.activity, cx - rx.clipped, ay - ry.activity, cy - ry.clipped, ry.clipped }
        )lua", c.n, c.L, c.L, c.L, c.L));
        ASSERT_EQ (r.size(), 6u);
        EXPECT_EQ (r[0], 1.0) << c.n << " " << c.L;
        for (size_t i = 1; i < 5; ++i)
            EXPECT_EQ (r[i], 0.0) << c.n << " " << c.L << " figure " << i;
        // Makes sure y really had clipped samples; otherwise the equal clipping figures could both
        // be zero.
        EXPECT_GT (r[5], 0.0);
    }
}

TEST_F (CoreModule, PeaksPickRefineAndSeparate)
{
    // Curves over -10 .. 10 on a faint falling background 0.001 (10 - l), with bumps set on it.
    struct Peak { double lag, value, sign; };
    // The background is highest at lag -10, with 0.02, and so supplies the runner-up in several
    // cases. Refinement changes the lag but not the value: a vertex at 2.3 still reports the curve
    // at lag 2, 0.9 - 0.01 * 0.3^2 = 0.8991. The minimum distance is a time, not a lag count: 5
    // lags are 0.31 ms at 16 kHz and too close, but 0.63 ms at 8 kHz and far enough.
    const struct { const char* name; const char* curve; const char* call; std::vector<Peak> expected; } cases[] = {
        { "edge lag keeps its integer lag", "c[10] = 0.95", "C.peaks(c, 10, 16000)",
          { { 10, 0.95, 1 }, { -10, 0.02, 1 } } },
        { "parabola refines to its vertex",
          "for l = -10, 10 do c[l] = 0.9 - 0.01 * (l - 2.3)^2 end", "C.peaks(c, 10, 16000, 6, 1)",
          { { 2.3, 0.8991, 1 } } },
        { "a close lower peak is dropped at 16 kHz", "c[0] = 0.9; c[5] = 0.8", "C.peaks(c, 10, 16000)",
          { { 0, 0.9, 1 }, { -10, 0.02, 1 } } },
        { "and kept at 8 kHz", "c[0] = 0.9; c[5] = 0.8", "C.peaks(c, 10, 8000)",
          { { 0, 0.9, 1 }, { 5, 0.8, 1 }, { -10, 0.02, 1 } } },
        { "count limits the list", "c[0] = 0.9; c[5] = 0.8", "C.peaks(c, 10, 8000, 2)",
          { { 0, 0.9, 1 }, { 5, 0.8, 1 } } },
        { "polarity -1 ignores the strong positive peak", "c[-6] = 0.9; c[6] = -0.6", "C.peaks(c, 10, 16000, 6, -1)",
          { { 6, 0.6, -1 }, { -7.4989, -0.017, -1 } } },
        { "polarity 1 ignores the trough", "c[-6] = 0.9; c[6] = -0.6", "C.peaks(c, 10, 16000, 6, 1)",
          { { -6, 0.9, 1 }, { 7.4983, 0.003, 1 } } },
        { "without polarity a deeper trough wins", "c[-6] = 0.6; c[6] = -0.9", "C.peaks(c, 10, 16000)",
          { { 6, 0.9, -1 }, { -6, 0.6, 1 } } },
    };
    for (const auto& c : cases)
    {
        // The case's curve statement and its call to peaks are spliced into the chunk. Each peak
        // is returned as three numbers in a row, so peak i starts at index 3 * i.
        const auto r = numbers (juce::String (R"lua(
            local c = {}
            for l = -10, 10 do c[l] = 0.001 * (10 - l) end
            )lua") + c.curve + R"lua(
            local out = {}
            for _, p in ipairs()lua" + c.call + R"lua() do
              out[#out + 1] = p.lag; out[#out + 1] = p.value; out[#out + 1] = p.sign
            end
            return out
        )lua");
        ASSERT_EQ (r.size(), 3 * c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            // The lag tolerance allows for the faint slope of the background: around a bump of 0.9
            // at lag 0 the neighbours are 0.011 and 0.009, which pulls the vertex by about 0.0006
            // of a lag.
            EXPECT_NEAR (r[3 * i], c.expected[i].lag, 1e-3) << c.name << " peak " << i;
            EXPECT_NEAR (r[3 * i + 1], c.expected[i].value, 1e-12) << c.name << " peak " << i;
            EXPECT_EQ (r[3 * i + 2], c.expected[i].sign) << c.name << " peak " << i;
        }
    }
    // The edge lag is not refined at all.
    EXPECT_EQ (number ("local c = {} for l = -10, 10 do c[l] = 0.001 * (10 - l) end c[10] = 0.95 "
                       "return C.peaks(c, 10, 16000)[1].lag"), 10.0);
}

TEST_F (CoreModule, PoolingKernelsGiveTheLuaLoopsFiguresToTheLastBit)
{
    // The pooled look's slope search and pooled curves, native and by the module's own loops (the
    // kernels taken away), over noise curves with a peak that moves 4 lags per second: both
    // neighbours, one, none, uneven distances, and shifts beyond the lag range.
    const auto r = numbers (R"lua(
        local floor = math.floor
        local function curve(L, seed, at)
          math.randomseed(seed)
          local c = {}
          for l = -L, L do c[l] = (math.random() * 2 - 1) * 0.05 end
          if at ~= nil and at >= -L and at <= L then c[at] = 0.5 end
          return c
        end
        -- L, steps, dl, dr (nil: no neighbour on that side), motion, sr
        local cases = {
          { 320, 8, -0.5, 0.5, 0.001, 16000 },
          { 320, 11, -0.52, 0.26, 0.001, 16000 },
          { 17, 5, nil, 0.3, 0.001, 16000 },
          { 17, 5, -0.3, nil, 0.001, 16000 },
          { 17, 0, nil, nil, 0.001, 16000 },
          { 4, 6, -0.7, 0.7, 0.001, 16000 },
          { 160, 3, -0.26, 0.26, 0.001, 8000 },
        }
        local function run()
          local out = {}
          for i, c in ipairs(cases) do
            local L, steps, dl, dr = c[1], c[2], c[3], c[4]
            local c0 = curve(L, 10 * i, 0)
            local cl = dl and curve(L, 10 * i + 1, floor(4 * dl + 0.5)) or nil
            local cr = dr and curve(L, 10 * i + 2, floor(4 * dr + 0.5)) or nil
            local pa, pb, na, nb = C.pool_shifts(c0, cl, cr, L, steps, dl or 0, dr or 0, c[5], c[6])
            local figures = { pa, pb, na, nb }
            for _, s in ipairs({ { pa, pb, 1 }, { na, nb, -1 } }) do
              local pooled, mid, spread = C.pool_curve(c0, cl, cr, L, s[1], s[2], s[3])
              for l = -L, L do figures[#figures + 1] = pooled[l] end
              figures[#figures + 1] = mid
              figures[#figures + 1] = spread
            end
            out[i] = figures
          end
          return out
        end
        local native = run()
        C.set_kernels({})
        local plain = run()
        local result = { nativePoolShifts ~= nil and nativePoolCurve ~= nil and 1 or 0 }
        for i = 1, #cases do
          local same = #native[i] == #plain[i] and 1 or 0
          for k = 1, #native[i] do
            if native[i][k] ~= plain[i][k] or math.type(native[i][k]) ~= math.type(plain[i][k]) then same = 0 end
          end
          result[#result + 1] = same
        end
        -- the moving peak lines up at lag 0 in the first case
        for k = 1, 4 do result[#result + 1] = native[1][k] end
        return result
    )lua");
    // One flag for the kernels, seven case results and the four shifts of the first case make
    // twelve.
    ASSERT_EQ (r.size(), 12u);
    EXPECT_EQ (r[0], 1.0) << "the pooling kernels are installed";
    for (size_t i = 1; i < 8; ++i)
        EXPECT_EQ (r[i], 1.0) << "case " << i << ": the kernels differ from the Lua loops";
    // The neighbours half a second away have their peaks at lags -2 and 2, so these are the shifts
    // that bring them onto the centre's peak at lag 0.
    EXPECT_EQ (r[8], -2.0);
    EXPECT_EQ (r[9], 2.0);
}

TEST_F (CoreModule, WhitenedKernelGivesTheLuaLoopsFiguresToTheLastBit)
{
    // The second look's whitened correlation of one window pair, native and by the module's own
    // loops (the kernel taken away): every lag of the curve, the spread, the clipped share and
    // every frame level, value and number type, and the progress reports. Each case has its own
    // transform size (the taper is kept per size).
    const auto r = numbers (R"lua(
        local cases = {
          -- n, sr, L, what: odd length; not a power of two; clipped samples; silence; the
          -- engine's 48 kHz window; a band top below 7 kHz; no levels asked for, at the largest
          -- native transform; a window with itself
          { 4097, 16000, 320, "delay" },
          { 3000, 48000, 144, "delay" },
          { 2048, 16000, 320, "clipped" },
          { 1000, 16000, 100, "silence" },
          { 16384, 48000, 960, "delay" },
          { 500, 11025, 60, "delay" },
          { 20000, 16000, 320, "nolevels" },
          { 130, 16000, 50, "same" },
        }
        local function pair(c, i)
          local n, what = c[1], c[4]
          if what == "silence" then
            local x, y = {}, {}
            for k = 1, n do x[k], y[k] = 0.0, 0.0 end
            return x, y
          elseif what == "same" then
            local x = noise(n, 20 + i)
            return x, x
          end
          local x = noise(n, 20 + i)
          local y = shifted(x, 7, 0.6)
          local other = noise(n, 40 + i)
          for k = 1, n do y[k] = y[k] + 0.3 * other[k] end
          if what == "clipped" then
            for k = 1, n, 3 do x[k] = math.max(-1, math.min(1, 2 * x[k])) end
          end
          return x, y
        end
        local reports = 0
        local function count() reports = reports + 1 end
        local function exact(v)
          return math.type(v) == "float" and string.format("%a", v) or math.type(v) .. tostring(v)
        end
        local function run()
          local out = {}
          for i, c in ipairs(cases) do
            local x, y = pair(c, i)
            local lx, ly = {}, {}
            if c[4] == "nolevels" then lx, ly = nil, nil end
            reports = 0
            local curve, spread, clipped = P.whitened_curve(x, y, c[2], c[3], count, lx, ly)
            local figures = { exact(spread), exact(clipped), reports, lx and #lx or -1 }
            for l = -c[3], c[3] do figures[#figures + 1] = exact(curve[l]) end
            for k = 1, lx and #lx or 0 do
              figures[#figures + 1] = exact(lx[k])
              figures[#figures + 1] = exact(ly[k])
            end
            out[i] = { figures = figures, curve = curve, clipped = clipped, spread = spread }
          end
          return out
        end
        local native = run()
        local kernel = P.kernels.whitened
        P.kernels.whitened = nil
        local plain = run()
        P.kernels.whitened = kernel
        local result = { kernel ~= nil and 1 or 0 }
        for i = 1, #cases do
          local a, b = native[i].figures, plain[i].figures
          local same = #a == #b and 1 or 0
          for k = 1, #a do
            if a[k] ~= b[k] then same = 0 end
          end
          result[#result + 1] = same
        end
        -- what the figures say: the delay is found, clipping and silence are seen, both
        -- transforms are reported
        local best, at = -math.huge, nil
        for l = -320, 320 do
          if native[1].curve[l] > best then best, at = native[1].curve[l], l end
        end
        result[#result + 1] = at
        result[#result + 1] = native[3].clipped
        result[#result + 1] = native[4].spread
        result[#result + 1] = native[1].figures[3]
        result[#result + 1] = native[8].curve[0]
        -- a progress report that raises (a cancelled run) stops the native route too
        local x, y = pair(cases[1], 1)
        local ok, message = pcall(P.whitened_curve, x, y, 16000, 320, function() error("Cancelled", 0) end, {}, {})
        result[#result + 1] = not ok and message == "Cancelled" and 1 or 0
        return result
    )lua");
    // One flag for the kernel, eight case results and six figures make fifteen.
    ASSERT_EQ (r.size(), 15u);
    EXPECT_EQ (r[0], 1.0) << "the whitened kernel is installed";
    for (size_t i = 1; i < 9; ++i)
        EXPECT_EQ (r[i], 1.0) << "case " << i << ": the kernel differs from the Lua loops";
    // In this case y is x delayed by 7 samples and scaled by 0.6, with other noise added, and the
    // peak must still be found at lag 7.
    EXPECT_EQ (r[9], 7.0);
    // Every third sample of x is doubled and limited, and half of the uniform noise then reaches
    // full scale: 1/3 * 1/2 = 1/6. y stays below 0.9 and has no clipped samples, so the figure is
    // not an average over the pair, which would be 1/12.
    EXPECT_NEAR (r[10], 1.0 / 6.0, 0.03);
    EXPECT_EQ (r[11], 0.0);
    // One progress report for each of the two transforms.
    EXPECT_EQ (r[12], 2.0);
    EXPECT_NEAR (r[13], 1.0, 1e-9) << "a window with itself";
    EXPECT_EQ (r[14], 1.0) << "cancelled through progress";
}

TEST_F (CoreModule, DelaySweepGivesDelayAtsFiguresToTheLastBit)
{
    // The second look's sweep along a curve against the tracker's delay_at, at rising times (and
    // repeated ones, ones on a point, before the first point and after the last, and a step back),
    // on curves with a vertical step, with a point out of time order, and of two points.
    const auto r = numbers (R"lua(
        local curves = {
          { { 0, 0.001 }, { 0.3, 0.0012 }, { 0.31, 0.0009 }, { 1.7, 0.002 }, { 4, 0.002 } },
          { { 0, 0.001 }, { 1, 0.001 }, { 1, 0.003 }, { 2.5, 0.0025 }, { 3, 0.0025 } },
          { { 0, 0.0005 }, { 1.2, 0.001 }, { 0.9, 0.0015 }, { 2, 0.0011 }, { 2.2, 0.0004 }, { 3, 0.0004 } },
          { { 0.5, -0.002 }, { 2.5, 0.004 } },
        }
        local function exact(v)
          return math.type(v) == "float" and string.format("%a", v) or math.type(v) .. tostring(v)
        end
        local result = { P.delay_sweep ~= nil and 1 or 0 }
        for i, c in ipairs(curves) do
          local points = {}
          for k, p in ipairs(c) do points[k] = { time = p[1], delay = p[2] } end
          local times = { -1, 0, 0, 0.25, 0.3, 0.3, 0.305, 1, 1, 1 + 2 ^ -40, 1.05 }
          for t = 1.1, 4.5, 0.0137 do times[#times + 1] = t end
          times[#times + 1] = 5
          times[#times + 1] = 0.95
          times[#times + 1] = 2.6
          local sweep, same, moving = P.delay_sweep(points), 1, 0
          for _, t in ipairs(times) do
            local a, b = sweep(t), P.delay_at(points, t)
            if exact(a) ~= exact(b) then same = 0 end
            if a ~= points[1].delay then moving = 1 end
          end
          result[#result + 1] = same * moving
        end
        return result
    )lua");
    ASSERT_EQ (r.size(), 5u);
    EXPECT_EQ (r[0], 1.0);
    for (size_t i = 1; i < r.size(); ++i)
        EXPECT_EQ (r[i], 1.0) << "curve " << i << ": the sweep differs from delay_at";
}

TEST_F (CoreModule, WelchAddsHalfOverlappingSegments)
{
    // Segments start half a segment apart: 4096 samples hold (4096 - 2048) / 1024 + 1 = 3. With
    // one sample too few for 2048 the size is halved to 1024, and 2047 samples then hold two such
    // segments. A size of nil behaves like 2048.
    const struct { int samples; const char* size; int count, segment; } cases[] = {
        { 2048, "2048", 1, 2048 }, { 3072, "2048", 2, 2048 }, { 4096, "2048", 3, 2048 },
        { 3072, "nil", 2, 2048 }, { 2047, "2048", 2, 1024 }, { 1500, "512", 4, 512 },
    };
    for (const auto& c : cases)
    {
        // formatted's %s is not portable (a wide string on Windows), so the size goes in by name.
        const auto r = numbers (juce::String::formatted (R"lua(
            local x = noise(%d, 7)
            local acc = C.welch_add(nil, x, shifted(x, 3), 16000, SIZE)
            return { acc.count, acc.size, #acc.xx, #acc.re, acc.sr }
        )lua", c.samples).replace ("SIZE", c.size));
        ASSERT_EQ (r.size(), 5u);
        EXPECT_EQ (r[0], c.count) << c.samples << " " << c.size;
        EXPECT_EQ (r[1], c.segment) << c.samples << " " << c.size;
        // The sums cover 0 Hz up to half the sample rate, both included: 1025 bins for a
        // 2048-sample segment.
        EXPECT_EQ (r[2], c.segment / 2 + 1);
        EXPECT_EQ (r[3], c.segment / 2 + 1);
        EXPECT_EQ (r[4], 16000.0);
    }

    // An impulse at sample 1025 of 3072 lies at taper index 1025 of the first segment and at
    // index 1 (weight 0) of the second, which must start exactly there.
    const double w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * 1024.0 / 2047.0);
    // A single sample of height w has power w * w in every bin, so bin 1 shows the weight
    // directly. The second segment adds nothing, and the second call doubles the sum to 2 * w * w.
    // The result is -1 unless both calls together counted four segments.
    EXPECT_NEAR (number (R"lua(
        local x = {}
        for i = 1, 3072 do x[i] = 0.0 end
        x[1025] = 1.0
        local acc = C.welch_add(nil, x, x, 16000, 2048)
        acc = C.welch_add(acc, x, x, 16000, 2048)
        return acc.count == 4 and acc.xx[1] or -1
    )lua"), 2.0 * w * w, 1e-12);
}

TEST_F (CoreModule, WelchSumsAreThoseOfTheRealFft)
{
    // Every bin of every sum, to the last bit, against tapered segments through C.real_fft.
    const struct { int samples, size; } cases[] = { { 5000, 2048 }, { 3000, 512 }, { 20, 8 }, { 9, 4 }, { 3, 2 } };
    for (const auto& c : cases)
    {
        // The reference keeps the order and grouping of the additions, because floating-point sums
        // taken in another order could differ in the last bit. re and im hold the target's
        // spectrum times the conjugate of the primary's, so a target that comes later turns the
        // phase negative as frequency rises.
        const auto r = numbers (juce::String::formatted (R"lua(
            local x, y = noise(%d, 12), noise(%d, 13)
            local size = %d
            local acc = C.welch_add(nil, x, y, 16000, size)
            local w = {}
            for k = 1, size do w[k] = 0.5 - 0.5 * math.cos(2 * math.pi * (k - 1) / (size - 1)) end
            local sums = { {}, {}, {}, {} }
            for k = 1, size / 2 + 1 do for s = 1, 4 do sums[s][k] = 0 end end
            local count, first = 0, 1
            while first + size - 1 <= #x do
              local a, b = {}, {}
              for k = 1, size do a[k], b[k] = x[first + k - 1] * w[k], y[first + k - 1] * w[k] end
              local ar, ai = C.real_fft(a)
              local br, bi = C.real_fft(b)
              for k = 1, size / 2 + 1 do
                sums[1][k] = sums[1][k] + (ar[k] * ar[k] + ai[k] * ai[k])
                sums[2][k] = sums[2][k] + (br[k] * br[k] + bi[k] * bi[k])
                sums[3][k] = sums[3][k] + (ar[k] * br[k] + ai[k] * bi[k])
                sums[4][k] = sums[4][k] + (ar[k] * bi[k] - ai[k] * br[k])
              end
              count, first = count + 1, first + size // 2
            end
            local worst = 0
            for s, key in ipairs({ "xx", "yy", "re", "im" }) do
              worst = math.max(worst, max_difference(acc[key], sums[s], 1, size / 2 + 1))
            end
            return { acc.count, count, worst }
        )lua", c.samples, c.samples, c.size));
        ASSERT_EQ (r.size(), 3u);
        EXPECT_EQ (r[0], r[1]) << c.samples << " " << c.size;
        // Without a single segment both sets of sums would be zero and agree without having
        // compared anything.
        EXPECT_GT (r[0], 0.0) << c.samples << " " << c.size;
        EXPECT_EQ (r[2], 0.0) << c.samples << " " << c.size;
    }
}

TEST_F (CoreModule, SpectralMetricsScoreTheSum)
{
    // delay 0 or the compensating 1 ms; polarity 1 or -1; the target is the primary shifted by
    // `shift` samples.
    const struct { int shift; double delay, polarity, comb, combTolerance; } cases[] = {
        { 0, 0.0, 1, 0.0, 0.0 },
        { 0, 0.0, -1, 100.0, 0.0 },
        { 16, 0.0, 1, 32.6, 1.0 },       // alternating comb peaks and notches
        { 16, 0.001, 1, 0.0, 0.01 },     // turned back by the delay
        { 16, 0.001, -1, 100.0, 0.1 },
    };
    for (const auto& c : cases)
    {
        // The delay is printed with 17 significant digits so that Lua reads back the same double.
        const auto r = numbers (juce::String::formatted (R"lua(
            local x = noise(64000, 8)
            local acc = C.welch_add(nil, x, shifted(x, %d), 16000, 2048)
            local m = C.spectral_metrics(acc, %.17g, %g, {})
            local lowest, worstDifference = 1, 0
            for i = 1, #m.coherence do
              lowest = math.min(lowest, m.coherence[i])
              worstDifference = math.max(worstDifference, m.difference[i])
            end
            return { m.comb, #m.frequency, m.frequency[1], m.frequency[#m.frequency], lowest, worstDifference,
                     #m.primary, #m.target, #m.combined, #m.phase, #m.deficit }
        )lua", c.shift, c.delay, c.polarity));
        ASSERT_EQ (r.size(), 11u);
        EXPECT_NEAR (r[0], c.comb, c.combTolerance) << c.shift << " " << c.delay << " " << c.polarity;
        EXPECT_EQ (r[1], 1024.0);
        // The bin at 0 Hz is left out: the list starts at 16000 / 2048 = 7.8125 Hz and ends at
        // half the sample rate, which leaves 1024 of the 1025 bins.
        EXPECT_EQ (r[2], 16000.0 / 2048.0);
        EXPECT_EQ (r[3], 8000.0);
        for (size_t i = 6; i < 11; ++i)
            EXPECT_EQ (r[i], 1024.0);
        // Full coherence holds just for the unshifted pair; with a shift, each segment contains a
        // few samples that its partner does not.
        if (c.shift == 0)
        {
            EXPECT_NEAR (r[4], 1.0, 1e-9);
            if (c.polarity > 0)
            {
                EXPECT_EQ (r[5], 0.0);
            }
        }
    }
}

TEST_F (CoreModule, ActivityMeasuresFramesWithTheirRealLength)
{
    // 16 kHz: 320-sample frames.
    struct Expected { double rms, peak, clipped, activity, activeSeconds, transient; };
    // In the short-frame case 1000 samples make three frames of 320 and one of 40, and only the
    // last is active. Its 40 samples count as 40 / 1000 = 0.04 of the signal and 40 / 16000 =
    // 0.0025 s, not as a quarter. The rms is sqrt(40 * 0.25 / 1000) = 0.1. transient divides the
    // rise in frame level by rms times frame count, here 0.5 / (0.1 * 4) = 1.25, with the first
    // frame rising from zero.
    const struct { const char* name; const char* signal; const char* cfg; Expected expected; } cases[] = {
        { "silence", "for i = 1, 1600 do x[i] = 0.0 end", "nil", { 0, 0, 0, 0, 0, 0 } },
        { "full-scale square", "for i = 1, 1600 do x[i] = (i % 20 < 10) and 1.0 or -1.0 end", "nil",
          { 1, 1, 1, 1, 0.1, 1.0 / 5.0 } },
        { "short last frame", "for i = 1, 1000 do x[i] = i > 960 and 0.5 or 0.0 end", "nil",
          { 0.1, 0.5, 0, 0.04, 0.0025, 0.5 / (0.1 * 4) } },
        { "-40 dB under the default gate", "for i = 1, 640 do x[i] = (i % 2 == 0) and 0.01 or -0.01 end", "nil",
          { 0.01, 0.01, 0, 1, 0.04, 0.5 } },
        { "-40 dB under a -30 dB gate", "for i = 1, 640 do x[i] = (i % 2 == 0) and 0.01 or -0.01 end",
          "{ gate_db = -30 }", { 0.01, 0.01, 0, 0, 0, 0.5 } },
    };
    for (const auto& c : cases)
    {
        // A cfg of nil leaves the default gate in place, which a level of -40 dB passes.
        const auto r = numbers (juce::String ("local x = {} ") + c.signal + " local a = C.activity(x, 16000, " + c.cfg
                                + ") return { a.rms, a.peak, a.clipped, a.activity, a.active_seconds, a.transient }");
        ASSERT_EQ (r.size(), 6u) << c.name;
        EXPECT_NEAR (r[0], c.expected.rms, 1e-12) << c.name;
        EXPECT_NEAR (r[1], c.expected.peak, 1e-12) << c.name;
        EXPECT_NEAR (r[2], c.expected.clipped, 1e-12) << c.name;
        EXPECT_NEAR (r[3], c.expected.activity, 1e-12) << c.name;
        EXPECT_NEAR (r[4], c.expected.activeSeconds, 1e-12) << c.name;
        EXPECT_NEAR (r[5], c.expected.transient, 1e-12) << c.name;
    }
}

TEST_F (CoreModule, PreprocessRemovesTheMeanAndHighPasses)
{
    // The coefficient of a one-pole high-pass at 70 Hz, about 0.973 at 16 kHz. The call below
    // names no cutoff, so this also fixes 70 Hz as the default.
    const double a = std::exp (-2.0 * juce::MathConstants<double>::pi * 70.0 / 16000.0);
    // {1, 2, 3, 4} less its mean of 2.5. The filter starts from rest, so the first output is a *
    // -1.5, about -1.459.
    const double v[] = { -1.5, -0.5, 0.5, 1.5 };
    std::vector<double> expected;
    double y = 0.0, previous = 0.0;
    for (double value : v)
    {
        y = a * (y + value - previous);
        previous = value;
        expected.push_back (y);
    }

    const auto r = numbers ("return C.preprocess({1, 2, 3, 4}, 16000)");
    ASSERT_EQ (r.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR (r[i], expected[i], 1e-15) << i;

    // A constant signal is all mean and must come out as exact zeros. The last term adds 1 if the
    // input array was changed.
    EXPECT_EQ (number ("local x = {2, 2, 2} local y = C.preprocess(x, 16000, 70) "
                       "return math.abs(y[1]) + math.abs(y[2]) + math.abs(y[3]) + (x[1] == 2 and 0 or 1)"), 0.0);
    // Lua compares tables by identity here, so two calls must return two separate arrays, neither
    // of them the input, with equal contents. Callers can then hold the results for primary and
    // target at the same time.
    EXPECT_EQ (number ("local x = noise(100, 9) local a, b = C.preprocess(x, 8000, 120), C.preprocess(x, 8000, 120) "
                       "return (a ~= b and a ~= x) and max_difference(a, b, 1, 100) or -1"), 0.0);
}

TEST_F (CoreModule, TransformsReportProgressAndCanBeCancelled)
{
    // Labels per call: three transforms for a correlation; two transforms and one segment label per
    // Welch segment.
    EXPECT_EQ (script.string (prelude + R"lua(
        local labels = {}
        local function note(label) labels[#labels + 1] = label end
        local x = noise(300, 1)
        C.ncc(x, x, 10, note)
        labels[#labels + 1] = "|"
        C.welch_add(nil, noise(768, 2), noise(768, 3), 16000, 512, note)
        return table.concat(labels, ",")
    )lua"), "FFT,FFT,FFT,|,FFT,FFT,Welch spectra,FFT,FFT,Welch spectra");

    // Raised only after the labels were collected, because from here on the host's progress
    // function raises an error. The last call passes no progress function, so it runs to its end
    // even though the flag is set.
    script.cancelFlag() = true;
    EXPECT_EQ (moduleMessage (run ("local x = noise(300, 1) C.ncc(x, x, 10, progress)")), "Cancelled");
    EXPECT_EQ (moduleMessage (run ("C.fft({1, 0, 0, 0}, {0, 0, 0, 0}, false, progress)")), "Cancelled");
    EXPECT_EQ (run ("C.fft({1, 0, 0, 0}, {0, 0, 0, 0}, false)"), "");
}

TEST_F (CoreModule, FftTakesEverySizeTheModuleUses)
{
    // The native backend takes 4 .. 32768 points; smaller sizes go through the script's own
    // transform. Both must agree with the direct transform, forward and inverse.
    for (int n : { 1, 2, 4, 16, 128, 16384 })
    {
        // fft overwrites its arguments, so copies are kept for the direct sum and for the
        // comparison after the inverse. The direct sum stops at 16 bins, since each one costs n
        // steps. Forward errors are divided by n because the sums grow with the length; the
        // inverse scales by 1 / n itself, so it must give back the original values directly.
        const auto error = number (juce::String::formatted (R"lua(
            local n = %d
            local re, im = noise(n, 10), noise(n, 11)
            local keepRe, keepIm = C.copy(re), C.copy(im)
            local worst = 0
            C.fft(re, im, false)
            for k = 0, math.min(n, 16) - 1 do
              local sr, si = 0, 0
              for m = 0, n - 1 do
                local c, s = math.cos(-2 * math.pi * k * m / n), math.sin(-2 * math.pi * k * m / n)
                sr = sr + keepRe[m + 1] * c - keepIm[m + 1] * s
                si = si + keepRe[m + 1] * s + keepIm[m + 1] * c
              end
              worst = math.max(worst, math.abs(re[k + 1] - sr) / n, math.abs(im[k + 1] - si) / n)
            end
            C.fft(re, im, true)
            return math.max(worst, max_difference(re, keepRe, 1, n), max_difference(im, keepIm, 1, n))
        )lua", n));
        EXPECT_LT (error, 1e-12) << n;
    }
}

} // namespace
