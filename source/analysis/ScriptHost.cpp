/*
 * Runs a Lua analysis module over a target clip and its primaries, then turns what the script
 * returns into an AlignmentResult. The two shorter entry points pass the text from
 * analysisModuleSource to runAnalysisWithModule, which checks the format, converts the rate,
 * measures coverage, and only then runs the script. One AnalysisContext carries the clips and the
 * growing result through these steps; a step that fails puts its text in result.error and returns.
 * The field readers leave the Lua stack at the height they found it, so they can be nested.
 */
#include "ScriptHost.h"
#include "AnalysisModuleSource.h"
#include "AnalysisRateConversion.h"
#include "LuaStackGuard.h"
#include "PrimaryCoverage.h"
#include "ScriptRuntime.h"

#include <cmath>

namespace crv
{

namespace
{
    // Every value is read raw (no metamethods) with the number conversion: missing gives 0.
    double numberField (lua_State* L, int table, const char* key)
    {
        LuaStackGuard guard (L, 0, "numberField");
        // The table index must be absolute: pushing the key moves the top, so an index of -1 would
        // now name the key instead of the table.
        lua_pushstring (L, key);
        lua_rawget (L, table);
        // Text that reads as a number is converted too, so "0.5" gives 0.5. The null flag drops
        // the success report, so a failed conversion looks the same as a real 0.
        const double value = lua_tonumberx (L, -1, nullptr);
        lua_pop (L, 1);
        return value;
    }

    // A string read raw; anything else gives an empty text.
    juce::String stringField (lua_State* L, int table, const char* key)
    {
        LuaStackGuard guard (L, 0, "stringField");
        lua_pushstring (L, key);
        lua_rawget (L, table);
        juce::String value;
        // The strict type test keeps numbers out, which lua_tostring would otherwise convert. The
        // text is copied before the pop because Lua's pointer is guaranteed only while the value
        // is on the stack.
        if (lua_type (L, -1) == LUA_TSTRING)
            value = juce::String::fromUTF8 (lua_tostring (L, -1));
        lua_pop (L, 1);
        return value;
    }

    // Takes an absolute index and leaves the array there for the caller to pop. A value that is
    // not a table gives an empty vector.
    std::vector<double> numberArray (lua_State* L, int array)
    {
        LuaStackGuard guard (L, 0, "numberArray");
        std::vector<double> values;

        if (lua_type (L, array) != LUA_TTABLE)
            return values;

        const auto length = (lua_Integer) lua_rawlen (L, array);
        values.reserve ((size_t) length);

        for (lua_Integer i = 1; i <= length; ++i)
        {
            lua_rawgeti (L, array, i);
            // An element that is not a number is stored as 0 rather than skipped, so later values
            // keep their positions: {1, "x", 3} gives 1, 0, 3.
            values.push_back (lua_tonumberx (L, -1, nullptr));
            lua_pop (L, 1);
        }

        return values;
    }

    std::vector<double> arrayField (lua_State* L, int table, const char* key)
    {
        LuaStackGuard guard (L, 0, "arrayField");
        lua_pushstring (L, key);
        lua_rawget (L, table);
        // lua_gettop turns the value just pushed into an absolute index, which stays right while
        // numberArray pushes elements above it. A missing key pushes nil, which comes back as an
        // empty vector.
        auto values = numberArray (L, lua_gettop (L));
        lua_pop (L, 1);
        return values;
    }

    // A missing or non-table field gives a default report. Each array is read on its own and keeps
    // the length the script gave it.
    SpectrumReport spectrumField (lua_State* L, int table, const char* key)
    {
        LuaStackGuard guard (L, 0, "spectrumField");
        SpectrumReport report;
        lua_pushstring (L, key);
        lua_rawget (L, table);
        const int value = lua_gettop (L);

        if (lua_type (L, value) == LUA_TTABLE)
        {
            report.frequency = arrayField (L, value, "frequency");
            report.primary = arrayField (L, value, "primary");
            report.target = arrayField (L, value, "target");
            report.combined = arrayField (L, value, "combined");
            report.phase = arrayField (L, value, "phase");
            report.coherence = arrayField (L, value, "coherence");
            report.difference = arrayField (L, value, "difference");
            report.comb = numberField (L, value, "comb");
        }

        lua_pop (L, 1);
        return report;
    }

