#pragma once

#include "Editor.h"

namespace crv
{

/** Reads and drives an editor's private state for tests. Message thread only. */
struct EditorTestAccess
{
    static const TimelineView& timeline (const Editor& e) { return e.timeline; }
    static const std::vector<juce::String>& lanes (const Editor& e) { return e.lanes; }
    static juce::Rectangle<int> waveArea (const Editor& e) { return e.waveArea; }
    static bool graphsVisible (const Editor& e) { return e.graphsVisible; }
    static int graphView (const Editor& e) { return e.graphView; }
    static int selectedResult (const Editor& e) { return e.selectedResult; }
    static void setSelectedResult (Editor& e, int index) { e.selectedResult = index; }
    static double dragAnchor (const Editor& e) { return e.dragAnchor; }
    static size_t peakRecomputations (const Editor& e) { return e.peakRecomputations; }
    static size_t peakCacheSize (const Editor& e) { return e.peakCache.size(); }
    static juce::Colour textColour (const Editor& e) { return e.textColour; }
    static juce::Colour background (const Editor& e) { return e.background; }
    static juce::Colour dimText (const Editor& e) { return e.dimText; }
    static juce::Colour panel (const Editor& e) { return e.panel; }
    static bool timeBarVisible (const Editor& e) { return e.timeScrollBar.isVisible(); }
    static bool laneBarVisible (const Editor& e) { return e.laneScrollBar.isVisible(); }
    static juce::String captureText (const Editor& e) { return e.captureMeter.text(); }
    static juce::String waveformsHeader (const Editor& e) { return e.waveformsHeader(); }
    static juce::Range<double> shownTimeSpan (const Editor& e) { return e.shownTimeSpan(); }

    /** Replaces where the editor reads theme colours from (the REAPER binding by default). */
    static void setThemeSource (Editor& e, ThemeSource source) { e.themeSource = std::move (source); }

    /** One tick of the editor's 20 Hz timer. */
    static void tick (Editor& e) { e.timerCallback(); }

    /** The child control with the given text (buttons) or the box at index (0 primary, 1 mode,
        2 range, 3 polarity). */
    static juce::TextButton& button (Editor& e, const juce::String& name)
    {
        for (auto* b : { &e.captureButton, &e.analyzeButton, &e.applyButton, &e.revertButton, &e.originalButton,
                         &e.alignedButton, &e.playButton, &e.fitButton, &e.viewsButton })
            if (b->getName() == name)
                return *b;
        jassertfalse;
        return e.captureButton;
    }
    static juce::ComboBox& box (Editor& e, int index)
    {
        juce::ComboBox* boxes[] = { &e.primaryBox, &e.modeBox, &e.rangeBox, &e.polarityBox };
        return *boxes[index];
    }
};

} // namespace crv
