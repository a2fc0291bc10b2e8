/*
 * Converts lanes and times to pixels in the waveform panel and back. The constructor fixes the
 * lane height and column range; scroll and view range are passed to each call, so both directions
 * must get the same values to agree.
 */
#include "LaneGeometry.h"

#include <cmath>

namespace crv
{

LaneGeometry::LaneGeometry (juce::Rectangle<int> waveArea, int laneLabels, double laneZoom,
                            bool timeBarVisible, bool laneBarVisible, int minimumSpace)
    : area (waveArea), laneCount (std::max (laneLabels, 1))
{
    const int h = waveArea.getHeight();
    const int space = std::max (timeBarVisible ? h - 58 : h - 46, minimumSpace);
    laneHeight = (double) space / laneCount * laneZoom;
    xL = waveArea.getX() + 132;
    xR = waveArea.getX() + waveArea.getWidth() - 16 - (laneBarVisible ? 12 : 0);
}

double LaneGeometry::laneTop (int lane, double laneScroll) const noexcept
{
    return area.getY() + 26 + (lane - laneScroll) * laneHeight;
}

int LaneGeometry::rowAt (double y, double laneScroll) const noexcept
{
    const double row = (y - area.getY() - 26) / laneHeight + laneScroll;
    // Limited before the cast, because converting a double outside the range of int is undefined.
    // A non-finite row becomes -1, which is no lane.
    return std::isfinite (row) ? (int) juce::jlimit (-1.0e6, 1.0e6, row) : -1;
}

double LaneGeometry::timeToX (double t, double viewStart, double viewEnd) const noexcept
{
    return xL + (t - viewStart) / (viewEnd - viewStart) * drawingWidth();
}

double LaneGeometry::xToTime (double x, double viewStart, double viewEnd) const noexcept
{
    // A panel narrower than its margins has no positive width, so the divisor is kept at 1 or
    // more.
    return viewStart + (viewEnd - viewStart) * juce::jlimit (0.0, 1.0, (x - xL) / std::max (drawingWidth(), 1.0));
}

} // namespace crv
