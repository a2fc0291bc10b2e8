/*
 * Turns the engine's text labels into a fraction and a readable stage per target, and writes them
 * to standard error. startTarget adds an entry to running, update changes it, and finishTarget
 * removes it and prints the summary in its place. In the bar style the entries form one block at
 * the bottom of the terminal; linesShown remembers its height so that eraseBlock can remove it
 * before the next write. The public functions that touch this state take the lock, and the private
 * helpers expect it to be held already.
 */
#include "ProgressDisplay.h"

#include "Platform.h"

#include <algorithm>
#include <cstdio>

namespace crv::align
{

namespace
{
    // Shares of one target's run: tracking, rendering, then measuring the result.
    constexpr double trackingEnd = 0.6, renderingEnd = 0.95;

    // A line in a log at least this often per target, whatever the progress.
    constexpr juce::uint32 logInterval = 10000;

    // "Tracking speech 1.20 / 8.00 s" -> 0.15
    double partDone (const juce::String& label, const juce::String& stage)
    {
        // The unit after the total is ignored by the number parser. A label without "/" has a
        // total of 0 and counts as nothing done, which also avoids dividing by zero.
        const auto numbers = label.fromFirstOccurrenceOf (stage, false, false);
        const double done = numbers.upToFirstOccurrenceOf ("/", false, false).trim().getDoubleValue();
        const double total = numbers.fromFirstOccurrenceOf ("/", false, false).trim().getDoubleValue();
        return total > 0.0 ? juce::jlimit (0.0, 1.0, done / total) : 0.0;
    }

    // "Measuring the delay 1.20 / 8.00 s" -> "Measuring the delay"
    juce::String wordsOf (const juce::String& stage)
    {
        // Cutting at the first digit lets update compare stages without the running seconds, which
        // change with nearly every label.
        return stage.initialSectionNotContaining ("0123456789").trimEnd();
    }

    void write (const juce::String& text)
    {
        std::fputs (text.toRawUTF8(), stderr);
        std::fflush (stderr);
    }

