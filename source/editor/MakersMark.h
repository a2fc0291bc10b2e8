#pragma once

#include <juce_graphics/juce_graphics.h>

namespace crv
{

/** The maker's mark: one closed outline, in its own units; scale it to fit where it is drawn. */
juce::Path makersMark();

/** The mark filled in colour, scaled to fit box with its proportions kept, centred. */
void drawMakersMark (juce::Graphics& g, juce::Rectangle<float> box, juce::Colour colour);

} // namespace crv
