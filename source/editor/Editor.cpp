/*
 * Keeps the window in step with the processor by polling. A 20 Hz timer reads the theme, track
 * labels, clips, settings and results, and rebuilds the lanes or refits the timeline when they
 * differ from what was last shown. Clicks go the other way, straight to processor commands, and
 * their effect shows up at the next tick. When the session holds no clips, accepted results are
 * wrapped as clips so that the lanes and the lane labels have something to draw from. Layout,
 * scroll bars and lane geometry share waveArea and the timeline, so a change to either has to pass
 * through updateScrollBars().
 */
#include "Editor.h"
#include "EditorLayout.h"
#include "Theme.h"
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
    // The boxes are filled and selected before their onChange handlers exist, and without
    // notification, so opening the window does not write settings back to the processor.
    settingsChoices::fillModeBox (modeBox);
    settingsChoices::fillRangeBox (rangeBox);
    settingsChoices::fillPolarityBox (polarityBox);
    const auto& settings = processorRef.getSettings();
    modeBox.setSelectedId (settingsChoices::modeId (settings), juce::dontSendNotification);
    rangeBox.setSelectedId (settingsChoices::rangeId (settings), juce::dontSendNotification);
    polarityBox.setSelectedId (settingsChoices::polarityId (settings), juce::dontSendNotification);

    setResizable (true, true);
    setResizeLimits (minimumWidth, minimumHeight, 2200, 1600);
    setSize (980, 380);
    setLookAndFeel (&lookAndFeel);

    for (auto* button : { &captureButton, &analyzeButton, &applyButton, &revertButton, &originalButton,
                          &alignedButton, &playButton, &fitButton, &viewsButton })
        addAndMakeVisible (button);
    for (auto* box : { &primaryBox, &modeBox, &rangeBox, &polarityBox })
        addAndMakeVisible (box);
    for (auto* bar : { &timeScrollBar, &laneScrollBar })
    {
        // Added hidden: updateScrollBars() shows a bar only when the timeline needs it.
        addChildComponent (bar);
        bar->addListener (this);
    }

    captureButton.onClick = [this] { peakCache.clear(); processorRef.capture (false); };
    analyzeButton.onClick = [this] { processorRef.analyze(); };
    applyButton.onClick = [this] { processorRef.apply(); };
    revertButton.onClick = [this] { processorRef.revert(); };
    originalButton.onClick = [this] { processorRef.audition (false); };
    alignedButton.onClick = [this] { processorRef.audition (true); };
    playButton.onClick = [this] { processorRef.togglePlayback(); };
    fitButton.onClick = [this] { fitToContent(); };
    viewsButton.onClick = [this] { showViewsMenu(); };

    // The items may show the host's track name beside the label: the label is what is chosen.
    primaryBox.onChange = [this]
    {
        // Item ids are the lane index plus one, because a combo box uses 0 for no selection. Id 3
        // is therefore lanes[2], while id 0 gives index -1 and falls back to the text in the box.
        const int index = primaryBox.getSelectedId() - 1;
        processorRef.setPrimaryTrack (index >= 0 && index < (int) lanes.size() ? lanes[(size_t) index] : primaryBox.getText());
    };
    modeBox.onChange = [this]
    { processorRef.setSettings (settingsChoices::withMode (processorRef.getSettings(), modeBox.getSelectedId())); };
    rangeBox.onChange = [this]
    { processorRef.setSettings (settingsChoices::withRange (processorRef.getSettings(), rangeBox.getSelectedId())); };
    polarityBox.onChange = [this]
    { processorRef.setSettings (settingsChoices::withPolarity (processorRef.getSettings(), polarityBox.getSelectedId())); };

    // One tick is run by hand so that the lanes, colours and button states are in place before the
    // timer first fires.
    timerCallback();
    startTimerHz (20);
}

Editor::~Editor()
{
    // The timer goes first so that no tick can touch the window while it is being taken down.
    stopTimer();

    // An "Aligned" preview that was never applied must not outlive the window that started it.
    if (processorRef.isCorrectionActive() && ! processorRef.isApplied() && ! processorRef.isAnalysing())
        processorRef.audition (false);

    timeScrollBar.removeListener (this);
    laneScrollBar.removeListener (this);
    // lookAndFeel is a member and is destroyed before the component base, which must not be left
    // pointing at it.
    setLookAndFeel (nullptr);
}

//==============================================================================
void Editor::resized()
{
    // Also called by handleViewsChoice(), since the layout depends on graphsVisible as well as on
    // the size. waveArea has to be set before updateScrollBars(), which places both bars from it.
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
    updateScrollBars();
}

