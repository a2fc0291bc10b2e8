/*
 * Builds the window's controls and keeps them in step with the processor. Button and box callbacks
 * only forward to processor commands; what came of them is read back by a timer tick, which
 * refreshes theme, lanes, boxes and enabled states and then repaints. The time view lives in the
 * timeline object, which the scroll bars and the fit command write to and updateScrollBars copies
 * back into the bars. Layout runs from resized(), which has to be called again whenever the graph
 * panel is shown or hidden, since that changes the height of the waveform area.
 */
#include "Editor.h"
#include "EditorLayout.h"
#include "SettingsChoices.h"

#include <algorithm>

namespace crv
{

Editor::Editor (Processor& p)
    : juce::AudioProcessorEditor (&p),
     #if defined (JucePlugin_Enable_ARA) && JucePlugin_Enable_ARA
      juce::AudioProcessorEditorARAExtension (&p),
     #endif
      processorRef (p),
      themeSource ([&p] (const char* key, juce::Colour fallback) { return p.getReaperHost().themeColour (key, fallback); })
{
    // The items have to exist before one can be selected by its id.
    settingsChoices::fillModeBox (modeBox);
    settingsChoices::fillRangeBox (rangeBox);
    settingsChoices::fillPolarityBox (polarityBox);
    const auto& settings = processorRef.getSettings();
    modeBox.setSelectedId (settingsChoices::modeId (settings), juce::dontSendNotification);
    rangeBox.setSelectedId (settingsChoices::rangeId (settings), juce::dontSendNotification);
    polarityBox.setSelectedId (settingsChoices::polarityId (settings), juce::dontSendNotification);

    setResizable (true, true);
    setResizeLimits (640, 300, 2200, 1600);
    // Triggers resized() at once, so the controls get their bounds here, before they are added
    // below.
    setSize (980, 380);
    setLookAndFeel (&lookAndFeel);

    for (auto* button : { &captureButton, &analyzeButton, &applyButton, &revertButton, &originalButton,
                          &alignedButton, &playButton, &fitButton, &viewsButton })
        addAndMakeVisible (button);
    for (auto* box : { &primaryBox, &modeBox, &rangeBox, &polarityBox })
        addAndMakeVisible (box);
    for (auto* bar : { &timeScrollBar, &laneScrollBar })
    {
        // Added hidden: updateScrollBars decides from the timeline whether each bar is shown.
        addChildComponent (bar);
        bar->addListener (this);
    }

    // The cached waveform columns are dropped first, so none reduced from earlier clips stay in
    // the map.
    captureButton.onClick = [this] { peakCache.clear(); processorRef.capture (false); };
    analyzeButton.onClick = [this] { processorRef.analyze(); };
    applyButton.onClick = [this] { processorRef.apply(); };
    revertButton.onClick = [this] { processorRef.revert(); };
    originalButton.onClick = [this] { processorRef.audition (false); };
    alignedButton.onClick = [this] { processorRef.audition (true); };
    playButton.onClick = [this] { processorRef.togglePlayback(); };
    fitButton.onClick = [this] { fitToContent(); };
    viewsButton.onClick = [this] { showViewsMenu(); };

    primaryBox.onChange = [this] { processorRef.setPrimaryTrack (primaryBox.getText()); };
    modeBox.onChange = [this]
    { processorRef.setSettings (settingsChoices::withMode (processorRef.getSettings(), modeBox.getSelectedId())); };
    rangeBox.onChange = [this]
    { processorRef.setSettings (settingsChoices::withRange (processorRef.getSettings(), rangeBox.getSelectedId())); };
    polarityBox.onChange = [this]
    { processorRef.setSettings (settingsChoices::withPolarity (processorRef.getSettings(), polarityBox.getSelectedId())); };

    // One tick by hand fills the lanes, colours and button states before the first paint; the
    // timer's own first tick comes 50 ms later.
    timerCallback();
    startTimerHz (20);
}

Editor::~Editor()
{
    stopTimer();

    // An "Aligned" preview that was never applied must not outlive the window that started it.
    if (processorRef.isCorrectionActive() && ! processorRef.isApplied() && ! processorRef.isAnalysing())
        processorRef.audition (false);

    timeScrollBar.removeListener (this);
    laneScrollBar.removeListener (this);
    // The look-and-feel is a member and is destroyed before the Component base, so the window has
    // to let go of it here.
    setLookAndFeel (nullptr);
}

//==============================================================================
void Editor::resized()
{
    const auto layout = layoutEditor (getWidth(), getHeight(), graphsVisible);
    captureButton.setBounds (layout.captureButton);
    viewsButton.setBounds (layout.viewsButton);
    fitButton.setBounds (layout.fitButton);
    primaryBox.setBounds (layout.primaryBox);
    modeBox.setBounds (layout.modeBox);
    rangeBox.setBounds (layout.rangeBox);
    polarityBox.setBounds (layout.polarityBox);
    waveArea = layout.waveArea;
    originalButton.setBounds (layout.originalButton);
    alignedButton.setBounds (layout.alignedButton);
    playButton.setBounds (layout.playButton);
    revertButton.setBounds (layout.revertButton);
    analyzeButton.setBounds (layout.analyzeButton);
    applyButton.setBounds (layout.applyButton);
    // Comes last because both bars are placed inside the waveArea set above.
    updateScrollBars();
}

LaneGeometry Editor::laneGeometry (int minimumSpace) const
{
    // Takes the visibility of the bars as it stands, so updateScrollBars has to have run after a
    // change of zoom or lanes for the geometry to match.
    return LaneGeometry (waveArea, (int) lanes.size(), timeline.laneZoom, timeScrollBar.isVisible(),
                         laneScrollBar.isVisible(), minimumSpace);
}

void Editor::fitToContent()
{
    timeline.fitToClips (processorRef.getClips());
    updateScrollBars();
    repaint();
}

void Editor::updateScrollBars()
{
    // Both answers are needed before either bar is placed: each bar is 12 pixels shorter when the
    // other is shown.
    const bool timeBar = timeline.needsTimeScrollBar();
    const bool laneBar = timeline.needsLaneScrollBar();
    timeScrollBar.setVisible (timeBar);
    laneScrollBar.setVisible (laneBar);

    timeScrollBar.setBounds (timeScrollBarBounds (waveArea, laneBar));
    // Limits go before the range, because a scroll bar clamps its current range to the limits in
    // force. With the old limits a view into newly added content would be cut short.
    timeScrollBar.setRangeLimits (timeline.contentStart, timeline.contentEnd, juce::sendNotificationAsync);
    timeScrollBar.setCurrentRange (timeline.viewStart, timeline.span(), juce::dontSendNotification);

    // At least one lane, so that the lane bar's limits are never an empty range while nothing is
    // captured.
    const int n = std::max ((int) lanes.size(), 1);
    timeline.limitLaneScroll (n);
    laneScrollBar.setBounds (laneScrollBarBounds (waveArea, timeBar));
    // This bar counts in lanes, not pixels: with 8 lanes it runs from 0 to 8 and its thumb starts
    // at laneScroll.
    laneScrollBar.setRangeLimits (0.0, n, juce::sendNotificationAsync);
    laneScrollBar.setCurrentRange (timeline.laneScroll, timeline.visibleLanes (n), juce::dontSendNotification);
}

void Editor::scrollBarMoved (juce::ScrollBar* bar, double newRangeStart)
{
    if (bar == &timeScrollBar)
        timeline.moveTo (newRangeStart);
    else if (bar == &laneScrollBar)
        timeline.laneScroll = newRangeStart;
    repaint();
}

//==============================================================================
void Editor::timerCallback()
{
    // Read anew on each tick, so a change of the host's theme shows without reopening the window.
    applyTheme();

    const auto labels = processorRef.getTrackLabels();
    // Rebuilt only when the labels differ: fitToContent resets the view, so doing this on each
    // tick would undo the user's zoom and scrolling 20 times a second.
    if (! std::equal (lanes.begin(), lanes.end(), labels.begin(), labels.end()))
    {
        lanes.assign (labels.begin(), labels.end());
        primaryBox.clear (juce::dontSendNotification);
        // Ids start at 1 because a combo box reserves 0 for "nothing selected".
        for (int i = 0; i < labels.size(); ++i)
            primaryBox.addItem (labels[i], i + 1);
        fitToContent();
    }
    // This and the boxes below are set silently. With a notification, onChange would send the
    // value straight back to the processor as if the user had chosen it.
    primaryBox.setText (processorRef.getPrimaryTrack(), juce::dontSendNotification);

    const auto& settings = processorRef.getSettings();
    modeBox.setSelectedId (settingsChoices::modeId (settings), juce::dontSendNotification);
    rangeBox.setSelectedId (settingsChoices::rangeId (settings), juce::dontSendNotification);
    polarityBox.setSelectedId (settingsChoices::polarityId (settings), juce::dontSendNotification);

    // Only the number of clips is compared, so clips replaced by equally many on the same tracks
    // keep the current zoom.
    if (processorRef.getClips().size() != knownClipCount)
    {
        knownClipCount = processorRef.getClips().size();
        fitToContent();
    }

    // A correction restored with the project has no lanes to show: the window opens on its figures
    // once, so a user who reopens a project sees what plays without looking for it.
    if (! restoredFiguresShown && processorRef.isApplied() && processorRef.getClips().empty()
        && std::any_of (processorRef.getResults().begin(), processorRef.getResults().end(),
                        [] (const AlignmentResult& r) { return r.isAccepted(); }))
    {
        // Set even when the graphs are already open; otherwise closing them later would make the
        // next tick open them again.
        restoredFiguresShown = true;
        if (! graphsVisible)
            handleViewsChoice (1);
    }

    updateEnableStates();
    repaint();
}

void Editor::applyTheme()
{
    const auto theme = readTheme (themeSource);
    background = theme.background;
    panel = theme.panel;
    textColour = theme.textColour;
    dimText = theme.dimText;
    accent = theme.accent;

    lookAndFeel.setColour (juce::PopupMenu::backgroundColourId, theme.menuBackground);
    lookAndFeel.setColour (juce::PopupMenu::textColourId, theme.menuText);
    lookAndFeel.setColour (juce::PopupMenu::highlightedBackgroundColourId, theme.menuHighlight);
    lookAndFeel.setColour (juce::PopupMenu::highlightedTextColourId, theme.menuHighlightedText);

    for (auto* button : { &captureButton, &analyzeButton, &applyButton, &revertButton, &originalButton,
                          &alignedButton, &playButton, &fitButton, &viewsButton })
    {
        // Apply alone has its own pair of colours; the other eight buttons share one.
        const bool apply = button == &applyButton;
        button->setColour (juce::TextButton::buttonColourId, apply ? theme.applyButton : theme.otherButton);
        button->setColour (juce::TextButton::textColourOffId, apply ? theme.applyButtonText : theme.otherButtonText);
    }

    for (auto* box : { &primaryBox, &modeBox, &rangeBox, &polarityBox })
    {
        box->setColour (juce::ComboBox::backgroundColourId, theme.boxBackground);
        box->setColour (juce::ComboBox::textColourId, theme.boxText);
    }
}

void Editor::updateEnableStates()
{
    // While analysing, Analyze stays enabled because it then reads "Cancel", and Revert is off.
    // While applied it is the reverse: Analyze is off and Revert is the way back. Both states lock
    // the boxes, Capture, Apply, Original and Aligned.
    const bool analysing = processorRef.isAnalysing();
    const bool applied = processorRef.isApplied();
    const bool busy = analysing || applied;
    const bool hasResults = ! processorRef.getResults().empty();

    for (auto* box : { &primaryBox, &modeBox, &rangeBox, &polarityBox })
        box->setEnabled (! busy);

    captureButton.setEnabled (! busy);
    captureButton.setButtonText (processorRef.isCapturing() ? "Stop capture" : "Capture");
    analyzeButton.setEnabled (! applied);
    analyzeButton.setButtonText (analysing ? "Cancel" : "Analyze");
    applyButton.setEnabled (! busy && hasResults);
    revertButton.setEnabled (! analysing);
    originalButton.setEnabled (! busy);
    alignedButton.setEnabled (! busy && hasResults);
    // Playback can be driven through REAPER's own functions or through a bound ARA document;
    // either one is enough.
    playButton.setEnabled (processorRef.getReaperHost().isAvailable() || processorRef.isDocumentBound());
    fitButton.setEnabled (true);
    viewsButton.setEnabled (true);
}

//==============================================================================
juce::PopupMenu Editor::buildViewsMenu() const
{
    // The ids are a contract with handleViewsChoice: 1 to 6 are stored as graphView, 10 closes the
    // graphs and 20 captures the ARA document. A new graph needs an id clear of 10 and 20, and the
    // loop's bound has to match the list of names.
    juce::PopupMenu menu;
    menu.addItem (10, "Waveforms only", true, ! graphsVisible);
    menu.addSeparator();

    static const char* const names[] = { "Statistics / batch", "Delay curve", "Spectrum",
                                         "Phase / coherence", "Correlation", "Comb filter" };
    for (int id = 1; id <= 6; ++id)
        menu.addItem (id, names[id - 1], true, graphsVisible && graphView == id);

    if (processorRef.isDocumentBound())
    {
        menu.addSeparator();
        menu.addItem (20, "Capture ARA document");
    }
    return menu;
}

void Editor::showViewsMenu()
{
    // The menu answers asynchronously, and the host may have closed the window by then. The safe
    // pointer turns null in that case, where a captured this would dangle.
    juce::Component::SafePointer<Editor> safe (this);
    buildViewsMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&viewsButton),
                                    [safe] (int menuId)
                                    {
                                        if (safe != nullptr)
                                            safe->handleViewsChoice (menuId);
                                    });
}

void Editor::handleViewsChoice (int menuId)
{
    if (menuId == 0)
        return;

    if (menuId == 20)
    {
        // A command rather than a view, so it returns before the graph state is touched.
        processorRef.capture (true);
        return;
    }

    graphsVisible = menuId != 10;
    if (menuId != 10)
    {
        graphView = menuId;
        // At the initial height of 380 the open panel would leave the lanes 380 - 346 = 34 pixels;
        // at 540 they get 194 and the panel its full 144. The height is not taken back when the
        // graphs are closed.
        if (getHeight() < 540)
            setSize (getWidth(), 540);
    }
    // Needed although setSize may already have done it: when the size stays the same no resized()
    // follows, yet graphsVisible has changed the layout.
    resized();
    repaint();
}

} // namespace crv
