#pragma once

#include "AnalysisContext.h"

#include <lua.hpp>

namespace crv
{

/** The comb-filter score over all of a take's shared speech: the spectra of every block of 2048
    samples of the target where both the primary and the target are active, summed with each
    block weighing its power capped at twice the median block's (so that one loud syllable cannot
    decide it), give the comb-filter curve and its band-weighted score as the eight-block score
    does. */
struct CombTake
{
    double before = 0.0;     // primary against the dry target
    double after = 0.0;      // primary against the rendered output
    double flipped = 0.0;    // primary against the rendered output turned over
    int blocks = 0;          // active blocks measured
};

/** bandEdges holds each band's low and high edge in Hz, weights one weight per band. */
CombTake measureCombTake (AnalysisContext& context, const std::vector<double>& bandEdges,
                          const std::vector<double>& weights);

/** Registers nativeCombTake (bands, weights) -> before, after, flipped, blocks as a global
    closure over the context. Stack effect: 0. */
void registerCombTake (lua_State* L, AnalysisContext& context);

} // namespace crv
