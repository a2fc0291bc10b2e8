// Where the window puts its controls and panels, and the lane geometry that painting and the
// mouse share: lane heights, columns, and time <-> x.

#include "EditorLayout.h"
#include "LaneGeometry.h"

#include <gtest/gtest.h>

using namespace crv;
using R = juce::Rectangle<int>;

// The expected rectangles are literal pixels, so a changed margin, gap or height in layoutEditor
// has to be carried into this table as well.
TEST (EditorLayout, SizesFromSmallestToLargest)
{
    // Without graphs the waveform area is h - 190 high. With them the panel takes up to 144 of
    // that, but the lanes keep at least 96. At height 540, 350 - 144 leaves 206; at 380, 190 - 144
    // would leave only 46, so the lanes stay at 96 and the panel shrinks to 94.
    struct Case { int w, h; bool graphs; R primary, mode, range, polarity, wave, analyze, apply, graph; };
    const Case cases[] = {
        // The smallest window: with the panel, two lanes of 27 and a panel with a row of figures.
        { 640, 360, false, R (12, 76, 212, 28), R (230, 76, 141, 28), R (377, 76, 102, 28), R (486, 76, 141, 28),
          R (12, 116, 616, 170), R (382, 298, 116, 28), R (504, 298, 124, 28), R (12, 292, 616, 144) },
        { 640, 360, true, R (12, 76, 212, 28), R (230, 76, 141, 28), R (377, 76, 102, 28), R (486, 76, 141, 28),
          R (12, 116, 616, 96), R (382, 298, 116, 28), R (504, 298, 124, 28), R (12, 218, 616, 74) },
        // The size the window opens at: the lanes keep their height, the panel takes the rest.
        { 980, 380, true, R (12, 76, 334, 28), R (352, 76, 219, 28), R (578, 76, 160, 28), R (744, 76, 223, 28),
          R (12, 116, 956, 96), R (722, 318, 116, 28), R (844, 318, 124, 28), R (12, 218, 956, 94) },
        { 980, 380, false, R (12, 76, 334, 28), R (352, 76, 219, 28), R (578, 76, 160, 28), R (744, 76, 223, 28),
          R (12, 116, 956, 190), R (722, 318, 116, 28), R (844, 318, 124, 28), R (12, 312, 956, 144) },
        { 980, 540, true, R (12, 76, 334, 28), R (352, 76, 219, 28), R (578, 76, 160, 28), R (744, 76, 223, 28),
          R (12, 116, 956, 206), R (722, 478, 116, 28), R (844, 478, 124, 28), R (12, 328, 956, 144) },
        { 2200, 1600, false, R (12, 76, 774, 28), R (792, 76, 500, 28), R (1298, 76, 368, 28), R (1672, 76, 516, 28),
          R (12, 116, 2176, 1410), R (1942, 1538, 116, 28), R (2064, 1538, 124, 28), R (12, 1532, 2176, 144) },
        { 2200, 1600, true, R (12, 76, 774, 28), R (792, 76, 500, 28), R (1298, 76, 368, 28), R (1672, 76, 516, 28),
          R (12, 116, 2176, 1266), R (1942, 1538, 116, 28), R (2064, 1538, 124, 28), R (12, 1388, 2176, 144) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h) + (c.graphs ? " with graphs" : ""));
        const auto l = layoutEditor (c.w, c.h, c.graphs);
        EXPECT_EQ (l.primaryBox, c.primary);
        EXPECT_EQ (l.modeBox, c.mode);
        EXPECT_EQ (l.rangeBox, c.range);
        EXPECT_EQ (l.polarityBox, c.polarity);
        EXPECT_EQ (l.waveArea, c.wave);
        EXPECT_EQ (l.analyzeButton, c.analyze);
        EXPECT_EQ (l.applyButton, c.apply);
        EXPECT_EQ (l.graphPanel, c.graph);
        // These buttons have fixed sizes and hang from a window edge, so their places follow from
        // w and h and need no table column. At width 640 the first starts at 356, and the last of
        // the top row ends at 628, 12 short of the edge.
        EXPECT_EQ (l.captureButton, R (c.w - 284, 14, 90, 28));
        EXPECT_EQ (l.viewsButton, R (c.w - 188, 14, 82, 28));
        EXPECT_EQ (l.fitButton, R (c.w - 100, 14, 88, 28));
        EXPECT_EQ (l.originalButton, R (12, c.h - 62, 82, 28));
        EXPECT_EQ (l.alignedButton, R (100, c.h - 62, 82, 28));
        EXPECT_EQ (l.playButton, R (188, c.h - 62, 64, 28));
        EXPECT_EQ (l.revertButton, R (258, c.h - 62, 82, 28));

        // With the panel, it ends above the buttons and the lanes keep their height.
        if (c.graphs)
        {
            // The lower buttons start at h - 62, which leaves a gap of 6 below the panel.
            EXPECT_EQ (l.graphPanel.getBottom(), c.h - 68);
            EXPECT_GE (l.waveArea.getHeight(), minimumLaneArea);
        }

        // Controls never overlap one another and stay inside the window.
        const R controls[] = { l.captureButton, l.viewsButton, l.fitButton, l.primaryBox, l.modeBox, l.rangeBox,
                               l.polarityBox, l.originalButton, l.alignedButton, l.playButton, l.revertButton,
                               l.analyzeButton, l.applyButton };
        // Starting j at i + 1 tests each pair once and never a control against itself. Rectangles
        // that merely share an edge do not count as intersecting.
        for (size_t i = 0; i < std::size (controls); ++i)
        {
            // With graphs off the layout still returns a panel rectangle, placed at h - 68 with
            // its full height of 144. At 640x360 it spans y 292 to 436, across the lower buttons
            // and past the window, so it is checked only when shown.
            if (c.graphs)
                EXPECT_FALSE (l.graphPanel.intersects (controls[i])) << "panel over " << controls[i].toString();
            EXPECT_TRUE (R (0, 0, c.w, c.h).contains (controls[i])) << controls[i].toString();
            for (size_t j = i + 1; j < std::size (controls); ++j)
                EXPECT_FALSE (controls[i].intersects (controls[j])) << controls[i].toString() << " / " << controls[j].toString();
        }
    }
}

