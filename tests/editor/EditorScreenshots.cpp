// Renders the plug-in window in the states a user meets into PNG files, for a person to look at:
//   corvane_editor_screenshots OUTPUT_FOLDER
// Real speech is captured through the Reference sidechain of a simulated host and analysed by
// the real engine. Exit status 0 when every picture was written.

#include "Editor.h"
#include "EditorTestAccess.h"
#include "ProcessorTestAccess.h"
#include "SimulatedHost.h"
#include "TestAudio.h"
#include "X11ErrorGuard.h"

#include <functional>
#include <iostream>

using namespace crv;
using A = crv::EditorTestAccess;

namespace
{

// Set once in main before the first picture; save builds its file names on it.
juce::File outputFolder;
// Counts the pictures that could not be written and the marked analyses that gave no result. The
// run goes on after either, and main turns a count above zero into exit status 1.
int failures = 0;

// Takes one picture: the window is drawn into an image of its own size, so the size of a picture
// follows the last setSize. A file that cannot be opened or written adds to failures, and the
// pictures after it are still tried.
void save (Editor& editor, const juce::String& name)
{
    // The window takes over the processor's state on a tick. Without this one the picture could
    // show buttons, lanes and a status from before the last change.
    A::tick (editor);
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds());
    const auto file = outputFolder.getChildFile (name + ".png");
    // juce::FileOutputStream continues at the end of an existing file, so a picture left by an
    // earlier run has to go first, or the new data would land behind the old.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    // openedOk stands first, so nothing is encoded into a stream that did not open.
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
    {
        std::cerr << "could not write " << file.getFullPathName() << "\n";
        ++failures;
        return;
    }
    std::cout << file.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight() << ")\n";
}

/** A processor that captured 2.6 s of speech on the sidechain and the same speech 2 ms later,
    quieter and with noise of its own, on its input. */
struct CapturedSpeech
{
    // Does the whole capture, from reading the speech to waiting for the clips. It reports no
    // failure itself: main looks at the number of clips afterwards.
    CapturedSpeech()
    {
        double rate = 0.0;
        const auto speech = test::readWav (test::testData ("speech/xmas.wav"), &rate);
        // One second's worth of samples is both the silent lead before the speech and, in the
        // buffer size below, the tail behind it.
        const int start = (int) rate, length = speech.getNumSamples();

        test::SimulatedHost host (processor, rate);
        host.reference.setSize (1, start + length + (int) rate);
        host.reference.clear();
        host.reference.copyFrom (0, start, speech, 0, 0, length);
        // The delay is cut to whole samples: at 48 kHz 0.002 * 48000 gives 96. The target is made
        // from the finished reference, so both hold the speech at known places.
        host.target = test::delayed (host.reference, (int) (0.002 * rate), 0.7f);
        host.target.addFrom (0, 0, test::noise (1, host.target.getNumSamples(), 0.004f, 21), 0, 0, host.target.getNumSamples());
        host.configure (1, 1, 512);

        // The same call starts and stops a capture, depending on whether one is running. Only the
        // samples from start on, for the length of the speech, are rendered between the two calls;
        // the silent lead is skipped.
        processor.capture (false);
        host.render (start, length, 512);
        processor.capture (false);
        // The clips appear only while messages are handled, so the constructor pumps the loop
        // until they are there.
        test::pumpUntil ([&] { return ! processor.getClips().empty(); });
    }

    // Runs whatever analysis function is installed and waits for it on the message loop. Both
    // conditions matter: a run that ended without results is not a success, and the call then
    // returns false when the limit is reached.
    bool analyse()
    {
        processor.analyze();
        return test::pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }, 300000);
    }

    /** Reverts and analyses again with the real engine, its result then changed by mark (what
        the engine gives only for harder recordings than this one). */
    bool analyseMarked (std::function<void (AlignmentResult&)> mark)
    {
        // An earlier picture may have left its correction applied, a state in which the window
        // offers no Analyze, so it is taken back before the new run.
        processor.revert();
        // The processor calls this function later and keeps it after this method has returned,
        // hence mark is captured by value. The function stays installed for later runs until
        // another one replaces it.
        ProcessorTestAccess::setAnalysisFunction (processor, [mark] (auto& clips, ClipPtr target, auto& settings, auto& cancel, auto progress)
        {
            // The engine runs first because mark may rework its output: the rebuilt curve further
            // down is thinned from the points found here.
            auto r = runAnalysis (clips, target, settings, cancel, progress);
            mark (r);
            return r;
        });
        return analyse();
    }

    // Shared by the blocks of main one after another, so an applied correction or a new result
    // carries over into the pictures that follow.
    Processor processor;
};

