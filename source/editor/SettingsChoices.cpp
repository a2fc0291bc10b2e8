/*
 * Translates between analysis settings and combo box item ids in both directions. The ids start at
 * 1 because JUCE keeps 0 for no selection, and those in the fill functions must match the ones
 * read and written by the others.
 */
#include "SettingsChoices.h"

#include <cmath>

namespace crv::settingsChoices
{

int modeId (const AnalysisSettings& s) noexcept { return s.phase ? 2 : 1; }

int rangeId (const AnalysisSettings& s) noexcept
{
    // The id is the range in whole milliseconds, so 12.5 becomes 12, which fillRangeBox has no
    // item for.
    return std::isfinite (s.range) ? (int) juce::jlimit (0.0, 1.0e6, s.range) : 0;
}

int polarityId (const AnalysisSettings& s) noexcept
{
    return s.polarity == 0 ? 1 : s.polarity == 1 ? 2 : 3;
}

AnalysisSettings withMode (AnalysisSettings s, int id) noexcept
{
    s.phase = id == 2;
    return s;
}

AnalysisSettings withRange (AnalysisSettings s, int id) noexcept
{
    s.range = id;
    return s;
}

AnalysisSettings withPolarity (AnalysisSettings s, int id) noexcept
{
    // Inverse of polarityId; any id other than 1 or 2 selects automatic polarity, stored as -1.
    s.polarity = id == 1 ? 0 : id == 2 ? 1 : -1;
    return s;
}

void fillModeBox (juce::ComboBox& box)
{
    box.addItem ("Dynamic time", 1);
    box.addItem ("Time + phase", 2);
}

void fillRangeBox (juce::ComboBox& box)
{
    for (int ms : { 10, 20, 50, 100 })
        box.addItem ("+/- " + juce::String (ms) + " ms", ms);
}

void fillPolarityBox (juce::ComboBox& box)
{
    box.addItem ("Polarity: Auto", 1);
    box.addItem ("Retain", 2);
    box.addItem ("Invert", 3);
}

} // namespace crv::settingsChoices
