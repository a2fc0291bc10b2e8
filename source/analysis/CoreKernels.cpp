// Native kernels of the analysis module's core (core.lua): the conditioning filter, the
// correlation's fold and normalisation, the window activity, the peaks and the pooling of
// neighbouring curves. Each does exactly the operations, in exactly the order, of the loop it
// replaces; none reports progress.
// This file is compiled without contraction into fused multiply-adds, so that every result is
// the same to the last bit as the module's own Lua loops.

#include "ThreadScratch.h"
#include "ScriptKernels.h"
#include "LuaArray.h"
#include "LuaStackGuard.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace crv
{

using namespace kernels;

namespace
{
    // C.window_activity: (x, sr, gate_db) -> activity, clipped, sum
    int windowActivity (lua_State* L)
    {
        LuaStackGuard guard (L, 3, "nativeWindowActivity");
        const Array x (L, 1);
        const lua_Integer n = (lua_Integer) lua_rawlen (L, 1);
        const double sr = numberArg (L, 2), gateDb = numberArg (L, 3);
        const lua_Integer frame = std::max<lua_Integer> (1, (lua_Integer) std::floor (0.02 * sr));
        const double threshold = std::pow (10.0, gateDb / 20.0);
        double sum = 0.0;
        lua_Integer clipped = 0, active = 0;
        for (lua_Integer first = 1; first <= n; first += frame)
        {
            const lua_Integer last = std::min (n, first + frame - 1);
            double e = 0.0;
            for (lua_Integer k = first; k <= last; ++k)
            {
                const double v = x.get (k);
                e = e + v * v;
                sum = sum + v;
                if (v >= 0.999 || v <= -0.999)
                    ++clipped;
            }
            const lua_Integer c = last - first + 1;
            if (std::sqrt (e / (double) std::max<lua_Integer> (1, c)) >= threshold)
                active += c;
        }
        const double length = (double) std::max<lua_Integer> (1, n);
        lua_pushnumber (L, (double) active / length);
        lua_pushnumber (L, (double) clipped / length);
        lua_pushnumber (L, sum);
        return 3;
    }

    // filter_pairs of the tracker's conditioning:
    // (x, mean, a, zr, zi, p, k0, k1, yp, vp, s, keep) -> yp, vp, s
    int filterPairs (lua_State* L)
    {
        LuaStackGuard guard (L, 3, "nativeFilterPairs");
        const Array x (L, 1);
        const double mean = numberArg (L, 2), a = numberArg (L, 3);
        Array zr (L, 4), zi (L, 5), p (L, 6);
        const lua_Integer k0 = integerArg (L, 7), k1 = integerArg (L, 8);
        double yp = numberArg (L, 9), vp = numberArg (L, 10), s = numberArg (L, 11);
        const bool keep = lua_toboolean (L, 12) != 0;
        for (lua_Integer k = k0; k <= k1; ++k)
        {
            const lua_Integer j = k + k;
            const double v = x.get (j - 1) - mean;
            yp = a * (yp + v - vp);
            const double y1 = yp;
            vp = x.get (j) - mean;
            yp = a * (yp + vp - v);
            zr.set (k, y1);
            zi.set (k, yp);
            s = s + y1 * y1;
            if (keep)
                p.set (j, s);
            s = s + yp * yp;
            if (keep)
                p.set (j + 1, s);
        }
        lua_pushnumber (L, yp);
        lua_pushnumber (L, vp);
        lua_pushnumber (L, s);
        return 3;
    }

    // cross_fold of the correlation: (xr, xi, yr, yi, h, tc, ts) -> nothing
    int crossFold (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativeCrossFold");
        Array xr (L, 1), xi (L, 2);
        const Array yr (L, 3), yi (L, 4);
        const lua_Integer h = integerArg (L, 5);
        const Array tc (L, 6), ts (L, 7);
        {
            const double c = tc.get (1), s = ts.get (1);
            const double ar = xr.get (1), ai = xi.get (1);
            const double X0r = (ar + ar) + c * (ai + ai) - s * (ar - ar);
            const double Xhr = (ar - ai) * 2;
            const double br = yr.get (1), bi = yi.get (1);
            const double Y0r = (br + br) + c * (bi + bi) - s * (br - br);
            const double Yhr = (br - bi) * 2;
            const double S0r = X0r * Y0r + 0.0 * 0.0, S0i = X0r * 0.0 - 0.0 * Y0r;
            const double Shr = Xhr * Yhr + 0.0 * 0.0, Shi = Xhr * 0.0 - 0.0 * Yhr;
            const double er = S0r + Shr, ei = S0i + Shi;
            const double dr = S0r - Shr, di = S0i - Shi;
            const double odr = dr * c + di * s, odi = -dr * s + di * c;
            xr.set (1, er - odi);
            xi.set (1, ei + odr);
        }
        const lua_Integer q = h / 2;
        {
            const lua_Integer i = q + 1;
            const double c = tc.get (i), s = ts.get (i);
            const double ar = xr.get (i), ai = xi.get (i);
            double er = ar + ar, ei = ai - ai, odr = ai + ai, odi = ar - ar;
            const double Xr = er + c * odr - s * odi, Xi = ei + c * odi + s * odr;
            const double br = yr.get (i), bi = yi.get (i);
            er = br + br, ei = bi - bi, odr = bi + bi, odi = br - br;
            const double Yr = er + c * odr - s * odi, Yi = ei + c * odi + s * odr;
            const double Sr = Xr * Yr + Xi * Yi, Si = Xr * Yi - Xi * Yr;
            const double Er = Sr + Sr, Ei = Si - Si;
            const double Dr = Sr - Sr, Di = Si + Si;
            const double Or = Dr * c + Di * s, Oi = -Dr * s + Di * c;
            xr.set (i, Er - Oi);
            xi.set (i, Ei + Or);
        }
        const lua_Integer h2 = h + 2;
        for (lua_Integer i = 2; i <= q; ++i)
        {
            const lua_Integer j = h2 - i;
            const double c1 = tc.get (i), s1 = ts.get (i), c2 = tc.get (j), s2 = ts.get (j);

            const double ar = xr.get (i), ai = xi.get (i), mr = xr.get (j), mi = xi.get (j);
            const double er = ar + mr, ei = ai - mi, odr = ai + mi, odi = mr - ar;
            const double X1r = er + c1 * odr - s1 * odi, X1i = ei + c1 * odi + s1 * odr;
            const double X2r = er + c2 * odr + s2 * odi, X2i = s2 * odr - (ei + c2 * odi);

            const double br = yr.get (i), bi = yi.get (i), nr = yr.get (j), ni = yi.get (j);
            const double fr = br + nr, fi = bi - ni, gr = bi + ni, gi = nr - br;
            const double Y1r = fr + c1 * gr - s1 * gi, Y1i = fi + c1 * gi + s1 * gr;
            const double Y2r = fr + c2 * gr + s2 * gi, Y2i = s2 * gr - (fi + c2 * gi);

            const double S1r = X1r * Y1r + X1i * Y1i, S1i = X1r * Y1i - X1i * Y1r;
            const double S2r = X2r * Y2r + X2i * Y2i, S2i = X2r * Y2i - X2i * Y2r;

            const double Er = S1r + S2r, Ei = S1i - S2i, Dr = S1r - S2r, Di = S1i + S2i;
            xr.set (i, Er - (Di * c1 - Dr * s1));
            xi.set (i, Ei + (Dr * c1 + Di * s1));
            xr.set (j, Er - (Dr * s2 + Di * c2));
            xi.set (j, (Di * s2 - Dr * c2) - Ei);
        }
        return 0;
    }

    // The normalised curve from the inverse of the folded cross spectrum (each value eight times
    // its own) and the prefix energies: (xr, xi, px, py, n, h, L, curve) -> nothing
    int normalise (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativeNormalise");
        const Array xr (L, 1), xi (L, 2), px (L, 3), py (L, 4);
        const lua_Integer n = integerArg (L, 5), h = integerArg (L, 6), lags = integerArg (L, 7);
        Array curve (L, 8);
        constexpr double eps = 1e-24;
        // Each total is used by the loops of one sign of lag only, and raises there, as it does
        // in the module.
        double exAll = 0.0, eyAll = 0.0;
        const bool exAllIsNumber = px.read (n + 1, exAll), eyAllIsNumber = py.read (n + 1, eyAll);
        const auto clamped = [] (double v) { return v > 1 ? 1.0 : (v < -1 ? -1.0 : v); };
        if (lags >= 0 && ! eyAllIsNumber)
            py.raiseNotANumber (n + 1);
        for (lua_Integer l = 0; l <= lags; l += 2)
        {
            double e = px.get (n - l + 1) * (eyAll - py.get (l + 1));
            if (e < eps)
                e = eps;
            curve.set (l, clamped (xr.get (l / 2 + 1) * 0.125 / std::sqrt (e)));
        }
        for (lua_Integer l = 1; l <= lags; l += 2)
        {
            double e = px.get (n - l + 1) * (eyAll - py.get (l + 1));
            if (e < eps)
                e = eps;
            curve.set (l, clamped (xi.get (l / 2 + 1) * 0.125 / std::sqrt (e)));
        }
        if (lags >= 1 && ! exAllIsNumber)
            px.raiseNotANumber (n + 1);
        // l + 1 and l are even in these two loops: the halvings are exact
        for (lua_Integer l = -1; l >= -lags; l -= 2)
        {
            double e = (exAll - px.get (1 - l)) * py.get (n + l + 1);
            if (e < eps)
                e = eps;
            curve.set (l, clamped (xi.get (h + (l + 1) / 2) * 0.125 / std::sqrt (e)));
        }
        for (lua_Integer l = -2; l >= -lags; l -= 2)
        {
            double e = (exAll - px.get (1 - l)) * py.get (n + l + 1);
            if (e < eps)
                e = eps;
            curve.set (l, clamped (xr.get (h + l / 2 + 1) * 0.125 / std::sqrt (e)));
        }
        return 0;
    }

    // C.peaks: (curve, L, sr, count, polarity) -> the accepted peaks, best first, as tables
    // { lag, value, sign }; a lag stays an integer where it is not refined, as in the module.
    int peaks (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "nativePeaks");
        const Array curve (L, 1);
        const lua_Integer lags = integerArg (L, 2);
        const double sr = numberArg (L, 3);
        const lua_Integer count = integerArg (L, 4);
        const lua_Integer polarity = lua_isnumber (L, 5) ? integerArg (L, 5) : 0;

        struct Candidate
        {
            double lag;
            bool refinedLag;
            double value;
            lua_Integer sign;
            bool open;
        };
        auto& candidates = threadScratch<std::vector<Candidate>, struct PeakCandidates>();
        candidates.clear();
        try
        {
            candidates.reserve ((size_t) (2 * lags + 1));
        }
        catch (const std::bad_alloc&)
        {
            return luaL_error (L, "not enough memory");
        }

        // parabolic refinement from the signed heights at l - 1, l, l + 1
        const auto refine = [] (lua_Integer l, double a, double v, double c, double& lag)
        {
            const double den = a - 2 * v + c;
            if (std::abs (den) > 1e-12)
            {
                const double r = 0.5 * (a - c) / den;
                const double low = -0.5 < r ? r : -0.5;
                lag = (double) l + (low < 0.5 ? low : 0.5);
                return true;
            }
            return false;
        };

        if (polarity != 0)
        {
            const double s = (double) polarity, beyond = -HUGE_VAL;
            double before = beyond, v = s * curve.get (-lags);
            for (lua_Integer l = -lags; l <= lags; ++l)
            {
                double after = beyond;
                if (l < lags)
                    after = s * curve.get (l + 1);
                if (v >= before && v >= after)
                {
                    Candidate c { (double) l, false, v, polarity, true };
                    if (l < lags && l > -lags)
                        c.refinedLag = refine (l, before, v, after, c.lag);
                    candidates.push_back (c);
                }
                before = v, v = after;
            }
        }
        else
        {
            double before = 0.0, v0 = curve.get (-lags);
            for (lua_Integer l = -lags; l <= lags; ++l)
            {
                double after = 0.0;
                if (l < lags)
                    after = curve.get (l + 1);
                const lua_Integer sign = v0 < 0 ? -1 : 1;
                const double s = (double) sign;
                const double v = s * v0;
                if ((l == -lags || v >= s * before) && (l == lags || v >= s * after))
                {
                    Candidate c { (double) l, false, v, sign, true };
                    if (l < lags && l > -lags)
                        c.refinedLag = refine (l, s * before, v, s * after, c.lag);
                    candidates.push_back (c);
                }
                before = v0, v0 = after;
            }
        }

        // best first; a candidate within sep of an accepted one is dropped; equal values go to
        // the lower lag
        const double sep = std::max (2.0, 0.0005 * sr);
        // grown one peak at a time, as the module's table is: the garbage collector then sees
        // the same allocations as from the Lua loop
        lua_createtable (L, 0, 0);
        std::vector<size_t> accepted;
        size_t left = candidates.size();
        while ((lua_Integer) accepted.size() < count && left > 0)
        {
            size_t best = candidates.size();
            for (size_t i = 0; i < candidates.size(); ++i)
                if (candidates[i].open && (best == candidates.size() || candidates[i].value > candidates[best].value))
                    best = i;
            candidates[best].open = false;
            --left;
            const double lag = candidates[best].lag;
            bool clear = true;
            for (size_t i : accepted)
                if (std::abs (lag - candidates[i].lag) < sep)
                {
                    clear = false;
                    break;
                }
            if (clear)
            {
                accepted.push_back (best);
                const auto& c = candidates[best];
                lua_createtable (L, 0, 3);
                if (c.refinedLag)
                    lua_pushnumber (L, c.lag);
                else
                    lua_pushinteger (L, (lua_Integer) c.lag);
                lua_setfield (L, -2, "lag");
                lua_pushnumber (L, c.value);
                lua_setfield (L, -2, "value");
                lua_pushinteger (L, c.sign);
                lua_setfield (L, -2, "sign");
                lua_rawseti (L, -2, (lua_Integer) accepted.size());
            }
        }
        return 1;
    }

    /** A curve over lags -lags .. lags, read once for the pooling kernels (the module keeps its
        curves by lag, the negative ones in the hash part, slow to reach from its loops). Which
        values were numbers is kept beside them: the loops read a neighbour only where the shift
        takes it, and raise only there. */
    struct Curves
    {
        std::vector<double> c0, cl, cr, sum;
        std::vector<unsigned char> ok0, okl, okr;
        bool left = false, right = false;
    };

    // Reads the curves at arguments 1 to 3 (the neighbours' may be nil); false when out of memory.
    bool readCurves (lua_State* L, lua_Integer lags, Curves& into)
    {
        const size_t count = (size_t) (2 * lags + 1);
        try
        {
            for (auto* values : { &into.c0, &into.cl, &into.cr, &into.sum })
                values->resize (count);
            for (auto* ok : { &into.ok0, &into.okl, &into.okr })
                ok->resize (count);
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        const auto read = [&] (int index, std::vector<double>& out, std::vector<unsigned char>& ok)
        {
            const Array curve (L, index);
            for (lua_Integer l = -lags; l <= lags; ++l)
                ok[(size_t) (l + lags)] = curve.read (l, out[(size_t) (l + lags)]) ? 1 : 0;
        };
        read (1, into.c0, into.ok0);
        into.left = lua_istable (L, 2);
        into.right = lua_istable (L, 3);
        if (into.left)
            read (2, into.cl, into.okl);
        if (into.right)
            read (3, into.cr, into.okr);
        return true;
    }

    // Raises for a value the pooled sum takes that was not a number, as the module's sum does.
    void checkPooled (lua_State* L, const std::vector<unsigned char>& ok, int index, lua_Integer lags, lua_Integer from, lua_Integer to)
    {
        for (lua_Integer l = from; l <= to; ++l)
            if (ok[(size_t) (l + lags)] == 0)
                Array (L, index).raiseNotANumber (l);
    }

    // The pool_sum of the module: c0 plus cl shifted by a lags plus cr shifted by b, in that order.
    void poolSum (lua_State* L, Curves& c, lua_Integer lags, lua_Integer a, lua_Integer b)
    {
        checkPooled (L, c.ok0, 1, lags, -lags, lags);
        for (lua_Integer l = -lags; l <= lags; ++l)
            c.sum[(size_t) (l + lags)] = c.c0[(size_t) (l + lags)];
        if (c.left)
        {
            const auto from = std::max (-lags, -lags - a), to = std::min (lags, lags - a);
            checkPooled (L, c.okl, 2, lags, from + a, to + a);
            for (lua_Integer l = from; l <= to; ++l)
                c.sum[(size_t) (l + lags)] = c.sum[(size_t) (l + lags)] + c.cl[(size_t) (l + a + lags)];
        }
        if (c.right)
        {
            const auto from = std::max (-lags, -lags - b), to = std::min (lags, lags - b);
            checkPooled (L, c.okr, 3, lags, from + b, to + b);
            for (lua_Integer l = from; l <= to; ++l)
                c.sum[(size_t) (l + lags)] = c.sum[(size_t) (l + lags)] + c.cr[(size_t) (l + b + lags)];
        }
    }

    // C.pool_shifts: (c0, cl, cr, L, steps, dl, dr, motion, sr) -> a, b of the highest positive
    // peak, a, b of the deepest negative one
    int poolShifts (lua_State* L)
    {
        LuaStackGuard guard (L, 4, "nativePoolShifts");
        const lua_Integer lags = integerArg (L, 4), steps = integerArg (L, 5);
        const double dl = numberArg (L, 6), dr = numberArg (L, 7), motion = numberArg (L, 8), sr = numberArg (L, 9);
        auto& curves = threadScratch<Curves, struct PoolShiftCurves>();
        if (! readCurves (L, lags, curves))
            return luaL_error (L, "not enough memory");
        double top = -HUGE_VAL, bottom = -HUGE_VAL;
        lua_Integer pa = 0, pb = 0, na = 0, nb = 0;
        std::optional<std::pair<lua_Integer, lua_Integer>> last;
        for (lua_Integer si = -steps; si <= steps; ++si)
        {
            const double slope = steps > 0 ? (double) si * motion * sr / (double) steps : 0.0;
            const auto a = (lua_Integer) std::floor (slope * dl + 0.5), b = (lua_Integer) std::floor (slope * dr + 0.5);
            if (last && last->first == a && last->second == b)
                continue;
            last = std::make_pair (a, b);
            poolSum (L, curves, lags, a, b);
            double hi = -HUGE_VAL, lo = HUGE_VAL;
            for (const double v : curves.sum)
            {
                if (v > hi)
                    hi = v;
                if (v < lo)
                    lo = v;
            }
            if (hi > top)
                top = hi, pa = a, pb = b;
            if (-lo > bottom)
                bottom = -lo, na = a, nb = b;
        }
        lua_pushinteger (L, pa);
        lua_pushinteger (L, pb);
        lua_pushinteger (L, na);
        lua_pushinteger (L, nb);
        return 4;
    }

    // C.pool_curve: (c0, cl, cr, L, a, b, sign) -> the pooled curve (a new table by lag), its
    // mean, the sum of its absolute deviations from the mean
    int poolCurve (lua_State* L)
    {
        LuaStackGuard guard (L, 3, "nativePoolCurve");
        const lua_Integer lags = integerArg (L, 4), a = integerArg (L, 5), b = integerArg (L, 6);
        const lua_Integer sign = integerArg (L, 7);
        auto& curves = threadScratch<Curves, struct PoolCurveCurves>();
        if (! readCurves (L, lags, curves))
            return luaL_error (L, "not enough memory");
        poolSum (L, curves, lags, a, b);
        if (sign < 0)
            for (double& v : curves.sum)
                v = -v;
        lua_createtable (L, (int) lags, (int) lags + 1);
        for (lua_Integer l = -lags; l <= lags; ++l)
        {
            lua_pushnumber (L, curves.sum[(size_t) (l + lags)]);
            lua_rawseti (L, -2, l);
        }
        double mid = 0.0, spread = 0.0;
        for (const double v : curves.sum)
            mid = mid + v;
        mid = mid / (double) (2 * lags + 1);
        for (const double v : curves.sum)
            spread = spread + std::abs (v - mid);
        lua_pushnumber (L, mid);
        lua_pushnumber (L, spread);
        return 3;
    }
}

void registerCoreKernels (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerCoreKernels");
    registerKernel (L, context, "nativeWindowActivity", windowActivity);
    registerKernel (L, context, "nativeFilterPairs", filterPairs);
    registerKernel (L, context, "nativeCrossFold", crossFold);
    registerKernel (L, context, "nativeNormalise", normalise);
    registerKernel (L, context, "nativePeaks", peaks);
    registerKernel (L, context, "nativePoolShifts", poolShifts);
    registerKernel (L, context, "nativePoolCurve", poolCurve);
}

} // namespace crv
