#include "ScriptServices.h"
#include "CombTake.h"
#include "ScriptKernels.h"
#include "AnalysisRateConversion.h"
#include "LuaStackGuard.h"
#include "NativeFFT.h"
#include "SincKernel.h"

#include <cmath>

// The interpreter is compiled into this library, so its table layout is known and fixed: the
// transform reads and writes the array part of its two tables directly, which is several times
// faster than one API call per element on the module's hottest path.
#include "LuaInternals.h"

namespace crv
{

namespace
{
    AnalysisContext& contextOf (lua_State* L)
    {
        return *static_cast<AnalysisContext*> (lua_touserdata (L, lua_upvalueindex (1)));
    }

    bool isPrimaryVariant (lua_State* L)
    {
        return lua_toboolean (L, lua_upvalueindex (2)) != 0;
    }

    lua_Integer integerArg (lua_State* L, int index)
    {
        return lua_tointegerx (L, index, nullptr);   // missing or non-integral gives 0
    }

    double numberArg (lua_State* L, int index)
    {
        return lua_tonumberx (L, index, nullptr);    // missing gives 0
    }

    /** Hands a native exception to the run (which rethrows it after closing the interpreter) and
        unwinds the interpreter with its text. Does not return. */
    [[noreturn]] void raiseNative (lua_State* L, AnalysisContext& context, const std::exception& failure)
    {
        context.pendingException = std::current_exception();
        luaL_error (L, "%s", failure.what());
        std::abort();   // luaL_error never returns
    }

    /** The array part of the table at index when it holds at least n slots, else null. */
    TValue* arrayPartOf (lua_State* L, int index, size_t n)
    {
        auto* table = const_cast<Table*> (static_cast<const Table*> (lua_topointer (L, index)));
        return (table != nullptr && luaH_realasize (table) >= n) ? table->array : nullptr;
    }

    double numberAt (lua_State* L, int table, TValue* array, size_t k)
    {
        if (array != nullptr)
        {
            const TValue* v = &array[k];
            if (ttisfloat (v))
                return fltvalue (v);
            if (ttisinteger (v))
                return (double) ivalue (v);
            if (ttisnil (v))
                return 0.0;
        }

        lua_rawgeti (L, table, (lua_Integer) k + 1);   // anything else converts as the API does
        const double value = lua_tonumberx (L, -1, nullptr);
        lua_pop (L, 1);
        return value;
    }

    void storeAt (lua_State* L, int table, TValue* array, size_t k, double value)
    {
        if (array != nullptr)
        {
            setfltvalue (&array[k], value);   // numbers need no write barrier
            return;
        }

        lua_pushnumber (L, value);
        lua_rawseti (L, table, (lua_Integer) k + 1);
    }

    // Stack: (re, im, inverse) -> nothing
    int nativeFFT (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "nativeFFT");
        auto& context = contextOf (L);
        luaL_checktype (L, 1, LUA_TTABLE);
        luaL_checktype (L, 2, LUA_TTABLE);
        const bool inverse = lua_toboolean (L, 3) != 0;
        const auto n = (size_t) lua_rawlen (L, 1);

        auto& work = context.fftWork;
        work.resize (n);

        TValue* re = arrayPartOf (L, 1, n);
        TValue* im = arrayPartOf (L, 2, n);

        // Each half written on its own: a complex built from two numbers is stored through the
        // stack, whose two 8-byte stores read back as one 16-byte load stall every element.
        auto* points = reinterpret_cast<double*> (work.data());
        for (size_t k = 0; k < n; ++k)
        {
            points[2 * k] = numberAt (L, 1, re, k);
            points[2 * k + 1] = numberAt (L, 2, im, k);
        }

        try
        {
            transformInPlace (work, inverse);
        }
        catch (const FFTSizeError& failure)
        {
            raiseNative (L, context, failure);
        }

        // Writing may grow a table (and move its array part), so look the parts up again.
        re = arrayPartOf (L, 1, n);
        im = arrayPartOf (L, 2, n);

        for (size_t k = 0; k < n; ++k)
        {
            storeAt (L, 1, re, k, points[2 * k]);
            storeAt (L, 2, im, k, points[2 * k + 1]);
        }

