// The plug-in's window through the framework's VST3 hosting, in a real X window under Xvfb: it
// opens at its size, follows the host's resizing, survives closing while an analysis runs, and
// closing it ends an "Aligned" preview that was never applied. The window is driven with real
// pointer clicks (XTest), as a user would.

#include "PluginHost.h"
#include "SimulatedHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using crv::test::PluginHost;

namespace
{

void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

/** Our own connection to the X server, for clicks and for reading back the screen. */
struct Screen
{
    Screen() : display (XOpenDisplay (nullptr)) {}
    ~Screen() { if (display != nullptr) XCloseDisplay (display); }

    void click (juce::Point<int> at)
    {
        XTestFakeMotionEvent (display, -1, at.x, at.y, CurrentTime);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XFlush (display);
        pump (150);
    }

    juce::Colour pixel (juce::Point<int> at)
    {
        XImage* image = XGetImage (display, DefaultRootWindow (display), at.x, at.y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return {};
        const auto value = XGetPixel (image, 0, 0);
        XDestroyImage (image);
        return juce::Colour ((juce::uint8) ((value >> 16) & 0xff), (juce::uint8) ((value >> 8) & 0xff), (juce::uint8) (value & 0xff));
    }

    Display* display;
};

/** The hosted plug-in on a timeline with speech on the sidechain and the same speech 2 ms later
    on its input, and its window on the screen. */
struct HostedSession
{
    HostedSession()
    {
        plugin = PluginHost::createInstance (44100.0, 512);
        if (plugin == nullptr)
            return;

        double rate = 0.0;
        const auto speech = crv::test::readWav (crv::test::testData ("speech/xmas.wav"), &rate);
        start = (int) rate;
        length = speech.getNumSamples();
        host = std::make_unique<crv::test::SimulatedHost> (*plugin, rate);
        host->reference.setSize (1, start + length + (int) rate);
        host->reference.clear();
        host->reference.copyFrom (0, start, speech, 0, 0, length);
        host->target = crv::test::delayed (host->reference, 88, 0.7f);
        host->target.addFrom (0, 0, crv::test::noise (1, host->target.getNumSamples(), 0.002f, 21), 0, 0, host->target.getNumSamples());
        EXPECT_TRUE (host->configure (1, 1, 512));
    }

    ~HostedSession()
    {
        closeWindow();
        host.reset();
        plugin.reset();
    }

    void openWindow()
    {
        window.reset (plugin->createEditorIfNeeded());
        ASSERT_NE (window, nullptr);
        window->setTopLeftPosition (0, 0);
        window->addToDesktop (0);
        window->setVisible (true);
        pump (400);
    }

    void closeWindow()
    {
        window.reset();
        pump (100);
    }

    /** A point of the plug-in's window on the screen. */
    juce::Point<int> at (int x, int y) const { return window->getScreenPosition() + juce::Point<int> (x, y); }
    juce::Point<int> fromBottomRight (int dx, int dy) const { return at (window->getWidth() - dx, window->getHeight() - dy); }

    /** Whether playing the captured stretch now changes the input (a correction is heard). */
    bool correctionHeard()
    {
        const auto output = host->render (start, length, 512);
        for (int i = 0; i < length; ++i)
            if (std::abs (output.getSample (0, i) - host->target.getSample (0, start + i)) > 1.0e-6f)
                return true;
        return false;
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<crv::test::SimulatedHost> host;
    std::unique_ptr<juce::AudioProcessorEditor> window;
    Screen screen;
    int start = 0, length = 0;
};

const juce::Colour windowBackground (0xff20262b);

} // namespace

TEST (PluginEditor, OpensAndFollowsTheHostsResizing)
{
    HostedSession s;
    ASSERT_NE (s.plugin, nullptr);
    ASSERT_NE (s.screen.display, nullptr) << "no X display";
    EXPECT_TRUE (s.plugin->hasEditor());

    s.openWindow();
    EXPECT_EQ (s.window->getWidth(), 980);
    EXPECT_EQ (s.window->getHeight(), 380);
    // The plug-in painted its own window: its background beside the title.
    EXPECT_EQ (s.screen.pixel (s.at (700, 52)), windowBackground);
    EXPECT_NE (s.screen.pixel (s.at (1150, 500)), windowBackground);

    s.window->setSize (1200, 560);
    pump (500);
    EXPECT_EQ (s.window->getWidth(), 1200);
    EXPECT_EQ (s.window->getHeight(), 560);
    EXPECT_EQ (s.screen.pixel (s.at (1194, 300)), windowBackground) << "the plug-in did not fill the larger window";
    EXPECT_EQ (s.screen.pixel (s.at (1150, 548)), windowBackground);
}

TEST (PluginEditor, ClosingDuringAnalysisAndClosingAnUnappliedPreview)
{
    HostedSession s;
    ASSERT_NE (s.plugin, nullptr);
    ASSERT_NE (s.screen.display, nullptr) << "no X display";
    s.openWindow();

    // Capture: press "Capture", play the dialogue, press "Stop capture".
    s.screen.click (s.at (980 - 284 + 45, 28));
    s.host->render (s.start, s.length, 512);
    s.screen.click (s.at (980 - 284 + 45, 28));
    pump (400);

    // "Analyze", then close the window while the engine runs.
    s.screen.click (s.fromBottomRight (258 - 58, 62 - 14));
    pump (100);
    s.closeWindow();
    EXPECT_FALSE (s.correctionHeard());

    // A new window; "Aligned" becomes possible once the analysis has finished.
    s.openWindow();
    bool previewing = false;
    for (int attempt = 0; attempt < 600 && ! previewing; ++attempt)
    {
        s.screen.click (s.at (100 + 41, s.window->getHeight() - 62 + 14));
        previewing = s.correctionHeard();
    }
    ASSERT_TRUE (previewing) << "the aligned preview was never heard";

    // Closing the window ends the preview: the input plays unchanged again.
    s.closeWindow();
    EXPECT_FALSE (s.correctionHeard());

    // An applied correction is not the window's to undo.
    s.openWindow();
    s.screen.click (s.fromBottomRight (136 - 62, 62 - 14));   // "Apply"
    pump (200);
    EXPECT_TRUE (s.correctionHeard());
    s.closeWindow();
    EXPECT_TRUE (s.correctionHeard());
}
