#pragma once

#include "AnalysisContext.h"

#include <lua.hpp>

namespace crv
{

/** One fresh interpreter with all standard libraries and the native services over a context.
    Closed on destruction. Not thread-safe: one runtime per run, on the thread that made it. */
class ScriptRuntime
{
public:
    explicit ScriptRuntime (AnalysisContext& context);
    ~ScriptRuntime();

    ScriptRuntime (const ScriptRuntime&) = delete;
    ScriptRuntime& operator= (const ScriptRuntime&) = delete;

    /** False when the interpreter could not be created. */
    bool isValid() const noexcept { return L != nullptr; }

    lua_State* state() const noexcept { return L; }

    /** Loads text as a chunk named by its own text and runs it in protected mode.
        On success the chunk's first `results` values are left on the stack (stack effect
        +results) and the return is empty; on failure the stack is unchanged and the return is
        the error text. */
    juce::String runChunk (const std::string& text, int results = 0);

    /** Loads and runs the embedded analysis module. Stack effect: 0. */
    juce::String loadModule();

    /** Calls the global function `name` in protected mode with `arguments` values already pushed
        (they are consumed). On success `results` values are left; on failure the stack is back to
        its state before the arguments and the return is the error text. */
    juce::String callGlobal (const char* name, int arguments, int results);

    /** Rethrows a native exception that a service raised during the last call, if any. */
    void rethrowPendingException();

    /** The error value on top of the stack as text (the value stays). */
    static juce::String errorText (lua_State* L);

private:
    AnalysisContext& context;
    lua_State* L = nullptr;
};

} // namespace crv