    // Padded to three digits so that the stage text after a bar does not shift: 0.05 gives "  5%".
    juce::String percent (double fraction)
    {
        return juce::String (juce::roundToInt (fraction * 100.0)).paddedLeft (' ', 3) + "%";
    }
}

ProgressDisplay::ProgressDisplay (Style s, int targets) : style (s), count (targets) {}

ProgressDisplay::Style ProgressDisplay::styleFor (bool quiet)
{
    if (quiet)
        return Style::silent;
    return platform::standardErrorIsTerminal() ? Style::bar : Style::lines;
}

// Each stage is mapped onto its own share of the run: "Tracking speech 1.20 / 8.00 s" gives 0.6 *
// 0.15 = 0.09, and rendering that is half done gives 0.6 + 0.35 * 0.5 = 0.775. The end of a target
// is shown by finishTarget, not by a fraction of 1.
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

juce::String ProgressDisplay::stageFor (const juce::String& label, const juce::String& previous)
{
    // The engine's labels name its algorithms; the numbers it gives are seconds of the take.
    if (label.startsWith ("Tracking speech"))
        return "Measuring the delay " + label.fromFirstOccurrenceOf ("Tracking speech", false, false).trim();
    if (label.startsWith ("Rendering"))
        return "Correcting the take " + label.fromFirstOccurrenceOf ("Rendering", false, false).trim();
    // "Welch spectra" changes the stage only; fractionFor does not know it and keeps the earlier
    // value.
    if (label.startsWith ("Measuring rendered output") || label.startsWith ("Welch spectra"))
        return "Checking the result";

    // Transforms before the first tracking label belong to the delay measurement starting.
    if (label == "FFT" && (previous.isEmpty() || previous == readingStage))
        return "Measuring the delay";

    return previous.isEmpty() ? juce::String (readingStage) : previous;
}

// The pointer leads into the vector, so it is good only while the lock is held and nothing is
// added or erased.
ProgressDisplay::Running* ProgressDisplay::find (int index)
{
    for (auto& target : running)
        if (target.index == index)
            return &target;
    return nullptr;
}

void ProgressDisplay::startTarget (int index, const juce::String& name)
{
    // style is const, so it can be read without the lock.
    if (style == Style::silent)
        return;

    const std::lock_guard<std::mutex> guard (lock);
    Running target;
    target.index = index;
    // Indices count from 0 but are shown from 1: index 0 of 3 reads "[1/3] name".
    target.prefix = "[" + juce::String (index + 1) + "/" + juce::String (count) + "] " + name;
    target.stage = readingStage;
    running.push_back (target);

    if (style == Style::lines)
        printLine (running.back());
    else
        drawBlock (true);
}

void ProgressDisplay::update (int index, const juce::String& label)
{
    if (style == Style::silent)
        return;

    const std::lock_guard<std::mutex> guard (lock);
    // Labels for a target that was not started, or has already finished, are dropped.
    auto* target = find (index);
    if (target == nullptr)
        return;

    target->fraction = fractionFor (label, target->fraction);
    const auto stage = stageFor (label, target->stage);
    const bool newStage = wordsOf (stage) != wordsOf (target->stage);
    target->stage = stage;

    if (style == Style::lines)
    {
        const int tenth = (int) (target->fraction * 10.0);
        // The subtraction is unsigned, so it stays right when the millisecond counter wraps
        // around.
        if (tenth > target->lastTenth || juce::Time::getMillisecondCounter() - target->lastLine >= logInterval)
        {
            // A line printed because time ran out may come at a lower tenth than before; keeping
            // the maximum stops that tenth from being announced again.
            target->lastTenth = std::max (tenth, target->lastTenth);
            printLine (*target);
        }
        return;
    }

    // A new stage is always shown; within one, redraws are spaced out.
    drawBlock (newStage);
}

void ProgressDisplay::printLine (Running& target)
{
    // Restarts the log interval, also for lines printed on progress.
    target.lastLine = juce::Time::getMillisecondCounter();
    write (target.prefix + ": " + percent (target.fraction).trimStart() + " " + target.stage + "\n");
}

// Hands back the erasing text instead of writing it, so that the caller can send it together with
// what replaces the block. linesShown is already reset, so the text must be written.
juce::String ProgressDisplay::eraseBlock()
{
    juce::String text;
    // The cursor rests on the last line of the block, which has no newline after it. Three lines
    // therefore need a move up by two before everything below is cleared.
    if (linesShown > 1)
        text << "\r\x1b[" << (linesShown - 1) << "A\x1b[J";
    else if (linesShown == 1)
        text << "\r\x1b[J";
    linesShown = 0;
    return text;
}

void ProgressDisplay::drawBlock (bool force)
{
    // Redrawing on every label would cost more than the analysis between two of them.
    const auto now = juce::Time::getMillisecondCounter();
    if (! force && now - lastDraw < 100)
        return;
    lastDraw = now;

    constexpr int barWidth = 20;
    // Lines stay one column short of the full width, because a wrapped line would take two rows
    // while eraseBlock counts one.
    const int width = platform::terminalColumns (80) - 1;
    juce::StringArray lines;

    for (const auto& target : running)
    {
        // A fraction of 0.6 gives 12 "#" and 8 "-". It must stay within 0 to 1, or one of the two
        // counts would be negative.
        const int filled = juce::roundToInt (target.fraction * barWidth);
        const auto bar = "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled) + "]";
        auto line = target.prefix + " " + bar + " " + percent (target.fraction) + " " + target.stage;
        lines.add (line.length() > width ? line.substring (0, width) : line);
    }

    // One write per frame, so the terminal never shows half of one.
    write (eraseBlock() + lines.joinIntoString ("\n"));
    linesShown = lines.size();
}

void ProgressDisplay::finishTarget (int index, const juce::String& summary)
{
    if (style == Style::silent)
        return;

    const std::lock_guard<std::mutex> guard (lock);
    running.erase (std::remove_if (running.begin(), running.end(), [index] (auto& t) { return t.index == index; }), running.end());

    if (style == Style::lines)
    {
        write (summary + "\n");
        return;
    }

    // The summary takes the place of the block and ends in a newline, so it stays above the block
    // drawn next.
    write (eraseBlock() + summary + "\n");
    if (! running.empty())
        drawBlock (true);
}

// Only the display is erased: targets still in running would be drawn again by a later update. In
// the other two styles linesShown stays 0 and nothing is written.
void ProgressDisplay::clear()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (linesShown > 0)
        write (eraseBlock());
}

} // namespace crv::align
