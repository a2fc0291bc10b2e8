/*
 * Holds the visible time range and the lane zoom and scroll. fit stores the content range, and pan
 * and zoomAbout keep the view inside it. moveTo applies no limit, so its caller must pass a
 * suitable start, and zoomLanes leaves the scroll alone, so limitLaneScroll belongs after it.
 */
#include "TimelineView.h"

#include <algorithm>
#include <cmath>

namespace crv
{

double clipEnd (const Clip& clip) noexcept
{
    return clip.sampleRate > 0.0 ? clip.position + clip.audio.getNumSamples() / clip.sampleRate : clip.position;
}

void TimelineView::fit (double start, double end) noexcept
{
    contentStart = start;
    contentEnd = end;
    viewStart = contentStart;
    // Content of no length still gets a positive span, which zoomAbout divides by.
    viewEnd = std::max (contentEnd, contentStart + shortestSpan);
    laneZoom = 1.0;
    laneScroll = 0.0;
}

void TimelineView::fitToClips (const std::vector<ClipPtr>& clips) noexcept
{
    // Shown when no clip is usable; the first usable clip replaces both ends rather than widening
    // them.
    double start = 0.0, end = 4.0;
    bool first = true;

    for (const auto& clip : clips)
    {
        if (clip == nullptr || ! std::isfinite (clip->position) || ! std::isfinite (clipEnd (*clip)))
            continue;
        start = first ? clip->position : std::min (start, clip->position);
        end = first ? clipEnd (*clip) : std::max (end, clipEnd (*clip));
        first = false;
    }

    fit (start, end);
}

double TimelineView::limitedStart (double start, double withSpan) const noexcept
{
    // For content from 0 to 10 and a span of 4 the latest start is 6. Content shorter than the
    // span pins the start to contentStart.
    return juce::jlimit (contentStart, std::max (contentEnd - withSpan, contentStart), start);
}

void TimelineView::pan (double amount) noexcept
{
    const double s = span();
    viewStart = limitedStart (viewStart - amount * s * 0.35, s);
    viewEnd = viewStart + s;
}

void TimelineView::zoomAbout (double t, double wheelDelta) noexcept
{
    const double s = span();
    // The share of the view left of t is kept, so t stays in place unless the limit intervenes:
    // zooming 0 to 10 about 4 to a span of 5 gives 2 to 7.
    const double f = (t - viewStart) / s;
    double newSpan = s / std::pow (zoomStep, 6.0 * wheelDelta);

    // The negated test also turns a NaN span into the shortest one.
    if (! (newSpan >= shortestSpan))
        newSpan = shortestSpan;
    else
        newSpan = std::min (newSpan, std::max (contentEnd - contentStart, shortestSpan));

    viewStart = limitedStart (t - newSpan * f, newSpan);
    viewEnd = viewStart + newSpan;
}

void TimelineView::zoomLanes (double wheelDelta) noexcept
{
    const double zoomed = laneZoom * std::pow (zoomStep, 6.0 * wheelDelta);
    // An overflow to infinity becomes the maximum zoom, a NaN becomes 1.
    laneZoom = std::isfinite (zoomed) ? juce::jlimit (1.0, maximumLaneZoom, zoomed)
                                      : (zoomed > 0 ? maximumLaneZoom : 1.0);
}

void TimelineView::moveTo (double start) noexcept
{
    const double s = span();
    viewStart = start;
    viewEnd = start + s;
}

void TimelineView::limitLaneScroll (int laneCount) noexcept
{
    const double n = std::max (laneCount, 1);
    // At zoom 2, 4 of 8 lanes fit, so the scroll ends at lane 4.
    const double top = std::max (n - n / laneZoom, 0.0);
    laneScroll = std::isfinite (laneScroll) ? juce::jlimit (0.0, top, laneScroll) : 0.0;
}

} // namespace crv
