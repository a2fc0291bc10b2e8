#pragma once

#include <juce_core/juce_core.h>

#include <exception>
#include <lua.hpp>

namespace crv
{

/** Asserts in Debug that the Lua stack has grown by exactly expectedChange when the scope ends
    normally (not while an error unwinds it). Open every stack-touching native function with one. */
class LuaStackGuard
{
public:
    LuaStackGuard (lua_State* state, int expectedChange, const char* where) noexcept
        : L (state), top (lua_gettop (state)), expected (expectedChange), label (where),
          exceptionsAtEntry (std::uncaught_exceptions())
    {
    }

    ~LuaStackGuard()
    {
        if (std::uncaught_exceptions() > exceptionsAtEntry)
            return;

        const int change = lua_gettop (L) - top;
        if (change != expected)
        {
            DBG ("Lua stack unbalanced in " << label << ": " << change << " instead of " << expected);
            jassertfalse;
        }
    }

    /** For functions whose effect depends on the outcome: the change expected from here on. */
    void expect (int change) noexcept { expected = change; }

    LuaStackGuard (const LuaStackGuard&) = delete;
    LuaStackGuard& operator= (const LuaStackGuard&) = delete;

private:
    lua_State* L;
    int top, expected;
    const char* label;
    int exceptionsAtEntry;
};

} // namespace crv
