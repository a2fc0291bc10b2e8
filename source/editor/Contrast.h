#pragma once

#include <juce_graphics/juce_graphics.h>

namespace crv
{

/** Relative luminance of an sRGB colour (0 black to 1 white), alpha ignored. */
double relativeLuminance (juce::Colour colour) noexcept;

/** Contrast ratio of two colours, 1 (equal) to 21 (black on white). */
double contrastRatio (juce::Colour a, juce::Colour b) noexcept;

/** The foreground when it reads well enough on the background (ratio 4.5 or more); otherwise
    black on a light background (luminance above 0.179) or white on a dark one. */
juce::Colour readableOn (juce::Colour foreground, juce::Colour background) noexcept;

} // namespace crv
