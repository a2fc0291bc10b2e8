/*
 * Measures what share of the speech power cancels when the primary is summed with the target, for
 * the dry target, the rendered output and its inverse, and hands the percentages to Lua. A first
 * pass over whole blocks takes the levels of primary and dry target; these choose the active
 * blocks, and a second pass reads only those again and adds their spectra into sums per bin. The
 * scores are taken from the sums at the very end, so every early return leaves the result at its
 * zeros. Registration binds the context that the Lua entry point later measures.
 */
#include "CombTake.h"
#include "AnalysisRateConversion.h"
#include "LuaStackGuard.h"
#include "NativeFFT.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace crv
{

namespace
{
    constexpr int blockSize = 2048;

    // A block is speech in both signals when each is within 20 dB of its own loud blocks (the
    // 90th percentile): the pauses' noise beds at 15 dB SNR or more stay out of the score.
    constexpr double activeBelowLoud = 0.01;   // power ratio, -20 dB
    constexpr double weightCap = 2.0;          // times the median active block's power

    // Takes a copy because nth_element reorders it: the callers go on indexing their levels and
    // powers by block. No interpolation: 20 values at 0.9 give index 18, the second largest, and 4
    // values at 0.5 give index 2, the upper of the middle two.
    double percentile (std::vector<double> values, double fraction)
    {
        if (values.empty())
            return 0.0;
        const auto k = (size_t) std::min<double> ((double) values.size() - 1, std::floor (fraction * (double) values.size()));
        std::nth_element (values.begin(), values.begin() + (std::ptrdiff_t) k, values.end());
        return values[k];
    }


    // Bands are half open, so a frequency on a shared edge counts in the upper band only; where
    // bands overlap, the first one wins. A frequency in no band weighs 0 and drops out of the
    // score.
    double bandWeight (double f, const std::vector<double>& edges, const std::vector<double>& weights)
    {
        for (size_t b = 0; b < weights.size() && 2 * b + 1 < edges.size(); ++b)
            if (edges[2 * b] <= f && f < edges[2 * b + 1])
                return weights[b];
        return 0.0;
    }

    int nativeCombTake (lua_State* L)
    {
        LuaStackGuard guard (L, 4, "nativeCombTake");
        // Both checks raise before the vectors exist, so a wrong argument skips no destructor of
        // theirs.
        luaL_checktype (L, 1, LUA_TTABLE);
        luaL_checktype (L, 2, LUA_TTABLE);
        std::vector<double> edges, weights;
        // Flattens the bands to low, high, low, high, the layout bandWeight indexes by 2 * b. Each
        // entry must itself be a table, as lua_rawgeti does not check; an edge that is not a
        // number becomes 0.
        for (lua_Integer b = 1; b <= (lua_Integer) lua_rawlen (L, 1); ++b)
        {
            lua_rawgeti (L, 1, b);
            for (lua_Integer e = 1; e <= 2; ++e)
            {
                lua_rawgeti (L, -1, e);
                edges.push_back (lua_tonumberx (L, -1, nullptr));
                lua_pop (L, 1);
            }
            lua_pop (L, 1);
        }
        for (lua_Integer b = 1; b <= (lua_Integer) lua_rawlen (L, 2); ++b)
        {
            lua_rawgeti (L, 2, b);
            weights.push_back (lua_tonumberx (L, -1, nullptr));
            lua_pop (L, 1);
        }

        auto& context = *static_cast<AnalysisContext*> (lua_touserdata (L, lua_upvalueindex (1)));
        const auto take = measureCombTake (context, edges, weights);
        lua_pushnumber (L, take.before);
        lua_pushnumber (L, take.after);
        lua_pushnumber (L, take.flipped);
        lua_pushinteger (L, take.blocks);
        return 4;
    }
}

CombTake measureCombTake (AnalysisContext& context, const std::vector<double>& edges,
                          const std::vector<double>& weights)
{
    CombTake take;
    if (context.target == nullptr)
        return take;

    const Clip& target = *context.target;
    const int count = target.numFrames();
    const int channels = target.numChannels();
    // A tail shorter than a block is not measured: 5000 frames give 2 blocks and leave out 904.
    const int blocks = count / blockSize;
    if (blocks < 1)
        return take;

    // The primary at the target's samples, the target's and the output's channel means.
    const auto signals = [&] (int block, std::vector<double>& x, std::vector<double>& y, std::vector<double>& z)
    {
        // x holds times in seconds first, then the primary's samples at those times. With the
        // target at 2 s and 48000 Hz, block 1 starts at 2 + 2048 / 48000, about 2.0427 s.
        for (int i = 0; i < blockSize; ++i)
            x[(size_t) i] = (double) (block * blockSize + i) / target.sampleRate + target.position;
        primaryMixdownRun (context.primaries, context.primaryWindows, x.data(), x.data(), blockSize);
        for (int i = 0; i < blockSize; ++i)
        {
            const int k = block * blockSize + i;
            double dry = 0.0, wet = 0.0;
            for (int c = 0; c < channels; ++c)
            {
                dry += sampleAt (context.targetSamples, c, k);
                wet += context.rendered.sampleAt (c, k, context.written);
            }
            y[(size_t) i] = dry / channels;
            z[(size_t) i] = wet / channels;
        }
    };

    std::vector<double> x (blockSize), y (blockSize), z (blockSize);
    std::vector<double> levelX ((size_t) blocks), levelY ((size_t) blocks);
    for (int b = 0; b < blocks; ++b)
    {
        signals (b, x, y, z);
        double sx = 0.0, sy = 0.0;
        for (int i = 0; i < blockSize; ++i)
        {
            sx += x[(size_t) i] * x[(size_t) i];
            sy += y[(size_t) i] * y[(size_t) i];
        }
        levelX[(size_t) b] = sx / blockSize;
        levelY[(size_t) b] = sy / blockSize;
    }
    const double loudX = percentile (levelX, 0.9), loudY = percentile (levelY, 0.9);

    std::vector<double> window (blockSize), bandOf (blockSize / 2 + 1);
    for (int i = 0; i < blockSize; ++i)
        window[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / blockSize);
    for (int k = 1; k <= blockSize / 2; ++k)
        bandOf[(size_t) k] = bandWeight (k * target.sampleRate / blockSize, edges, weights);

    // Each active block's spectra enter the sums scaled so that it weighs its power, capped.
    std::vector<int> active;
    std::vector<double> powers;
    // The absolute floor matters for a silent signal: its loud level is 0, and every block would
    // pass the relative test. It also keeps each power above zero for the division in the scale
    // below.
    for (int b = 0; b < blocks; ++b)
        if (levelX[(size_t) b] > 1e-12 && levelY[(size_t) b] > 1e-12
            && levelX[(size_t) b] >= activeBelowLoud * loudX && levelY[(size_t) b] >= activeBelowLoud * loudY)
        {
            active.push_back (b);
            powers.push_back (levelX[(size_t) b] + levelY[(size_t) b]);
        }
    if (active.empty())
        return take;
    // With powers 1, 1 and 10 the median is 1 and the cap 2, so the third block is scaled by 0.2
    // and counts as 2.
    const double cap = weightCap * percentile (powers, 0.5);

    const int bins = blockSize / 2;
    std::vector<double> xx ((size_t) bins + 1), yy ((size_t) bins + 1), zz2 ((size_t) bins + 1), xy ((size_t) bins + 1),
        xz ((size_t) bins + 1);
    std::vector<std::complex<double>> packed (blockSize), wet (blockSize);
    for (size_t a = 0; a < active.size(); ++a)
    {
        // A cancelled run returns the same zeros as a take with no active block; only the cancel
        // flag tells them apart.
        if (a % 16 == 0 && context.cancel.load())
            return take;
        const int b = active[a];
        signals (b, x, y, z);
        for (int i = 0; i < blockSize; ++i)
        {
            // Two real signals share one complex transform, x as the real part and y as the
            // imaginary part.
            packed[(size_t) i] = { window[(size_t) i] * x[(size_t) i], window[(size_t) i] * y[(size_t) i] };
            wet[(size_t) i] = { window[(size_t) i] * z[(size_t) i], 0.0 };
        }
        transformInPlace (packed, false);
        transformInPlace (wet, false);
        const double scale = std::min (powers[a], cap) / powers[a];
        for (int k = 1; k <= bins; ++k)
        {
            // p is X + iY, and the conjugate of the mirrored bin is X - iY, since real signals
            // have conjugate-symmetric spectra. Half their sum is X, and their difference times
            // -0.5i is Y.
            const auto p = packed[(size_t) k], m = std::conj (packed[(size_t) ((blockSize - k) % blockSize)]);
            const auto X = 0.5 * (p + m);
            const auto Y = std::complex<double> (0.0, -0.5) * (p - m);
            const auto Z = wet[(size_t) k];
            xx[(size_t) k] += scale * std::norm (X);
            yy[(size_t) k] += scale * std::norm (Y);
            zz2[(size_t) k] += scale * std::norm (Z);
            xy[(size_t) k] += scale * (X * std::conj (Y)).real();
            xz[(size_t) k] += scale * (X * std::conj (Z)).real();
        }
    }

    // The comb-filter curve of the summed spectra: the share of the band-weighted power that
    // the sum loses, for the dry target, the output and the output turned over.
    double sum[3] {}, deficit[3] {};
    for (int k = 1; k <= bins; ++k)
    {
        const double w = bandOf[(size_t) k];
        // Turning the output over leaves its power as it is and only changes the sign of the cross
        // term, so the third score needs no transform of its own.
        const double pairs[3][2] = {
            { xx[(size_t) k] + yy[(size_t) k], xy[(size_t) k] },
            { xx[(size_t) k] + zz2[(size_t) k], xz[(size_t) k] },
            { xx[(size_t) k] + zz2[(size_t) k], -xz[(size_t) k] },
        };
        for (int q = 0; q < 3; ++q)
        {
            sum[q] += w * pairs[q][0];
            // A sum's power is xx + yy + 2xy, so -2xy is what it loses. With xx = yy = 1, xy =
            // -0.25 loses 0.5 of 2, or 25 percent. Bins that gain count as 0 and cannot offset the
            // losses of others.
            deficit[q] += w * std::clamp (-2.0 * pairs[q][1], 0.0, pairs[q][0]);
        }
    }
    take.before = sum[0] > 0.0 ? 100.0 * deficit[0] / sum[0] : 0.0;
    take.after = sum[1] > 0.0 ? 100.0 * deficit[1] / sum[1] : 0.0;
    take.flipped = sum[2] > 0.0 ? 100.0 * deficit[2] / sum[2] : 0.0;
    take.blocks = (int) active.size();
    return take;
}

void registerCombTake (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerCombTake");
    // Lua holds a bare pointer and does not own the context, which must outlive every call of the
    // closure.
    lua_pushlightuserdata (L, &context);
    lua_pushcclosure (L, nativeCombTake, 1);
    lua_setglobal (L, "nativeCombTake");
}

} // namespace crv
