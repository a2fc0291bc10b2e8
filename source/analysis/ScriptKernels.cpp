// Native kernels of the analysis module: loops the module runs millions of times in a run, done
// here with exactly the operations, in exactly the order, of the module's own Lua loops, so that
// every result is the same to the last bit (this file is compiled without contraction into fused
// multiply-adds). They report no progress and so are no cancellation points; each is one short
// pass over arrays between the module's own progress calls.

#include "ScriptServices.h"
#include "LuaStackGuard.h"
#include "NativeFFT.h"
#include "SincKernel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <utility>
#include <vector>

#include "lobject.h"
#include "ltable.h"

namespace crv
{

namespace
{
    constexpr double pi = 3.141592653589793238462643383279502884;   // math.pi

    // Reads upvalue 1, which registerKernel fills with the context's address, so it works only
    // inside a closure made there. Called from a plain C function, it would read a slot that
    // doesn't exist.
    AnalysisContext& contextOf (lua_State* L)
    {
        return *static_cast<AnalysisContext*> (lua_touserdata (L, lua_upvalueindex (1)));
    }

    /** A Lua array read and written by 1-based index, straight through its array part where the
        slot is there, else through the API (which converts and grows as the interpreter does). */
    class Array
    {
    public:
        // index has to be a positive argument position. It is used again after other values have
        // been pushed, and a negative index would by then name a different slot. A value that is
        // no table raises a Lua error here, so optional tables are tested with lua_istable before
        // an Array is built on them.
        Array (lua_State* state, int index) : L (state), at (index)
        {
            luaL_checktype (L, index, LUA_TTABLE);
            refresh();
        }

        double get (lua_Integer k) const
        {
            // Only slots 1 .. size lie in the array part. Lag 0 and the negative lags of a curve
            // fail this test and take the slower path through the API.
            if (k >= 1 && (lua_Unsigned) k <= size)
            {
                const TValue* v = &table->array[k - 1];
                if (ttisfloat (v))
                    return fltvalue (v);
                if (ttisinteger (v))
                    return (double) ivalue (v);
            }
            // Reached for hash entries and for array slots that hold neither a float nor an
            // integer. A nil reads as 0, because lua_tonumberx returns 0 when it can't convert, so
            // a gap in a table is taken as silence and raises no error.
            lua_rawgeti (L, at, k);
            const double value = lua_tonumberx (L, -1, nullptr);
            lua_pop (L, 1);
            return value;
        }

        // Each Array keeps its own table pointer and size, refreshed only by its own writes. If
        // two Arrays stand on one table and a write through one makes it grow, the other still
        // holds the old array part.
        void set (lua_Integer k, double value)
        {
            if (k >= 1 && (lua_Unsigned) k <= size)
            {
                setfltvalue (&table->array[k - 1], value);   // numbers need no write barrier
                return;
            }
            lua_pushnumber (L, value);
            lua_rawseti (L, at, k);
            refresh();   // the write may have grown or moved the array part
        }

    private:
        void refresh()
        {
            // lua_topointer gives the address of the Table object itself, which stays put while
            // the table is alive. Its array member is read afresh at each access, but size is a
            // copy and has to be taken again after a write that may resize.
            table = const_cast<Table*> (static_cast<const Table*> (lua_topointer (L, at)));
            size = luaH_realasize (table);
        }

        lua_State* L;
        int at;
        Table* table = nullptr;
        lua_Unsigned size = 0;
    };

    // A float with an exact integer value is accepted (3.0 gives 3). A fractional or non-numeric
    // argument gives 0 and no error.
    lua_Integer integerArg (lua_State* L, int index)
    {
        return lua_tointegerx (L, index, nullptr);
    }

    double numberArg (lua_State* L, int index)
    {
        return lua_tonumberx (L, index, nullptr);
    }

