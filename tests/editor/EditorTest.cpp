// The window on a real Processor and the real message loop: what it enables in each session
// state, the Views menu, the mouse and wheel, the waveform cache, the theme, closing during a
// preview, and input that must not break it.

#include "Editor.h"
#include "EditorLayout.h"
#include "EditorTestAccess.h"
#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace crv;
using A = crv::EditorTestAccess;
using crv::test::pumpUntil;

namespace
{

// The id's hash code goes into the noise, so the audio depends on the id and is the same in each
// run. The length is cut to whole samples: 6.0 s gives 288000, and 0.0 s gives a clip without
// samples, which the bad input test uses.
ClipPtr clip (const juce::String& id, const juce::String& label, double position, double seconds, float amplitude = 0.4f)
{
    auto c = test::makeClip (test::noise (1, (int) (seconds * 48000.0), amplitude, id.hashCode()), 48000.0, position, label);
    c->id = id;
    return c;
}

// Makes the result an analysis would give for one target, without running the engine. With an
// error text it stands for a refused target, which the window must offer neither to apply nor to
// preview.
AlignmentResult resultFor (const ClipPtr& target, const juce::String& error = {})
{
    AlignmentResult r;
    r.target = target;
    r.error = error;
    // A copy, so the gain below leaves the clip's own audio alone. At half the level the rendered
    // audio differs from the original, as a preview's would.
    r.rendered.makeCopyOf (target->audio);
    r.rendered.applyGain (0.5f);
    r.points = { { 0.0, 0.001 }, { 1.0, 0.0012 } };
    r.confidence = 90.0;
    r.coverage = 0.75;
    return r;
}

// The window is both the event's component and its origin, so x and y are window coordinates.
// Tests pass the event straight to a handler, which means no child control can take it first and
// the handler itself has to check where it lies.
juce::MouseEvent mouseAt (Editor& e, float x, float y, juce::ModifierKeys mods = {})
{
    const juce::Point<float> p (x, y);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &e, &e, now, p, now, 1, false);
}

// The fields are set one by one because the struct does not initialise them itself. All flags are
// off, as for a plain notched wheel.
juce::MouseWheelDetails wheel (float dx, float dy)
{
    juce::MouseWheelDetails w;
    w.deltaX = dx;
    w.deltaY = dy;
    w.isReversed = false;
    w.isSmooth = false;
    w.isInertial = false;
    return w;
}

// Draws the window with its child controls into an image of the same size, with no need for it to
// be on a screen. Painting is also what brings the waveform cache up to date, so tests that count
// reductions call this for its effect alone.
juce::Image paintOf (Editor& e)
{
    juce::Image image (juce::Image::ARGB, e.getWidth(), e.getHeight(), true);
    juce::Graphics g (image);
    e.paintEntireComponent (g, true);
    return image;
}

/** A processor with a window, two tracks "Boom" (primary) and "Lav" with two clips, and an
    analysis stand-in that answers at once or, while hold is set, waits to be released. */
struct Session
{
    // The analysis function is installed before the window opens and reaches hold through this, so
    // a Session must stay where it was built for as long as a run may be going.
    Session()
    {
        ProcessorTestAccess::setAnalysisFunction (processor, [this] (auto&, ClipPtr target, auto&, const std::atomic<bool>& cancel, auto)
        {
            // Runs off the message thread, which is why a test can keep pumping messages while
            // this waits. A cancel request ends the wait too.
            while (hold && ! cancel)
                juce::Thread::sleep (2);
            // Called once for each target. The primary track is not a target, so the clips of
            // capture() give two results, for lav-1 and lav-2.
            return resultFor (target);
        });
        editor.reset (dynamic_cast<Editor*> (processor.createEditorIfNeeded()));
    }

    // The order matters: a run still held has to be released first, or the wait at the end would
    // not see it finish.
    ~Session()
    {
        hold = false;
        editor.reset();
        // hold is declared after the processor and so destroyed before it. A run that was still
        // going would then read a flag that no longer exists, hence the wait.
        pumpUntil ([&] { return ! processor.isAnalysing(); });
    }

    // Puts the clips into the processor directly, with no host or recording. Boom spans 1 to 7 s
    // and the Lav clips 1.2 to 3.2 s and 4 to 6.5 s, so the whole timeline is 1 to 7 s and the Lav
    // lane has a gap; several tests rely on these numbers.
    void capture()
    {
        ProcessorTestAccess::setClips (processor, { clip ("boom", "Boom", 1.0, 6.0), clip ("lav-1", "Lav", 1.2, 2.0),
                                                    clip ("lav-2", "Lav", 4.0, 2.5) });
        // Lets the window take the new clips over now, so a test can look at lanes and buttons
        // right after the call.
        A::tick (*editor);
    }

    void analyse()
    {
        processor.analyze();
        ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }))
            << processor.getStatus();
        A::tick (*editor);
    }

    // Declared first and so destroyed last, after the window that works on it.
    Processor processor;
    // Written by the test and read by the analysis thread, hence atomic.
    std::atomic<bool> hold { false };
    std::unique_ptr<Editor> editor;
};

} // namespace

// Checks a window nobody has touched: its size and limits, its controls and their first values.
// Other tests take the 980 x 380 size as given when they compute mouse positions.
TEST (Editor, OpensWithItsControlsAndLimits)
{
    Session s;
    ASSERT_NE (s.editor, nullptr);
    EXPECT_TRUE (s.processor.hasEditor());
    auto& e = *s.editor;
    EXPECT_EQ (e.getWidth(), 980);
    EXPECT_EQ (e.getHeight(), 380);
    ASSERT_NE (e.getConstrainer(), nullptr);
    EXPECT_EQ (e.getConstrainer()->getMinimumWidth(), 640);
    EXPECT_EQ (e.getConstrainer()->getMinimumHeight(), 360);   // the lanes and a row of figures fit
    EXPECT_EQ (e.getConstrainer()->getMaximumWidth(), 2200);
    EXPECT_EQ (e.getConstrainer()->getMaximumHeight(), 1600);
    EXPECT_TRUE (e.isResizable());

    for (auto* name : { "Capture", "Analyze", "Apply", "Revert", "Original", "Aligned", "Play", "Fit", "Views" })
    {
        auto& button = A::button (e, name);
        EXPECT_EQ (button.getButtonText(), name);
        EXPECT_TRUE (button.isVisible()) << name;
        EXPECT_EQ (button.getParentComponent(), &e);
    }
    EXPECT_EQ (A::box (e, 1).getSelectedId(), 1);    // Dynamic time
    EXPECT_EQ (A::box (e, 2).getSelectedId(), 20);   // +/- 20 ms
    EXPECT_EQ (A::box (e, 3).getSelectedId(), 1);    // Polarity: Auto
    // With no clips the timeline shows 0 to 4 s, and as that is everything there is, neither
    // scroll bar is needed.
    EXPECT_EQ (A::timeline (e).viewStart, 0.0);
    EXPECT_EQ (A::timeline (e).viewEnd, 4.0);
    EXPECT_FALSE (A::timeBarVisible (e));
    EXPECT_FALSE (A::laneBarVisible (e));
}