    /** Reads the three tables crvRun returned (at track, metrics, extra) into the result. */
    void extractResults (lua_State* L, int track, int metrics, int extra, AlignmentResult& result)
    {
        LuaStackGuard guard (L, 0, "extractResults");

        // Each returned value is tested separately, so one that is not a table leaves its own
        // fields of the result untouched without stopping the others.
        if (lua_type (L, track) == LUA_TTABLE)
        {
            result.confidence = numberField (L, track, "confidence");
            result.coverage = numberField (L, track, "coverage");
            // The cast drops the fraction towards zero: -1.0 gives -1, and 0.9 gives 0.
            result.sign = (int) numberField (L, track, "sign");
            result.accepted_by = stringField (L, track, "accepted_by");
            result.comb_take_before = numberField (L, track, "comb_take_before");
            result.comb_take_after = numberField (L, track, "comb_take_after");

            lua_pushstring (L, "worse_after");
            lua_rawget (L, track);
            // Lua truth applies here: nil and false give false, while any other value, even the
            // number 0, gives true.
            result.worse_after = lua_toboolean (L, -1) != 0;
            lua_pop (L, 1);

            lua_pushstring (L, "doubtful");
            lua_rawget (L, track);
            const int doubtful = lua_gettop (L);
            if (lua_type (L, doubtful) == LUA_TTABLE)
            {
                const auto length = (lua_Integer) lua_rawlen (L, doubtful);
                // Each stretch is compared with the last one kept, not the last one read. From {1,
                // 2}, {2, 3}, {2.5, 4} the second is kept because touching ends are allowed, and
                // the third is dropped because 2.5 lies before 3.
                for (lua_Integer i = 1; i <= length; ++i)
                {
                    lua_rawgeti (L, doubtful, i);
                    const auto stretch = numberArray (L, lua_gettop (L));
                    lua_pop (L, 1);
                    // a stretch that is not two ordered finite times after the last is ignored
                    if (stretch.size() == 2 && std::isfinite (stretch[0]) && std::isfinite (stretch[1])
                        && stretch[0] < stretch[1] && (result.doubtful.empty() || result.doubtful.back().end <= stretch[0]))
                        result.doubtful.push_back ({ stretch[0], stretch[1] });
                }
            }
            lua_pop (L, 1);

            lua_pushstring (L, "points");
            lua_rawget (L, track);
            const int points = lua_gettop (L);

            if (lua_type (L, points) == LUA_TTABLE)
            {
                const auto length = (lua_Integer) lua_rawlen (L, points);
                for (lua_Integer i = 1; i <= length; ++i)
                {
                    lua_rawgeti (L, points, i);
                    const int point = lua_gettop (L);
                    // An entry that is not a table still adds a default point, so the count and
                    // order of points match the script's array.
                    if (lua_type (L, point) == LUA_TTABLE)
                        result.points.push_back ({ numberField (L, point, "time"), numberField (L, point, "delay") });
                    else
                        result.points.push_back ({});
                    lua_pop (L, 1);
                }
            }

            lua_pop (L, 1);
        }

        if (lua_type (L, metrics) == LUA_TTABLE)
        {
            result.gain_db = numberField (L, metrics, "gain_db");
            result.max_rotation = numberField (L, metrics, "max_rotation");
        }

        if (lua_type (L, extra) == LUA_TTABLE)
        {
            result.before = spectrumField (L, extra, "before");
            result.after = spectrumField (L, extra, "after");
            result.correlation = arrayField (L, extra, "correlation");
            result.range = numberField (L, extra, "range");
        }
    }

