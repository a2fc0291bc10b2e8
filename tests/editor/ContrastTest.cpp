// The readability rules of the theme colours: WCAG luminance and contrast, the fix-up that turns
// unreadable text white or black, and the window colours read from a host theme.

#include "Contrast.h"
#include "Theme.h"

#include <gtest/gtest.h>

#include <map>

using namespace crv;
using juce::Colour;

TEST (Contrast, LuminanceAndRatioFollowWcag)
{
    struct Case { Colour colour; double luminance; };
    const Case cases[] = {
        { Colour (0xff000000), 0.0 },
        { Colour (0xffffffff), 1.0 },
        { Colour (0xffff0000), 0.2126 },
        { Colour (0xff00ff00), 0.7152 },
        { Colour (0xff0000ff), 0.0722 },
        { Colour (0xff808080), 0.21586 },   // the power branch: ((0.502 + 0.055) / 1.055)^2.4
        { Colour (0xff0a0a0a), 10.0 / 255.0 / 12.92 },   // the linear branch below 0.04045
        { Colour (0x00ffffff), 1.0 },       // alpha plays no part
    };
    for (const auto& c : cases)
        EXPECT_NEAR (relativeLuminance (c.colour), c.luminance, 1e-5) << c.colour.toString();

    EXPECT_NEAR (contrastRatio (Colour (0xff000000), Colour (0xffffffff)), 21.0, 1e-9);
    EXPECT_NEAR (contrastRatio (Colour (0xffffffff), Colour (0xff000000)), 21.0, 1e-9);
    EXPECT_NEAR (contrastRatio (Colour (0xff336699), Colour (0xff336699)), 1.0, 1e-12);
    EXPECT_NEAR (contrastRatio (Colour (0xff808080), Colour (0xff000000)), (0.21586 + 0.05) / 0.05, 1e-3);
}

TEST (Contrast, UnreadableForegroundBecomesBlackOrWhite)
{
    // Grey 117 has luminance 0.1779 and grey 118 0.1812: either side of the 0.179 rule.
    struct Case { Colour foreground, background, expected; };
    const Case cases[] = {
        { Colour (0xffe5e9ed), Colour (0xff20262b), Colour (0xffe5e9ed) },   // the default theme reads well
        { Colour (0xff303030), Colour (0xff282828), Colour (0xffffffff) },   // dark on dark
        { Colour (0xffe0e0e0), Colour (0xfff0f0f0), Colour (0xff000000) },   // light on light
        { Colour (0xff808080), Colour (0xff757575), Colour (0xffffffff) },   // background 117: below 0.179
        { Colour (0xff808080), Colour (0xff767676), Colour (0xff000000) },   // background 118: above 0.179
        { Colour (0xff000000), Colour (0xff767676), Colour (0xff000000) },   // ratio 4.62: kept
        { Colour (0xff000000), Colour (0xff6f6f6f), Colour (0xffffffff) },   // ratio 4.19: replaced
    };
    for (const auto& c : cases)
        EXPECT_EQ (readableOn (c.foreground, c.background), c.expected)
            << c.foreground.toString() << " on " << c.background.toString() << ", ratio "
            << contrastRatio (c.foreground, c.background);
}

namespace
{
    /** A host theme from a table of keys; the fallback for every other key. */
    ThemeSource themeOf (std::map<std::string, Colour> keys)
    {
        return [keys] (const char* key, Colour fallback)
        {
            const auto found = keys.find (key);
            return found != keys.end() ? found->second : fallback;
        };
    }
}

TEST (Contrast, ThemeWithoutHostGivesTheFallbackColours)
{
    const auto t = readTheme (themeOf ({}));
    EXPECT_EQ (t.background, Colour (0xff20262b));
    EXPECT_EQ (t.textColour, Colour (0xffe5e9ed));
    EXPECT_EQ (t.panel, Colour (0xff20262b).darker (0.12f));
    EXPECT_EQ (t.accent, Colour (0xff68d9bd));
    EXPECT_EQ (t.applyButton, Colour (0xff176cbd));
    EXPECT_EQ (t.dimText, Colour (0xffe5e9ed).interpolatedWith (Colour (0xff20262b), 0.22f));
    // The fallback lane colour reads at only 4.46:1 on the fallback panel, so it is shown white.
    EXPECT_LT (contrastRatio (Colour (0xffd65d8c), t.panel), 4.5);
    EXPECT_EQ (laneColour (themeOf ({}), t.panel), Colour (0xffffffff));
    EXPECT_EQ (laneColour (themeOf ({}), Colour (0xff000000)), Colour (0xffd65d8c));
}

TEST (Contrast, ThemeWithPoorContrastIsMadeReadable)
{
    struct Case { const char* what; std::map<std::string, Colour> keys; };
    const Case cases[] = {
        { "dark text on a dark window", { { "col_main_bg2", Colour (0xff2a2a2a) }, { "col_main_text2", Colour (0xff3a3a3a) },
                                          { "genlist_selbg", Colour (0xff303436) }, { "col_tr2_peaks", Colour (0xff222222) } } },
        { "light text on a light window", { { "col_main_bg2", Colour (0xffe8e8e8) }, { "col_main_text2", Colour (0xffd0d0d0) },
                                            { "genlist_selbg", Colour (0xfff4f4f4) }, { "col_main_editbk", Colour (0xffffffff) } } },
        { "editing background far from the window", { { "col_main_bg2", Colour (0xff202020) }, { "col_main_editbk", Colour (0xffffffff) } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto source = themeOf (c.keys);
        const auto t = readTheme (source);
        EXPECT_GE (contrastRatio (t.textColour, t.background), 4.5);
        EXPECT_GE (contrastRatio (t.dimText, t.panel), 4.5);
        EXPECT_GE (contrastRatio (t.accent, t.background), 4.5);
        EXPECT_GE (contrastRatio (t.menuText, t.menuBackground), 4.5);
        EXPECT_GE (contrastRatio (t.menuHighlightedText, t.menuHighlight), 4.5);
        EXPECT_GE (contrastRatio (t.applyButtonText, t.applyButton), 4.5);
        EXPECT_GE (contrastRatio (t.otherButtonText, t.otherButton), 4.5);
        EXPECT_GE (contrastRatio (laneColour (source, t.panel), t.panel), 4.5);
        // The panel stays near the window: a far editing background only tints it.
        EXPECT_LE (std::abs (relativeLuminance (t.panel) - relativeLuminance (t.background)), 0.3);
    }

    const auto far = readTheme (themeOf (cases[2].keys));
    EXPECT_EQ (far.panel, Colour (0xff202020).interpolatedWith (Colour (0xffffffff), 0.3f));
    const auto near = readTheme (themeOf ({ { "col_main_bg2", Colour (0xff202020) }, { "col_main_editbk", Colour (0xff303030) } }));
    EXPECT_EQ (near.panel, Colour (0xff303030));
}