LaneGeometry Editor::laneGeometry (int minimumSpace) const
{
    // The geometry leaves room according to which bars are visible, so it matches the window only
    // after updateScrollBars() has brought their visibility up to date.
    return LaneGeometry (waveArea, (int) lanes.size(), timeline.laneZoom, timeScrollBar.isVisible(),
                         laneScrollBar.isVisible(), minimumSpace);
}

void Editor::fitToContent()
{
    timeline.fitToClips (shownClips());
    updateScrollBars();
    repaint();
}

void Editor::updateScrollBars()
{
    // Both answers are needed before either bar is placed, because each bar's bounds depend on
    // whether the other one is shown.
    const bool timeBar = timeline.needsTimeScrollBar();
    const bool laneBar = timeline.needsLaneScrollBar();
    timeScrollBar.setVisible (timeBar);
    laneScrollBar.setVisible (laneBar);

    timeScrollBar.setBounds (timeScrollBarBounds (waveArea, laneBar));
    timeScrollBar.setRangeLimits (timeline.contentStart, timeline.contentEnd, juce::sendNotificationAsync);
    // Sent without notification, as the position comes from the timeline and need not return
    // through scrollBarMoved().
    timeScrollBar.setCurrentRange (timeline.viewStart, timeline.span(), juce::dontSendNotification);

    // At least one lane is assumed, so that the bar's range does not collapse to nothing when
    // there are no lanes. The scroll is limited to that count before it is handed to the bar.
    const int n = std::max ((int) lanes.size(), 1);
    timeline.limitLaneScroll (n);
    laneScrollBar.setBounds (laneScrollBarBounds (waveArea, timeBar));
    laneScrollBar.setRangeLimits (0.0, n, juce::sendNotificationAsync);
    laneScrollBar.setCurrentRange (timeline.laneScroll, timeline.visibleLanes (n), juce::dontSendNotification);
}

void Editor::scrollBarMoved (juce::ScrollBar* bar, double newRangeStart)
{
    // The time bar works in timeline time, the lane bar in lanes: a start of 1.5 puts the top of
    // the view halfway down the second lane.
    if (bar == &timeScrollBar)
        timeline.moveTo (newRangeStart);
    else if (bar == &laneScrollBar)
        timeline.laneScroll = newRangeStart;
    repaint();
}

//==============================================================================
void Editor::timerCallback()
{
    applyTheme();

    // Has to run before the labels are gathered and the clips counted, because both fall back to
    // restoredClips when the session has none.
    updateRestoredClips();
    juce::StringArray labels = processorRef.getTrackLabels();
    if (processorRef.getClips().empty())
        for (const auto& clip : restoredClips)
            labels.addIfNotAlreadyThere (clip->trackLabel);
    // A changed host name alone forces a rebuild: the lane labels stay equal then, but the titles
    // in the primary box are made from that name.
    const bool titlesChanged = shownTrackName != processorRef.getHostTrackName();
    if (titlesChanged || ! std::equal (lanes.begin(), lanes.end(), labels.begin(), labels.end()))
    {
        lanes.assign (labels.begin(), labels.end());
        shownTrackName = processorRef.getHostTrackName();
        primaryBox.clear (juce::dontSendNotification);
        for (int i = 0; i < labels.size(); ++i)
            primaryBox.addItem (laneTitle (labels[i]), i + 1);
        fitToContent();
    }
    // A primary that is not among the labels is still shown, as plain text with no item selected.
    // Neither path notifies, so showing the session's choice does not set it again.
    const int primaryIndex = labels.indexOf (processorRef.getPrimaryTrack());
    if (primaryIndex >= 0)
        primaryBox.setSelectedId (primaryIndex + 1, juce::dontSendNotification);
    else
        primaryBox.setText (processorRef.getPrimaryTrack(), juce::dontSendNotification);

    const double now = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    // The time since the last tick is measured rather than assumed to be 50 ms, because timer
    // callbacks can be late and the meter adds these times up. The first tick has no predecessor
    // and counts as 0.
    captureMeter.update (processorRef.takeCaptureLevels(), lastTick > 0.0 ? now - lastTick : 0.0);
    lastTick = now;

    const auto& settings = processorRef.getSettings();
    modeBox.setSelectedId (settingsChoices::modeId (settings), juce::dontSendNotification);
    rangeBox.setSelectedId (settingsChoices::rangeId (settings), juce::dontSendNotification);
    polarityBox.setSelectedId (settingsChoices::polarityId (settings), juce::dontSendNotification);

    // Catches clips that arrive on lanes already shown, where the label comparison above finds no
    // difference. Only the count is compared, so the user's zoom and scroll survive ticks that
    // leave it unchanged.
    if (shownClips().size() != knownClipCount)
    {
        knownClipCount = shownClips().size();
        fitToContent();
    }

    // A correction restored with the project has no lanes to show: the window opens on its figures
    // once, so a user who reopens a project sees what plays without looking for it.
    if (! restoredFiguresShown && processorRef.isApplied() && processorRef.getClips().empty()
        && std::any_of (processorRef.getResults().begin(), processorRef.getResults().end(),
                        [] (const AlignmentResult& r) { return r.isAccepted(); }))
    {
        // Set even if the graphs are already open, so that a later choice of "Waveforms only" is
        // not undone by the next tick.
        restoredFiguresShown = true;
        if (! graphsVisible)
            handleViewsChoice (1);
    }

    updateEnableStates();
    repaint();
}

