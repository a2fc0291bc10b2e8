// Native kernels of the analysis module's renderer (renderer.lua): the re-timing through the
// host's sinc read, the blocks of "Dynamic time", and the frames of "Time + phase" (packing,
// averaging, the shared-frame test, phase vectors and targets, slew, the rotated synthesis,
// overlap-add and release). Each does exactly the
// operations, in exactly the order, of the loop it replaces; none reports progress.
// This file is compiled without contraction into fused multiply-adds, so that every result is
// the same to the last bit as the module's own Lua loops.

#include "ThreadScratch.h"
#include "ScriptKernels.h"
#include "AnalysisRateConversion.h"
#include "LuaArray.h"
#include "LuaStackGuard.h"
#include "NativeFFT.h"
#include "SincKernel.h"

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
    constexpr double pi = 3.141592653589793238462643383279502884;   // math.pi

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

        const lua_Integer last = (lua_Integer) lua_rawlen (L, 1) - 1;
        const double duration = (double) count / sr;
        const double top = (double) (count - 1);
        // The segment's end delay is read as the loop reads it, only where a time lies past the
        // segment's start; an empty range reads nothing.
        double ta = 0.0, tb = 0.0, da = 0.0, db = 0.0, scale = 0.0;
        bool loaded = false, dbIsNumber = true;
        const auto load = [&]
        {
            ta = pt.get (j), tb = pt.get (j + 1), da = pd.get (j);
            dbIsNumber = pd.read (j + 1, db);
            scale = tb > ta ? 1.0 / (tb - ta) : 0.0;
        };
        const double innerLo = edge, innerHi = duration - edge;
        const int channels = reads.numChannels();
        constexpr int chunk = 64;
        double positions[chunk], values[chunk];

        for (lua_Integer from = first; from <= final; from += chunk)
        {
            const int count = (int) std::min<lua_Integer> (chunk, final - from + 1);
            for (int c = 0; c < count; ++c)
            {
                const lua_Integer i = from + c;
                const double t = (double) i / sr;
                if (! loaded)
                {
                    load();
                    loaded = true;
                }
                if (t < ta || t > tb)
                {
                    while (j > 1 && t < pt.get (j))
                        --j;
                    while (j < last && t > pt.get (j + 1))
                        ++j;
                    load();
                }
                double d = da;
                double f = (t - ta) * scale;
                if (f > 0)
                {
                    if (f > 1)
                        f = 1;
                    if (! dbIsNumber)
                        pd.raiseNotANumber (j + 1);
                    d = d + (db - d) * f;
                }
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
                double pos = (double) i + d * sr;
                if (pos < 0)
                    pos = 0;
                else if (pos > top)
                    pos = top;
                positions[c] = pos;
            }
            for (int channel = 0; channel < (stereo ? 2 : 1); ++channel)
            {
                if (channel < channels)
                    sincReadRun (reads, channel, positions, values, count);
                else
                    std::fill (values, values + count, 0.0);
                Array& ring = channel == 0 ? r1 : *r2;
                for (int c = 0; c < count; ++c)
                    ring.set (((from + c) & mask) + 1, sign * values[c]);
            }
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
        const auto dryAt = [&] (lua_Integer i, int channel) { return sampleAt (dry, channel, i); };

        lua_Integer n = 0;
        bool finite = true;
        for (lua_Integer i = first; i <= final && finite; ++i)
        {
            const lua_Integer slot = (i & mask) + 1;
            double v = r1.get (slot);
            if (v - v != 0) { finite = false; break; }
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

    // "Time + phase", the primary at the target's indices first .. final into the ring px, as
    // readPrimarySample reads it. (px, first, final, mask) -> nothing
    int phasePrimary (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativePhasePrimary");
        auto& context = contextOf (L);
        Array px (L, 1);
        const lua_Integer first = integerArg (L, 2), final = integerArg (L, 3), mask = integerArg (L, 4);
        const Clip& target = *context.target;
        constexpr int chunk = 64;
        double instants[chunk], values[chunk];

        for (lua_Integer from = first; from <= final; from += chunk)
        {
            const int count = (int) std::min<lua_Integer> (chunk, final - from + 1);
            for (int c = 0; c < count; ++c)
                instants[c] = (double) (from + c) / target.sampleRate + target.position;
            primaryMixdownRun (context.primaries, context.primaryWindows, instants, values, count);
            for (int c = 0; c < count; ++c)
                px.set (((from + c) & mask) + 1, values[c]);
        }
        return 0;
    }

    std::optional<Array> optionalArray (lua_State* L, int index)
    {
        std::optional<Array> array;
        if (lua_istable (L, index))
            array.emplace (L, index);
        return array;
    }

    // The last frame phaseAnalysis transformed, for phaseSynthesis to take instead of reading it
    // back from zr, zi: one analysis runs on one thread, its frames one after another.
    std::vector<std::complex<double>>& keptFrame()
    {
        auto& frame = threadScratch<std::vector<std::complex<double>>, struct PhaseFrame>();
        return frame;
    }

    // The arguments the frame kernels begin with: (px, r1, r2, base, mask, win, N, zr, zi).
    struct FrameArguments
    {
        explicit FrameArguments (lua_State* L)
            : px (L, 1), r1 (L, 2), r2 (optionalArray (L, 3)), base (integerArg (L, 4)), mask (integerArg (L, 5)),
              win (L, 6), N (integerArg (L, 7)), zr (L, 8), zi (L, 9)
        {
        }

        const Array px, r1;
        const std::optional<Array> r2;
        const lua_Integer base, mask;
        const Array win;
        const lua_Integer N;
        Array zr, zi;
    };

    // The primary and the channel mean of the re-timed target of one frame, windowed, each
    // point handed to put (k, re, im); the energies come back in ex, ey.
    template <typename Put>
    void packFrame (const FrameArguments& a, double& energyX, double& energyY, Put&& put)
    {
        // in locals: through the references every sum would wait on a store and a load
        double ex = 0.0, ey = 0.0;
        for (lua_Integer k = 1; k <= a.N; ++k)
        {
            const lua_Integer slot = ((a.base + k - 1) & a.mask) + 1;
            const double x = a.px.get (slot);
            double y = a.r1.get (slot);
            if (a.r2)
                y = (y + a.r2->get (slot)) * 0.5;
            ex = ex + x * x;
            ey = ey + y * y;
            const double w = a.win.get (k);
            put (k, x * w, y * w);
        }
        energyX = ex, energyY = ey;
    }

    // The running averages of the two spectra unpacked from the packed transform (point k as
    // at (k) -> re, im) and of their cross spectrum.
    template <typename At>
    void averageSpectra (At&& at, lua_Integer N, lua_Integer half, bool fresh, double alpha, Array& sxx,
                         Array& syy, Array& sre, Array& sim)
    {
        for (lua_Integer k = 1; k <= half + 1; ++k)
        {
            const lua_Integer m = k == 1 ? 1 : N - k + 2;
            const auto [ar, ai] = at (k);
            const auto [mr, mi] = at (m);
            const double xr = (ar + mr) * 0.5, xi = (ai - mi) * 0.5;
            const double yr = (ai + mi) * 0.5, yi = (mr - ar) * 0.5;
            const double vxx = xr * xr + xi * xi, vyy = yr * yr + yi * yi;
            const double vre = xr * yr + xi * yi, vim = xi * yr - xr * yi;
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
    }

    // "Time + phase", the primary and the channel mean of the re-timed target of one frame,
    // windowed into zr, zi: (px, r1, r2, base, mask, win, N, zr, zi) -> ex, ey
    int phasePack (lua_State* L)
    {
        LuaStackGuard guard (L, 2, "nativePhasePack");
        FrameArguments a (L);
        double ex, ey;
        packFrame (a, ex, ey, [&] (lua_Integer k, double re, double im) { a.zr.set (k, re), a.zi.set (k, im); });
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
        averageSpectra ([&] (lua_Integer k) { return std::pair (zr.get (k), zi.get (k)); }, N, half, fresh, alpha,
                        sxx, syy, sre, sim);
        return 0;
    }

    // One frame's analysis of "Time + phase" at once: the packing of phasePack into zr, zi and,
    // when the frame is active (the smaller energy per point at least gate), its transform as C.fft
    // gives N points on the native backend, left in zr, zi, and phaseAverage's averages of it.
    // Without write, zr and zi are left as they were and the frame is kept for phaseSynthesis.
    // (px, r1, r2, base, mask, win, N, zr, zi, gate, fresh, alpha, sxx, syy, sre, sim, write)
    // -> active
    int phaseAnalysis (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "nativePhaseAnalysis");
        auto& context = contextOf (L);
        FrameArguments a (L);
        const lua_Integer N = a.N;
        const double gate = numberArg (L, 10);
        const bool fresh = lua_toboolean (L, 11) != 0;
        const double alpha = numberArg (L, 12);
        Array sxx (L, 13), syy (L, 14), sre (L, 15), sim (L, 16);
        const bool write = lua_toboolean (L, 17) != 0;
        if (N < 4 || (N & (N - 1)) != 0)
            return luaL_error (L, "a frame of %I points cannot be analysed", (LUAI_UACINT) N);

        auto& work = write ? context.fftWork : keptFrame();
        work.resize ((size_t) N);
        auto* z = reinterpret_cast<double*> (work.data());   // re, im of point k at 2 (k - 1)
        double ex, ey;
        packFrame (a, ex, ey, [&] (lua_Integer k, double re, double im) { z[2 * (k - 1)] = re, z[2 * (k - 1) + 1] = im; });
        const bool active = std::min (ex, ey) / (double) N >= gate;
        if (active)
        {
            transformInPlace (work, false);
            averageSpectra ([&] (lua_Integer k) { return std::pair (z[2 * (k - 1)], z[2 * (k - 1) + 1]); }, N, N / 2,
                            fresh, alpha, sxx, syy, sre, sim);
        }
        for (lua_Integer k = 1; write && k <= N; ++k)
            a.zr.set (k, z[2 * (k - 1)]), a.zi.set (k, z[2 * (k - 1) + 1]);
        lua_pushboolean (L, active);
        return 1;
    }

    // Whether a frame is shared by the two signals: the correlation of the averaged spectra over
    // bins blo .. bhi (at indices blo + 1 .. bhi + 1). (sxx, syy, sre, blo, bhi) -> correlation
    int phaseShare (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "nativePhaseShare");
        const Array sxx (L, 1), syy (L, 2), sre (L, 3);
        const lua_Integer blo = integerArg (L, 4), bhi = integerArg (L, 5);
        double xx = 0, yy = 0, re = 0;
        for (lua_Integer k = blo + 1; k <= bhi + 1; ++k)
        {
            xx = xx + sxx.get (k);
            yy = yy + syy.get (k);
            re = re + sre.get (k);
        }
        lua_pushnumber (L, re / std::sqrt (std::max (1e-24, xx * yy)));
        return 1;
    }

    // Every target angle of tlo .. thi back to 0: (target, tlo, thi) -> nothing
    int phaseClear (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativePhaseClear");
        Array target (L, 1);
        const lua_Integer tlo = integerArg (L, 2), thi = integerArg (L, 3);
        for (lua_Integer b = tlo; b <= thi; ++b)
            target.set (b, 0);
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
        double floorPower = 1e-5 * maxpower;
        if (gate > floorPower)
            floorPower = gate;
        double sx = 0, sy = 0, sw = 0;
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
            cx.set (k, sx), cy.set (k, sy), cw.set (k, sw);
        }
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
            const auto lo = (lua_Integer) nearLo.get (b), hi = (lua_Integer) nearHi.get (b) + 1;
            const double W = cw.get (hi) - cw.get (lo);
            if (W > 0)
            {
                const double re = cx.get (hi) - cx.get (lo), im = cy.get (hi) - cy.get (lo);
                double g = (std::sqrt (re * re + im * im) / W - 0.6) / 0.3;
                if (g > 0)
                {
                    if (g > 1)
                        g = 1;
                    double a = std::atan2 (im, re);
                    if (a > halfPi)
                        a = halfPi;
                    else if (a < -halfPi)
                        a = -halfPi;
                    a = a * g;
                    target.set (b, a);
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
            if (d >= pi || d < -pi)
                d = d - 2 * pi * std::floor ((d + pi) / (2 * pi));
            if (d > step)
                d = step;
            else if (d < -step)
                d = -step;
            double a = applied.get (b) + d;
            applied.set (b, a);
            if (a != 0)
                rotating = true;
            a = a * centre;
            angle.set (b, a);
            if (a < 0)
                a = -a;
            if (a > maxRotation)
                maxRotation = a;
        }
        lua_pushboolean (L, rotating);
        lua_pushnumber (L, maxRotation);
        return 2;
    }

    // The synthesis of a rotating frame of "Time + phase": the target's spectrum (unpacked from
    // the packed transform in zr, zi when transformed, else the windowed re-timed frame k0 .. k1
    // transformed), every bin of tlo .. thi turned by its angle, transformed back and added into
    // the overlap-add sums. The transforms are the ones C.fft gives N points on the native
    // backend, in a buffer of the kernel's own: zr and zi are left as they were. With kept, the
    // packed transform is the frame phaseAnalysis kept rather than zr, zi.
    // (zr, zi, transformed, r1, r2, base, mask, win, win2, N, tlo, thi, angle, k0, k1, a1, a2, an,
    // kept) -> nothing
    int phaseSynthesis (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativePhaseSynthesis");
        auto& context = contextOf (L);
        const bool transformed = lua_toboolean (L, 3) != 0;
        const Array r1 (L, 4);
        const bool stereo = lua_istable (L, 5);
        std::optional<Array> r2, a2;
        if (stereo)
            r2.emplace (L, 5), a2.emplace (L, 17);
        const lua_Integer base = integerArg (L, 6), mask = integerArg (L, 7);
        const Array win (L, 8), win2 (L, 9);
        const lua_Integer N = integerArg (L, 10), tlo = integerArg (L, 11), thi = integerArg (L, 12);
        const Array angle (L, 13);
        const lua_Integer k0 = integerArg (L, 14), k1 = integerArg (L, 15);
        Array a1 (L, 16), an (L, 18);
        const bool kept = lua_toboolean (L, 19) != 0;
        const lua_Integer half = N / 2;
        if (N < 4 || (N & (N - 1)) != 0 || tlo < 1 || thi + 1 > half || k0 < 1 || k1 > N)
            return luaL_error (L, "a frame of %I points cannot be synthesised", (LUAI_UACINT) N);

        const bool fromKept = transformed && kept;
        if (fromKept && keptFrame().size() != (size_t) N)
            return luaL_error (L, "no analysed frame of %I points was kept", (LUAI_UACINT) N);
        auto& work = fromKept ? keptFrame() : context.fftWork;
        if (! fromKept)
            work.assign ((size_t) N, {});
        auto* z = reinterpret_cast<double*> (work.data());   // re, im of index k at 2 (k - 1)
        if (transformed)
        {
            if (! fromKept)
            {
                const Array zr (L, 1), zi (L, 2);
                for (lua_Integer k = 1; k <= N; ++k)
                    z[2 * (k - 1)] = zr.get (k), z[2 * (k - 1) + 1] = zi.get (k);
            }
            // The target's spectrum from the packed one: Y = (Z - conj Z*) / 2i.
            for (lua_Integer b = 0; b <= half; ++b)
            {
                const lua_Integer k = b, m = b == 0 ? 0 : N - b;
                const double ar = z[2 * k], ai = z[2 * k + 1], mr = z[2 * m], mi = z[2 * m + 1];
                const double yr = (ai + mi) * 0.5, yi = (mr - ar) * 0.5;
                z[2 * k] = yr, z[2 * k + 1] = yi;
                z[2 * m] = yr, z[2 * m + 1] = -yi;
            }
        }
        else
        {
            for (lua_Integer k = k0; k <= k1; ++k)
            {
                const lua_Integer slot = ((base + k - 1) & mask) + 1;
                const double w = win.get (k);
                z[2 * (k - 1)] = r1.get (slot) * w;
                z[2 * (k - 1) + 1] = stereo ? r2->get (slot) * w : 0.0;
            }
            transformInPlace (work, false);
        }
        for (lua_Integer b = tlo; b <= thi; ++b)
        {
            const double a = angle.get (b);
            if (a != 0)
            {
                const double c = std::cos (a), s = std::sin (a);
                double* u = z + 2 * b;         // index b + 1
                double* v = z + 2 * (N - b);   // index N - b + 1
                double ur = u[0], ui = u[1];
                u[0] = ur * c - ui * s, u[1] = ur * s + ui * c;
                ur = v[0], ui = v[1];
                v[0] = ur * c + ui * s, v[1] = ui * c - ur * s;
            }
        }
        transformInPlace (work, true);
        for (lua_Integer k = k0; k <= k1; ++k)
        {
            const lua_Integer slot = ((base + k - 1) & mask) + 1;
            const double w = win.get (k);
            a1.set (slot, a1.get (slot) + z[2 * (k - 1)] * w);
            if (stereo)
                a2->set (slot, a2->get (slot) + z[2 * (k - 1) + 1] * w);
            an.set (slot, an.get (slot) + win2.get (k));
        }
        return 0;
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
            double norm = an.get (slot);
            if (norm < 1e-24)
                norm = 1e-24;
            double b = 1;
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
            double v = dry + (a1.get (slot) / norm - dry) * b;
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
            a1.set (slot, 0);
            if (stereo)
                a2->set (slot, 0);
            an.set (slot, 0);
            if (++pending == block)
            {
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
}

void registerRendererKernels (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerRendererKernels");
    registerKernel (L, context, "nativeRetime", retime);
    registerKernel (L, context, "nativeTimeBlock", timeBlock);
    registerKernel (L, context, "nativePhasePrimary", phasePrimary);
    registerKernel (L, context, "nativePhasePack", phasePack);
    registerKernel (L, context, "nativePhaseAverage", phaseAverage);
    registerKernel (L, context, "nativePhaseAnalysis", phaseAnalysis);
    registerKernel (L, context, "nativePhaseShare", phaseShare);
    registerKernel (L, context, "nativePhaseClear", phaseClear);
    registerKernel (L, context, "nativePhaseVectors", phaseVectors);
    registerKernel (L, context, "nativePhaseTargets", phaseTargets);
    registerKernel (L, context, "nativePhaseSlew", phaseSlew);
    registerKernel (L, context, "nativePhaseSynthesis", phaseSynthesis);
    registerKernel (L, context, "nativeOverlapAdd", overlapAdd);
    registerKernel (L, context, "nativePhaseRelease", phaseRelease);
}

} // namespace crv
