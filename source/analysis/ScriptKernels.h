#pragma once

#include "AnalysisContext.h"

#include <lua.hpp>

namespace crv
{

// The native kernels by the module they serve; registerKernels (ScriptServices.h) registers all.
void registerCoreKernels (lua_State* L, AnalysisContext& context);
void registerRendererKernels (lua_State* L, AnalysisContext& context);
void registerSecondLookKernels (lua_State* L, AnalysisContext& context);

} // namespace crv
