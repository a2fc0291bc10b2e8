#pragma once

#include "AlignmentResult.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace crv
{

/** The colours the diagnostic panel draws with; the editor passes its theme colours. */
struct GraphColours
{
    juce::Colour panel { 0xff151b20 };
    juce::Colour textColour { 0xffe5e9ed };
    juce::Colour dimText { 0xffa5b2bb };
    juce::Colour accent { 0xff68d9bd };
};

/** Graph view ids, shared with the editor's Views menu. */
enum GraphView
{
    statisticsView = 1,
    delayCurveView = 2,
    spectrumView = 3,
    phaseCoherenceView = 4,
    correlationView = 5,
    combFilterView = 6
};

/** Draws the diagnostic panel of `results` into `area`: view `view` (1 to 6) of the result at
    `selectedResult`. Needs no editor, so files can be plotted outside a host. Returns the
    selection clamped to the results (0 when there are none). */
int drawGraphPanel (juce::Graphics& g,
                    const std::vector<AlignmentResult>& results,
                    int view,
                    int selectedResult,
                    juce::Rectangle<int> area,
                    const GraphColours& colours);

} // namespace crv