// Walks one session through its states in order, each reached from the one before, and compares
// the controls with a table row at each stop. Buttons are clicked where the window offers the
// step, so the way from a click to the processor is tested as well.
TEST (Editor, EnableStatesAndTextsFollowTheSession)
{
    Session s;
    // A capture needs a host that has configured the processor's inputs; the clips of
    // Session::capture would do without.
    test::SimulatedHost host (s.processor, 48000.0);
    ASSERT_TRUE (host.configure (2, 1, 512));
    auto& e = *s.editor;

    // One row of the table, in the order boxes, Capture, Analyze, Apply, Revert, Original,
    // Aligned, then the two texts that change. Play, Fit and Views are the same in each state here
    // and are checked without a column.
    struct Expect { bool boxes, capture, analyze, apply, revert, original, aligned; const char* captureText; const char* analyzeText; };
    auto check = [&] (const char* state, Expect x)
    {
        SCOPED_TRACE (state);
        // The enabled states are brought up to date on a tick, so reading them without one could
        // compare the state before.
        A::tick (e);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (A::box (e, i).isEnabled(), x.boxes) << "box " << i;
        EXPECT_EQ (A::button (e, "Capture").isEnabled(), x.capture);
        EXPECT_EQ (A::button (e, "Capture").getButtonText(), x.captureText);
        EXPECT_EQ (A::button (e, "Analyze").isEnabled(), x.analyze);
        EXPECT_EQ (A::button (e, "Analyze").getButtonText(), x.analyzeText);
        EXPECT_EQ (A::button (e, "Apply").isEnabled(), x.apply);
        EXPECT_EQ (A::button (e, "Revert").isEnabled(), x.revert);
        EXPECT_EQ (A::button (e, "Original").isEnabled(), x.original);
        EXPECT_EQ (A::button (e, "Aligned").isEnabled(), x.aligned);
        EXPECT_FALSE (A::button (e, "Play").isEnabled());   // neither REAPER nor an ARA document
        EXPECT_TRUE (A::button (e, "Fit").isEnabled());
        EXPECT_TRUE (A::button (e, "Views").isEnabled());
    };

    // Nothing captured: nothing to analyse.
    check ("idle", { true, true, false, false, true, true, false, "Capture", "Analyze" });

    // The click is only posted, so the state is not checked before the processor says that it
    // captures.
    A::button (e, "Capture").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isCapturing(); })) << s.processor.getStatus();
    check ("capturing", { true, true, false, false, true, true, false, "Stop capture", "Analyze" });
    s.processor.capture (false);   // stop; too short, so rejected
    ASSERT_TRUE (pumpUntil ([&] { return ! s.processor.isCapturing(); }));

    s.capture();
    check ("captured", { true, true, true, false, true, true, false, "Capture", "Analyze" });

    s.hold = true;
    A::button (e, "Analyze").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isAnalysing(); }));
    // Analyze is the one session button left enabled, because it now reads "Cancel". The settings
    // are locked so they cannot change under the run.
    check ("analysing", { false, false, true, false, false, false, false, "Capture", "Cancel" });
    s.hold = false;
    ASSERT_TRUE (pumpUntil ([&] { return ! s.processor.isAnalysing() && ! s.processor.getResults().empty(); }));

    check ("analysed", { true, true, true, true, true, true, true, "Capture", "Analyze" });

    A::button (e, "Apply").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isApplied(); })) << s.processor.getStatus();
    // An applied correction leaves only Revert among the session buttons: settings, capture and
    // analysis stay locked until it is taken back.
    check ("applied", { false, false, false, false, true, false, false, "Capture", "Analyze" });

    A::button (e, "Revert").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! s.processor.isApplied(); }));
    // The same row as after the analysis: reverting keeps the results, so they can be previewed or
    // applied again without another run.
    check ("reverted", { true, true, true, true, true, true, true, "Capture", "Analyze" });
}

// Tests both directions of the link between boxes and session. The item ids carry the meaning: the
// range box uses the milliseconds themselves as id, while polarity uses 2 for +1 and 3 for -1.
TEST (Editor, BoxesFollowAndChangeTheSettings)
{
    Session s;
    s.capture();
    auto& e = *s.editor;

    // Boom comes first although Lav has more clips, and the two Lav clips share one lane and one
    // list entry.
    EXPECT_EQ (A::lanes (e), (std::vector<juce::String> { "Boom", "Lav" }));
    EXPECT_EQ (A::box (e, 0).getNumItems(), 2);
    EXPECT_EQ (A::box (e, 0).getText(), "Boom");

    A::box (e, 0).setSelectedId (2);   // as the user would: with notification
    A::box (e, 1).setSelectedId (2);
    A::box (e, 2).setSelectedId (100);
    A::box (e, 3).setSelectedId (3);
    // The changes arrive through the message loop. The wait watches polarity, the last box set,
    // and the settings are compared only after it.
    pumpUntil ([&] { return s.processor.getSettings().polarity == -1; }, 2000);
    EXPECT_EQ (s.processor.getPrimaryTrack(), "Lav");
    EXPECT_TRUE (s.processor.getSettings().phase);
    EXPECT_EQ (s.processor.getSettings().range, 100.0);
    EXPECT_EQ (s.processor.getSettings().polarity, -1);

    // And the other way: the boxes show what the session holds after every tick.
    s.processor.setSettings ({ 10.0, false, 1 });
    s.processor.setPrimaryTrack ("Boom");
    // Nothing has notified the boxes of the new settings directly; they pick them up here.
    A::tick (e);
    EXPECT_EQ (A::box (e, 0).getText(), "Boom");
    EXPECT_EQ (A::box (e, 1).getSelectedId(), 1);
    EXPECT_EQ (A::box (e, 2).getSelectedId(), 10);
    EXPECT_EQ (A::box (e, 3).getSelectedId(), 2);
}