        return 0;
    }

    // Stack: (reader, position, channel, span) -> value; reader and span are ignored
    int nativeSample (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "nativeSample");
        auto& context = contextOf (L);
        const double position = numberArg (L, 2);
        const auto channel = integerArg (L, 3) - 1;
        const double value = (channel >= 0 && channel < context.target->numChannels())
                               ? sincReadAt (context.targetReads, (int) channel, position) : 0.0;
        lua_pushnumber (L, value);
        return 1;
    }

    // Stack: (time, count, rate) -> array; upvalue 2 chooses the primary or the target signal
    int readSignal (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "readSignal");
        auto& context = contextOf (L);
        auto& reader = context.signalReader (isPrimaryVariant (L));
        const double time = numberArg (L, 1);
        const lua_Integer count = std::max<lua_Integer> (0, integerArg (L, 2));
        const double rate = numberArg (L, 3);
        const auto size = (lua_Integer) reader.size();

        lua_createtable (L, (int) std::min<lua_Integer> (count, 1 << 28), 0);
        // the new table's array part takes the values directly, without a call per element
        TValue* array = arrayPartOf (L, -1, (size_t) std::min<lua_Integer> (count, 1 << 28));
        const lua_Integer direct = array != nullptr ? std::min<lua_Integer> (count, 1 << 28) : 0;

        const auto position = [&] (lua_Integer i) { return (time + (double) i / rate) * context.analysisRate; };

        // The positions move one way along the read, so its ends bound the samples it needs:
        // those are covered at once; any other (a position that overflows) is read on its own.
        lua_Integer lo = 0, hi = -1;
        if (count > 0 && size > 0)
        {
            const double a = position (0), b = position (count - 1);
            if (std::isfinite (a) && std::isfinite (b))
            {
                const double first = std::max (-2.0, std::min (a, b)), last = std::min ((double) size + 1.0, std::max (a, b));
                if (first <= last)
                {
                    lo = std::max<lua_Integer> (0, (lua_Integer) std::floor (first));
                    hi = std::min<lua_Integer> (size - 1, (lua_Integer) std::floor (last) + 1);
                }
            }
        }
        const double* covered = lo <= hi ? reader.cover ((size_t) lo, (size_t) hi) : nullptr;
        const auto& signal = isPrimaryVariant (L) ? context.primaryAtAnalysisRate() : context.targetSignal;
        const auto at = [&] (lua_Integer m)
        {
            if (m >= lo && m <= hi)
                return covered[m - lo];
            return (m >= 0 && m < size) ? signal[(size_t) m] : 0.0;
        };

        // Nearly every read lies inside the signal: no position needs a check there.
        lua_Integer i = 0;
        if (covered != nullptr && direct == count && lo == (lua_Integer) std::floor (std::min (position (0), position (count - 1)))
            && hi == (lua_Integer) std::floor (std::max (position (0), position (count - 1))) + 1)
        {
            for (; i < count; ++i)
            {
                const double s = position (i);
                const double whole = std::floor (s);
                const auto m = (lua_Integer) whole - lo;
                const double a = covered[m];
                const double b = covered[m + 1];
                setfltvalue (&array[i], a + (s - whole) * (b - a));
            }
        }

        for (; i < count; ++i)
        {
            const double s = position (i);
            double value = 0.0;

            if (std::isfinite (s) && s > -2.0 && s < (double) size + 1.0)
            {
                const double whole = std::floor (s);
                const auto m = (lua_Integer) whole;
                const double a = at (m);
                const double b = at (m + 1);
                value = a + (s - whole) * (b - a);
            }

            if (i < direct)
            {
                setfltvalue (&array[i], value);
                continue;
            }
            lua_pushnumber (L, value);
            lua_rawseti (L, -2, i + 1);
        }

        return 1;
    }

    // Stack: (index, channel) -> value; the primary variant ignores the channel
    int readSample (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "readSample");
        auto& context = contextOf (L);
        const auto index = integerArg (L, 1);
        const Clip& target = *context.target;
        double value = 0.0;

        if (isPrimaryVariant (L))
        {
            const double instant = (double) index / target.sampleRate + target.position;
            value = primaryMixdownAt (context.primaries, context.primaryWindows, instant);
        }
        else
        {
            const auto channel = integerArg (L, 2) - 1;
            if (channel >= 0 && channel < target.numChannels())
                value = sampleAt (context.targetSamples, (int) channel, index);
        }

        lua_pushnumber (L, value);
        return 1;
    }

    // Stack: (index, channel) -> value
    int readRenderedSample (lua_State* L)
    {
        LuaStackGuard guard (L, 1, "readRenderedSample");
        auto& context = contextOf (L);
        const auto index = integerArg (L, 1);
        const auto channel = integerArg (L, 2) - 1;
        const double value = channel >= 0 && channel < context.target->numChannels()
                               ? context.rendered.sampleAt ((int) channel, index, context.written) : 0.0;
        lua_pushnumber (L, value);
        return 1;
    }

    // Stack: (label) -> nothing; the cancellation point of the module
    int progress (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "progress");
        auto& context = contextOf (L);

        if (context.cancel.load())
            return luaL_error (L, "Cancelled");

        if (context.progress)
        {
            size_t length = 0;
            const char* text = lua_tolstring (L, 1, &length);

            try
            {
                context.progress (text != nullptr ? juce::String::fromUTF8 (text, (int) length) : juce::String());
            }
            catch (const std::exception& failure)
            {
                raiseNative (L, context, failure);
            }
        }

        return 0;
    }

    // Stack: (values) -> nothing; appends whole interleaved frames to the rendered audio
    int emit (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "emit");
        auto& context = contextOf (L);
        luaL_checktype (L, 1, LUA_TTABLE);
        const auto count = (lua_Integer) lua_rawlen (L, 1);
        const int channels = context.target->numChannels();
        const lua_Integer frames = count / channels;

        if (count % channels != 0 || context.written + frames > context.target->numFrames())
            return luaL_error (L, "Invalid render size");

        for (lua_Integer i = 0; i < count; ++i)
        {
            lua_rawgeti (L, 1, i + 1);
            const auto value = (float) lua_tonumberx (L, -1, nullptr);
            lua_pop (L, 1);

            if (! std::isfinite (value))
                return luaL_error (L, "Non-finite render");

            if (! context.rendered.put ((int) (i % channels), context.written + (int) (i / channels), value))
                return luaL_error (L, "The corrected audio could not be written (is the disk full?)");
        }

        context.written += (int) frames;
        if (! context.rendered.complete (context.written))
            return luaL_error (L, "The corrected audio could not be written (is the disk full?)");
        return 0;
    }

    // Stack: () -> nothing; drops what emit wrote, for a render done again
    int restartRender (lua_State* L)
    {
        LuaStackGuard guard (L, 0, "restartRender");
        auto& context = contextOf (L);
        context.result.rendered.clear();
        context.written = 0;
        return 0;
    }

    void registerClosure (lua_State* L, AnalysisContext& context, const char* name,
                          lua_CFunction function, int variant = -1)
    {
        lua_pushlightuserdata (L, &context);
        int upvalues = 1;

        if (variant >= 0)
        {
            lua_pushboolean (L, variant);
            ++upvalues;
        }

        lua_pushcclosure (L, function, upvalues);
        lua_setglobal (L, name);
    }
}

void registerServices (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerServices");
    registerClosure (L, context, "nativeFFT", nativeFFT);
    registerClosure (L, context, "nativeSample", nativeSample);
    registerClosure (L, context, "readPrimary", readSignal, 1);
    registerClosure (L, context, "readTarget", readSignal, 0);
    registerClosure (L, context, "readPrimarySample", readSample, 1);
    registerClosure (L, context, "readTargetSample", readSample, 0);
    registerClosure (L, context, "readRenderedSample", readRenderedSample);
    registerClosure (L, context, "progress", progress);
    registerClosure (L, context, "emit", emit);
    registerClosure (L, context, "restartRender", restartRender);
    registerKernels (L, context);
    registerCombTake (L, context);
}

void registerKernels (lua_State* L, AnalysisContext& context)
{
    LuaStackGuard guard (L, 0, "registerKernels");
    registerCoreKernels (L, context);
    registerRendererKernels (L, context);
    registerSecondLookKernels (L, context);
}

} // namespace crv
