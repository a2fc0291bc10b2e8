#pragma once

#include "AnalysisSettings.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace crv
{

/** The item ids of the mode, range and polarity boxes and the settings field each writes. */
namespace settingsChoices
{
    int modeId (const AnalysisSettings& s) noexcept;
    int rangeId (const AnalysisSettings& s) noexcept;
    int polarityId (const AnalysisSettings& s) noexcept;

    /** A copy of s with the one field of the box replaced from the chosen item id. */
    AnalysisSettings withMode (AnalysisSettings s, int id) noexcept;
    AnalysisSettings withRange (AnalysisSettings s, int id) noexcept;
    AnalysisSettings withPolarity (AnalysisSettings s, int id) noexcept;

    void fillModeBox (juce::ComboBox& box);
    void fillRangeBox (juce::ComboBox& box);
    void fillPolarityBox (juce::ComboBox& box);
}

} // namespace crv