// Follows the menu's ticks, the graph panel and the window height through a series of choices. The
// height must stay what it was after each choice, because the panel shares the window's space with
// the lanes.
TEST (Editor, ViewsMenuShowsAndHidesWithinTheWindowItHas)
{
    Session s;
    auto& e = *s.editor;

    // Builds the menu anew on each call, so its ticks show the state at that moment. Separators
    // are left out, which makes index 0 "Waveforms only" and index 3 "Spectrum".
    auto items = [&]
    {
        std::vector<std::tuple<int, juce::String, bool>> out;
        const auto menu = e.buildViewsMenu();
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                out.emplace_back (it.getItem().itemID, it.getItem().text, it.getItem().isTicked);
        return out;
    };
    using Item = std::tuple<int, juce::String, bool>;
    EXPECT_EQ (items(), (std::vector<Item> { { 10, "Waveforms only", true }, { 1, "Statistics / batch", false },
                                             { 2, "Delay curve", false }, { 3, "Spectrum", false },
                                             { 4, "Phase / coherence", false }, { 5, "Correlation", false },
                                             { 6, "Comb filter", false } }));   // no ARA document: no capture item

    // 0 is the result of a menu dismissed without a choice and must change nothing.
    e.handleViewsChoice (0);
    EXPECT_FALSE (A::graphsVisible (e));
    EXPECT_EQ (e.getHeight(), 380);

    // The host gave the window its size: the panel fits into it beside lanes that stay readable.
    e.handleViewsChoice (3);
    EXPECT_TRUE (A::graphsVisible (e));
    EXPECT_EQ (A::graphView (e), 3);
    EXPECT_EQ (e.getHeight(), 380);
    // With the panel open in a window 380 high the lanes are left 96 pixels.
    EXPECT_EQ (A::waveArea (e).getHeight(), 96);
    EXPECT_EQ (std::get<2> (items()[0]), false);
    EXPECT_EQ (std::get<2> (items()[3]), true);

    e.setSize (1200, 700);
    e.handleViewsChoice (5);
    EXPECT_EQ (e.getHeight(), 700);
    EXPECT_EQ (A::graphView (e), 5);

    e.handleViewsChoice (10);
    EXPECT_FALSE (A::graphsVisible (e));
    EXPECT_EQ (e.getHeight(), 700);   // hiding the panel does not shrink the window
    // With the panel hidden the lanes get all but 190 pixels of the height: 510 of 700.
    EXPECT_EQ (A::waveArea (e).getHeight(), 700 - 190);

    // Kept to show that the choice below reached the processor: the attempt leaves a different
    // status even though no capture can be expected to start here.
    const auto before = s.processor.getStatus();
    e.handleViewsChoice (20);         // "Capture ARA document" without a document: a sidechain capture attempt
    EXPECT_NE (s.processor.getStatus(), before);
    EXPECT_FALSE (A::graphsVisible (e));
}

// Runs the same key presses twice, once with the window open to prove that they do choose an item,
// and once after it has closed. Without the first round a menu that ignored the keys would pass as
// well.
TEST (Editor, ViewsMenuOutlivedByItsWindowDoesNothing)
{
    // "Statistics / batch" is chosen from the open menu with the keys (down past "Waveforms
    // only", return), so the menu delivers its id, not the 0 of a dismissed menu. With the window
    // alive that choice shows the graphs; after the window has gone it must reach nothing.
    for (const bool closeFirst : { false, true })
    {
        SCOPED_TRACE (closeFirst ? "window closed before the choice" : "window open");
        Session s;
        // Opened and used at once: a menu left open with no focused window closes itself.
        A::button (*s.editor, "Views").onClick();
        // An open menu is a modal component, which gives the test a handle on it. The pointer is
        // used below without asking again, so no message may be handled in between.
        auto* menu = juce::Component::getCurrentlyModalComponent();
        ASSERT_NE (menu, nullptr) << "the Views menu did not open";
        ASSERT_FALSE (A::graphsVisible (*s.editor));

        if (closeFirst)
            s.editor.reset();
        // No message is handled in between, so the menu has not yet noticed that its button is gone.
        menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
        // The first press highlights "Waveforms only", the second moves on to "Statistics /
        // batch".
        menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
        menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        // The menu hands its choice over through the message loop, so the loop has to run before
        // the effect, or its absence, can be seen.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "the menu is still open";
        // Once the window has gone there is nothing left to ask; that the loop above came through
        // and the menu closed is the result.
        if (! closeFirst)
        {
            EXPECT_TRUE (A::graphsVisible (*s.editor));
            EXPECT_EQ (A::graphView (*s.editor), 1);
        }
    }
}

// Calls the mouse handlers with positions computed from times, and reads back the selected result
// and the drag anchor, which is the time under the press.
TEST (Editor, PressOnAClipSelectsItsResultAndMovesTheAnchor)
{
    Session s;
    s.capture();
    s.analyse();
    auto& e = *s.editor;
    ASSERT_EQ (s.processor.getResults().size(), 2u);   // lav-1, lav-2
    // The positions below are computed for exactly this view, so a different fit has to stop the
    // test here.
    ASSERT_EQ (A::timeline (e).viewStart, 1.0);
    ASSERT_EQ (A::timeline (e).viewEnd, 7.0);

    // 980 x 380: lanes 72 high from y 142, columns 144 to 952 for 1 s to 7 s.
    auto xOf = [] (double t) { return (float) (144.0 + (t - 1.0) / 6.0 * 808.0); };
    struct Case { const char* what; double t; float y; int selected; };
    // The two lanes cover y 142 to 214 and 214 to 286, so 230 hits Lav and 160 hits Boom. The
    // cases share one window and their order counts: the gap at 3.5 s keeps index 0 only because
    // the case before selected it.
    const Case cases[] = {
        { "second lav clip", 5.0, 230.0f, 1 },
        { "first lav clip", 2.0, 230.0f, 0 },
        { "gap between lav clips keeps the selection", 3.5, 230.0f, 0 },
        { "primary lane has no result", 5.0, 160.0f, 0 },
    };
    for (const auto& c : cases)
    {
        e.mouseDown (mouseAt (e, xOf (c.t), c.y));
        EXPECT_EQ (A::selectedResult (e), c.selected) << c.what;
        // The anchor moves on each press inside the panel, also where no result is hit. One pixel
        // is 6/808 s, about 0.0074 s, so the tolerance allows for one column.
        EXPECT_NEAR (A::dragAnchor (e), c.t, 0.01) << c.what;
    }

    // Outside the waveform panel a press does nothing.
    e.mouseDown (mouseAt (e, xOf (5.0), 60.0f));
    EXPECT_NEAR (A::dragAnchor (e), 5.0, 0.01);
    EXPECT_EQ (A::selectedResult (e), 0);

    // Drags and double clicks reach the processor without harm in a sidechain session.
    e.mouseDrag (mouseAt (e, xOf (6.0), 230.0f, juce::ModifierKeys::shiftModifier));
    // A position left of the window, as when the mouse leaves it during a drag.
    e.mouseDrag (mouseAt (e, -50.0f, 230.0f));
}

