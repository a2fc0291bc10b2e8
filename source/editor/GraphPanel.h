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
    juce::Colour doubtful { 0xffe6a23c };   // stretches worth a listen, drawn at low alpha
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

/** The framework's default typeface at height; one place for the font constructor that changed
    between framework versions. */
juce::Font panelFont (float height);

/** Draws the diagnostic panel of `results` into `area`: view `view` (1 to 6) of the result at
    `selectedResult`. Needs no editor, so files can be plotted outside a host. Returns the
    selection clamped to the results (0 when there are none).

    Everything is drawn inside `area` except the delay and correlation curves, which are not
    clipped (values beyond the scale stay visible). The graphics state is left as it was found.
    A view id outside 1 to 6 draws only the panel, its no-results text or the selected error. */
int drawGraphPanel (juce::Graphics& g,
                    const std::vector<AlignmentResult>& results,
                    int view,
                    int selectedResult,
                    juce::Rectangle<int> area,
                    const GraphColours& colours);

} // namespace crv