    // Both rate limits are inclusive, and a NaN rate is refused because it fails the comparisons.
    bool isSupported (const Clip& clip)
    {
        const int channels = clip.numChannels();
        return clip.numFrames() >= 1 && (channels == 1 || channels == 2)
            && clip.sampleRate >= 8000.0 && clip.sampleRate <= 384000.0;
    }
}

AlignmentResult runAnalysis (const std::vector<ClipPtr>& primaries,
                             ClipPtr target,
                             const AnalysisSettings& settings,
                             const std::atomic<bool>& cancel,
                             std::function<void (const juce::String&)> progress)
{
    return runAnalysisWithModule (analysisModuleSource(), primaries, std::move (target), settings,
                                  cancel, std::move (progress));
}

AlignmentResult runAnalysisInto (RenderSink& sink,
                                 PrimarySignalShare* share,
                                 const std::vector<ClipPtr>& primaries,
                                 ClipPtr target,
                                 const AnalysisSettings& settings,
                                 const std::atomic<bool>& cancel,
                                 std::function<void (const juce::String&)> progress,
                                 SignalStores stores)
{
    return runAnalysisWithModule (analysisModuleSource(), primaries, std::move (target), settings,
                                  cancel, std::move (progress), &sink, share, std::move (stores));
}

// Returns ordinary failures as text in result.error, but an exception held by the runtime leaves
// this function as an exception.
AlignmentResult runAnalysisWithModule (const std::string& moduleText,
                                       const std::vector<ClipPtr>& primaries,
                                       ClipPtr target,
                                       const AnalysisSettings& settings,
                                       const std::atomic<bool>& cancel,
                                       std::function<void (const juce::String&)> progress,
                                       RenderSink* sink,
                                       PrimarySignalShare* share,
                                       SignalStores stores)
{
    AnalysisContext context (primaries, std::move (target), cancel, std::move (progress));
    context.share = share;
    context.signalStores = std::move (stores);
    // This is a reference into context, so a plain return would copy it; hence the std::move at
    // each return. Nothing may read the result after that.
    auto& result = context.result;

    if (context.target == nullptr || ! isSupported (*context.target))
    {
        result.error = "Unsupported source format";
        return std::move (result);
    }

    const Clip& clip = *context.target;
    // The output takes the target's channel and frame counts, and the final check compares the
    // frames written with that same frame count.
    context.rendered.begin (sink, clip.numChannels(), clip.numFrames());

    // A false return is reported as a cancel. Storage failures are asked for separately
    // afterwards, so a cancel takes precedence over them.
    if (! convertToAnalysisRate (context))
    {
        result.error = "Cancelled";
        return std::move (result);
    }
    if (context.signalsFailed())
    {
        result.error = "The audio at the analysis rate could not be kept on disk (is the disk full?)";
        return std::move (result);
    }

    // A primary under a small part of the target would leave the curve held flat over the rest.
    const auto coverage = primaryCoverage (context);
    // Read errors are checked before the coverage is used, since a figure based on failed reads
    // could wrongly blame a short primary.
    if (context.targetSignalReads.failed())
    {
        result.error = "The audio could not be read again from its file";
        return std::move (result);
    }
    // An empty text means the coverage is acceptable and the run goes on.
    const auto shortPrimary = shortPrimaryRefusal (coverage);
    if (shortPrimary.isNotEmpty())
    {
        result.error = shortPrimary;
        result.rendered.setSize (0, 0);
        return std::move (result);
    }

    // Declared after context, so it is destroyed first and context outlives it.
    ScriptRuntime runtime (context);

    if (! runtime.isValid())
    {
        result.error = "Could not allocate processing runtime";
        return std::move (result);
    }

    lua_State* L = runtime.state();
    // The module text must run before the call below, because it has to define the global crvRun.
    auto failure = runtime.runChunk (moduleText);

    if (failure.isEmpty())
    {
        // The push order is the parameter order of crvRun, and the count of 6 must match the
        // pushes. The rate is the target's own, not the analysis rate.
        lua_pushnumber (L, clip.sampleRate);
        lua_pushinteger (L, clip.numChannels());
        lua_pushinteger (L, clip.numFrames());
        lua_pushboolean (L, settings.phase);
        lua_pushnumber (L, settings.range);
        lua_pushinteger (L, settings.polarity);
        failure = runtime.callGlobal ("crvRun", 6, 3);
    }

    // Comes before the failure text is examined, so a pending C++ exception reaches the caller
    // instead of being reduced to a script error.
    runtime.rethrowPendingException();

    if (failure.isNotEmpty())
    {
        result.error = failure;
        result.rendered.setSize (0, 0);
        return std::move (result);
    }

    const int top = lua_gettop (L);
    // The three results lie on top of the stack in return order: with a top of 5, track is at 3,
    // metrics at 4 and extra at 5.
    extractResults (L, top - 2, top - 1, top, result);
    lua_pop (L, 3);

    // Tested before the frame count, so a failed read is named as the cause rather than the
    // incomplete output it may also lead to.
    if (context.sourceFailed())
    {
        result.error = "The audio could not be read again from its file";
        result.accepted_by = {};
        result.rendered.setSize (0, 0);
    }
    else if (context.written != clip.numFrames())
    {
        // Even one frame too few or too many counts: 47999 written for a 48000-frame target is
        // rejected. The acceptance and the warnings already read from the script are withdrawn.
        result.error = "Incomplete output rejected";
        result.accepted_by = {};
        result.doubtful.clear();
        result.worse_after = false;
    }

    return std::move (result);
}

} // namespace crv