// Checks what each modifier makes of the wheel: none zooms in time around the pointer, Shift pans,
// Ctrl enlarges the lanes and Alt scrolls them. The limits of each are reached on purpose.
TEST (Editor, WheelZoomsPansAndScrollsLanes)
{
    Session s;
    s.capture();
    auto& e = *s.editor;
    // A reference to the window's own timeline, so each later read shows the effect of the last
    // wheel turn.
    const auto& v = A::timeline (e);
    // (346 - 144) / 808 is 0.25, and a quarter of the 6 s view from 1 s on is 2.5 s.
    const float x = 346.0f, y = 200.0f;   // a quarter into the view: 2.5 s

    e.mouseWheelMove (mouseAt (e, x, y), wheel (0.0f, 0.5f));
    // The time under the pointer keeps its place: 2.5 s is still a quarter into the view, while
    // the span shrinks from 6 s to 6 / 1.35^3, about 2.44 s.
    EXPECT_NEAR ((2.5 - v.viewStart) / v.span(), 0.25, 1e-3);
    EXPECT_NEAR (v.span(), 6.0 / std::pow (1.35, 3.0), 1e-9);
    EXPECT_TRUE (A::timeBarVisible (e));

    // Copies, since v changes with the next turn.
    const double start = v.viewStart, span = v.span();
    e.mouseWheelMove (mouseAt (e, x, y, juce::ModifierKeys::shiftModifier), wheel (0.0f, -0.5f));
    // The pan is the turn times 0.35 of the span: 0.5 * 2.44 * 0.35 is about 0.43 s. The other
    // side of the min is the furthest start at which the view still ends at 7 s.
    EXPECT_NEAR (v.viewStart, std::min (start + 0.5 * span * 0.35, 7.0 - span), 1e-9);
    EXPECT_NEAR (v.span(), span, 1e-9);

    for (int i = 0; i < 40; ++i)
        e.mouseWheelMove (mouseAt (e, x, y), wheel (0.0f, 1.0f));
    // However often the wheel is turned, the view keeps a span of 0.01 s and does not reach zero,
    // by which times are divided when they are turned into positions.
    EXPECT_NEAR (v.span(), 0.01, 1e-12);

    e.mouseWheelMove (mouseAt (e, x, y, juce::ModifierKeys::ctrlModifier), wheel (0.0f, 1.0f));
    EXPECT_NEAR (v.laneZoom, std::pow (1.35, 6.0), 1e-9);
    EXPECT_TRUE (A::laneBarVisible (e));
    e.mouseWheelMove (mouseAt (e, x, y, juce::ModifierKeys::altModifier), wheel (0.0f, -5.0f));
    // Scrolling is counted in lanes. At a zoom of 1.35^6, about 6.05, the panel holds 2 / 6.05 =
    // 0.33 of a lane, so the top can go no further than 2 - 0.33 = 1.67, far less than the turn
    // asks for.
    EXPECT_NEAR (v.laneScroll, 2.0 - 2.0 / std::pow (1.35, 6.0), 1e-9);   // held at the last lane

    // Outside the panel the wheel does nothing; a double click fits everything again.
    const auto zoom = v.laneZoom;
    // y 20 is above the waveform panel, so the lane zoom must stay as it was.
    e.mouseWheelMove (mouseAt (e, x, 20.0f, juce::ModifierKeys::ctrlModifier), wheel (0.0f, -1.0f));
    EXPECT_EQ (v.laneZoom, zoom);
    e.mouseDoubleClick (mouseAt (e, x, y));
    // Back to the full extent of the clips, in time and in lanes, so both scroll bars go away
    // again.
    EXPECT_EQ (v.viewStart, 1.0);
    EXPECT_EQ (v.viewEnd, 7.0);
    EXPECT_EQ (v.laneZoom, 1.0);
    EXPECT_FALSE (A::timeBarVisible (e));
    EXPECT_FALSE (A::laneBarVisible (e));
}

// Counts how often a clip's samples are reduced to columns. The counter only grows, so each case
// compares it before and after one change and one repaint.
TEST (Editor, WaveformColumnsAreReducedOnlyWhenSomethingChanged)
{
    Session s;
    s.capture();
    s.analyse();
    auto& e = *s.editor;

    paintOf (e);
    const auto first = A::peakRecomputations (e);
    // One reduction for each of the three clips, made during the first paint and kept in the
    // cache.
    EXPECT_EQ (first, 3u);
    EXPECT_EQ (A::peakCacheSize (e), 3u);

    // Neither a tick without news nor repeated painting may cost another reduction.
    A::tick (e);
    paintOf (e);
    paintOf (e);
    EXPECT_EQ (A::peakRecomputations (e), first) << "idle repaints reduced again";

    // The count is the number of clips whose columns the change makes stale. The cases build on
    // each other: "fit" needs all three again only because the zoom before it changed the view,
    // and "original again" needs the preview before it.
    struct Case { const char* what; std::function<void()> change; size_t reduced; };
    const Case cases[] = {
        { "zoom", [&] { e.mouseWheelMove (mouseAt (e, 400.0f, 200.0f), wheel (0.0f, 0.2f)); }, 3 },
        { "fit", [&] { e.mouseDoubleClick (mouseAt (e, 400.0f, 200.0f)); }, 3 },
        { "wider window", [&] { e.setSize (1200, 380); }, 3 },
        { "aligned preview draws the rendered targets", [&] { s.processor.audition (true); }, 2 },
        { "original again", [&] { s.processor.audition (false); }, 2 },
        { "status only", [&] { s.processor.setStatus ("Something else"); }, 0 },
    };
    for (const auto& c : cases)
    {
        const auto before = A::peakRecomputations (e);
        // Some changes go through the window and others straight to the processor; in both cases
        // the repaint alone has to notice what became stale.
        c.change();
        paintOf (e);
        EXPECT_EQ (A::peakRecomputations (e) - before, c.reduced) << c.what;
    }

    // "Capture" starts the cache afresh.
    A::button (e, "Capture").triggerClick();
    // The click is posted and the cache is emptied when it is handled, so the size is waited for.
    pumpUntil ([&] { return A::peakCacheSize (e) == 0; }, 1000);
    EXPECT_EQ (A::peakCacheSize (e), 0u);
}

// Closing the window must end a preview, because the buttons to end it go away with it, but must
// not touch a correction that was applied.
TEST (Editor, ClosingSwitchesAnUnappliedPreviewBack)
{
    struct Case { const char* what; bool aligned, apply; bool activeAfterClose; };
    const Case cases[] = {
        { "aligned preview", true, false, false },
        { "original", false, false, false },
        { "applied correction stays", true, true, true },
    };
    for (const auto& c : cases)
    {
        Session s;
        s.capture();
        s.analyse();
        if (c.aligned)
            A::button (*s.editor, "Aligned").triggerClick();
        if (c.apply)
            A::button (*s.editor, "Apply").triggerClick();
        // For the "original" case this holds at once, as no correction was switched on.
        pumpUntil ([&] { return s.processor.isCorrectionActive() == c.aligned; }, 2000);
        ASSERT_EQ (s.processor.isCorrectionActive(), c.aligned) << c.what;

        s.editor.reset();
        // Read with no message handled in between: the preview has to be off by the time the
        // window's destructor is done.
        EXPECT_EQ (s.processor.isCorrectionActive(), c.activeAfterClose) << c.what;
        EXPECT_EQ (s.processor.isApplied(), c.apply) << c.what;
    }
}

