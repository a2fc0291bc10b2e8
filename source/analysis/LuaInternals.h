#pragma once

// Lua's private structures, which the native kernels and services read and write directly: a
// table's array part and its values. Their layout belongs to one release of the interpreter, so
// another release must not build until every direct access (Array in LuaArray.h, and the array
// parts in ScriptServices.cpp) has been checked against its lobject.h and ltable.h.

#include <lua.hpp>

#include "lobject.h"
#include "ltable.h"

static_assert (LUA_VERSION_RELEASE_NUM == 50404,
               "the native kernels read Lua 5.4.4's tables directly: check them against this release's lobject.h and ltable.h");