TEST (EditorLayout, ScrollBarsSitInsideTheWaveformPanel)
{
    // This panel ends at x 968 and y 306, and both bars are measured from those edges. The flag
    // takes 12 off a bar's far end: the time bar then stops at 940 instead of 952, the lane bar at
    // 278 instead of 290.
    const R wave (12, 116, 956, 190);
    EXPECT_EQ (timeScrollBarBounds (wave, false), R (144, 294, 808, 10));
    EXPECT_EQ (timeScrollBarBounds (wave, true), R (144, 294, 796, 10));
    EXPECT_EQ (laneScrollBarBounds (wave, false), R (956, 142, 10, 148));
    EXPECT_EQ (laneScrollBarBounds (wave, true), R (956, 142, 10, 136));
}

TEST (LaneGeometry, LaneHeightsColumnsAndRows)
{
    // The lanes share the panel's height less 46, and less 12 more with a time bar; floor limits
    // that total, not a single lane. Three lanes at zoom 4 give (190 - 46) / 3 * 4 = 192. A panel
    // 20 high leaves -26, so a floor of 18 gives two lanes 9 each.
    struct Case { R wave; int lanes; double zoom; bool timeBar, laneBar; int floor; double height, xL, xR; };
    const Case cases[] = {
        { R (12, 116, 956, 190), 2, 1.0, false, false, 18, 72.0, 144, 952 },
        { R (12, 116, 956, 190), 2, 1.0, true, false, 18, 66.0, 144, 952 },
        { R (12, 116, 956, 190), 0, 1.0, false, false, 18, 144.0, 144, 952 },    // no lanes counts as one
        { R (12, 116, 956, 190), 3, 4.0, false, true, 18, 192.0, 144, 940 },
        { R (12, 116, 616, 20), 2, 1.0, false, false, 18, 9.0, 144, 612 },        // too low: the floor holds
        { R (12, 116, 616, 20), 2, 1.0, false, false, 1, 0.5, 144, 612 },
        { R (12, 116, 616, -46), 1, 1.0, false, false, 1, 1.0, 144, 612 },
    };
    for (const auto& c : cases)
    {
        const LaneGeometry g (c.wave, c.lanes, c.zoom, c.timeBar, c.laneBar, c.floor);
        EXPECT_DOUBLE_EQ (g.laneHeight, c.height) << c.wave.toString() << " lanes " << c.lanes;
        EXPECT_EQ (g.xL, c.xL);
        EXPECT_EQ (g.xR, c.xR);
    }

    // The second argument of laneTop and rowAt is a scroll position counted in lanes, not pixels:
    // row 2 scrolled by 1.5 lies at 142 + 0.5 * 72 = 178.
    const LaneGeometry g (R (12, 116, 956, 190), 4, 2.0, false, true, 1);   // lanes 72 high
    EXPECT_DOUBLE_EQ (g.laneTop (0, 0.0), 142.0);
    EXPECT_DOUBLE_EQ (g.laneTop (2, 0.0), 286.0);
    EXPECT_DOUBLE_EQ (g.laneTop (2, 1.5), 178.0);
    EXPECT_EQ (g.rowAt (142.0, 0.0), 0);
    EXPECT_EQ (g.rowAt (213.9, 0.0), 0);
    // A lane owns its top edge but not its bottom one, so y 214 = 142 + 72 already belongs to row
    // 1.
    EXPECT_EQ (g.rowAt (214.0, 0.0), 1);
    // (150 - 142) / 72 + 2.5 is about 2.61, which rounds down to row 2.
    EXPECT_EQ (g.rowAt (150.0, 2.5), 2);
    EXPECT_EQ (g.rowAt (400.0, 0.0), 3);
}

