// The native kernels on arrays their Lua loops cannot take: a hole, or a table shorter than the
// range the call reads. Each kernel must raise there as its loop does, never read the element as
// 0 and go on with a figure of its own; where the loop does not read the element, neither may
// the kernel raise.

#include "ScriptFixture.h"

#include <gtest/gtest.h>

using namespace crv;
using namespace crv::test;

namespace
{

// Lua put in front of every script the test runs. The values of arr lie between 0.25 and 0.75, so
// no element is 0 by itself, and prefix rises at every step. curve has keys from -L to L, so copy
// and the shortening go through pairs and not through the length, which would miss 0 and the
// negative keys. check calls make twice, so whatever the first call writes into its tables cannot
// reach the second. table.pack keeps n, so nil arguments stay in their places, and the plain find
// takes message as literal text, not as a pattern.
const juce::String prelude = R"lua(
function arr(n)
  local t = {}
  for i = 1, n do t[i] = 0.25 + 0.5 * math.sin(i) ^ 2 end
  return t
end
function prefix(n)
  local t, s = {}, 0
  for i = 1, n do s = s + 0.25 + 0.5 * math.sin(i) ^ 2; t[i] = s end
  return t
end
function curve(L)
  local t = {}
  for l = -L, L do t[l] = 0.5 * math.cos(l) end
  return t
end
function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end
-- The call made by make() must succeed; with argument which damaged (a hole at at, or every
-- element from at on removed) it must raise an error holding message, or succeed when raises
-- is false.
function check(f, make, which, how, at, raises, message)
  local good = make()
  local ok, err = pcall(f, table.unpack(good, 1, good.n))
  if not ok then error("the undamaged call failed: " .. tostring(err)) end
  local a = make()
  local t = copy(a[which])
  if how == "hole" then
    t[at] = nil
  else
    for k in pairs(copy(t)) do if k >= at then t[k] = nil end end
  end
  a[which] = t
  ok, err = pcall(f, table.unpack(a, 1, a.n))
  if raises and ok then error("no error") end
  if not raises and not ok then error("an error where the loop reads nothing: " .. tostring(err)) end
  if raises and message and not string.find(tostring(err), message, 1, true) then
    error("another error: " .. tostring(err))
  end
end
)lua";

// One row of the table: a call that works as written, the single damage done to one of its
// arguments, and the outcome expected. The text fields are pasted into Lua source, so each must be
// valid there as it stands.
struct KernelCase
{
    const char* kernel;      // the native global
    // Null leaves out the second run, and the row then checks the native kernel alone.
    const char* module;      // the module's function with the same arguments, or null
    // Evaluated afresh each time check calls make, so the tables of one call are never those of
    // another.
    const char* arguments;   // Lua expressions
    // Counted from 1 as Lua does, with numbers and nil counted too: in "arr(64), nil, arr(64),
    // nil, arr(64), 0, 63, arr(16), 1, 16" the arr(16) is argument 8. It must name a table, since
    // copy runs pairs over it.
    int which;               // the argument damaged
    // check compares only with "hole"; any other text shortens the table.
    const char* how;         // "hole" or "short"
    // A key rather than a count, so it may be 0 or negative for a curve. With "short" the key
    // itself goes too: arr(32) cut at 21 keeps 1 to 20, and curve(8) cut at 5 keeps -8 to 4.
    const char* at;          // where
    // When false the damaged call must succeed, which shows that the kernel does not check
    // elements the call has no use for. The message is then ignored.
    bool raises;
    // Looked for anywhere in the error's text, and only in the native run. A row may leave it out
    // to get this default.
    const char* message = "not a number";
};

} // namespace

