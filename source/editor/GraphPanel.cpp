#include "GraphPanel.h"

namespace crv
{

int drawGraphPanel (juce::Graphics& g, const std::vector<AlignmentResult>& results, int,
                    int selectedResult, juce::Rectangle<int> area, const GraphColours& colours)
{
    g.setColour (colours.panel);
    g.fillRect (area);
    if (results.empty())
        return 0;
    return juce::jlimit (0, (int) results.size() - 1, selectedResult);
}

} // namespace crv
