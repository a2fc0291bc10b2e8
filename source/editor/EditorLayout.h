#pragma once

#include <juce_graphics/juce_graphics.h>

namespace crv
{

/** Where every control and panel of the window goes for a window of width x height. */
struct EditorLayout
{
    juce::Rectangle<int> captureButton, viewsButton, fitButton;
    juce::Rectangle<int> primaryBox, modeBox, rangeBox, polarityBox;
    juce::Rectangle<int> waveArea;   // may have zero or negative height in a low window
    juce::Rectangle<int> originalButton, alignedButton, playButton, revertButton, analyzeButton, applyButton;
    juce::Rectangle<int> graphPanel; // meaningful while the graph panel is shown
};

/** The smallest window: its lanes and one row of figures in the graph panel stay visible. */
constexpr int minimumWidth = 640, minimumHeight = 360;
/** The waveform panel's height kept before the graph panel takes any: its title row, two lanes
    of 27 pixels and the time labels. */
constexpr int minimumLaneArea = 96;
constexpr int graphPanelHeight = 144;

EditorLayout layoutEditor (int width, int height, bool graphsVisible);

/** Bounds of the horizontal time scroll bar at the bottom of the waveform panel. */
juce::Rectangle<int> timeScrollBarBounds (juce::Rectangle<int> waveArea, bool laneBarVisible);

/** Bounds of the vertical lane scroll bar at the right of the waveform panel. */
juce::Rectangle<int> laneScrollBarBounds (juce::Rectangle<int> waveArea, bool timeBarVisible);

} // namespace crv
