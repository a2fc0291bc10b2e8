#include "ScriptRuntime.h"
#include "AnalysisModuleSource.h"
#include "LuaStackGuard.h"
#include "ScriptServices.h"

namespace crv
{

ScriptRuntime::ScriptRuntime (AnalysisContext& runContext)
    : context (runContext), L (luaL_newstate())
{
    if (L == nullptr)
        return;

    LuaStackGuard guard (L, 0, "ScriptRuntime");
    luaL_openlibs (L);
    // A long take's tracked frames are tens of megabytes of live tables that stay alive for the
    // whole run; the incremental collector marks all of them again in every cycle (a fifth of an
    // hour-long run's time). The generational one visits mostly the young garbage, at the same peak.
    lua_gc (L, LUA_GCGEN, 0, 0);
    registerServices (L, context);
}

ScriptRuntime::~ScriptRuntime()
{
    if (L != nullptr)
        lua_close (L);
}

juce::String ScriptRuntime::errorText (lua_State* state)
{
    LuaStackGuard guard (state, 0, "errorText");
    size_t length = 0;

    if (lua_type (state, -1) == LUA_TSTRING || lua_type (state, -1) == LUA_TNUMBER)
    {
        const char* text = lua_tolstring (state, -1, &length);
        return juce::String::fromUTF8 (text, (int) length);
    }

    return juce::String ("(error object is a ") + luaL_typename (state, -1) + " value)";
}

juce::String ScriptRuntime::runChunk (const std::string& text, int results)
{
    LuaStackGuard guard (L, results, "runChunk");
    const int top = lua_gettop (L);

    // The chunk is named by its own text, so error positions read [string "..."]:line:.
    int status = luaL_loadbufferx (L, text.data(), text.size(), text.c_str(), "t");

    if (status == LUA_OK)
        status = lua_pcall (L, 0, results, 0);

    if (status != LUA_OK)
    {
        auto message = errorText (L);
        lua_settop (L, top);
        guard.expect (0);
        return message;
    }

    return {};
}

juce::String ScriptRuntime::loadModule()
{
    return runChunk (analysisModuleSource());
}

juce::String ScriptRuntime::callGlobal (const char* name, int arguments, int results)
{
    LuaStackGuard guard (L, results - arguments, "callGlobal");
    const int base = lua_gettop (L) - arguments;
    lua_getglobal (L, name);
    lua_insert (L, base + 1);

    if (lua_pcall (L, arguments, results, 0) != LUA_OK)
    {
        auto message = errorText (L);
        lua_settop (L, base);
        guard.expect (-arguments);
        return message;
    }

    return {};
}

void ScriptRuntime::rethrowPendingException()
{
    if (auto pending = std::exchange (context.pendingException, nullptr))
        std::rethrow_exception (pending);
}

} // namespace crv