void Editor::applyTheme()
{
    // Read again on each tick, so a theme changed in the host shows without reopening the window.
    // Menu colours are set on the look-and-feel, while the combo boxes carry their own.
    theme = readTheme (themeSource);
    background = theme.background;
    panel = theme.panel;
    textColour = theme.textColour;
    dimText = theme.dimText;
    accent = theme.accent;

    lookAndFeel.setColour (juce::PopupMenu::backgroundColourId, theme.menuBackground);
    lookAndFeel.setColour (juce::PopupMenu::textColourId, theme.menuText);
    lookAndFeel.setColour (juce::PopupMenu::highlightedBackgroundColourId, theme.menuHighlight);
    lookAndFeel.setColour (juce::PopupMenu::highlightedTextColourId, theme.menuHighlightedText);

    for (auto* box : { &primaryBox, &modeBox, &rangeBox, &polarityBox })
    {
        box->setColour (juce::ComboBox::backgroundColourId, theme.boxBackground);
        box->setColour (juce::ComboBox::textColourId, theme.boxText);
    }
}

void Editor::updateEnableStates()
{
    const bool analysing = processorRef.isAnalysing();
    const bool applied = processorRef.isApplied();
    // An applied correction locks the settings and capture just as a running analysis does. Revert
    // is tied to analysing alone, so it stays enabled while a correction is applied.
    const bool busy = analysing || applied;
    const auto& results = processorRef.getResults();
    const bool hasAccepted = std::any_of (results.begin(), results.end(), [] (const AlignmentResult& r) { return r.isAccepted(); });

    // Analyze needs a primary and a target among the captured clips.
    const auto& clips = processorRef.getClips();
    const auto& primary = processorRef.getPrimaryTrack();
    const bool hasPrimary = std::any_of (clips.begin(), clips.end(), [&] (const ClipPtr& c) { return c->trackLabel == primary; });
    const bool hasTarget = std::any_of (clips.begin(), clips.end(), [&] (const ClipPtr& c) { return c->trackLabel != primary; });

    for (auto* box : { &primaryBox, &modeBox, &rangeBox, &polarityBox })
        box->setEnabled (! busy);

    captureButton.setEnabled (! busy);
    captureButton.setButtonText (processorRef.isCapturing() ? "Stop capture" : "Capture");
    // While an analysis runs this button must stay enabled whatever the clips are, because it then
    // reads "Cancel". Otherwise it needs a clip on the primary track and one on some other track.
    analyzeButton.setEnabled (analysing || (! applied && hasPrimary && hasTarget));
    analyzeButton.setButtonText (analysing ? "Cancel" : "Analyze");
    applyButton.setEnabled (! busy && hasAccepted);
    revertButton.setEnabled (! analysing);
    originalButton.setEnabled (! busy);
    alignedButton.setEnabled (! busy && hasAccepted);
    playButton.setEnabled (processorRef.getReaperHost().isAvailable() || processorRef.isDocumentBound());
    fitButton.setEnabled (true);
    viewsButton.setEnabled (true);

    // What plays is chosen, whether or not it can be changed now.
    const bool aligned = processorRef.isCorrectionActive();
    originalButton.setToggleState (! aligned, juce::dontSendNotification);
    alignedButton.setToggleState (aligned, juce::dontSendNotification);

    for (auto* button : { &captureButton, &analyzeButton, &applyButton, &revertButton, &originalButton,
                          &alignedButton, &playButton, &fitButton, &viewsButton })
    {
        // Comes after the enabled and toggle states are set, because the look is derived from
        // both. The on and off colours get the same value, since the toggle state has already been
        // taken into account.
        const auto look = buttonLook (theme, button == &applyButton, button->isEnabled(), button->getToggleState());
        button->setColour (juce::TextButton::buttonColourId, look.background);
        button->setColour (juce::TextButton::buttonOnColourId, look.background);
        button->setColour (juce::TextButton::textColourOffId, look.text);
        button->setColour (juce::TextButton::textColourOnId, look.text);
    }
}