// Each row is run on the native kernel and, where the module has a function taking the same
// arguments, again on the module's Lua loop. Holding both to one expectation keeps a row from
// asking of the kernel what the loop does not do.
TEST (NativeKernel, RaisesWhereItsLuaLoopRaises)
{
    // One fixture serves all rows. The arrays under test come from the rows' own expressions, not
    // from these two one-second noise clips.
    ScriptFixture script ({ makeClip (noise (1, 16000, 0.5f, 1), 16000.0) }, makeClip (noise (1, 16000, 0.5f, 2), 16000.0));

    // Whether a row raises depends on the range arguments as much as on the damage, so change them
    // together. The two nativePhaseAnalysis rows with a hole at 4 in argument 13 differ only in
    // argument 10: with 1e9 the frame is not active and the hole goes unread, with 0 it is read
    // and must raise. In the same way, nativeRetime with a count of 0 passes over a hole at 1.
    const KernelCase cases[] = {
        { "nativeWindowActivity", "C.window_activity", "arr(64), 1000, -60", 1, "hole", "5", true },
        { "nativeFilterPairs", nullptr, "arr(32), 0, 0.99, {}, {}, {}, 1, 16, 0, 0, 0, true", 1, "hole", "7", true },
        { "nativeFilterPairs", nullptr, "arr(32), 0, 0.99, {}, {}, {}, 1, 16, 0, 0, 0, false", 1, "short", "21", true },
        { "nativeCrossFold", nullptr, "arr(32), arr(32), arr(32), arr(32), 16, arr(32), arr(32)", 3, "hole", "1", true },
        { "nativeCrossFold", nullptr, "arr(32), arr(32), arr(32), arr(32), 16, arr(32), arr(32)", 6, "short", "2", true },
        { "nativeNormalise", nullptr, "arr(17), arr(17), arr(17), arr(17), 16, 16, 8, {}", 3, "hole", "12", true },
        { "nativeNormalise", nullptr, "arr(17), arr(17), arr(17), arr(17), 16, 16, 8, {}", 4, "short", "6", true },
        // with no lags at all neither total is read
        { "nativeNormalise", nullptr, "arr(17), arr(17), arr(17), arr(17), 16, 16, -1, {}", 4, "hole", "17", false },
        { "nativePeaks", "C.peaks", "curve(8), 8, 1000, 3", 1, "hole", "0", true },
        { "nativePeaks", "C.peaks", "curve(8), 8, 1000, 3", 1, "short", "5", true },
        { "nativePoolShifts", "C.pool_shifts", "curve(8), curve(8), curve(8), 8, 2, 0.5, 0.5, 4, 1", 1, "hole", "3", true },
        // the steepest slope shifts the left curve by -2: its first lag is read
        { "nativePoolShifts", "C.pool_shifts", "curve(8), curve(8), curve(8), 8, 2, 0.5, 0.5, 4, 1", 2, "hole", "-8", true },
        { "nativePoolCurve", "C.pool_curve", "curve(8), curve(8), nil, 8, 2, 0, -1", 1, "short", "7", true },
        { "nativePoolCurve", "C.pool_curve", "curve(8), curve(8), nil, 8, 2, 0, -1", 2, "hole", "5", true },
        // shifted by 2, the left curve's first two lags fall outside the sum and are never read
        { "nativePoolCurve", "C.pool_curve", "curve(8), curve(8), nil, 8, 2, 0, -1", 2, "hole", "-8", false },
        { "nativeRetime", nullptr, "{ 0, 2 }, { 0.001, 0.001 }, 16000, 16000, 1, 0.01, 63, 1, 1, 32, {}, nil", 2, "hole", "2", true },
        { "nativeRetime", nullptr, "{ 0, 2 }, { 0.001, 0.001 }, 16000, 16000, 1, 0.01, 63, 1, 1, 32, {}, nil", 1, "short", "2", true },
        // at the segment's start the end delay is not read; an empty range reads nothing
        { "nativeRetime", nullptr, "{ 0, 2 }, { 0.001, 0.001 }, 16000, 16000, 1, 0.01, 63, 1, 0, 0, {}, nil", 2, "hole", "2", false },
        { "nativeRetime", nullptr, "{ 0, 2 }, { 0.001, 0.001 }, 16000, 16000, 1, 0.01, 63, 1, 1, 0, {}, nil", 2, "hole", "1", false },
        { "nativeTimeBlock", nullptr, "arr(64), nil, 0, 31, 63, 1, {}, 0, 0, 0", 1, "hole", "5", true },
        { "nativeTimeBlock", nullptr, "arr(64), arr(64), 0, 31, 63, 1, {}, 0, 0, 0", 2, "short", "17", true },
        // the primary's ring is only written
        { "nativePhasePrimary", nullptr, "arr(64), 0, 40, 63", 1, "hole", "7", false },
        { "nativePhasePack", nullptr, "arr(64), arr(64), nil, 0, 63, arr(16), 16, {}, {}", 6, "hole", "3", true },
        { "nativePhasePack", nullptr, "arr(64), arr(64), arr(64), 0, 63, arr(16), 16, {}, {}", 3, "short", "9", true },
        { "nativePhaseAnalysis", nullptr, "arr(64), arr(64), nil, 0, 63, arr(16), 16, {}, {}, 0, true, 0.5, {}, {}, {}, {}",
          6, "hole", "3", true },
        // a frame that is not active is not averaged
        { "nativePhaseAnalysis", nullptr, "arr(64), arr(64), nil, 0, 63, arr(16), 16, {}, {}, 1e9, false, 0.5, arr(9), arr(9), arr(9), arr(9)",
          13, "hole", "4", false },
        { "nativePhaseAnalysis", nullptr, "arr(64), arr(64), nil, 0, 63, arr(16), 16, {}, {}, 0, false, 0.5, arr(9), arr(9), arr(9), arr(9)",
          13, "hole", "4", true },
        { "nativePhaseAverage", nullptr, "arr(16), arr(16), 16, 8, true, 0.5, {}, {}, {}, {}", 2, "hole", "4", true },
        { "nativePhaseAverage", nullptr, "arr(16), arr(16), 16, 8, false, 0.5, arr(9), arr(9), arr(9), arr(9)", 7, "short", "5", true },
        { "nativePhaseVectors", nullptr, "arr(9), arr(9), arr(9), arr(9), 8, 0, {}, {}, {}, 8", 1, "hole", "3", true },
        { "nativePhaseVectors", nullptr, "arr(9), arr(9), arr(9), arr(9), 8, 0, {}, {}, {}, 8", 3, "short", "5", true },
        { "nativePhaseTargets", nullptr, "prefix(10), prefix(10), prefix(10), { 1, 1, 2, 3, 4, 5, 6, 7 }, { 2, 3, 4, 5, 6, 7, 8, 9 }, 2, 8, {}",
          4, "hole", "3", true },
        { "nativePhaseTargets", nullptr, "prefix(10), prefix(10), prefix(10), { 1, 1, 2, 3, 4, 5, 6, 7 }, { 2, 3, 4, 5, 6, 7, 8, 9 }, 2, 8, {}",
          3, "short", "6", true },
        { "nativePhaseShare", nullptr, "arr(10), arr(10), arr(10), 2, 8", 3, "hole", "6", true },
        { "nativePhaseShare", nullptr, "arr(10), arr(10), arr(10), 2, 8", 1, "short", "9", true },
        // the angles are only written
        { "nativePhaseClear", nullptr, "arr(10), 2, 8", 1, "hole", "4", false },
        { "nativePhaseSynthesis", nullptr, "arr(16), arr(16), true, arr(64), nil, 0, 63, arr(16), arr(16), 16, 2, 6, arr(8), 1, 16, "
          "arr(64), arr(64), arr(64)", 2, "hole", "12", true },
        { "nativePhaseSynthesis", nullptr, "arr(16), arr(16), true, arr(64), nil, 0, 63, arr(16), arr(16), 16, 2, 6, arr(8), 1, 16, "
          "arr(64), arr(64), arr(64)", 13, "short", "5", true },
        // a frame that was not transformed is the re-timed target's, not the packed spectrum
        { "nativePhaseSynthesis", nullptr, "arr(16), arr(16), false, arr(64), nil, 0, 63, arr(16), arr(16), 16, 2, 6, arr(8), 3, 16, "
          "arr(64), arr(64), arr(64)", 1, "hole", "5", false },
        { "nativePhaseSynthesis", nullptr, "arr(16), arr(16), false, arr(64), arr(64), 0, 63, arr(16), arr(16), 16, 2, 6, arr(8), 3, 16, "
          "arr(64), arr(64), arr(64)", 5, "hole", "7", true },
        { "nativePhaseSynthesis", nullptr, "arr(16), arr(16), false, arr(64), nil, 0, 63, arr(16), arr(16), 16, 2, 6, arr(8), 3, 16, "
          "arr(64), arr(64), arr(64)", 9, "hole", "16", true },
        { "nativePhaseSlew", nullptr, "arr(10), arr(10), arr(10), 2, 8, 0.1, 5, 0", 1, "hole", "4", true },
        { "nativePhaseSlew", nullptr, "arr(10), arr(10), arr(10), 2, 8, 0.1, 5, 0", 2, "short", "6", true },
        { "nativeOverlapAdd", nullptr, "arr(64), nil, arr(64), nil, arr(64), 0, 63, arr(16), 1, 16", 8, "hole", "5", true },
        { "nativeOverlapAdd", nullptr, "arr(64), nil, arr(64), nil, arr(64), 0, 63, arr(16), 1, 16", 3, "short", "9", true },
        { "nativePhaseRelease", nullptr, "arr(64), nil, arr(64), 0, 31, 63, 16000, 1, 0.01, 0, 1e9, 1, {}, 0, 0, 1000, 0, 0, 0",
          3, "hole", "5", true },
        { "nativePhaseRelease", nullptr, "arr(64), arr(64), arr(64), 0, 31, 63, 16000, 1, 0.01, 0, 1e9, 1, {}, 0, 0, 1000, 0, 0, 0",
          2, "short", "17", true },
        { "nativeWhitenedCurve", nullptr, "arr(64), arr(64), 16000, 8, arr(64), nil, nil", 1, "hole", "3", true },
        { "nativeWhitenedCurve", nullptr, "arr(64), arr(64), 16000, 8, arr(64), nil, nil", 5, "hole", "9", true },
        { "nativeWhitenedCurve", nullptr, "arr(64), arr(64), 16000, 8, arr(64), nil, nil", 2, "short", "40", true,
          "whitened windows of different lengths" },
    };

    // The checks inside are EXPECT, so a failing row does not keep the later ones from running.
    for (const auto& c : cases)
    {
        // Names the row in a failure, for example "nativePeaks, argument 1, hole at 0", as many
        // rows share a kernel.
        SCOPED_TRACE (juce::String (c.kernel) + ", argument " + juce::String (c.which) + ", " + c.how + " at " + c.at);
        // The arguments of check from make to raises, shared by both runs. The first row gives:
        // function() return table.pack(arr(64), 1000, -60) end, 1, "hole", 5, true. Wrapping the
        // expressions in a function is what lets check build them twice.
        const juce::String call = juce::String ("function() return table.pack(") + c.arguments + ") end, " + juce::String (c.which) + ", \""
                                  + c.how + "\", " + c.at + ", " + (c.raises ? "true" : "false");
        // The kernel is called by its global name, not through the module. An empty string means
        // that check raised nothing; otherwise its error text shows which expectation failed.
        EXPECT_EQ (script.run (prelude + "check(" + c.kernel + ", " + call + ", \"" + c.message + "\")"), "");

        // The module's own loop, where the module gives it these arguments, agrees.
        if (c.module != nullptr)
        {
            // The empty kernel table makes the module's function use its Lua loop. The message is
            // nil because an error raised by the loop itself has other words than the kernel's, so
            // only whether it raises is compared.
            EXPECT_EQ (script.run (prelude + "C.set_kernels({})\ncheck(" + c.module + ", " + call + ", nil)"), "") << "the Lua loop";
        }
    }
}
