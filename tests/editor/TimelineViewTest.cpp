// The visible time range and lane zoom: fitting to the clips, and the limits that zooming,
// panning and lane scrolling never cross.

#include "TestAudio.h"
#include "TimelineView.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace crv;

namespace
{
    ClipPtr clipAt (double position, int samples, double rate = 48000.0)
    {
        juce::AudioBuffer<float> audio (1, samples);
        audio.clear();
        return test::makeClip (std::move (audio), rate, position, "A");
    }

    TimelineView fitted (double start, double end)
    {
        TimelineView v;
        v.fit (start, end);
        return v;
    }
}

TEST (TimelineView, FitsTheClipsOrFourSecondsWithoutThem)
{
    struct Case { const char* what; std::vector<ClipPtr> clips; double start, end, viewEnd; };
    const Case cases[] = {
        { "no clips", {}, 0.0, 4.0, 4.0 },
        { "two overlapping clips", { clipAt (2.0, 48000), clipAt (1.5, 96000) }, 1.5, 3.5, 3.5 },
        { "one sample", { clipAt (7.0, 1) }, 7.0, 7.0 + 1.0 / 48000.0, 7.01 },
        { "empty audio", { clipAt (3.0, 0) }, 3.0, 3.0, 3.01 },
        { "no usable rate", { clipAt (5.0, 100, 0.0) }, 5.0, 5.0, 5.01 },
    };
    for (const auto& c : cases)
    {
        TimelineView v;
        v.laneZoom = 8.0;
        v.laneScroll = 2.0;
        v.viewStart = 100.0;
        v.fitToClips (c.clips);
        EXPECT_DOUBLE_EQ (v.contentStart, c.start) << c.what;
        EXPECT_DOUBLE_EQ (v.contentEnd, c.end) << c.what;
        EXPECT_DOUBLE_EQ (v.viewStart, c.start) << c.what;
        EXPECT_DOUBLE_EQ (v.viewEnd, c.viewEnd) << c.what;
        EXPECT_EQ (v.laneZoom, 1.0);
        EXPECT_EQ (v.laneScroll, 0.0);
        EXPECT_FALSE (v.needsTimeScrollBar()) << c.what;
        EXPECT_FALSE (v.needsLaneScrollBar());
    }
}

TEST (TimelineView, ZoomStaysBetweenTheShortestSpanAndTheContent)
{
    struct Case { double contentStart, contentEnd, wheel; int steps; double span; };
    const Case cases[] = {
        { 0.0, 60.0, 0.5, 100, 0.01 },     // in as far as it goes
        { 0.0, 60.0, -0.5, 100, 60.0 },    // out to the whole content
        { 2.0, 2.004, -0.5, 10, 0.01 },    // content shorter than the shortest span
        { 2.0, 2.004, 0.5, 10, 0.01 },
        { 0.0, 60.0, 1.0 / 6.0, 1, 60.0 / 1.35 },   // one step: the span shrinks by 1.35
    };
    for (const auto& c : cases)
    {
        auto v = fitted (c.contentStart, c.contentEnd);
        for (int i = 0; i < c.steps; ++i)
        {
            v.zoomAbout (v.viewStart + 0.3 * v.span(), c.wheel);
            ASSERT_GE (v.span(), 0.01 - 1e-12);
            ASSERT_LE (v.span(), std::max (c.contentEnd - c.contentStart, 0.01) + 1e-9);
            ASSERT_GE (v.viewStart, c.contentStart);
        }
        EXPECT_NEAR (v.span(), c.span, 1e-9) << c.contentStart << " to " << c.contentEnd << " wheel " << c.wheel;
    }
}

TEST (TimelineView, ZoomKeepsTheTimeUnderTheMouseInPlace)
{
    auto v = fitted (0.0, 60.0);
    v.zoomAbout (15.0, 0.3);   // 15 s is a quarter into the view
    EXPECT_NEAR ((15.0 - v.viewStart) / v.span(), 0.25, 1e-12);

    // Near the end the view is pushed back inside the content instead.
    auto end = fitted (0.0, 60.0);
    end.zoomAbout (50.0, 0.2);
    end.zoomAbout (59.0, -0.1);
    EXPECT_LE (end.viewEnd, 60.0 + 1e-9);
    EXPECT_GE (end.viewStart, 0.0);
}

TEST (TimelineView, PanKeepsTheSpanInsideTheContent)
{
    struct Case { double amount; double start; };
    const Case cases[] = {
        { 1.0, 10.0 - 0.35 * 10.0 },   // a wheel unit moves 0.35 of a span earlier
        { -1.0, 10.0 + 0.35 * 10.0 },
        { 100.0, 0.0 },                // stops at the content start
        { -100.0, 50.0 },              // and where the view reaches the content end
    };
    for (const auto& c : cases)
    {
        auto v = fitted (0.0, 60.0);
        v.viewStart = 10.0;
        v.viewEnd = 20.0;
        v.pan (c.amount);
        EXPECT_NEAR (v.viewStart, c.start, 1e-12) << c.amount;
        EXPECT_NEAR (v.span(), 10.0, 1e-12);
        EXPECT_TRUE (v.needsTimeScrollBar());
    }
}

TEST (TimelineView, LaneZoomAndScrollLimits)
{
    struct Case { double wheel; int steps; double zoom; };
    const Case cases[] = { { 1.0, 5, 32.0 }, { -1.0, 5, 1.0 }, { 1.0 / 6.0, 1, 1.35 }, { NAN, 1, 1.0 }, { INFINITY, 1, 32.0 } };
    for (const auto& c : cases)
    {
        TimelineView v;
        for (int i = 0; i < c.steps; ++i)
            v.zoomLanes (c.wheel);
        EXPECT_NEAR (v.laneZoom, c.zoom, 1e-12) << c.wheel;
    }

    // Four lanes zoomed 4x: one lane visible, the top lane index runs from 0 to 3.
    TimelineView v;
    v.laneZoom = 4.0;
    EXPECT_TRUE (v.needsLaneScrollBar());
    EXPECT_EQ (v.visibleLanes (4), 1.0);
    v.scrollLanes (-2.0);   // alt + wheel down: six lanes further
    EXPECT_EQ (v.laneScroll, 6.0);
    v.limitLaneScroll (4);
    EXPECT_EQ (v.laneScroll, 3.0);
    v.scrollLanes (5.0);
    v.limitLaneScroll (4);
    EXPECT_EQ (v.laneScroll, 0.0);

    v.laneZoom = 1.0;
    v.laneScroll = 0.5;
    v.limitLaneScroll (0);
    EXPECT_EQ (v.laneScroll, 0.0);
}
