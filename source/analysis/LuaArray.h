#pragma once

// The native kernels' access to Lua's arrays and arguments. Array reads the array part of a
// table directly, through the interpreter's private structures (LuaInternals.h), which is what
// makes the kernels fast.

#include "AnalysisContext.h"

#include "LuaInternals.h"

#include <cstdlib>

namespace crv::kernels
{

inline AnalysisContext& contextOf (lua_State* L)
{
    return *static_cast<AnalysisContext*> (lua_touserdata (L, lua_upvalueindex (1)));
}

/** A Lua array read and written by 1-based index, straight through its array part where the
    slot is there, else through the API (which converts and grows as the interpreter does).
    Reading an element that is not a number raises, as the module's arithmetic on it would: a
    hole, an index beyond a short table, or any other value (a string that reads as a number
    counts as one, as it does in the loop's arithmetic). */
class Array
{
public:
    Array (lua_State* state, int index) : L (state), at (index)
    {
        luaL_checktype (L, index, LUA_TTABLE);
        refresh();
    }

    double get (lua_Integer k) const
    {
        double value;
        if (! read (k, value))
            raiseNotANumber (k);
        return value;
    }

    /** The element, false (and nothing raised) when it is not a number: for the kernels whose
        loops read an element only on some paths. */
    bool read (lua_Integer k, double& value) const
    {
        if (k >= 1 && (lua_Unsigned) k <= size)
        {
            const TValue* v = &table->array[k - 1];
            if (ttisfloat (v))
            {
                value = fltvalue (v);
                return true;
            }
            if (ttisinteger (v))
            {
                value = (double) ivalue (v);
                return true;
            }
        }
        lua_rawgeti (L, at, k);
        int isNumber = 0;
        value = lua_tonumberx (L, -1, &isNumber);
        lua_pop (L, 1);
        return isNumber != 0;
    }

    [[noreturn]] void raiseNotANumber (lua_Integer k) const
    {
        lua_rawgeti (L, at, k);
        luaL_error (L, "element %I of argument %d is %s, not a number", (LUAI_UACINT) k, at, luaL_typename (L, -1));
        std::abort();   // luaL_error never returns
    }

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
        table = const_cast<Table*> (static_cast<const Table*> (lua_topointer (L, at)));
        size = luaH_realasize (table);
    }

    lua_State* L;
    int at;
    Table* table = nullptr;
    lua_Unsigned size = 0;
};

inline lua_Integer integerArg (lua_State* L, int index)
{
    return lua_tointegerx (L, index, nullptr);
}

inline double numberArg (lua_State* L, int index)
{
    return lua_tonumberx (L, index, nullptr);
}

inline void registerKernel (lua_State* L, AnalysisContext& context, const char* name, lua_CFunction function)
{
    lua_pushlightuserdata (L, &context);
    lua_pushcclosure (L, function, 1);
    lua_setglobal (L, name);
}

} // namespace crv::kernels
