#pragma once

#include "AnalysisContext.h"

#include <lua.hpp>

namespace crv
{

/** Registers the native services as globals of the interpreter, in this order: nativeFFT,
    nativeSample, readPrimary, readTarget, readPrimarySample, readTargetSample, readRenderedSample,
    progress, emit, restartRender, then the kernels and nativeCombTake. Each is a closure whose first upvalue is a light userdata pointing at context;
    the signal and sample readers carry a second upvalue, true for the primary variant.
    Stack effect: 0. The context must outlive the interpreter's use of the services. */
void registerServices (lua_State* L, AnalysisContext& context);

/** Registers the module's native kernels as globals: nativeWindowActivity, nativeFilterPairs,
    nativeCrossFold, nativeNormalise, nativePeaks, nativeRetime, nativeTimeBlock, nativePhasePack,
    nativePhaseAverage, nativePhaseVectors, nativePhaseTargets, nativePhaseSlew, nativeOverlapAdd,
    nativePhaseRelease, nativePoolShifts, nativePoolCurve and nativeWhitenedCurve. Each computes
    what one of the module's Lua loops computes, to the last bit (the module installs them at load
    and keeps its Lua loops for an interpreter without them). Each is a closure over the context
    like the services, reports no progress, raises the interpreter's usual errors for arguments of
    the wrong type, and never throws. Stack effect: 0. */
void registerKernels (lua_State* L, AnalysisContext& context);

} // namespace crv
