// Cost of one repaint of the plug-in window (the whole editor with its controls, painted into a
// software image), 980 x 540, four lanes of 10-minute 48 kHz stereo clips of noise:
//   first      the first paint, which reduces every clip to its columns
//   idle       a repaint with nothing changed (the window repaints like this 20 times a second)
//   zoom-step  a repaint right after one wheel step of zoom (in and out by turns)
// Each figure is the median of its repaints (first: of three fresh windows).
//
// Usage: bench_editor_paint [--help]. Run it with an X display (xvfb-run on a server).
// Exit codes: 0 measured, 1 nothing was drawn.

#include "Editor.h"
#include "ProcessorTestAccess.h"
#include "TestAudio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace crv;

namespace
{

const char* const buildType = CORVANE_BUILD_TYPE;

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

double paintMs (Editor& editor, juce::Image& image)
{
    juce::Graphics g (image);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    editor.paintEntireComponent (g, true);
    return juce::Time::getMillisecondCounterHiRes() - start;
}

juce::MouseEvent at (Editor& editor, float x, float y)
{
    const juce::Point<float> p (x, y);
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &editor, &editor, juce::Time(), p, juce::Time(), 1, false);
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::puts ("usage: bench_editor_paint   (needs an X display)");
        return 0;
    }

    juce::ScopedJuceInitialiser_GUI framework;
    constexpr double rate = 48000.0;
    constexpr int samples = (int) (600 * rate);

    std::vector<ClipPtr> clips;
    for (int lane = 0; lane < 4; ++lane)
    {
        auto clip = test::makeClip (test::noise (2, samples, 0.5f, lane + 1), rate, 0.25 * lane, "Mic " + juce::String (lane + 1));
        clip->id = "clip-" + juce::String (lane);
        clips.push_back (clip);
    }

    Processor processor;
    ProcessorTestAccess::setClips (processor, clips);
    juce::Image image (juce::Image::ARGB, 980, 540, true, juce::SoftwareImageType());

    std::vector<double> first, idle, zoom;
    for (int window = 0; window < 3; ++window)
    {
        std::unique_ptr<Editor> editor (dynamic_cast<Editor*> (processor.createEditorIfNeeded()));
        editor->setSize (980, 540);
        first.push_back (paintMs (*editor, image));

        if (window == 0)
        {
            for (int i = 0; i < 60; ++i)
                idle.push_back (paintMs (*editor, image));

            // One step of a wheel: the framework's unit on Linux is 50/256 per click.
            for (int i = 0; i < 40; ++i)
            {
                const juce::MouseWheelDetails wheel { 0.0f, (i % 2 == 0 ? 1.0f : -1.0f) * 50.0f / 256.0f, false, false, false };
                editor->mouseWheelMove (at (*editor, 500.0f, 250.0f), wheel);
                zoom.push_back (paintMs (*editor, image));
            }
        }
        editor.reset();
    }

    const bool drawn = image.getPixelAt (500, 250) != image.getPixelAt (970, 530);
    std::printf ("# build %s, window 980 x 540, 4 lanes of 600 s stereo at %.0f Hz\n", buildType, rate);
    std::printf ("editor/paint/first: %.2f ms\n", median (first));
    std::printf ("editor/paint/idle: %.3f ms\n", median (idle));
    std::printf ("editor/paint/zoom-step: %.3f ms\n", median (zoom));
    return drawn ? 0 : 1;
}
