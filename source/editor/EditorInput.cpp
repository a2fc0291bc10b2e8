/*
 * Turns mouse gestures over the waveform panel into transport moves, time selections and changes
 * of view. A press stores the time under the pointer in dragAnchor, and a shift-drag then uses it
 * as the fixed end of the selection, so mouseDown has to come first. Wheel gestures go to the
 * timeline, and the scroll bars and the picture are refreshed afterwards.
 */
#include "Editor.h"

#include <cmath>

namespace crv
{

void Editor::mouseDown (const juce::MouseEvent& e)
{
    if (! waveArea.contains (e.getPosition()))
        return;

    const auto geometry = laneGeometry (1);
    dragAnchor = geometry.xToTime (e.position.x, timeline.viewStart, timeline.viewEnd);

    int clipIndex = -1;
    const int row = geometry.rowAt (e.position.y, timeline.laneScroll);
    if (row >= 0 && row < (int) lanes.size())
    {
        const auto& clips = shownClips();
        for (size_t i = 0; i < clips.size(); ++i)
        {
            const auto& clip = *clips[i];
            // The end is exclusive: of two clips that meet at 5 s, a press at 5 s picks the later
            // one.
            if (clip.trackLabel == lanes[(size_t) row] && clip.position <= dragAnchor && dragAnchor < clipEnd (clip))
            {
                clipIndex = (int) i;
                break;
            }
        }

        if (clipIndex >= 0)
        {
            if (const int r = resultIndexOf (*clips[(size_t) clipIndex]); r >= 0)
                selectedResult = r;
            // A restored lane is not one of the session's clips.
            if (processorRef.getClips().empty())
                clipIndex = -1;
        }
    }

    processorRef.locate (dragAnchor, clipIndex, e.mods.isCommandDown());
}

void Editor::mouseDrag (const juce::MouseEvent& e)
{
    const double t = laneGeometry (1).xToTime (e.position.x, timeline.viewStart, timeline.viewEnd);

    // Ordering the two ends lets the drag run either way: from an anchor at 5 s back to 3 s
    // selects 3 to 5 s.
    if (e.mods.isShiftDown())
        processorRef.setTimeSelection (std::min (dragAnchor, t), std::max (dragAnchor, t));
    else
        processorRef.locate (t, -1, false);
}

void Editor::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (waveArea.contains (e.getPosition()))
        fitToContent();
}

void Editor::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! waveArea.contains (e.getPosition()))
        return;

    const double dx = wheel.deltaX, dy = wheel.deltaY;

    if (e.mods.isCtrlDown())
        timeline.zoomLanes (dy);
    else if (e.mods.isAltDown())
        timeline.scrollLanes (dy);
    else if (e.mods.isShiftDown() || std::abs (dx) > 0.001)
        timeline.pan (dx + dy);
    else
        timeline.zoomAbout (laneGeometry (1).xToTime (e.position.x, timeline.viewStart, timeline.viewEnd), dy);

    updateScrollBars();
    repaint();
}

} // namespace crv