juce::String Editor::laneTitle (const juce::String& label) const
{
    const auto& name = processorRef.getHostTrackName();
    // Only the shown text changes; lanes keeps the bare label, which is what the clips and the
    // primary are matched by. With a host name of "Bass", "Target" is shown as "Target · Bass".
    if (label == "Target" && name.isNotEmpty() && name != label)
        return label + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) + name;
    return label;
}

const std::vector<ClipPtr>& Editor::shownClips() const
{
    // Returns a reference to one of two vectors, so it should not be held across a call that may
    // change the clips or run updateRestoredClips().
    return processorRef.getClips().empty() ? restoredClips : processorRef.getClips();
}

void Editor::updateRestoredClips()
{
    const auto& results = processorRef.getResults();
    if (! processorRef.getClips().empty())
    {
        restoredClips.clear();
        restoredResultIndex.clear();
        // Forgetting the pointer makes the list be built again when the session's clips go away,
        // even if the results have not moved.
        restoredFrom = nullptr;
        return;
    }
    if (results.data() == restoredFrom && results.size() == restoredFromCount)
        return;

    restoredFrom = results.data();
    restoredFromCount = results.size();
    restoredClips.clear();
    restoredResultIndex.clear();
    // The two vectors grow together, so entry i of one belongs to entry i of the other. If results
    // 0 and 2 qualify and 1 is rejected, the clips are "restored 0" and "restored 2" and the
    // indices are 0 and 2.
    for (size_t k = 0; k < results.size(); ++k)
    {
        const auto& r = results[k];
        if (! r.isAccepted() || r.target == nullptr || r.rendered.getNumSamples() == 0)
            continue;
        auto clip = std::make_shared<Clip>();
        clip->id = "restored " + juce::String ((int) k);
        clip->name = r.target->name;
        // A project saved before the names were kept has none: the design's label for a target.
        clip->trackLabel = r.target->trackLabel.isNotEmpty() ? r.target->trackLabel : juce::String ("Target");
        clip->position = r.target->position;
        clip->sampleRate = r.target->sampleRate;
        clip->audio = r.rendered;
        restoredClips.push_back (std::move (clip));
        restoredResultIndex.push_back ((int) k);
    }
}

int Editor::resultIndexOf (const Clip& clip) const
{
    // Restored clips are matched by address, because their made-up ids do not come from any
    // target. Other clips are matched by the id of the result's target, and the first match wins.
    for (size_t i = 0; i < restoredClips.size(); ++i)
        if (restoredClips[i].get() == &clip)
            return restoredResultIndex[i];

    const auto& results = processorRef.getResults();
    for (size_t r = 0; r < results.size(); ++r)
        if (results[r].target != nullptr && results[r].target->id == clip.id)
            return (int) r;
    return -1;
}

//==============================================================================
juce::PopupMenu Editor::buildViewsMenu() const
{
    juce::PopupMenu menu;
    menu.addItem (10, "Waveforms only", true, ! graphsVisible);
    menu.addSeparator();

    static const char* const names[] = { "Statistics / batch", "Delay curve", "Spectrum",
                                         "Phase / coherence", "Correlation", "Comb filter" };
    // The item id doubles as the graphView value and, less one, as the index into names: id 2 is
    // "Delay curve". handleViewsChoice() relies on the same ids, so the two must change together.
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
    // The menu returns at once and reports later, by which time the window may have been closed;
    // the safe pointer is null then and the choice is dropped.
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
    // Without this early return a dismissed menu would open the graph panel with graphView set to
    // 0, which matches no item.
    if (menuId == 0)
        return;

    // Starts a capture instead of choosing a view, so it leaves before the view state is touched.
    if (menuId == 20)
    {
        processorRef.capture (true);
        return;
    }

    graphsVisible = menuId != 10;
    if (menuId != 10)
    {
        // Left alone for "Waveforms only", so graphView still holds the last graph chosen while
        // the panel is hidden.
        graphView = menuId;
    }
    resized();
    repaint();
}

} // namespace crv