// Compares two windows on the same correction: one on a processor that got it from saved state and
// has no clips, one on the session that made it. Only the first opens the graph panel by itself.
TEST (Editor, AReopenedProjectOpensOnTheFiguresOfWhatPlays)
{
    Session s;
    s.capture();
    s.analyse();
    A::button (*s.editor, "Apply").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isApplied(); }));
    juce::MemoryBlock state;
    // Taken after Apply has been confirmed, so the state holds the correction.
    s.processor.getStateInformation (state);

    Processor reopened;
    reopened.setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_TRUE (pumpUntil ([&] { return ! reopened.getResults().empty(); }));
    // The captured clips are not part of the saved state, which is what makes this window differ
    // from the session's own.
    ASSERT_TRUE (reopened.getClips().empty());

    {
        std::unique_ptr<Editor> e (dynamic_cast<Editor*> (reopened.createEditorIfNeeded()));
        // Nobody has chosen a view yet: the window opened on the statistics by itself, and within
        // its usual height.
        EXPECT_TRUE (A::graphsVisible (*e));
        EXPECT_EQ (A::graphView (*e), 1);
        EXPECT_EQ (e->getHeight(), 380);

        // Once hidden by the user, the panel stays hidden while the window is open.
        e->handleViewsChoice (10);
        // The tick is the point of the check: the session still has results and no clips, and that
        // must not open the panel a second time.
        A::tick (*e);
        EXPECT_FALSE (A::graphsVisible (*e));
    }

    // A session with lanes shows its correction there: its window keeps the panel as it was.
    A::tick (*s.editor);
    EXPECT_FALSE (A::graphsVisible (*s.editor));
}

// The run belongs to the processor. It is held in the middle while the window closes, then
// released to show that it completes without one.
TEST (Editor, ClosingDuringAnalysisLeavesTheRunAlone)
{
    Session s;
    s.capture();
    // Keeps the run going for as long as the checks need; otherwise it might be over before the
    // window closes.
    s.hold = true;
    s.processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isAnalysing(); }));
    s.editor.reset();
    EXPECT_TRUE (s.processor.isAnalysing());
    // Still running is not enough: a cancel already requested would end the run only a moment
    // later.
    EXPECT_FALSE (ProcessorTestAccess::isCancelRequested (s.processor));
    s.hold = false;
    // Results for both targets prove that the run was completed and not cut short.
    ASSERT_TRUE (pumpUntil ([&] { return ! s.processor.isAnalysing() && ! s.processor.getResults().empty(); }));
    EXPECT_EQ (s.processor.getResults().size(), 2u);
}

TEST (Editor, PoorContrastThemeIsShownReadable)
{
    Session s;
    auto& e = *s.editor;
    // Background and text differ by only 9 in each channel (0x2a against 0x33). The window has to
    // keep the theme's background and replace the text colour.
    A::setThemeSource (e, [] (const char* key, juce::Colour fallback)
    {
        const juce::String k (key);
        return k == "col_main_bg2" ? juce::Colour (0xff2a2a2a) : k == "col_main_text2" ? juce::Colour (0xff333333) : fallback;
    });
    // The theme is read again on a tick, so the new source takes effect here.
    A::tick (e);
    EXPECT_EQ (A::background (e), juce::Colour (0xff2a2a2a));
    EXPECT_EQ (A::textColour (e), juce::Colours::white);

    // What is painted is the theme's background.
    const auto image = paintOf (e);
    // A spot with nothing but background. Alpha is set to full because only the colour is
    // compared.
    EXPECT_EQ (image.getPixelAt (600, 50).withAlpha (1.0f), juce::Colour (0xff2a2a2a));
}

// Feeds the painting code with input that breaks arithmetic: clips without samples or with one,
// values that are not finite, and an index outside the results. Most steps have no expectation of
// their own; coming through without a crash is the result.
TEST (Editor, BadInputPaintsWithoutHarm)
{
    Session s;
    auto& e = *s.editor;

    auto silent = clip ("silent", "A", 0.0, 1.0, 0.0f);
    // Made without samples and then given exactly one, the shortest audio that can still be drawn.
    auto tiny = clip ("tiny", "B", 0.5, 0.0);
    tiny->audio.setSize (1, 1);
    tiny->audio.setSample (0, 0, 0.3f);
    auto broken = clip ("broken", "C", 0.2, 1.0);
    // One NaN near the start and one infinity at 0.625 s, with ordinary noise around them, so a
    // column mixes valid and invalid samples.
    broken->audio.setSample (0, 10, std::nanf (""));
    broken->audio.setSample (0, 30000, -INFINITY);
    // No samples at all, in the same lane as the broken clip.
    auto empty = clip ("empty", "C", 2.0, 0.0);
    ProcessorTestAccess::setClips (s.processor, { silent, tiny, broken, empty });

    std::vector<AlignmentResult> results;
    // The order gives the indices the checks below expect: tiny 0, broken 1, silent 2.
    results.push_back (resultFor (tiny));
    results.push_back (resultFor (broken));
    results.back().points = { { 0.0, NAN }, { 0.5, INFINITY }, { 1.0, 0.001 } };
    results.back().correlation = { NAN, 0.5, INFINITY };
    // Three entries in each list, to keep them the same length, with zeros where a logarithm might
    // be taken and coherence values outside 0 to 1.
    results.back().after.frequency = { 10.0, 100.0, NAN };
    results.back().after.primary = { 1.0, NAN, 0.0 };
    results.back().after.target = { 0.0, 0.0, 0.0 };
    results.back().after.combined = { NAN, 1.0, 2.0 };
    results.back().after.phase = { 0.0, 10.0, NAN };
    results.back().after.coherence = { 0.5, 2.0, -1.0 };
    results.back().before = results.back().after;
    results.push_back (resultFor (silent, "Not enough shared speech."));
    ProcessorTestAccess::setResults (s.processor, std::move (results));
    A::tick (e);

    for (int view = 1; view <= 6; ++view)
    {
        e.handleViewsChoice (view);
        // An index beyond the three results has to come back as the last, 2, and a negative one as
        // 0. The correction happens by the time the window is painted, before a result is looked
        // up.
        A::setSelectedResult (e, 99);
        paintOf (e);
        EXPECT_EQ (A::selectedResult (e), 2) << view;
        A::setSelectedResult (e, -3);
        paintOf (e);
        EXPECT_EQ (A::selectedResult (e), 0) << view;
    }

    // The smallest window with the graph panel: the lanes keep their height; the panel below them
    // takes no clicks meant for the lanes.
    e.setSize (640, 360);
    EXPECT_EQ (A::waveArea (e).getHeight(), 96);
    // Taken before the press below the lanes, to show that the press did not move it.
    const auto anchor = A::dragAnchor (e);
    e.mouseDown (mouseAt (e, 300.0f, 250.0f));
    e.mouseWheelMove (mouseAt (e, 300.0f, 250.0f), wheel (0.0f, 1.0f));
    EXPECT_EQ (A::dragAnchor (e), anchor);
    paintOf (e);

    // The preview draws the rendered audio instead, and the one made from the broken clip carries
    // its NaN and infinity too.
    s.processor.audition (true);
    A::tick (e);
    e.handleViewsChoice (10);
    paintOf (e);
}

namespace
{
    /** The colour at the middle of a child control, as the window paints it. */
    juce::Colour middleOf (Editor& e, juce::Component& child)
    {
        const auto image = paintOf (e);
        const auto c = child.getBounds().getCentre();
        // Left of the text, where only the fill is.
        return image.getPixelAt (child.getX() + 4, c.getY());
    }
}

