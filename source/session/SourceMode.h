#pragma once

namespace crv
{

/** The path that captured the current clips and makes corrections audible. */
enum class SourceMode : int
{
    reaper = 0,
    ara = 1,
    sidechain = 2
};

} // namespace crv
