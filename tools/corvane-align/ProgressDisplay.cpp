#include "ProgressDisplay.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace crv::align
{

namespace
{
    // Shares of one target's run: tracking, rendering, then measuring the result.
    constexpr double trackingEnd = 0.6, renderingEnd = 0.95;

    // "Tracking speech 1.20 / 8.00 s" -> 0.15
    double partDone (const juce::String& label, const juce::String& stage)
    {
        const auto numbers = label.fromFirstOccurrenceOf (stage, false, false);
        const double done = numbers.upToFirstOccurrenceOf ("/", false, false).trim().getDoubleValue();
        const double total = numbers.fromFirstOccurrenceOf ("/", false, false).trim().getDoubleValue();
        return total > 0.0 ? juce::jlimit (0.0, 1.0, done / total) : 0.0;
    }

    // "Tracking speech 1.20 / 8.00 s" -> "Tracking speech"
    juce::String stageOf (const juce::String& label)
    {
        return label.initialSectionNotContaining ("0123456789").trimEnd();
    }

    int terminalWidth()
    {
        winsize size {};
        if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
            return size.ws_col;
        return 80;
    }

    void write (const juce::String& text)
    {
        std::fputs (text.toRawUTF8(), stderr);
        std::fflush (stderr);
    }
}

ProgressDisplay::ProgressDisplay (Style s) : style (s) {}

ProgressDisplay::Style ProgressDisplay::styleFor (bool quiet)
{
    if (quiet)
        return Style::silent;
    return ::isatty (STDERR_FILENO) ? Style::bar : Style::lines;
}

double ProgressDisplay::fractionFor (const juce::String& label, double previous)
{
    if (label.startsWith ("Tracking speech"))
        return trackingEnd * partDone (label, "Tracking speech");
    if (label.startsWith ("Rendering"))
        return trackingEnd + (renderingEnd - trackingEnd) * partDone (label, "Rendering");
    if (label.startsWith ("Measuring rendered output"))
        return renderingEnd;
    return previous;
}

void ProgressDisplay::startTarget (int index, int count, const juce::String& name)
{
    prefix = "[" + juce::String (index + 1) + "/" + juce::String (count) + "] " + name;
    label = "Reading";
    fraction = 0.0;
    draw (true);
}

void ProgressDisplay::update (const juce::String& newLabel)
{
    if (style != Style::bar)
        return;

    fraction = fractionFor (newLabel, fraction);
    // The transform label comes thousands of times and says less than the stage it is part of.
    if (newLabel == "FFT" && label != "Reading")
        return;

    // A new stage is always shown; within one, redraws are spaced out.
    const bool newStage = stageOf (newLabel) != stageOf (label);
    label = newLabel;
    draw (newStage);
}

void ProgressDisplay::draw (bool force)
{
    if (style != Style::bar)
        return;

    // Redrawing on every label would cost more than the analysis between two of them.
    const auto now = juce::Time::getMillisecondCounter();
    if (! force && now - lastDraw < 100)
        return;
    lastDraw = now;

    constexpr int barWidth = 20;
    const int filled = juce::roundToInt (fraction * barWidth);
    const auto bar = "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "]";
    auto line = prefix + " " + bar + " " + juce::String (juce::roundToInt (fraction * 100.0)).paddedLeft (' ', 3) + "% " + label;

    const int width = terminalWidth() - 1;
    if (line.length() > width)
        line = line.substring (0, width);

    write ("\r" + line + "\x1b[K");
    lineOpen = true;
}

void ProgressDisplay::finishTarget (const juce::String& summary)
{
    if (style == Style::silent)
        return;
    clear();
    write (summary + "\n");
}

void ProgressDisplay::clear()
{
    if (lineOpen)
        write ("\r\x1b[K");
    lineOpen = false;
}

} // namespace crv::align