// The caller owns the window. JUCE hands back the existing editor while one is open, so the
// previous window of the same processor must be gone before this is called again; the blocks in
// main see to that with their scopes.
std::unique_ptr<Editor> openEditor (Processor& p)
{
    return std::unique_ptr<Editor> (dynamic_cast<Editor*> (p.createEditorIfNeeded()));
}

} // namespace

// The blocks build on each other: capture, analysis, preview, applied state, then marked results.
// A failed capture or first analysis ends the run at once, since the later pictures need it, while
// later failures are only counted.
int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: corvane_editor_screenshots OUTPUT_FOLDER\n";
        return 2;
    }

    test::ignoreHarmlessX11Errors();
    // Declared before the processors and windows, so it is destroyed after them and the message
    // loop they rely on outlives them.
    juce::ScopedJuceInitialiser_GUI framework;
    // A relative argument is resolved against the working directory; getChildFile takes an
    // absolute path as it is.
    outputFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    outputFolder.createDirectory();

    {
        Processor processor;
        auto editor = openEditor (processor);
        save (*editor, "01-no-clips");
    }

    CapturedSpeech session;
    // One clip for the Reference and one for the track's input; with fewer there is nothing to
    // align.
    if (session.processor.getClips().size() != 2)
    {
        std::cerr << "the sidechain capture failed: " << session.processor.getStatus() << "\n";
        return 1;
    }

    {
        auto editor = openEditor (session.processor);
        save (*editor, "02-two-lanes-of-speech");

        std::atomic<bool> hold { true };
        // Stands in front of the real engine: it reports one progress text, waits until the
        // picture is taken or the run is cancelled, and then analyses as usual, so the results
        // serve the pictures below.
        ProcessorTestAccess::setAnalysisFunction (session.processor, [&hold] (auto& clips, ClipPtr target, auto& settings, auto& cancel, auto progress)
        {
            progress ("Tracking speech 1.20 / 2.63 s");
            while (hold && ! cancel)
                juce::Thread::sleep (5);
            return runAnalysis (clips, target, settings, cancel, progress);
        });
        session.processor.analyze();
        // The progress text reaches the status, which shows that the run is inside the wait. The
        // loop then runs another 300 ms, so the window is drawn well into the analysis.
        test::pumpUntil ([&] { return session.processor.getStatus().contains ("Tracking"); });
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
        save (*editor, "03-analysing");
        hold = false;
        test::pumpUntil ([&] { return ! session.processor.isAnalysing() && ! session.processor.getResults().empty(); }, 300000);
    }

    if (session.processor.getResults().empty() && ! session.analyse())
    {
        std::cerr << "the analysis failed: " << session.processor.getStatus() << "\n";
        return 1;
    }

    {
        auto editor = openEditor (session.processor);
        // In the order of the Views menu, whose ids start at 1, hence the index view - 1. View 2
        // gives "04-analysed-2-delay-curve".
        const char* names[] = { "statistics", "delay-curve", "spectrum", "phase-coherence", "correlation", "comb-filter" };
        for (int view = 1; view <= 6; ++view)
        {
            editor->handleViewsChoice (view);
            save (*editor, "04-analysed-" + juce::String (view) + "-" + names[view - 1]);
        }

        editor->handleViewsChoice (10);
        // triggerClick only posts the click. The correction becomes active when the loop handles
        // it, so the picture has to wait for that.
        A::button (*editor, "Aligned").triggerClick();
        test::pumpUntil ([&] { return session.processor.isCorrectionActive(); });
        save (*editor, "05-aligned-preview");
        // Back to the original, so the zoomed picture shows the captured audio and not the
        // preview.
        A::button (*editor, "Original").triggerClick();
        test::pumpUntil ([&] { return ! session.processor.isCorrectionActive(); });

        // Zoomed into the middle of the dialogue with the lanes enlarged: both scroll bars.
        auto wheelAt = [&] (juce::ModifierKeys mods, float dy)
        {
            // The point has to lie on the lanes, because the wheel does nothing outside the
            // waveform panel.
            const juce::Point<float> p (500.0f, 200.0f);
            const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), p, mods, 1.0f, 0.0f, 0.0f,
                                          0.0f, 0.0f, editor.get(), editor.get(), juce::Time(), p, juce::Time(), 1, false);
            editor->mouseWheelMove (event, juce::MouseWheelDetails { 0.0f, dy, false, false, false });
        };
        // Two plain turns narrow the time shown; the turn with Ctrl enlarges the lanes. Only both
        // together bring up both scroll bars.
        wheelAt ({}, 0.4f);
        wheelAt ({}, 0.4f);
        wheelAt (juce::ModifierKeys::ctrlModifier, 0.15f);
        save (*editor, "06-zoomed");
    }

    {
        auto editor = openEditor (session.processor);
        // Background and text differ by just 16 in each channel (0xd8 against 0xc8 in red), so the
        // picture shows what the window makes of a theme that cannot be read as given. Other keys
        // keep their fallback.
        A::setThemeSource (*editor, [] (const char* key, juce::Colour fallback)
        {
            const juce::String k (key);
            if (k == "col_main_bg2") return juce::Colour (0xffd8d4cc);
            if (k == "col_main_text2") return juce::Colour (0xffc8c4bc);
            if (k == "col_main_editbk") return juce::Colour (0xffe6e2da);
            if (k == "genlist_selbg") return juce::Colour (0xffc0ccd8);
            if (k == "col_tr2_peaks") return juce::Colour (0xffd0c8c0);
            return fallback;
        });
        editor->handleViewsChoice (2);
        save (*editor, "07-poor-contrast-theme");
    }

    {
        auto editor = openEditor (session.processor);
        editor->handleViewsChoice (2);
        // The smallest and, below, the largest size the window's constrainer allows.
        editor->setSize (640, 360);
        save (*editor, "08-smallest-with-graphs");
        editor->setSize (2200, 1600);
        save (*editor, "09-largest-with-graphs");
    }

    {
        // Applied, saved with the project and reopened in a fresh instance: no lanes, but the
        // correction's figures, its curve and a status that says it plays.
        session.processor.apply();
        juce::MemoryBlock state;
        session.processor.getStateInformation (state);
        Processor reopened;
        reopened.setStateInformation (state.getData(), (int) state.getSize());
        // The correction comes back through the message loop, not within setStateInformation, so
        // the window is opened only once the results are there.
        test::pumpUntil ([&] { return ! reopened.getResults().empty(); });
        auto editor = openEditor (reopened);
        editor->handleViewsChoice (1);
        save (*editor, "10-reopened-project-statistics");
        editor->handleViewsChoice (2);
        save (*editor, "11-reopened-project-delay-curve");
        editor->handleViewsChoice (3);
        save (*editor, "12-reopened-project-spectrum");
        editor->handleViewsChoice (10);
        save (*editor, "13-reopened-project-lanes");
    }

    {
        // The real analysis, its result marked where it deserves a listen (the engine that finds
        // such stretches lands separately): the lanes, the delay view and the statistics row.
        if (! session.analyseMarked ([] (AlignmentResult& r)
            {
                // Seconds from the start of the take, not timeline positions.
                r.doubtful = { { 0.9, 1.5 }, { 2.1, 2.4 } };   // within the 2.6 s take
                r.comb_take_before = 24.6;
                r.comb_take_after = 6.2;
            }))
            ++failures;
        // Reached even when the marked analysis failed: the pictures are still taken and the
        // failure is already counted.
        auto editor = openEditor (session.processor);
        editor->handleViewsChoice (1);
        save (*editor, "14-doubtful-statistics");
        editor->handleViewsChoice (2);
        save (*editor, "15-doubtful-delay-curve");
        editor->setSize (640, 360);
        save (*editor, "16-smallest-with-delay-curve");
        A::button (*editor, "Aligned").triggerClick();
        test::pumpUntil ([&] { return session.processor.isCorrectionActive(); });
        // The size a new window opens with, after the smallest one used for the picture before.
        editor->setSize (980, 380);
        editor->handleViewsChoice (10);
        save (*editor, "17-aligned-chosen-doubtful-lanes");
        session.processor.apply();
        save (*editor, "18-applied-apply-disabled");
    }

    {
        // A curve the second look rebuilt: its points a window apart where it found evidence, a
        // second without evidence, stretches marked for a listen; statistics, delay view and
        // lanes at a usual size and at the smallest.
        if (! session.analyseMarked ([] (AlignmentResult& r)
            {
                std::vector<DelayPoint> windows;
                double next = 0.0;
                // Keeps a point only when 0.34 s have passed since the last one kept, and none
                // between 1.0 and 1.7 s. Points every 0.1 s would leave 0.0, 0.4 and 0.8, then
                // nothing before 1.7.
                for (const auto& p : r.points)
                    if (p.time >= next && ! (p.time > 1.0 && p.time < 1.7))
                    {
                        windows.push_back (p);
                        // Counted from the point just kept and not on a fixed grid, so kept points
                        // are never closer than 0.34 s.
                        next = p.time + 0.34;
                    }
                r.points = windows;
                r.accepted_by = "whitened-repaired";
                r.confidence = 48.3;
                // The first stretch lies inside the gap cut above, so the view shows a mark where
                // the curve has no points.
                r.doubtful = { { 1.05, 1.65 }, { 2.1, 2.3 } };
                r.comb_take_before = 24.6;
                r.comb_take_after = 7.9;
            }))
            ++failures;
        auto editor = openEditor (session.processor);
        editor->setSize (1100, 640);
        editor->handleViewsChoice (1);
        save (*editor, "21-rebuilt-statistics");
        editor->handleViewsChoice (2);
        save (*editor, "22-rebuilt-delay-curve");
        editor->setSize (640, 360);
        save (*editor, "23-rebuilt-smallest-delay-curve");
        editor->handleViewsChoice (1);
        save (*editor, "24-rebuilt-smallest-statistics");
        editor->handleViewsChoice (10);
        save (*editor, "25-rebuilt-smallest-lanes");
        editor->setSize (1100, 640);
        save (*editor, "26-rebuilt-lanes");
    }

    {
        // A sidechain capture as it records: first with nothing on the Reference, then with it.
        Processor processor;
        test::SimulatedHost host (processor, 48000.0);
        // Six seconds of noise cover the 47 ticks rendered below, which use 4.7 s.
        host.target = test::noise (1, 48000 * 6, 0.3f, 41);
        host.reference.setSize (1, 48000 * 6);
        host.reference.clear();
        host.configure (1, 1, 512);
        auto editor = openEditor (processor);
        processor.capture (false);
        test::pumpUntil ([&] { return processor.isCapturing(); });
        // Each tick renders 4800 samples, 0.1 s, in blocks of 480. Ten ticks make the first
        // second, with the Reference silent throughout.
        for (int tick = 0; tick < 10; ++tick)
        {
            host.render (tick * 4800, 4800, 480);
            juce::Thread::sleep (40);
            A::tick (*editor);
        }
        save (*editor, "19-capturing-silent-reference");
        // Swapped for a buffer of the same length while the capture runs. Rendering goes on at
        // sample 48000, so the Reference sounds from 1.0 s on.
        host.reference = test::noise (1, 48000 * 6, 0.1f, 42);
        for (int tick = 10; tick < 25; ++tick)
        {
            host.render (tick * 4800, 4800, 480);
            juce::Thread::sleep (40);
            A::tick (*editor);
        }
        save (*editor, "20-capturing-levels");
        // Carries the capture to 4.7 s, beyond the 4 s that an empty timeline shows.
        for (int tick = 25; tick < 47; ++tick)
        {
            host.render (tick * 4800, 4800, 480);
            juce::Thread::sleep (40);
            A::tick (*editor);
        }
        save (*editor, "27-capturing-past-4-s");
        editor->setSize (640, 360);
        save (*editor, "28-capturing-smallest");
        processor.capture (false);
    }

    return failures == 0 ? 0 : 1;
}
