// The native kernel of the analysis module's second look: the whitened correlation of a track
// below the confidence gate. It does exactly the operations, in exactly the order, of the loop it
// replaces, and reports no progress (the module does, after it returns).
// This file is compiled without contraction into fused multiply-adds, so that every result is
// the same to the last bit as the module's own Lua loops.

#include "ThreadScratch.h"
#include "ScriptKernels.h"
#include "LuaArray.h"
#include "LuaStackGuard.h"
#include "NativeFFT.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <utility>
#include <vector>

namespace crv
{

using namespace kernels;

namespace
{
    // The module's clamp(v, -1, 1), min(1, max(-1, v)): a bound comes back as the integer it is
    // written as, and NaN as -1.
    void pushClamped (lua_State* L, double v)
    {
        if (! (-1 < v))
            lua_pushinteger (L, -1);
        else if (! (v < 1))
            lua_pushinteger (L, 1);
        else
            lua_pushnumber (L, v);
    }

    // P.whitened_curve after its taper: (x, y, sr, L, taper, levels_x, levels_y) -> the curve
    // (a new table by lag), spread, clipped. The frame levels are appended to levels_x and
    // levels_y when they are tables. The two transforms are those C.fft gives this size through
    // the native backend; the module calls progress for them after this returns.
    int whitenedCurve (lua_State* L)
    {
        LuaStackGuard guard (L, 3, "nativeWhitenedCurve");
        const Array x (L, 1), y (L, 2);
        const lua_Integer n = (lua_Integer) lua_rawlen (L, 1);
        const double sr = numberArg (L, 3);
        const lua_Integer lags = integerArg (L, 4);
        const Array taper (L, 5);
        if ((lua_Integer) lua_rawlen (L, 2) < n || (lua_Integer) lua_rawlen (L, 5) < n)
            return luaL_error (L, "whitened windows of different lengths");
        const bool levels = lua_istable (L, 6);
        lua_Integer N = 1;
        while (N < n)
            N = N * 2;
        if (lags < 0 || lags >= N)
            return luaL_argerror (L, 4, "lag range beyond the transform");

        auto& work = threadScratch<std::vector<std::complex<double>>, struct WhitenedWork>();
        auto& cross = threadScratch<std::vector<double>, struct WhitenedCross>();
        try
        {
            work.resize ((size_t) N);
            cross.resize ((size_t) N);
        }
        catch (const std::bad_alloc&)
        {
            return luaL_error (L, "not enough memory");
        }

        // the levels of 20 ms frames, the clipped samples and the sums of both signals
        const lua_Integer frame = std::max<lua_Integer> (1, (lua_Integer) std::floor (0.02 * sr));
        lua_Integer countX = levels ? (lua_Integer) lua_rawlen (L, 6) : 0;
        lua_Integer countY = levels ? (lua_Integer) lua_rawlen (L, 7) : 0;
        double ex = 0.0, ey = 0.0, sx = 0.0, sy = 0.0;
        lua_Integer filled = 0, cx = 0, cy = 0;
        const auto level = [] (double e, lua_Integer count)
        {
            double q = e / (double) count, m = 1e-20;
            if (m < q)
                m = q;
            return 10 * std::log10 (m);
        };
        for (lua_Integer k = 1; k <= n; ++k)
        {
            const double u = x.get (k), v = y.get (k);
            if (u >= 0.999 || u <= -0.999)
                ++cx;
            if (v >= 0.999 || v <= -0.999)
                ++cy;
            sx = sx + u, sy = sy + v;
            ex = ex + u * u, ey = ey + v * v, ++filled;
            if (filled == frame)
            {
                if (levels)
                {
                    lua_pushnumber (L, level (ex, frame));
                    lua_rawseti (L, 6, ++countX);
                    lua_pushnumber (L, level (ey, frame));
                    lua_rawseti (L, 7, ++countY);
                }
                ex = 0.0, ey = 0.0, filled = 0;
            }
        }

        // both tapered windows, less their means, through one transform
        const double length = (double) std::max<lua_Integer> (1, n);
        const double mx = sx / length, my = sy / length;
        for (lua_Integer k = 1; k <= N; ++k)
        {
            if (k <= n)
            {
                const double w = taper.get (k);
                work[(size_t) (k - 1)] = { (x.get (k) - mx) * w, (y.get (k) - my) * w };
            }
            else
                work[(size_t) (k - 1)] = { 0.0, 0.0 };
        }
        transformInPlace (work, false);

        const auto lo = (lua_Integer) std::ceil ((double) (80 * N) / sr);
        const double bandTop = 0.45 * sr < 7000 ? 0.45 * sr : 7000.0;
        const lua_Integer hi = std::min (N / 2 - 1, (lua_Integer) std::floor (bandTop * (double) N / sr));
        double top = 0.0;
        for (lua_Integer b = lo; b <= hi; ++b)
        {
            const double ar = work[(size_t) b].real(), ai = work[(size_t) b].imag();
            const double mr = work[(size_t) (N - b)].real(), mi = -work[(size_t) (N - b)].imag();
            const double xr = (ar + mr) / 2, xi = (ai + mi) / 2;
            const double yr = (ai - mi) / 2, yi = (mr - ar) / 2;
            const double cr = xr * yr + xi * yi, ci = xr * yi - xi * yr;
            cross[(size_t) (2 * b - 2)] = cr, cross[(size_t) (2 * b - 1)] = ci;
            const double m = std::sqrt (cr * cr + ci * ci);
            if (m > top)
                top = m;
        }

        // each bin of the band that carries power keeps its phase alone
        std::fill (work.begin(), work.end(), std::complex<double> (0.0, 0.0));
        double floorM = top * 1e-10;
        if (! (1e-300 < floorM))
            floorM = 1e-300;
        lua_Integer used = 0;
        double sum = 0.0, sum2 = 0.0;
        for (lua_Integer b = lo; b <= hi; ++b)
        {
            double cr = cross[(size_t) (2 * b - 2)], ci = cross[(size_t) (2 * b - 1)];
            const double m = std::sqrt (cr * cr + ci * ci);
            sum = sum + m, sum2 = sum2 + m * m;
            if (m > floorM)
            {
                cr = cr / m, ci = ci / m;
                work[(size_t) b] = { cr, ci };
                work[(size_t) (N - b)] = { cr, -ci };
                ++used;
            }
        }
        transformInPlace (work, true);

        lua_createtable (L, (int) lags, (int) lags + 1);
        const double scale = used > 0 ? (double) N / (double) (2 * used) : 0.0;
        for (lua_Integer l = -lags; l <= lags; ++l)
        {
            pushClamped (L, work[(size_t) (l >= 0 ? l : N + l)].real() * scale);
            lua_rawseti (L, -2, l);
        }
        const lua_Integer bins = std::max<lua_Integer> (1, hi - lo + 1);
        if (sum2 > 0)
            lua_pushnumber (L, sum * sum / ((double) bins * sum2));
        else
            lua_pushinteger (L, 0);
        lua_pushnumber (L, (double) std::max (cx, cy) / length);
        return 3;
    }
}

void registerSecondLookKernels (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerSecondLookKernels");
    registerKernel (L, context, "nativeWhitenedCurve", whitenedCurve);
}

} // namespace crv
