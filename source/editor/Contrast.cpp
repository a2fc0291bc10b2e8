/*
 * Linearises the channels of two colours, weighs them into luminances and compares those as a
 * ratio, which decides whether a text colour is kept or replaced by black or white.
 */
#include "Contrast.h"

#include <cmath>

namespace crv
{

namespace
{
    double linear (juce::uint8 channel) noexcept
    {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow ((c + 0.055) / 1.055, 2.4);
    }
}

double relativeLuminance (juce::Colour colour) noexcept
{
    return 0.2126 * linear (colour.getRed()) + 0.7152 * linear (colour.getGreen()) + 0.0722 * linear (colour.getBlue());
}

double contrastRatio (juce::Colour a, juce::Colour b) noexcept
{
    const double la = relativeLuminance (a), lb = relativeLuminance (b);
    return (std::max (la, lb) + 0.05) / (std::min (la, lb) + 0.05);
}

juce::Colour readableOn (juce::Colour foreground, juce::Colour background) noexcept
{
    if (contrastRatio (foreground, background) >= 4.5)
        return foreground;
    // Black and white contrast equally at about 0.179: 0.229 / 0.05 and 1.05 / 0.229 are both near
    // 4.58, so the better of the two still clears 4.5.
    return relativeLuminance (background) > 0.179 ? juce::Colours::black : juce::Colours::white;
}

} // namespace crv