// Compares looks and not just states: the colour set on each button, and the pixels that are
// really painted. A button could be disabled and still look as if it could be pressed.
TEST (Editor, DisabledControlsLookDisabledAndWhatPlaysLooksChosen)
{
    Session s;
    auto& e = *s.editor;
    auto& apply = A::button (e, "Apply");
    auto& analyze = A::button (e, "Analyze");
    auto& original = A::button (e, "Original");
    auto& aligned = A::button (e, "Aligned");
    // Answers each key with its fallback, which gives the default theme to compare the window's
    // colours with.
    const auto theme = readTheme ([] (const char*, juce::Colour fallback) { return fallback; });
    const auto disabled = buttonLook (theme, true, false, false).background;
    // Makes sure the two looks can be told apart at all; if they were nearly alike, the
    // comparisons below would prove little.
    ASSERT_GT (std::abs (disabled.getPerceivedBrightness() - theme.applyButton.getPerceivedBrightness())
                   + std::abs (disabled.getSaturation() - theme.applyButton.getSaturation()), 0.2f)
        << "a disabled Apply must not look like an enabled one";

    // What differs from state to state. That Apply looks enabled follows from applyOn, so it needs
    // no field of its own.
    struct Expect { bool analyzeOn, applyOn; bool alignedChosen; };
    auto check = [&] (const char* state, Expect x)
    {
        SCOPED_TRACE (state);
        A::tick (e);
        EXPECT_EQ (analyze.isEnabled(), x.analyzeOn);
        EXPECT_EQ (apply.isEnabled(), x.applyOn);
        // The fill says it: Apply blue only while it can be pressed.
        EXPECT_EQ (apply.findColour (juce::TextButton::buttonColourId),
                   x.applyOn ? theme.applyButton : disabled);
        // Read from the painted image, because the colour set on a button is not yet what its
        // drawing code makes of it. A saturation above 0.4 tells the blue fill from the grey one.
        const auto applyFill = middleOf (e, apply);
        EXPECT_EQ (applyFill.getSaturation() > 0.4f, x.applyOn) << applyFill.toDisplayString (false);
        EXPECT_EQ (analyze.findColour (juce::TextButton::buttonColourId) == buttonLook (theme, false, false, false).background,
                   ! x.analyzeOn);
        // One of "Original" and "Aligned" is chosen: the one that plays.
        EXPECT_EQ (aligned.getToggleState(), x.alignedChosen);
        // The two toggles are opposite in each state, so the user can see at a glance which
        // version is heard.
        EXPECT_EQ (original.getToggleState(), ! x.alignedChosen);
        const auto chosenFill = middleOf (e, x.alignedChosen ? aligned : original);
        const auto otherFill = middleOf (e, x.alignedChosen ? original : aligned);
        EXPECT_GT (std::abs (chosenFill.getPerceivedBrightness() - otherFill.getPerceivedBrightness()), 0.15f)
            << chosenFill.toDisplayString (false) << " / " << otherFill.toDisplayString (false);
    };

    check ("nothing captured", { false, false, false });
    s.capture();
    check ("captured", { true, false, false });
    s.analyse();
    check ("analysed", { true, true, false });
    aligned.triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isCorrectionActive(); }));
    check ("aligned preview", { true, true, true });
    apply.triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isApplied(); })) << s.processor.getStatus();
    // Aligned stays chosen although it is disabled: the applied correction is what plays.
    check ("applied", { false, false, true });

    // Reopened with its correction: still applied, Apply still disabled and grey.
    juce::MemoryBlock state;
    s.processor.getStateInformation (state);
    // Declared before its window further down, so the window is destroyed first.
    Processor reopened;
    reopened.setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_TRUE (pumpUntil ([&] { return ! reopened.getResults().empty(); }));
    std::unique_ptr<Editor> r (dynamic_cast<Editor*> (reopened.createEditorIfNeeded()));
    A::tick (*r);
    EXPECT_FALSE (A::button (*r, "Apply").isEnabled());
    EXPECT_EQ (A::button (*r, "Apply").findColour (juce::TextButton::buttonColourId), disabled);
    // A reopened correction plays from the start, so Aligned is shown as chosen without a click.
    EXPECT_TRUE (A::button (*r, "Aligned").getToggleState());

    A::button (e, "Revert").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! s.processor.isApplied(); }));
    // The correction is off but its results remain: Apply can be pressed again, and Original is
    // chosen.
    check ("reverted", { true, true, false });

    // Only refused results: nothing to apply or to preview.
    ProcessorTestAccess::setAnalysisFunction (s.processor, [] (auto&, ClipPtr target, auto&, auto&, auto)
                                              { return resultFor (target, "Low-confidence timing; no correction applied."); });
    // A refused target still gives a result, one with an error text, so the wait in analyse() ends
    // as usual.
    s.analyse();
    check ("every target refused", { true, false, false });
    // Aligned needs at least one result without an error, since there would be nothing to hear
    // otherwise.
    EXPECT_FALSE (aligned.isEnabled());
}

// Writes the saved state by hand and not through a session, so each figure is known. It then goes
// the way a project takes when it is opened, through setStateInformation and the message loop.
TEST (Editor, AReopenedProjectShowsItsCorrectionAndItsFiguresWhereTheyPlay)
{
    // A correction of a 2 s take at 3 s, saved with its figures: the reopened window shows the
    // corrected take on the timeline in its lane, shaded where it deserves a listen, and every
    // view has its figures back.
    auto target = clip ("lav", "Lav", 3.0, 2.0);
    target->name = "lav.wav";
    AlignmentResult r = resultFor (target);
    r.accepted_by = "whitened-repaired";
    r.doubtful = { { 0.5, 1.0 } };
    r.before.frequency = r.after.frequency = { 100.0, 200.0, 400.0 };
    // The same three values for each list of both spectra, matching the three frequencies above,
    // so each graph has something to draw.
    for (auto* spectrum : { &r.before, &r.after })
        spectrum->primary = spectrum->target = spectrum->combined = spectrum->phase = spectrum->coherence = spectrum->difference = { 1.0, 0.5, 0.25 };
    r.correlation = { 0.1, 0.9, 0.2 };
    r.range = 0.02;
    // The state is written from a list of results, here with a single one.
    const std::vector<AlignmentResult> stored { r };
    juce::MemoryBlock blob;
    StateBlob::write (blob, { 20.0, false, 0 }, "Boom", &stored);

    Processor reopened;
    reopened.setStateInformation (blob.getData(), (int) blob.getSize());
    ASSERT_TRUE (pumpUntil ([&] { return ! reopened.getResults().empty(); }));
    ASSERT_TRUE (reopened.getClips().empty());

    std::unique_ptr<Editor> e (dynamic_cast<Editor*> (reopened.createEditorIfNeeded()));
    e->setSize (980, 540);
    A::tick (*e);
    EXPECT_EQ (A::lanes (*e), (std::vector<juce::String> { "Lav" }));
    // Computed from the restored correction alone: it starts at 3 s and lasts 2 s. The processor
    // has no clips that could supply these times.
    EXPECT_EQ (A::timeline (*e).contentStart, 3.0);
    EXPECT_NEAR (A::timeline (*e).contentEnd, 5.0, 1e-9);

    // The lane shows the corrected audio with its doubtful half second shaded: 3.5 to 4 s of
    // the 3 to 5 s view.
    e->handleViewsChoice (10);
    const auto image = paintOf (*e);
    const auto wave = A::waveArea (*e);
    // The same geometry the window draws with, for one lane and no scroll bars, so the test can
    // find the pixel of a given time.
    const LaneGeometry geometry (wave, 1, 1.0, false, false, 18);
    // Two pixels below the top of the lane, away from its middle where the waveform is drawn.
    const int y = (int) (geometry.laneTop (0, 0.0) + 2);
    auto shaded = [&] (double t)
    {
        // The shading is a warm tint, so red has to exceed blue clearly; on the plain lane it does
        // not.
        const auto px = image.getPixelAt ((int) geometry.timeToX (t, 3.0, 5.0), y);
        return px.getRed() > px.getBlue() + 20;
    };
    // The stretch from 0.5 to 1.0 s counts from the start of the take at 3 s, so it covers 3.5 to
    // 4 s. 3.75 lies inside, 3.25 before and 4.5 after it.
    EXPECT_TRUE (shaded (3.75));
    EXPECT_FALSE (shaded (3.25));
    EXPECT_FALSE (shaded (4.5));

    // Clicking the lane selects its result.
    e->mouseDown (mouseAt (*e, (float) geometry.timeToX (4.5, 3.0, 5.0), (float) y + 5.0f));
    EXPECT_EQ (A::selectedResult (*e), 0);

    // Every view draws its figures (the panel's accent), none says they are missing.
    for (int view : { 2, 3, 4, 5, 6 })
    {
        e->handleViewsChoice (view);
        const auto panelImage = paintOf (*e);
        // The layout function for the same size with the graphs open gives the rectangle to
        // search.
        const auto panel = layoutEditor (e->getWidth(), e->getHeight(), true).graphPanel;
        int accent = 0;
        for (int py = panel.getY(); py < panel.getBottom(); ++py)
            for (int px = panel.getX(); px < panel.getRight(); ++px)
            {
                const auto c = panelImage.getPixelAt (px, py);
                // Counts pixels whose green and blue both stand well above red, which leaves out
                // grey text and grid lines.
                accent += c.getGreen() > c.getRed() + 30 && c.getBlue() > c.getRed() + 20 ? 1 : 0;   // the accent's hue
            }
        EXPECT_GT (accent, 3) << "view " << view;
    }
}

