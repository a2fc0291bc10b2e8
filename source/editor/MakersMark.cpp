#include "MakersMark.h"

#include <iterator>

namespace crv
{

juce::Path makersMark()
{
    // A quill: a long feather tilted to the right whose lower edge breaks into a short wave.
    static const float points[][2] = {
        { 2, 30 }, { 10, 22 }, { 20, 12 }, { 32, 5 }, { 46, 1 }, { 56, 0 },
        { 50, 8 }, { 42, 15 }, { 36, 16 }, { 38, 19 }, { 30, 24 }, { 24, 23 },
        { 22, 26 }, { 14, 29 }, { 8, 28 }, { 3, 32 }
    };

    juce::Path mark;
    mark.startNewSubPath (points[0][0], points[0][1]);
    for (size_t i = 1; i < std::size (points); ++i)
        mark.lineTo (points[i][0], points[i][1]);
    mark.closeSubPath();
    return mark;
}

void drawMakersMark (juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour)
{
    auto mark = makersMark();
    mark.applyTransform (mark.getTransformToScaleToFit (box, true, juce::Justification::centred));
    g.setColour (colour);
    g.fillPath (mark);
}

} // namespace crv
