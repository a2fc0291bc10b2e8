#pragma once

#include "Clip.h"

#include <vector>

namespace crv
{

/** The visible part of the timeline and the vertical lane zoom of the waveform panel, with the
    rules that keep them inside the content. */
struct TimelineView
{
    static constexpr double shortestSpan = 0.01;   // seconds
    static constexpr double zoomStep = 1.35;       // per 1/6 of a wheel unit
    static constexpr double maximumLaneZoom = 32.0;

    double contentStart = 0.0, contentEnd = 4.0;   // time span of all clips, seconds
    double viewStart = 0.0, viewEnd = 4.0;         // visible time range, seconds
    double laneZoom = 1.0;                         // 1 to 32
    double laneScroll = 0.0;                       // lane index at the top edge, fractional

    double span() const noexcept { return viewEnd - viewStart; }

    /** Shows all of [start, end) (or at least the shortest span) with the lanes unzoomed. */
    void fit (double start, double end) noexcept;
    /** fit() to the clips: from the first clip start to the last clip end; 0 to 4 s with none. */
    void fitToClips (const std::vector<ClipPtr>& clips) noexcept;

    /** Moves the view by amount spans (the wheel's dx + dy; positive moves earlier). */
    void pan (double amount) noexcept;
    /** Zooms by the wheel's dy about time t, keeping t at the same place. */
    void zoomAbout (double t, double wheelDelta) noexcept;
    /** Zooms the lanes by the wheel's dy, within 1 to 32. */
    void zoomLanes (double wheelDelta) noexcept;
    /** Scrolls the lanes by the wheel's dy (limited later by limitLaneScroll). */
    void scrollLanes (double wheelDelta) noexcept { laneScroll -= 3.0 * wheelDelta; }
    /** The view starting at start with the same span (from the time scroll bar). */
    void moveTo (double start) noexcept;

    bool needsTimeScrollBar() const noexcept { return contentEnd - contentStart - 0.000001 > span(); }
    bool needsLaneScrollBar() const noexcept { return laneZoom > 1.001; }
    /** Keeps laneScroll where the zoomed lanes still fill the panel. */
    void limitLaneScroll (int laneCount) noexcept;
    /** Lanes visible at once (the lane scroll bar's thumb size). */
    double visibleLanes (int laneCount) const noexcept { return laneCount / laneZoom; }

private:
    double limitedStart (double start, double withSpan) const noexcept;
};

/** End time of a clip on the timeline; its position when it has no usable rate. */
double clipEnd (const Clip& clip) noexcept;

} // namespace crv
