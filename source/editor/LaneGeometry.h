#pragma once

#include <juce_graphics/juce_graphics.h>

namespace crv
{

/** The lanes and waveform columns inside the waveform panel, shared by painting and the mouse. */
struct LaneGeometry
{
    /** minimumSpace: the smallest lane area height the lane height is computed from (18 for
        painting, 1 for the mouse). */
    LaneGeometry (juce::Rectangle<int> waveArea, int laneLabels, double laneZoom,
                  bool timeBarVisible, bool laneBarVisible, int minimumSpace);

    juce::Rectangle<int> area;
    int laneCount = 1;
    double laneHeight = 0.0;
    double xL = 0.0, xR = 0.0;   // first and end waveform column

    double drawingWidth() const noexcept { return xR - xL; }
    double laneTop (int lane, double laneScroll) const noexcept;
    /** The lane row under y; may be outside [0, laneCount). */
    int rowAt (double y, double laneScroll) const noexcept;

    double timeToX (double t, double viewStart, double viewEnd) const noexcept;
    /** The time under x, limited to the visible range. */
    double xToTime (double x, double viewStart, double viewEnd) const noexcept;
};

} // namespace crv
