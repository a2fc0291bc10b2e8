// The item ids of the mode, range and polarity boxes against the analysis settings, both ways.

#include "SettingsChoices.h"

#include <gtest/gtest.h>

using namespace crv;
namespace sc = crv::settingsChoices;

// Pins the mapping between AnalysisSettings and the item ids of three combo boxes. The first test
// turns settings into ids, the second writes ids back into one fixed settings value and checks the
// fields that must stay as they were, and the third fills real boxes and looks the same ids up in
// them. An id changed in one direction therefore has to change in the other and in the box
// contents too.
TEST (SettingsChoices, IdsFromSettings)
{
    struct Case { AnalysisSettings settings; int mode, range, polarity; };
    // The fields are range, phase and polarity in that order. A range is its own id (50.0 gives
    // 50), while polarity 0, 1 and -1 become 1, 2 and 3.
    const Case cases[] = {
        { { 10.0, false, 0 }, 1, 10, 1 },
        { { 20.0, true, 1 }, 2, 20, 2 },
        { { 50.0, false, -1 }, 1, 50, 3 },
        { { 100.0, true, 0 }, 2, 100, 1 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (sc::modeId (c.settings), c.mode);
        EXPECT_EQ (sc::rangeId (c.settings), c.range);
        EXPECT_EQ (sc::polarityId (c.settings), c.polarity);
    }
}

TEST (SettingsChoices, EachBoxWritesOnlyItsField)
{
    const AnalysisSettings start { 20.0, false, 0 };

    struct Case { int id; bool phase; };
    for (const auto& c : { Case { 1, false }, Case { 2, true } })
    {
        const auto s = sc::withMode (start, c.id);
        EXPECT_EQ (s.phase, c.phase);
        EXPECT_EQ (s.range, 20.0);
        EXPECT_EQ (s.polarity, 0);
    }

    for (int id : { 10, 20, 50, 100 })
    {
        const auto s = sc::withRange (start, id);
        EXPECT_EQ (s.range, (double) id);
        EXPECT_FALSE (s.phase);
        EXPECT_EQ (s.polarity, 0);
    }

    // Ids outside 1 to 3 (0: nothing selected) write -1.
    struct PolarityCase { int id, polarity; };
    for (const auto& c : { PolarityCase { 1, 0 }, PolarityCase { 2, 1 }, PolarityCase { 3, -1 },
                           PolarityCase { 0, -1 }, PolarityCase { 4, -1 }, PolarityCase { -7, -1 } })
    {
        const auto s = sc::withPolarity (start, c.id);
        EXPECT_EQ (s.polarity, c.polarity) << c.id;
        EXPECT_EQ (s.range, 20.0);
    }
}

TEST (SettingsChoices, BoxesHoldTheirItemsAndIds)
{
    juce::ComboBox mode, range, polarity;
    sc::fillModeBox (mode);
    sc::fillRangeBox (range);
    sc::fillPolarityBox (polarity);

    struct Item { juce::ComboBox* box; int id; const char* text; };
    const Item items[] = {
        { &mode, 1, "Dynamic time" }, { &mode, 2, "Time + phase" },
        { &range, 10, "+/- 10 ms" }, { &range, 20, "+/- 20 ms" }, { &range, 50, "+/- 50 ms" }, { &range, 100, "+/- 100 ms" },
        { &polarity, 1, "Polarity: Auto" }, { &polarity, 2, "Retain" }, { &polarity, 3, "Invert" },
    };
    // An id missing from a box gives index -1 and an empty text, so it fails here as a text
    // mismatch. The counts below catch extra items.
    for (const auto& item : items)
        EXPECT_EQ (item.box->getItemText (item.box->indexOfItemId (item.id)), item.text) << item.id;
    EXPECT_EQ (mode.getNumItems(), 2);
    EXPECT_EQ (range.getNumItems(), 4);
    EXPECT_EQ (polarity.getNumItems(), 3);
}
