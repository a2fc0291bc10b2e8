#pragma once

#include "AnalysisContext.h"

#include <lua.hpp>

namespace crv
{

/** Registers the nine native services as globals of the interpreter, in this order: nativeFFT,
    nativeSample, readPrimary, readTarget, readPrimarySample, readTargetSample, readRenderedSample,
    progress, emit. Each is a closure whose first upvalue is a light userdata pointing at context;
    the signal and sample readers carry a second upvalue, true for the primary variant.
    Stack effect: 0. The context must outlive the interpreter's use of the services. */
void registerServices (lua_State* L, AnalysisContext& context);

} // namespace crv
