/*
 * Derives the window's palette from host theme colours and picks button and lane colours from it.
 * The background is read first because the panel, the menu and the plain button fills are built
 * from it, and text colours are then adjusted against the fill they sit on.
 */
#include "Theme.h"
#include "Contrast.h"

#include <cmath>

namespace crv
{

ThemeColours readTheme (const ThemeSource& theme)
{
    ThemeColours c;
    c.background = theme ("col_main_bg2", juce::Colour (0xff20262b));
    c.textColour = readableOn (theme ("col_main_text2", juce::Colour (0xffe5e9ed)), c.background);

    // A theme's edit background far from its window background would make a glaring panel;
    // only a tint of it is used then.
    const auto candidate = theme ("col_main_editbk", c.background.darker (0.12f));
    // The difference counts in both directions, so a much darker edit background is also reduced
    // to a 30 percent tint.
    c.panel = std::abs (relativeLuminance (candidate) - relativeLuminance (c.background)) > 0.2
                ? c.background.interpolatedWith (candidate, 0.3f)
                : candidate;

    // Fading towards the background costs contrast, so readability is checked after the mix,
    // against the panel.
    c.dimText = readableOn (c.textColour.interpolatedWith (c.background, 0.22f), c.panel);
    c.accent = readableOn (theme ("genlist_selbg", juce::Colour (0xff68d9bd)), c.background);

    c.menuBackground = c.panel;
    c.menuText = readableOn (c.textColour, c.panel);
    c.menuHighlight = c.background.contrasting (0.1f);
    c.menuHighlightedText = readableOn (c.textColour, c.menuHighlight);

    // Shares its theme key with the accent but is a fill, so it stays unadjusted and its text
    // adapts instead.
    c.applyButton = theme ("genlist_selbg", juce::Colour (0xff176cbd));
    c.applyButtonText = readableOn (c.textColour, c.applyButton);
    c.otherButton = c.background.contrasting (0.08f);
    c.otherButtonText = readableOn (c.textColour, c.otherButton);

    c.boxBackground = c.background.contrasting (0.06f);
    c.boxText = c.textColour;
    return c;
}

ButtonLook buttonLook (const ThemeColours& theme, bool isApply, bool enabled, bool chosen)
{
    // Tested before the enabled state, so a chosen button keeps an accent fill when disabled,
    // moved 30 percent towards the background.
    if (chosen)
    {
        const auto fill = enabled ? theme.accent : theme.accent.interpolatedWith (theme.background, 0.3f);
        return { fill, readableOn (theme.background, fill) };
    }
    if (! enabled)
    {
        const auto fill = theme.background.interpolatedWith (theme.panel, 0.5f);
        return { fill, theme.dimText.interpolatedWith (fill, 0.5f) };
    }
    return isApply ? ButtonLook { theme.applyButton, theme.applyButtonText } : ButtonLook { theme.otherButton, theme.otherButtonText };
}

juce::Colour laneColour (const ThemeSource& theme, juce::Colour panel)
{
    return readableOn (theme ("col_tr2_peaks", juce::Colour (0xffd65d8c)), panel);
}

} // namespace crv