    // C.window_activity: (x, sr, gate_db) -> activity, clipped, sum
    int windowActivity (lua_State* L)
    {
        // The count given to the guard matches the number of results pushed below and the return
        // value; the three have to change together, here and in the other kernels.
        LuaStackGuard guard (L, 3, "nativeWindowActivity");
        const Array x (L, 1);
        const lua_Integer n = (lua_Integer) lua_rawlen (L, 1);
        const double sr = numberArg (L, 2), gateDb = numberArg (L, 3);
        // Frames last 20 ms: 960 samples at 48000 Hz. The lower bound of 1 matters at very low
        // rates, where a frame of 0 would leave first unchanged and the loop would never end.
        const lua_Integer frame = std::max<lua_Integer> (1, (lua_Integer) std::floor (0.02 * sr));
        // The gate is a level in dB turned into an amplitude, since it is compared with an RMS
        // value: -40 dB gives 0.01.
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
            // The last frame may be short, so its energy is divided by its own sample count, and
            // only that many samples are added to active. With n = 2000 and frame = 960 the third
            // frame has 80.
            const lua_Integer c = last - first + 1;
            if (std::sqrt (e / (double) std::max<lua_Integer> (1, c)) >= threshold)
                active += c;
        }
        // For an empty input the divisor is 1, so both ratios come out as 0 instead of NaN.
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
        // One-pole high-pass, y = a * (previous y + input - previous input), unrolled over two
        // samples a turn. Odd samples go to zr and even ones to zi, the packing that lets a
        // complex transform of half the length carry a real signal. The filter state yp, vp and
        // the energy s come in as arguments and are returned, so a long signal can be filtered in
        // several calls.
        for (lua_Integer k = k0; k <= k1; ++k)
        {
            const lua_Integer j = k + k;
            const double v = x.get (j - 1) - mean;
            yp = a * (yp + v - vp);
            const double y1 = yp;
            vp = x.get (j) - mean;
            // The roles have swapped: vp already holds the newer sample and v the one before it.
            // After this line vp is the previous input for the next turn, so no further copy is
            // needed.
            yp = a * (yp + vp - v);
            zr.set (k, y1);
            zi.set (k, yp);
            s = s + y1 * y1;
            // p is a prefix sum shifted by one: p[m + 1] is the energy of the first m filtered
            // samples. For k = 1, j is 2, so p[2] holds sample 1 and p[3] samples 1 and 2. p[1] is
            // not written here; the caller has to provide it. normalise looks its energies up in
            // this layout.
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
            // Slot 1 packs two real bins, zero frequency and the one at h. With c = 1 and s = 0,
            // ar = 3 and ai = 1 give X0r = 8 and Xhr = 4, twice the bins 4 and 2; the halving is
            // left out throughout and made good in normalise. Terms such as ar - ar and 0.0 * 0.0
            // must stay: they settle the sign of zeros and turn an infinite input into NaN.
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
            // Slot q + 1 is its own mirror, as h + 2 - (q + 1) = q + 1 for even h, so it can't go
            // through the pair loop. With h = 8 the loop takes the pairs (2, 8), (3, 7) and (4,
            // 6), leaving slots 1 and 5 to the two blocks above it.
            const lua_Integer i = q + 1;
            const double c = tc.get (i), s = ts.get (i);
            const double ar = xr.get (i), ai = xi.get (i);
            double er = ar + ar, ei = ai - ai, odr = ai + ai, odi = ar - ar;
            const double Xr = er + c * odr - s * odi, Xi = ei + c * odi + s * odr;
            const double br = yr.get (i), bi = yi.get (i);
            er = br + br, ei = bi - bi, odr = bi + bi, odi = br - br;
            const double Yr = er + c * odr - s * odi, Yi = ei + c * odi + s * odr;
            // The product is the conjugate of X times Y, which puts a y that lags behind x at a
            // positive lag. Swapping the operands would mirror the whole curve.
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
            // i and j are mirrored bins, and each output needs both inputs. All four values of x
            // are read before the first write, because the result replaces xr and xi in place; y
            // is only read.
            const lua_Integer j = h2 - i;
            const double c1 = tc.get (i), s1 = ts.get (i), c2 = tc.get (j), s2 = ts.get (j);

            const double ar = xr.get (i), ai = xi.get (i), mr = xr.get (j), mi = xi.get (j);
            // er, ei and odr, odi are twice the spectra of the even and odd samples. Bin i joins
            // them with its own twiddle, bin j with their conjugates and the twiddle at j, so one
            // set of sums serves both.
            const double er = ar + mr, ei = ai - mi, odr = ai + mi, odi = mr - ar;
            const double X1r = er + c1 * odr - s1 * odi, X1i = ei + c1 * odi + s1 * odr;
            const double X2r = er + c2 * odr + s2 * odi, X2i = s2 * odr - (ei + c2 * odi);

            const double br = yr.get (i), bi = yi.get (i), nr = yr.get (j), ni = yi.get (j);
            const double fr = br + nr, fi = bi - ni, gr = bi + ni, gi = nr - br;
            const double Y1r = fr + c1 * gr - s1 * gi, Y1i = fi + c1 * gi + s1 * gr;
            const double Y2r = fr + c2 * gr + s2 * gi, Y2i = s2 * gr - (fi + c2 * gi);

            const double S1r = X1r * Y1r + X1i * Y1i, S1i = X1r * Y1i - X1i * Y1r;
            const double S2r = X2r * Y2r + X2i * Y2i, S2i = X2r * Y2i - X2i * Y2r;

            // The fold reverses the unpacking: sum and difference of S1 and the conjugate of S2,
            // the difference turned back by the conjugate twiddle. The result is again a packed
            // spectrum of length h, whose inverse holds even lags in its real part and odd lags in
            // its imaginary part.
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
        // The prefix arrays hold n + 1 entries, so the last one is the energy of the whole window.
        const double exAll = px.get (n + 1), eyAll = py.get (n + 1);
        // Rounding can push a perfect match just over 1. A NaN fails both comparisons and is
        // passed on unchanged, unlike in pushClamped, which makes it -1.
        const auto clamped = [] (double v) { return v > 1 ? 1.0 : (v < -1 ? -1.0 : v); };
        for (lua_Integer l = 0; l <= lags; l += 2)
        {
            // At lag l, samples 1 .. n - l of x meet l + 1 .. n of y, and only those overlaps are
            // measured. With n = 1000 and l = 3 that is px[998] times the whole of y less py[4].
            // The floor eps keeps a silent overlap from dividing by zero.
            double e = px.get (n - l + 1) * (eyAll - py.get (l + 1));
            if (e < eps)
                e = eps;
            // Even lags sit in the real part, lag 4 at xr[3], and odd ones in the imaginary part,
            // lag 3 at xi[2]. The factor 0.125 removes the eightfold scale left by crossFold and,
            // being a power of two, costs no precision at ordinary magnitudes.
            curve.set (l, clamped (xr.get (l / 2 + 1) * 0.125 / std::sqrt (e)));
        }
        for (lua_Integer l = 1; l <= lags; l += 2)
        {
            double e = px.get (n - l + 1) * (eyAll - py.get (l + 1));
            if (e < eps)
                e = eps;
            curve.set (l, clamped (xi.get (l / 2 + 1) * 0.125 / std::sqrt (e)));
        }
        // l + 1 and l are even in these two loops: the halvings are exact
        for (lua_Integer l = -1; l >= -lags; l -= 2)
        {
            // For a negative lag the overlap changes ends: the tail of x after its first -l
            // samples meets the first n + l samples of y.
            double e = (exAll - px.get (1 - l)) * py.get (n + l + 1);
            if (e < eps)
                e = eps;
            // Negative lags wrap round to the end of the inverse, whose real length is 2 * h. Lag
            // -1 is therefore its last value, xi[h], and lag -2 is xr[h].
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
        // A missing or non-numeric polarity becomes 0, which accepts peaks of either sign;
        // otherwise only peaks of the curve times polarity count.
        const lua_Integer polarity = lua_isnumber (L, 5) ? integerArg (L, 5) : 0;

        struct Candidate
        {
            double lag;
            bool refinedLag;
            double value;
            lua_Integer sign;
            bool open;
        };
        // The storage is kept per thread between calls. Its contents are not, so it has to be
        // cleared on entry.
        static thread_local std::vector<Candidate> candidates;
        candidates.clear();
        try
        {
            // Each lag adds at most one candidate, so this covers the whole scan and the push_back
            // calls below never need to allocate. A failure here is turned into a Lua error.
            candidates.reserve ((size_t) (2 * lags + 1));
        }
        catch (const std::bad_alloc&)
        {
            return luaL_error (L, "not enough memory");
        }

        // parabolic refinement from the signed heights at l - 1, l, l + 1
        const auto refine = [] (lua_Integer l, double a, double v, double c, double& lag)
        {
            // The vertex of the parabola through three points, as an offset from l. Heights 0.5,
            // 0.9, 0.7 give den = -0.6 and r = 0.5 * -0.2 / -0.6 = 0.167, so lag 10 becomes
            // 10.167. The offset is held within half a step. Three heights on a line have no
            // vertex: den is then near 0 and the whole lag is kept.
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
            // Minus infinity stands in for the neighbour outside the range, so the first or last
            // lag can be a peak by beating its one real neighbour. Such a peak isn't refined, as
            // the parabola needs three real heights.
            const double s = (double) polarity, beyond = -HUGE_VAL;
            double before = beyond, v = s * curve.get (-lags);
            for (lua_Integer l = -lags; l <= lags; ++l)
            {
                double after = beyond;
                if (l < lags)
                    after = s * curve.get (l + 1);
                // With >= every point of a plateau becomes a candidate. The separation test during
                // selection then thins them out.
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
            // The zeros used for before and after at the two ends are never compared: the tests on
            // l pass first.
            double before = 0.0, v0 = curve.get (-lags);
            for (lua_Integer l = -lags; l <= lags; ++l)
            {
                double after = 0.0;
                if (l < lags)
                    after = curve.get (l + 1);
                // Each value is judged by its own sign, and its neighbours are multiplied by that
                // same sign, so a trough is handled as a peak of the flipped curve. The heights
                // -0.1, -0.4, 0.2 become 0.1, 0.4, -0.2 and are accepted with sign -1. Zero counts
                // as positive.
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
            // candidates.size() means none found yet. As left > 0 guarantees an open candidate,
            // best is a valid index after the scan. The strict > keeps the earlier of two equal
            // values, and candidates are stored by rising lag.
            size_t best = candidates.size();
            for (size_t i = 0; i < candidates.size(); ++i)
                if (candidates[i].open && (best == candidates.size() || candidates[i].value > candidates[best].value))
                    best = i;
            // Closed whether or not it is accepted. Otherwise a candidate dropped for being too
            // close would be chosen again on the next turn, and the loop wouldn't end.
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
                // Lua tells integers from floats, for instance when a number is printed, so an
                // unrefined lag must not be pushed as 10.0 where the module would have 10.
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

    // The renderer's re-timing of indices first .. final into the rings r1 (and r2), reading the
    // target through the host's sinc read:
    // (pt, pd, sr, count, sign, edge, mask, j, first, final, r1, r2) -> j
    int retime (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "nativeRetime");
        auto& reads = contextOf (L).targetReads;
        const Array pt (L, 1), pd (L, 2);
        const double sr = numberArg (L, 3);
        const lua_Integer count = integerArg (L, 4);
        const double sign = numberArg (L, 5), edge = numberArg (L, 6);
        const lua_Integer mask = integerArg (L, 7);
        lua_Integer j = integerArg (L, 8);
        const lua_Integer first = integerArg (L, 9), final = integerArg (L, 10);
        Array r1 (L, 11);
        const bool stereo = lua_istable (L, 12);
        std::optional<Array> r2;
        if (stereo)
            r2.emplace (L, 12);

        // The highest j that still has a breakpoint after it. j has to start in 1 .. last, since
        // pt and pd are read at j + 1.
        const lua_Integer last = (lua_Integer) lua_rawlen (L, 1) - 1;
        const double duration = (double) count / sr;
        const double top = (double) (count - 1);
        double ta = pt.get (j), tb = pt.get (j + 1), da = pd.get (j), db = pd.get (j + 1);
        // Two breakpoints at the same time would divide by zero. A scale of 0 makes the delay
        // simply da there.
        double scale = tb > ta ? 1.0 / (tb - ta) : 0.0;
        const double innerLo = edge, innerHi = duration - edge;
        const int channels = reads.numChannels();
        const auto read = [&] (int channel, double position)
        { return channel < channels ? sincReadAt (reads, channel, position) : 0.0; };

        for (lua_Integer i = first; i <= final; ++i)
        {
            const double t = (double) i / sr;
            // j is kept from one index to the next and returned for the next call, so a rising i
            // moves it only a few segments at a time. Walking back comes first, which lets a call
            // also begin before the segment it was handed.
            if (t < ta || t > tb)
            {
                while (j > 1 && t < pt.get (j))
                    --j;
                while (j < last && t > pt.get (j + 1))
                    ++j;
                ta = pt.get (j), tb = pt.get (j + 1), da = pd.get (j), db = pd.get (j + 1);
                scale = tb > ta ? 1.0 / (tb - ta) : 0.0;
            }
            double d = da;
            // Outside the breakpoints the delay is held: before the first f is negative and d
            // stays da, after the last f is cut to 1 and d becomes db.
            double f = (t - ta) * scale;
            if (f > 0)
            {
                if (f > 1)
                    f = 1;
                d = d + (db - d) * f;
            }
            // Within edge seconds of either end the delay shrinks linearly to 0, so the output
            // meets the unshifted signal there. With edge = 0.01, index 240 at 48000 Hz is at t =
            // 0.005, b is 0.5 and the delay is halved.
            if (t < innerLo || t > innerHi)
            {
                double b = duration - t;
                if (t < b)
                    b = t;
                b = b / edge;
                if (b < 1)
                {
                    if (b < 0)
                        b = 0;
                    d = d * b;
                }
            }
            // Indices count from 0 and the delay is in seconds. Index 1000 with d = 0.002 at 48000
            // Hz reads position 1096. The position is then held within the target, so a large
            // delay near an end repeats the outermost sample.
            double pos = (double) i + d * sr;
            if (pos < 0)
                pos = 0;
            else if (pos > top)
                pos = top;
            // The rings are addressed by absolute index, so mask has to be a power of two less
            // one. With mask = 1023, index 1500 falls on slot 477. timeBlock, phasePack,
            // overlapAdd and phaseRelease use the same mapping and depend on it.
            const lua_Integer slot = (i & mask) + 1;
            r1.set (slot, sign * read (0, pos));
            if (stereo)
                r2->set (slot, sign * read (1, pos));
        }
        lua_pushinteger (L, j);
        return 1;
    }

    // One block of "Dynamic time": the re-timed samples of first .. final from the rings,
    // interleaved into out, with the energies of the signed source and of the output and the
    // peak. (r1, r2, first, final, mask, sign, out, ein, eout, peak) -> n, ein, eout, peak, finite
    int timeBlock (lua_State* L)
    {
        LuaStackGuard guard (L, 5, "nativeTimeBlock");
        auto& dry = contextOf (L).targetSamples;
        const Array r1 (L, 1);
        const bool stereo = lua_istable (L, 2);
        std::optional<Array> r2;
        if (stereo)
            r2.emplace (L, 2);
        const lua_Integer first = integerArg (L, 3), final = integerArg (L, 4), mask = integerArg (L, 5);
        const double sign = numberArg (L, 6);
        Array out (L, 7);
        double ein = numberArg (L, 8), eout = numberArg (L, 9), peak = numberArg (L, 10);
        // The lambda reaches the samples through the outer dry. Inside the loop a local double of
        // the same name hides it.
        const auto dryAt = [&] (lua_Integer i, int channel) { return sampleAt (dry, channel, i); };

        lua_Integer n = 0;
        bool finite = true;
        for (lua_Integer i = first; i <= final && finite; ++i)
        {
            const lua_Integer slot = (i & mask) + 1;
            double v = r1.get (slot);
            // v - v is 0 for each finite number and NaN for NaN or an infinity, so one test
            // catches both. It comes before the sums, which therefore stay finite; n and the sums
            // returned cover what was written up to that point.
            if (v - v != 0) { finite = false; break; }
            // The source energy is taken at the output index i, without the re-timing, and with
            // the same sign as the output so the two can be compared.
            double dry = sign * dryAt (i, 0);
            ein = ein + dry * dry;
            eout = eout + v * v;
            if (v > peak) peak = v; else if (-v > peak) peak = -v;
            out.set (++n, v);
            if (stereo)
            {
                v = r2->get (slot);
                if (v - v != 0) { finite = false; break; }
                dry = sign * dryAt (i, 1);
                ein = ein + dry * dry;
                eout = eout + v * v;
                if (v > peak) peak = v; else if (-v > peak) peak = -v;
                out.set (++n, v);
            }
        }
        lua_pushinteger (L, n);
        lua_pushnumber (L, ein);
        lua_pushnumber (L, eout);
        lua_pushnumber (L, peak);
        lua_pushboolean (L, finite);
        return 5;
    }

    // "Time + phase", the primary and the channel mean of the re-timed target of one frame,
    // windowed into zr, zi: (px, r1, r2, base, mask, win, N, zr, zi) -> ex, ey
    int phasePack (lua_State* L)
    {
        LuaStackGuard guard (L, 2, "nativePhasePack");
        const Array px (L, 1), r1 (L, 2);
        const bool stereo = lua_istable (L, 3);
        std::optional<Array> r2;
        if (stereo)
            r2.emplace (L, 3);
        const lua_Integer base = integerArg (L, 4), mask = integerArg (L, 5);
        const Array win (L, 6);
        const lua_Integer N = integerArg (L, 7);
        Array zr (L, 8), zi (L, 9);
        double ex = 0.0, ey = 0.0;
        for (lua_Integer k = 1; k <= N; ++k)
        {
            // base is the absolute index of the frame's first sample, counted from 0, while k
            // counts from 1.
            const lua_Integer slot = ((base + k - 1) & mask) + 1;
            const double x = px.get (slot);
            double y = r1.get (slot);
            if (stereo)
                y = (y + r2->get (slot)) * 0.5;
            // Energies are summed before the window is applied, so ex and ey describe the frame
            // itself and don't depend on the window's shape.
            ex = ex + x * x;
            ey = ey + y * y;
            const double w = win.get (k);
            // Two real signals share one complex transform, the primary as the real part and the
            // target as the imaginary. phaseAverage separates their spectra again by symmetry.
            zr.set (k, x * w);
            zi.set (k, y * w);
        }
        lua_pushnumber (L, ex);
        lua_pushnumber (L, ey);
        return 2;
    }

    // The running averages of the two spectra unpacked from zr, zi and of their cross spectrum:
    // (zr, zi, N, half, fresh, alpha, sxx, syy, sre, sim) -> nothing
    int phaseAverage (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativePhaseAverage");
        const Array zr (L, 1), zi (L, 2);
        const lua_Integer N = integerArg (L, 3), half = integerArg (L, 4);
        const bool fresh = lua_toboolean (L, 5) != 0;
        const double alpha = numberArg (L, 6);
        Array sxx (L, 7), syy (L, 8), sre (L, 9), sim (L, 10);
        for (lua_Integer k = 1; k <= half + 1; ++k)
        {
            // The mirror of bin k, counted from 1. With N = 1024, bin 2 pairs with 1024 and bin
            // 513 with itself; bin 1 is its own mirror and would otherwise land on 1025.
            const lua_Integer m = k == 1 ? 1 : N - k + 2;
            const double ar = zr.get (k), ai = zi.get (k), mr = zr.get (m), mi = zi.get (m);
            // With M the conjugate of the mirror bin, X is (Z + M) / 2 and Y is (Z - M) / 2i,
            // which gives the crossed real and imaginary parts here.
            const double xr = (ar + mr) * 0.5, xi = (ai - mi) * 0.5;
            const double yr = (ai + mi) * 0.5, yi = (mr - ar) * 0.5;
            const double vxx = xr * xr + xi * xi, vyy = yr * yr + yi * yi;
            // X times the conjugate of Y, the reverse of the product in crossFold. Its angle is
            // the rotation that brings the target onto the primary, which is how phaseTargets uses
            // it.
            const double vre = xr * yr + xi * yi, vim = xi * yr - xr * yi;
            // The first frame is stored as it is, so old contents of the four arrays don't leak
            // into the average. Later ones move it by alpha of the difference: with alpha = 0.2,
            // an average of 1 and a new value of 2 give 1.2.
            if (fresh)
            {
                sxx.set (k, vxx), syy.set (k, vyy), sre.set (k, vre), sim.set (k, vim);
            }
            else
            {
                double v = sxx.get (k);
                sxx.set (k, v + alpha * (vxx - v));
                v = syy.get (k);
                syy.set (k, v + alpha * (vyy - v));
                v = sre.get (k);
                sre.set (k, v + alpha * (vre - v));
                v = sim.get (k);
                sim.set (k, v + alpha * (vim - v));
            }
        }
        return 0;
    }

    // P.phase_vectors: (xx, yy, re, im, half, gate, cx, cy, cw, upto) -> cx, cy, cw
    int phaseVectors (lua_State* L)
    {
        LuaStackGuard guard (L, 3, "nativePhaseVectors");
        const Array xx (L, 1), yy (L, 2), re (L, 3), im (L, 4);
        const lua_Integer half = integerArg (L, 5);
        const double gate = numberArg (L, 6);
        Array cx (L, 7), cy (L, 8), cw (L, 9);
        const lua_Integer upto = integerArg (L, 10);
        // The reference is the strongest bin by the weaker of its two powers, so a bin loud in
        // only one signal can't raise the floor. All half + 1 bins are searched, though only those
        // up to upto + 1 are summed.
        double maxpower = 0;
        for (lua_Integer k = 1; k <= half + 1; ++k)
        {
            double a = xx.get (k);
            const double c = yy.get (k);
            if (c < a)
                a = c;
            if (a > maxpower)
                maxpower = a;
        }
        // A bin must exceed both the caller's gate and 1e-5 of the strongest, 50 dB below it.
        double floorPower = 1e-5 * maxpower;
        if (gate > floorPower)
            floorPower = gate;
        double sx = 0, sy = 0, sw = 0;
        // cx, cy and cw become running sums, so the total over any range of bins is one
        // subtraction. Bin 1, zero frequency, carries no usable phase and counts as 0.
        cx.set (1, 0), cy.set (1, 0), cw.set (1, 0);
        for (lua_Integer k = 2; k <= upto + 1; ++k)
        {
            const double a = xx.get (k), c = yy.get (k);
            const double power = a < c ? a : c;
            if (power > floorPower)
            {
                const double r = re.get (k), i = im.get (k);
                const double m2 = r * r + i * i;
                const double coherence = m2 / std::max (1e-24, a * c);
                if (coherence > 0.65)
                {
                    // The weight rises from 0 at a coherence of 0.65 to 1 at 0.9, so 0.775 gives
                    // 0.5, and is then scaled by the amplitude. Dividing r and i by m leaves a
                    // unit vector: the bin's strength counts only through w.
                    double w = (coherence - 0.65) / 0.25;
                    if (w > 1)
                        w = 1;
                    w = w * std::sqrt (power);
                    const double m = std::sqrt (m2);
                    sx = sx + w * r / m;
                    sy = sy + w * i / m;
                    sw = sw + w;
                }
            }
            // Written for rejected bins too, with the sums unchanged; a gap here would break the
            // differences taken in phaseTargets.
            cx.set (k, sx), cy.set (k, sy), cw.set (k, sw);
        }
        // The same tables that came in as arguments 7 to 9 are returned, filled in place.
        lua_pushvalue (L, 7);
        lua_pushvalue (L, 8);
        lua_pushvalue (L, 9);
        return 3;
    }

    // The target angle of every bin of tlo .. thi from the phase vectors of its neighbours, where
    // they agree: (cx, cy, cw, near_lo, near_hi, tlo, thi, target) -> turning, steering
    int phaseTargets (lua_State* L)
    {
        LuaStackGuard guard (L, 2, "nativePhaseTargets");
        const Array cx (L, 1), cy (L, 2), cw (L, 3), nearLo (L, 4), nearHi (L, 5);
        const lua_Integer tlo = integerArg (L, 6), thi = integerArg (L, 7);
        Array target (L, 8);
        const double halfPi = pi / 2;
        bool turning = false, steering = false;
        for (lua_Integer b = tlo; b <= thi; ++b)
        {
            // near_lo and near_hi count bins from 0. As cx[k] includes bin k, taking cx[near_lo]
            // from cx[near_hi + 1] leaves exactly the bins near_lo .. near_hi.
            const auto lo = (lua_Integer) nearLo.get (b), hi = (lua_Integer) nearHi.get (b) + 1;
            const double W = cw.get (hi) - cw.get (lo);
            // Where no neighbour carries weight, or the neighbours disagree too much, target[b]
            // isn't written. It keeps what the caller put there, so the caller decides what such a
            // bin does.
            if (W > 0)
            {
                const double re = cx.get (hi) - cx.get (lo), im = cy.get (hi) - cy.get (lo);
                // The length of the summed vector over the summed weights is 1 when all phases
                // agree and near 0 when they scatter. Agreement of 0.6 or less is ignored, 0.75
                // gives g = 0.5, and 0.9 or more counts in full.
                double g = (std::sqrt (re * re + im * im) / W - 0.6) / 0.3;
                if (g > 0)
                {
                    if (g > 1)
                        g = 1;
                    double a = std::atan2 (im, re);
                    // Corrections are limited to a quarter turn before scaling. An angle of 2.0
                    // becomes 1.571, and with g = 0.5 the target is 0.785.
                    if (a > halfPi)
                        a = halfPi;
                    else if (a < -halfPi)
                        a = -halfPi;
                    a = a * g;
                    target.set (b, a);
                    // turning reports any angle other than 0, steering only one beyond 0.01
                    // radians.
                    if (a != 0)
                        turning = true;
                    if (a > 0.01 || a < -0.01)
                        steering = true;
                }
            }
        }
        lua_pushboolean (L, turning);
        lua_pushboolean (L, steering);
        return 2;
    }

    // Every applied angle of tlo .. thi slewed towards its target, at most step:
    // (target, applied, angle, tlo, thi, step, centre, max_rotation) -> rotating, max_rotation
    int phaseSlew (lua_State* L)
    {
        LuaStackGuard guard (L, 2, "nativePhaseSlew");
        const Array target (L, 1);
        Array applied (L, 2), angle (L, 3);
        const lua_Integer tlo = integerArg (L, 4), thi = integerArg (L, 5);
        const double step = numberArg (L, 6), centre = numberArg (L, 7);
        double maxRotation = numberArg (L, 8);
        bool rotating = false;
        for (lua_Integer b = tlo; b <= thi; ++b)
        {
            double d = target.get (b) - applied.get (b);
            // The difference is brought into -pi .. pi so that the angle takes the shorter way
            // round. A difference of 4 becomes 4 - 2 * pi = -2.283.
            if (d >= pi || d < -pi)
                d = d - 2 * pi * std::floor ((d + pi) / (2 * pi));
            if (d > step)
                d = step;
            else if (d < -step)
                d = -step;
            double a = applied.get (b) + d;
            // The slewed angle is stored before centre is applied. The next frame continues from
            // it, so scaling by centre doesn't build up from frame to frame.
            applied.set (b, a);
            if (a != 0)
                rotating = true;
            a = a * centre;
            angle.set (b, a);
            if (a < 0)
                a = -a;
            // maxRotation comes in as an argument and is returned, so it is the largest scaled
            // angle over all calls the caller chains together.
            if (a > maxRotation)
                maxRotation = a;
        }
        lua_pushboolean (L, rotating);
        lua_pushnumber (L, maxRotation);
        return 2;
    }

    // The overlap-add of an unrotated frame: (r1, r2, a1, a2, an, base, mask, win2, k0, k1) -> nothing
    int overlapAdd (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativeOverlapAdd");
        const Array r1 (L, 1);
        const bool stereo = lua_istable (L, 2);
        std::optional<Array> r2, a2;
        if (stereo)
            r2.emplace (L, 2), a2.emplace (L, 4);
        Array a1 (L, 3), an (L, 5);
        const lua_Integer base = integerArg (L, 6), mask = integerArg (L, 7);
        const Array win2 (L, 8);
        const lua_Integer k0 = integerArg (L, 9), k1 = integerArg (L, 10);
        for (lua_Integer k = k0; k <= k1; ++k)
        {
            const lua_Integer slot = ((base + k - 1) & mask) + 1;
            const double w = win2.get (k);
            // Frames add to what earlier ones left in the slot. The same weight goes into an, and
            // phaseRelease divides by it, so overlapping frames need not sum to 1. An index may
            // only be released once all frames that cover it have been added.
            a1.set (slot, a1.get (slot) + r1.get (slot) * w);
            if (stereo)
                a2->set (slot, a2->get (slot) + r2->get (slot) * w);
            an.set (slot, an.get (slot) + w);
        }
        return 0;
    }

    // The release of final indices of "Time + phase": from index i to last, or until pending
    // reaches block. (a1, a2, an, i, last, mask, sr, duration, edge, inner_lo, inner_hi, sign, out,
    // n, pending, block, ein, eout, peak) -> next i, n, pending, ein, eout, peak, finite
    int phaseRelease (lua_State* L)
    {
        LuaStackGuard guard (L, 7, "nativePhaseRelease");
        auto& dry = contextOf (L).targetSamples;
        Array a1 (L, 1);
        const bool stereo = lua_istable (L, 2);
        std::optional<Array> a2;
        if (stereo)
            a2.emplace (L, 2);
        Array an (L, 3);
        lua_Integer i = integerArg (L, 4);
        const lua_Integer last = integerArg (L, 5), mask = integerArg (L, 6);
        const double sr = numberArg (L, 7), duration = numberArg (L, 8), edge = numberArg (L, 9);
        const double innerLo = numberArg (L, 10), innerHi = numberArg (L, 11), sign = numberArg (L, 12);
        Array out (L, 13);
        lua_Integer n = integerArg (L, 14), pending = integerArg (L, 15);
        const lua_Integer block = integerArg (L, 16);
        double ein = numberArg (L, 17), eout = numberArg (L, 18), peak = numberArg (L, 19);
        const auto dryAt = [&] (lua_Integer index, int channel) { return sampleAt (dry, channel, index); };

        bool finite = true;
        for (; i <= last; ++i)
        {
            const lua_Integer slot = (i & mask) + 1;
            // A slot no frame has reached holds 0 in both a1 and an. The floor makes that 0 /
            // 1e-24 = 0 instead of NaN.
            double norm = an.get (slot);
            if (norm < 1e-24)
                norm = 1e-24;
            double b = 1;
            // innerLo and innerHi are compared with the sample index here, whereas retime compares
            // its own limits in seconds.
            if ((double) i < innerLo || (double) i > innerHi)
            {
                const double t = (double) i / sr;
                b = duration - t;
                if (t < b)
                    b = t;
                b = b / edge;
                if (b < 0)
                    b = 0;
                else if (b > 1)
                    b = 1;
            }
            double dry = sign * dryAt (i, 0);
            // b mixes from the untouched target to the processed signal near the ends. With edge =
            // 0.01, index 120 at 48000 Hz has t = 0.0025, so a quarter of the difference is
            // applied. The form dry + (wet - dry) * b is kept even for b = 1, where rounding may
            // differ from wet itself.
            double v = dry + (a1.get (slot) / norm - dry) * b;
            // Leaves before the slots are cleared and before i advances, so the index returned is
            // the one that failed.
            if (v - v != 0) { finite = false; break; }
            ein = ein + dry * dry;
            eout = eout + v * v;
            if (v > peak) peak = v; else if (-v > peak) peak = -v;
            out.set (++n, v);
            if (stereo)
            {
                dry = sign * dryAt (i, 1);
                v = dry + (a2->get (slot) / norm - dry) * b;
                if (v - v != 0) { finite = false; break; }
                ein = ein + dry * dry;
                eout = eout + v * v;
                if (v > peak) peak = v; else if (-v > peak) peak = -v;
                out.set (++n, v);
            }
            // The rings are reused: the next index to fall on this slot adds to it, so both sums
            // and weights must be back at 0 by then.
            a1.set (slot, 0);
            if (stereo)
                a2->set (slot, 0);
            an.set (slot, 0);
            // pending counts indices, while n counts values, two for each index in stereo. The
            // test is for equality and nothing resets pending here, so the caller has to come in
            // with pending below block.
            if (++pending == block)
            {
                // The break skips the loop's own increment. Without this line the next call would
                // release the same index again, from slots already cleared.
                ++i;
                break;
            }
        }
        lua_pushinteger (L, i);
        lua_pushinteger (L, n);
        lua_pushinteger (L, pending);
        lua_pushnumber (L, ein);
        lua_pushnumber (L, eout);
        lua_pushnumber (L, peak);
        lua_pushboolean (L, finite);
        return 7;
    }

    /** A curve over lags -lags .. lags, read once for the pooling kernels (the module keeps its
        curves by lag, the negative ones in the hash part, slow to reach from its loops). */
    struct Curves
    {
        // Element l + lags holds lag l in all four vectors. sum is the working area that poolSum
        // overwrites on each call.
        std::vector<double> c0, cl, cr, sum;
        bool left = false, right = false;
    };

    // Reads the curves at arguments 1 to 3 (the neighbours' may be nil); false when out of memory.
    bool readCurves (lua_State* L, lua_Integer lags, Curves& into)
    {
        // One element per lag, negative, zero and positive: 201 for lags = 100.
        const size_t count = (size_t) (2 * lags + 1);
        try
        {
            into.c0.resize (count);
            into.cl.resize (count);
            into.cr.resize (count);
            into.sum.resize (count);
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        const auto read = [&] (int index, std::vector<double>& out)
        {
            const Array curve (L, index);
            for (lua_Integer l = -lags; l <= lags; ++l)
                out[(size_t) (l + lags)] = curve.get (l);
        };
        read (1, into.c0);
        // The vectors are reused from call to call, so cl and cr may still hold an earlier curve.
        // These flags are what keeps poolSum from adding it when the neighbour is nil this time.
        into.left = lua_istable (L, 2);
        into.right = lua_istable (L, 3);
        if (into.left)
            read (2, into.cl);
        if (into.right)
            read (3, into.cr);
        return true;
    }

    // The pool_sum of the module: c0 plus cl shifted by a lags plus cr shifted by b, in that order.
    void poolSum (Curves& c, lua_Integer lags, lua_Integer a, lua_Integer b)
    {
        for (lua_Integer l = -lags; l <= lags; ++l)
            c.sum[(size_t) (l + lags)] = c.c0[(size_t) (l + lags)];
        // The limits keep l + a within -lags .. lags: with lags = 100 and a = 30, l runs from -100
        // to 70. Lags beyond that receive nothing from this neighbour, so their sums hold fewer
        // terms.
        if (c.left)
            for (lua_Integer l = std::max (-lags, -lags - a); l <= std::min (lags, lags - a); ++l)
                c.sum[(size_t) (l + lags)] = c.sum[(size_t) (l + lags)] + c.cl[(size_t) (l + a + lags)];
        if (c.right)
            for (lua_Integer l = std::max (-lags, -lags - b); l <= std::min (lags, lags - b); ++l)
                c.sum[(size_t) (l + lags)] = c.sum[(size_t) (l + lags)] + c.cr[(size_t) (l + b + lags)];
    }

    // C.pool_shifts: (c0, cl, cr, L, steps, dl, dr, motion, sr) -> a, b of the highest positive
    // peak, a, b of the deepest negative one
    int poolShifts (lua_State* L)
    {
        LuaStackGuard guard (L, 4, "nativePoolShifts");
        const lua_Integer lags = integerArg (L, 4), steps = integerArg (L, 5);
        const double dl = numberArg (L, 6), dr = numberArg (L, 7), motion = numberArg (L, 8), sr = numberArg (L, 9);
        static thread_local Curves curves;
        if (! readCurves (L, lags, curves))
            return luaL_error (L, "not enough memory");
        double top = -HUGE_VAL, bottom = -HUGE_VAL;
        lua_Integer pa = 0, pb = 0, na = 0, nb = 0;
        std::optional<std::pair<lua_Integer, lua_Integer>> last;
        for (lua_Integer si = -steps; si <= steps; ++si)
        {
            // The sweep tries 2 * steps + 1 slopes from -motion to motion. With motion = 0.001, sr
            // = 48000 and steps = 4, si = 2 gives 24, and dl = -1, dr = 1 then shift by a = -24
            // and b = 24. With steps = 0 only the unshifted sum is tried.
            const double slope = steps > 0 ? (double) si * motion * sr / (double) steps : 0.0;
            const auto a = (lua_Integer) std::floor (slope * dl + 0.5), b = (lua_Integer) std::floor (slope * dr + 0.5);
            // Neighbouring slopes often round to the same shifts, and the sum would be the same.
            // Comparing with the last pair is enough, because a and b each move in one direction
            // as si rises.
            if (last && last->first == a && last->second == b)
                continue;
            last = std::make_pair (a, b);
            poolSum (curves, lags, a, b);
            double hi = -HUGE_VAL, lo = HUGE_VAL;
            for (const double v : curves.sum)
            {
                if (v > hi)
                    hi = v;
                if (v < lo)
                    lo = v;
            }
            // The strict > keeps the first of equally good slopes, the one with the lowest si.
            // Highest and lowest values are tracked apart, so the two polarities may settle on
            // different shifts.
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
        static thread_local Curves curves;
        if (! readCurves (L, lags, curves))
            return luaL_error (L, "not enough memory");
        poolSum (curves, lags, a, b);
        // Flipped before the table is filled, so the curve, its mean and its spread all refer to
        // the same orientation.
        if (sign < 0)
            for (double& v : curves.sum)
                v = -v;
        // Sized for its final contents: lags 1 .. lags in the array part, 0 and the negative ones,
        // lags + 1 in all, in the hash part.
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

    // The module's clamp(v, -1, 1), min(1, max(-1, v)): a bound comes back as the integer it is
    // written as, and NaN as -1.
    void pushClamped (lua_State* L, double v)
    {
        // Written as a negation because every comparison with NaN is false: NaN lands here, and so
        // does exactly -1. Testing v <= -1 instead would send NaN on to the next branch and return
        // 1.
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
        // n comes from x alone. Longer y and taper arrays are accepted and their extra values
        // ignored.
        if ((lua_Integer) lua_rawlen (L, 2) < n || (lua_Integer) lua_rawlen (L, 5) < n)
            return luaL_error (L, "whitened windows of different lengths");
        // Only argument 6 is tested, so levels_x and levels_y have to be given together or not at
        // all.
        const bool levels = lua_istable (L, 6);
        lua_Integer N = 1;
        // The smallest power of two that holds the window: 1000 samples give 1024. When n is
        // already a power of two there is no zero padding, and the correlation wraps round.
        while (N < n)
            N = N * 2;
        // Negative lags are read at N + l, so this limit keeps all indices of the final loop
        // within work.
        if (lags < 0 || lags >= N)
            return luaL_argerror (L, 4, "lag range beyond the transform");

        static thread_local std::vector<std::complex<double>> work;
        static thread_local std::vector<double> cross;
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
        // New levels go after those already in the tables, so one list can be built over several
        // windows.
        lua_Integer countX = levels ? (lua_Integer) lua_rawlen (L, 6) : 0;
        lua_Integer countY = levels ? (lua_Integer) lua_rawlen (L, 7) : 0;
        double ex = 0.0, ey = 0.0, sx = 0.0, sy = 0.0;
        lua_Integer filled = 0, cx = 0, cy = 0;
        const auto level = [] (double e, lua_Integer count)
        {
            // The mean power is held at 1e-20 or more, so digital silence gives -200 dB and not
            // minus infinity.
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
            // Only full frames yield a level. With n = 2000 and frames of 960 there are two, and
            // the last 80 samples count only towards the sums and the clipping.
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
        // The means need the whole first pass, so tapering is a second one. Subtracting before the
        // taper matters: a tapered offset would spread into the bins next to zero.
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

        // The band runs from 80 Hz to the lower of 7000 Hz and 0.45 of the rate. With sr = 8000
        // and N = 1024 that is bins 11 to 460. The limit N / 2 - 1 keeps each bin apart from its
        // mirror, and lo of at least 1 keeps 2 * b - 2 from going negative.
        const auto lo = (lua_Integer) std::ceil ((double) (80 * N) / sr);
        const double bandTop = 0.45 * sr < 7000 ? 0.45 * sr : 7000.0;
        const lua_Integer hi = std::min (N / 2 - 1, (lua_Integer) std::floor (bandTop * (double) N / sr));
        double top = 0.0;
        for (lua_Integer b = lo; b <= hi; ++b)
        {
            const double ar = work[(size_t) b].real(), ai = work[(size_t) b].imag();
            // The mirror bin is conjugated while it is read, so the sums below separate X and Y.
            // Bins count from 0 here, which makes the mirror N - b.
            const double mr = work[(size_t) (N - b)].real(), mi = -work[(size_t) (N - b)].imag();
            const double xr = (ar + mr) / 2, xi = (ai + mi) / 2;
            const double yr = (ai - mi) / 2, yi = (mr - ar) / 2;
            const double cr = xr * yr + xi * yi, ci = xr * yi - xi * yr;
            // The products are kept aside because work is needed again as the input of the
            // inverse. Bin 1 goes to elements 0 and 1.
            cross[(size_t) (2 * b - 2)] = cr, cross[(size_t) (2 * b - 1)] = ci;
            const double m = std::sqrt (cr * cr + ci * ci);
            if (m > top)
                top = m;
        }

        // each bin of the band that carries power keeps its phase alone
        std::fill (work.begin(), work.end(), std::complex<double> (0.0, 0.0));
        // Bins weaker than 1e-10 of the strongest are dropped, since their phase would be mostly
        // rounding noise. For silence top is 0 and the floor is 1e-300, so no bin passes and none
        // is divided by zero.
        double floorM = top * 1e-10;
        if (! (1e-300 < floorM))
            floorM = 1e-300;
        lua_Integer used = 0;
        double sum = 0.0, sum2 = 0.0;
        for (lua_Integer b = lo; b <= hi; ++b)
        {
            double cr = cross[(size_t) (2 * b - 2)], ci = cross[(size_t) (2 * b - 1)];
            const double m = std::sqrt (cr * cr + ci * ci);
            // The sums for the spread take in every bin of the band, including those under the
            // floor.
            sum = sum + m, sum2 = sum2 + m * m;
            if (m > floorM)
            {
                cr = cr / m, ci = ci / m;
                work[(size_t) b] = { cr, ci };
                // The conjugate mirror makes the inverse real, so only real parts are read below.
                work[(size_t) (N - b)] = { cr, -ci };
                ++used;
            }
        }
        transformInPlace (work, true);

        lua_createtable (L, (int) lags, (int) lags + 1);
        // Each used bin was written twice, once as its mirror, hence 2 * used: N = 1024 with 200
        // bins gives 2.56. The height then doesn't depend on how many bins passed, and with none
        // the curve is 0 throughout.
        const double scale = used > 0 ? (double) N / (double) (2 * used) : 0.0;
        for (lua_Integer l = -lags; l <= lags; ++l)
        {
            pushClamped (L, work[(size_t) (l >= 0 ? l : N + l)].real() * scale);
            lua_rawseti (L, -2, l);
        }
        const lua_Integer bins = std::max<lua_Integer> (1, hi - lo + 1);
        // The spread is 1 when all bins are equally strong and falls to 1 / bins when one holds
        // everything: magnitudes 1, 1, 1, 1 give 16 / (4 * 4) = 1, and 4, 0, 0, 0 give 16 / (4 *
        // 16) = 0.25. A silent band returns 0.
        if (sum2 > 0)
            lua_pushnumber (L, sum * sum / ((double) bins * sum2));
        else
            lua_pushinteger (L, 0);
        // The clipped share is that of the worse of the two signals, not their average.
        lua_pushnumber (L, (double) std::max (cx, cy) / length);
        return 3;
    }

    void registerKernel (lua_State* L, AnalysisContext& context, const char* name, lua_CFunction function)
    {
        // Light userdata is a bare pointer that Lua neither owns nor frees, so context has to
        // outlive every call of the kernels.
        lua_pushlightuserdata (L, &context);
        lua_pushcclosure (L, function, 1);
        lua_setglobal (L, name);
    }
}

void registerKernels (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerKernels");
    // Each name is a global the module's Lua code looks up, so renaming one here means renaming it
    // there. The registration has to come before the module calls any of them. All kernels receive
    // the context in the same way, though only retime, timeBlock and phaseRelease read it.
    registerKernel (L, context, "nativeWindowActivity", windowActivity);
    registerKernel (L, context, "nativeFilterPairs", filterPairs);
    registerKernel (L, context, "nativeCrossFold", crossFold);
    registerKernel (L, context, "nativeNormalise", normalise);
    registerKernel (L, context, "nativePeaks", peaks);
    registerKernel (L, context, "nativeRetime", retime);
    registerKernel (L, context, "nativeTimeBlock", timeBlock);
    registerKernel (L, context, "nativePhasePack", phasePack);
    registerKernel (L, context, "nativePhaseAverage", phaseAverage);
    registerKernel (L, context, "nativePhaseVectors", phaseVectors);
    registerKernel (L, context, "nativePhaseTargets", phaseTargets);
    registerKernel (L, context, "nativePhaseSlew", phaseSlew);
    registerKernel (L, context, "nativeOverlapAdd", overlapAdd);
    registerKernel (L, context, "nativePhaseRelease", phaseRelease);
    registerKernel (L, context, "nativePoolShifts", poolShifts);
    registerKernel (L, context, "nativePoolCurve", poolCurve);
    registerKernel (L, context, "nativeWhitenedCurve", whitenedCurve);
}

} // namespace crv
