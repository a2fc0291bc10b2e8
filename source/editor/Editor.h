#pragma once

#include "CaptureMeter.h"
#include "LaneGeometry.h"
#include "PeakCache.h"
#include "Processor.h"
#include "Theme.h"
#include "TimelineView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

namespace crv
{

/** The plug-in window: the captured clips as waveform lanes on one timeline, the session's
    commands and settings, its status line and the diagnostic graph panel. Holds no session
    state: it reads the processor on every paint and timer tick (20 Hz) and forwards every user
    action to a processor command. Message thread only. */
class Editor : public juce::AudioProcessorEditor,
              #if defined (JucePlugin_Enable_ARA) && JucePlugin_Enable_ARA
               public juce::AudioProcessorEditorARAExtension,
              #endif
               private juce::Timer,
               private juce::ScrollBar::Listener
{
public:
    explicit Editor (Processor& processor);
    ~Editor() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** The Views menu as it would open now. */
    juce::PopupMenu buildViewsMenu() const;
    /** What a choice of the Views menu does (0: the menu was dismissed). */
    void handleViewsChoice (int menuId);

private:
    friend struct EditorTestAccess;

    void timerCallback() override;
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;

    void applyTheme();
    void updateEnableStates();
    void fitToContent();
    void updateScrollBars();
    void showViewsMenu();
    LaneGeometry laneGeometry (int minimumSpace) const;

    void paintHeader (juce::Graphics&);
    void paintWaveforms (juce::Graphics&);
    void paintClip (juce::Graphics&, const Clip&, const LaneGeometry&, double laneTop, juce::Colour);
    /** While the sidechain records and nothing is captured yet: both inputs as they arrive. */
    void paintLiveLanes (juce::Graphics&);
    /** The live lanes stand in for the clips: a sidechain capture records and none is shown yet. */
    bool showsLiveLanes() const;
    /** How much the live lanes hold, seconds. */
    double liveSeconds() const;
    /** The time span the lanes show, from their left edge to their right. */
    juce::Range<double> shownTimeSpan() const;
    /** The waveform panel's header, "WAVEFORMS  |  2 tracks / 3 clips". */
    juce::String waveformsHeader() const;
    const juce::AudioBuffer<float>& samplesToDraw (const Clip&) const;
    /** The lanes' clips: the captured ones, or for a project reopened with its correction, each
        corrected target as it plays. */
    const std::vector<ClipPtr>& shownClips() const;
    void updateRestoredClips();
    /** The result of a shown clip, or -1. */
    int resultIndexOf (const Clip&) const;
    /** A lane's label as shown: the design's label, with the host's name for this track beside
        the sidechain's "Target". */
    juce::String laneTitle (const juce::String& label) const;

    //==============================================================================
    Processor& processorRef;
    juce::LookAndFeel_V4 lookAndFeel;
    std::map<juce::String, PeakCacheEntry> peakCache;

    juce::TextButton captureButton { "Capture" }, analyzeButton { "Analyze" }, applyButton { "Apply" },
                     revertButton { "Revert" }, originalButton { "Original" }, alignedButton { "Aligned" },
                     playButton { "Play" }, fitButton { "Fit" }, viewsButton { "Views" };
    juce::ComboBox primaryBox, modeBox, rangeBox, polarityBox;
    juce::ScrollBar timeScrollBar { false }, laneScrollBar { true };

    juce::Rectangle<int> waveArea;
    juce::Colour background { 0xff20262b }, panel { 0xff151b20 }, textColour { 0xffe5e9ed },
                 dimText { 0xffa5b2bb }, accent { 0xff68d9bd };

    std::vector<juce::String> lanes;
    TimelineView timeline;   // contentStart/End, viewStart/End, laneZoom, laneScroll
    double dragAnchor = 0.0;
    size_t knownClipCount = 0;
    bool graphsVisible = false;
    int graphView = 1;
    bool restoredFiguresShown = false;
    int selectedResult = 0;

    std::vector<ClipPtr> restoredClips;          // shown while the session has no clips
    std::vector<int> restoredResultIndex;        // the result each of them plays
    const AlignmentResult* restoredFrom = nullptr;
    size_t restoredFromCount = 0;

    ThemeSource themeSource;
    ThemeColours theme;
    CaptureMeter captureMeter;
    std::vector<float> liveReference, liveTarget;   // the recording's envelopes, 10 ms a column
    juce::String shownTrackName;   // the host's name the lane titles were made with
    juce::String shownPrimary;     // the session's primary when the box last showed it
    size_t peakRecomputations = 0;   // how often a clip's columns were reduced again

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};

} // namespace crv