TEST (LaneGeometry, TimeAndXBothWays)
{
    // The columns are 808 wide, so a quarter of the visible range is 202 pixels: time 1 of 0 to 4
    // lands on 144 + 202 = 346, as does time 0 of -2 to 6.
    const LaneGeometry g (R (12, 116, 956, 190), 2, 1.0, false, false, 18);   // columns 144 to 952
    struct Case { double viewStart, viewEnd, t, x; };
    const Case cases[] = {
        { 0.0, 4.0, 0.0, 144.0 },
        { 0.0, 4.0, 4.0, 952.0 },
        { 0.0, 4.0, 1.0, 346.0 },
        { 10.0, 10.01, 10.005, 548.0 },
        { -2.0, 6.0, 0.0, 346.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (g.timeToX (c.t, c.viewStart, c.viewEnd), c.x, 1e-9);
        EXPECT_NEAR (g.xToTime (c.x, c.viewStart, c.viewEnd), c.t, 1e-9);
    }

    // x beyond the columns maps to the ends of the visible range.
    EXPECT_EQ (g.xToTime (0.0, 1.0, 3.0), 1.0);
    EXPECT_EQ (g.xToTime (5000.0, 1.0, 3.0), 3.0);

    // A window so narrow that no column is left divides by 1, not by 0 or a negative width.
    const LaneGeometry narrow (R (0, 0, 140, 100), 1, 1.0, false, false, 18);
    // The columns would run from 132 to 124 here, a width of -8.
    EXPECT_LE (narrow.drawingWidth(), 0.0);
    for (double x : { -10.0, 0.0, 132.0, 200.0 })
    {
        const double t = narrow.xToTime (x, 0.0, 4.0);
        EXPECT_TRUE (t >= 0.0 && t <= 4.0) << x;
    }
}
