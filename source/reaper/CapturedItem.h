#pragma once

#include "Clip.h"

namespace crv
{

/** One captured REAPER item: its clip, and what the correction path needs to find its take again.
    Until the REAPER binding exists this is only the clip. */
struct CapturedItem
{
    ClipPtr clip;
};

} // namespace crv
