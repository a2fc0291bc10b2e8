#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>

namespace crv
{

/** Where theme colours come from: the colour for a host theme key, or the fallback. */
using ThemeSource = std::function<juce::Colour (const char* key, juce::Colour fallback)>;

/** The window's colours for one timer tick, read from the host theme and made readable. */
struct ThemeColours
{
    juce::Colour background { 0xff20262b };
    juce::Colour panel { 0xff151b20 };
    juce::Colour textColour { 0xffe5e9ed };
    juce::Colour dimText { 0xffa5b2bb };
    juce::Colour accent { 0xff68d9bd };

    juce::Colour menuBackground, menuText, menuHighlight, menuHighlightedText;
    juce::Colour applyButton, applyButtonText, otherButton, otherButtonText;
    juce::Colour boxBackground, boxText;
};

/** All colours of the window from the theme (fallbacks where the theme has no key). */
ThemeColours readTheme (const ThemeSource& theme);

/** How a button looks: its fill and its text. */
struct ButtonLook
{
    juce::Colour background, text;
};

/** A button's look from the theme: "Apply" in its own colour, the others plain; the chosen one of
    "Original" and "Aligned" in the accent; a disabled button flat and grey whatever it is, so
    that no disabled control looks ready to press. */
ButtonLook buttonLook (const ThemeColours& theme, bool isApply, bool enabled, bool chosen);

/** The colour of a lane that is not the primary's, readable on the panel. */
juce::Colour laneColour (const ThemeSource& theme, juce::Colour panel);

} // namespace crv