// Records with the simulated host and compares the capture text and the painted lanes, first with
// a silent Reference and then with a sounding one. Further captures cover a Reference that stops
// or starts on the way.
TEST (Editor, ACaptureShowsItsLengthAndBothLevelsAndASilentReferenceAtOnce)
{
    Session s;
    test::SimulatedHost host (s.processor, 48000.0);
    // 20 * log10 (0.5) is -6.02, shown as -6.0 dBFS; the Reference noise of 0.25 used later gives
    // -12.04, shown as -12.0.
    host.target = test::noise (1, 48000 * 4, 0.5f, 31);   // peaks near -6 dBFS
    host.reference.setSize (1, 48000 * 4);
    host.reference.clear();                                // connected, but nothing on it
    ASSERT_TRUE (host.configure (1, 1, 512));
    auto& e = *s.editor;

    const struct
    {
        const char* what;
        bool referenceSounds;
        const char* says;
    } cases[] = {
        { "a silent Reference", false, "Reference silent: connect the other microphone's track to the \"Reference\" input" },
        { "both inputs sound", true, "input -6.0 dBFS" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.referenceSounds)
            host.reference = test::noise (1, 48000 * 4, 0.25f, 32);   // near -12 dBFS
        // Starts the capture here and stops it at the end of the round; the call does one or the
        // other depending on whether a capture runs.
        s.processor.capture (false);
        ASSERT_TRUE (pumpUntil ([&] { return s.processor.isCapturing(); })) << s.processor.getStatus();

        // A second of audio in ten ticks of the window's timer.
        for (int tick = 0; tick < 10; ++tick)
        {
            // Ten times 4800 samples at 48 kHz make exactly the 1.0 s that the text has to show.
            host.render (tick * 4800, 4800, 480);
            juce::Thread::sleep (40);
            A::tick (e);
        }
        // The lanes fill as the audio arrives: a second of the 4 s view, both inputs.
        {
            const auto image = paintOf (e);
            // Two lanes over 0 to 4 s, the span shown while a recording is shorter than that.
            const LaneGeometry geometry (A::waveArea (e), 2, 1.0, false, false, 18);
            // Counts the bright pixels of one lane between two times. Two rows at the top and
            // bottom are left out, so the lane's edges do not count as waveform.
            auto inkIn = [&] (int lane, double from, double to)
            {
                int n = 0;
                const int top = (int) geometry.laneTop (lane, 0.0) + 2, bottom = (int) (geometry.laneTop (lane, 0.0) + geometry.laneHeight) - 2;
                for (int x = (int) geometry.timeToX (from, 0.0, 4.0); x < (int) geometry.timeToX (to, 0.0, 4.0); ++x)
                    for (int y = top; y < bottom; ++y)
                        n += image.getPixelAt (x, y).getBrightness() > 0.5f ? 1 : 0;
                return n;
            };
            // Lane 0 is the Reference and lane 1 the track's input. The times keep 0.1 s away from
            // the recording's end at 1.0 s, so rounding to pixels cannot blur the result.
            EXPECT_GT (inkIn (1, 0.1, 0.9), 2000) << "the track's input";
            EXPECT_EQ (inkIn (0, 0.1, 0.9) > 1000, c.referenceSounds) << "the Reference " << inkIn (0, 0.1, 0.9);
            EXPECT_EQ (inkIn (1, 1.1, 3.9), 0) << "nothing yet where no audio has arrived";
        }

        // Ticks without new audio (a host's large blocks) keep what was shown.
        for (int idle = 0; idle < 3; ++idle)
        {
            // Asked before each idle tick and again after it: the length and the levels must not
            // fall back just because no block arrived since the last tick.
            EXPECT_TRUE (A::captureText (e).startsWith ("capturing 1.0 s  |  ")) << A::captureText (e);
            EXPECT_TRUE (A::captureText (e).contains (c.says)) << A::captureText (e);
            if (c.referenceSounds)
            {
                EXPECT_TRUE (A::captureText (e).contains ("Reference -12.0 dBFS")) << A::captureText (e);
            }
            A::tick (e);
        }

        // A Reference that has sounded and falls silent is a pause, not a missing connection.
        if (c.referenceSounds)
        {
            // From here on the Reference is silent, after a second in which it sounded. The text
            // has to give its level as -inf and not ask for a connection.
            host.reference.clear();
            for (int tick = 10; tick < 20; ++tick)
            {
                host.render (tick * 4800, 4800, 480);
                juce::Thread::sleep (40);
                A::tick (e);
            }
            EXPECT_TRUE (A::captureText (e).contains ("Reference -inf dBFS")) << A::captureText (e);
        }

        s.processor.capture (false);
        ASSERT_TRUE (pumpUntil ([&] { return ! s.processor.isCapturing(); }));
        A::tick (e);
        // The text belongs to a running capture, so it is empty after the first tick that finds
        // none.
        EXPECT_EQ (A::captureText (e), "");
    }

    // A Reference that is silent at first and then sounds is no longer said to need connecting.
    {
        host.reference.clear();
        // The capture stopped above is still being taken over as clips; the next one starts only
        // after that, so the two cannot mix.
        ASSERT_TRUE (pumpUntil ([&] { return s.processor.getClips().size() == 2; })) << "the last capture is adopted";
        s.processor.capture (false);
        ASSERT_TRUE (pumpUntil ([&] { return s.processor.isCapturing(); })) << s.processor.getStatus();
        // Made in advance, so the swap in the loop costs no time between two ticks.
        const auto late = test::noise (1, 48000 * 4, 0.25f, 33);
        for (int tick = 0; tick < 10; ++tick)
        {
            // The Reference is silent for ticks 0 to 4, half a second, and sounds from sample
            // 24000 on.
            if (tick == 5)
                host.reference = late;
            host.render (tick * 4800, 4800, 480);
            juce::Thread::sleep (40);
            A::tick (e);
            // The last tick before the change: the window must already have said that the
            // Reference is silent, or its later disappearance would prove nothing.
            if (tick == 4)
            {
                EXPECT_TRUE (A::captureText (e).contains ("Reference silent")) << A::captureText (e);
            }
        }
        EXPECT_TRUE (A::captureText (e).contains ("Reference -12.0 dBFS")) << A::captureText (e);
        s.processor.capture (false);
        ASSERT_TRUE (pumpUntil ([&] { return s.processor.getStatus().startsWith ("Captured"); })) << s.processor.getStatus();
    }

    // The host's name for this track stands beside the sidechain's label, in the lane and the list.
    s.processor.updateTrackProperties ({ "Boom", {} });
    ProcessorTestAccess::setClips (s.processor, { clip ("ref", "Lav", 0.0, 1.0), clip ("in", "Target", 0.0, 1.0) }, SourceMode::ara);
    s.processor.setPrimaryTrack ("Lav");
    A::tick (e);
    // The item carries the track's label, a middle dot and the host's name for the track. The dot
    // is written as its two UTF-8 bytes, so the result does not depend on the encoding of the
    // source file.
    EXPECT_EQ (A::box (e, 0).getItemText (1), juce::String (juce::CharPointer_UTF8 ("Target \xc2\xb7 Boom")));
    EXPECT_EQ (A::box (e, 0).getText(), "Lav");
    A::box (e, 0).setSelectedId (2);
    A::tick (e);   // a timer tick before the choice reaches the session must not undo it
    // Waits for any change away from "Lav" and not for "Target", so a wrong name, such as the text
    // shown in the list, is reported by the comparison below.
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.getPrimaryTrack() != "Lav"; }));
    EXPECT_EQ (s.processor.getPrimaryTrack(), "Target") << "the label is what is chosen, not the text shown";
}

