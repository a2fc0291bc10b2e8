#include "EditorLayout.h"

#include <algorithm>

namespace crv
{

EditorLayout layoutEditor (int W, int H, bool graphsVisible)
{
    using R = juce::Rectangle<int>;
    const int at36 = (int) (0.36 * W), at59 = (int) (0.59 * W), at76 = (int) (0.76 * W);

    EditorLayout l;
    l.captureButton = R (W - 284, 14, 90, 28);
    l.viewsButton = R (W - 188, 14, 82, 28);
    l.fitButton = R (W - 100, 14, 88, 28);
    l.primaryBox = R (12, 76, at36 - 18, 28);
    l.modeBox = R (at36, 76, (int) (0.23 * W) - 6, 28);
    l.rangeBox = R (at59, 76, (int) (0.17 * W) - 6, 28);
    l.polarityBox = R (at76, 76, (int) (0.24 * W) - 12, 28);
    // Between the boxes and the buttons the lanes keep a readable height first; the graph panel
    // takes what is left, up to its full height, so that opening it never needs a larger window.
    const int space = std::max (0, H - 190);
    const int panelHeight = graphsVisible ? std::clamp (space - minimumLaneArea, 0, graphPanelHeight) : graphPanelHeight;
    l.waveArea = R (12, 116, W - 24, graphsVisible ? space - panelHeight : H - 190);
    l.originalButton = R (12, H - 62, 82, 28);
    l.alignedButton = R (100, H - 62, 82, 28);
    l.playButton = R (188, H - 62, 64, 28);
    l.revertButton = R (258, H - 62, 82, 28);
    l.analyzeButton = R (W - 258, H - 62, 116, 28);
    l.applyButton = R (W - 136, H - 62, 124, 28);
    const int panelTop = l.waveArea.getBottom() + 6;
    l.graphPanel = R (12, panelTop, W - 24, panelHeight);
    return l;
}

juce::Rectangle<int> timeScrollBarBounds (juce::Rectangle<int> a, bool laneBarVisible)
{
    // Ends 16 pixels before the right edge, or 28 beside a lane bar, which keeps the shared corner
    // free.
    return { a.getX() + 132, a.getY() + a.getHeight() - 12, a.getWidth() - 148 - (laneBarVisible ? 12 : 0), 10 };
}

juce::Rectangle<int> laneScrollBarBounds (juce::Rectangle<int> a, bool timeBarVisible)
{
    return { a.getX() + a.getWidth() - 12, a.getY() + 26, 10, a.getHeight() - 42 - (timeBarVisible ? 12 : 0) };
}

} // namespace crv