// Follows a single recording through four lengths and compares the header, the time shown, the
// text and the line at the recording's end with the audio rendered so far.
TEST (Editor, ARunningCaptureShowsItsLengthAndTheLanesItRecords)
{
    Session s;
    test::SimulatedHost host (s.processor, 48000.0);
    host.target = test::noise (1, 48000 * 6, 0.5f, 51);
    host.reference = test::noise (1, 48000 * 6, 0.25f, 52);
    ASSERT_TRUE (host.configure (1, 1, 512));
    auto& e = *s.editor;
    A::tick (e);
    // The state before the capture, to show that the header and span checked below come from the
    // recording.
    EXPECT_EQ (A::waveformsHeader (e), "WAVEFORMS  |  0 tracks / 0 clips");
    EXPECT_EQ (A::shownTimeSpan (e), juce::Range<double> (0.0, 4.0));

    s.processor.capture (false);
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.isCapturing(); })) << s.processor.getStatus();

    // The lanes span the recording, at least the 4 s of an empty timeline: the time under their
    // right edge is the capture's length once it passes 4 s.
    const struct { int tenths; double shownEnd; } moments[] = { { 10, 4.0 }, { 38, 4.0 }, { 46, 4.6 }, { 55, 5.5 } };
    // Kept across the moments, so the audio goes on without a gap: 10 ticks, then 28, 8 and 9
    // more. The 55 in all use 5.5 s of the 6 s buffers.
    int rendered = 0;
    for (const auto& m : moments)
    {
        SCOPED_TRACE (m.tenths);
        for (; rendered < m.tenths; ++rendered)
        {
            host.render (rendered * 4800, 4800, 480);
            juce::Thread::sleep (20);
            A::tick (e);
        }
        EXPECT_EQ (A::waveformsHeader (e), "WAVEFORMS  |  2 tracks") << "the Reference and the track's input, recording";
        EXPECT_EQ (A::shownTimeSpan (e).getStart(), 0.0);
        // The end shown may be off by a little over 0.01 s.
        EXPECT_NEAR (A::shownTimeSpan (e).getEnd(), m.shownEnd, 0.011);
        EXPECT_TRUE (A::captureText (e).startsWith ("capturing " + juce::String (m.tenths / 10.0, 1) + " s")) << A::captureText (e);

        // The lanes' line stands where the recording has reached, on the lanes' own time.
        const auto image = paintOf (e);
        const LaneGeometry geometry (A::waveArea (e), 2, 1.0, false, false, 18);
        // Near the top of the first lane, where the line passes but the noise does not reach, so a
        // bright pixel can only be the line.
        const int aboveTheWaveform = (int) geometry.laneTop (0, 0.0) + 3;
        auto lineAt = [&] (double t)
        {
            // Uses the end shown at this moment as the right edge. The column on each side is
            // looked at too, since the line may be rounded to a neighbour.
            const int x = (int) geometry.timeToX (t, 0.0, m.shownEnd);
            int n = 0;
            for (int dx = -1; dx <= 1; ++dx)
                n += image.getPixelAt (x + dx, aboveTheWaveform).getBrightness() > 0.3f ? 1 : 0;   // the panel: 0.15
            return n > 0;
        };
        EXPECT_TRUE (lineAt (m.tenths / 10.0)) << "at the recording's end";
        // Half the recorded length, 2.3 s at 46 ticks: a line there would mean that it does not
        // follow the recording.
        EXPECT_FALSE (lineAt (m.tenths / 20.0)) << "nowhere before it";
    }

    s.processor.capture (false);
    // Stopping ends the recording but the clips arrive through the message loop, one for each
    // input.
    ASSERT_TRUE (pumpUntil ([&] { return s.processor.getClips().size() == 2; })) << s.processor.getStatus();
    A::tick (e);
    EXPECT_EQ (A::waveformsHeader (e), "WAVEFORMS  |  2 tracks / 2 clips");
    // With no capture running, the time shown is the timeline's own view again.
    EXPECT_EQ (A::shownTimeSpan (e), juce::Range<double> (A::timeline (e).viewStart, A::timeline (e).viewEnd));
    EXPECT_GE (A::shownTimeSpan (e).getEnd(), 5.5 - 0.011) << "the captured clips fit the view";
}
