#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <vector>

namespace crv::align
{

/** Progress on standard error, for one or several targets analysed at once. On a terminal: one
    redrawn line per running target with its stage, a bar and its number, and each target's
    summary line above them when it ends. Elsewhere (a pipe, a log): a line per running target
    each time it passes a tenth of its work or every 10 seconds, so a long job shows it is alive,
    and its summary line. Quiet: nothing. Every function may be called from any thread. */
class ProgressDisplay
{
public:
    enum class Style { silent, lines, bar };

    /** count: the number of targets. */
    ProgressDisplay (Style style, int count);

    /** silent when quiet, bar when standard error is a terminal, else lines. */
    static Style styleFor (bool quiet);

    void startTarget (int index, const juce::String& name);

    /** One label from the engine; called from inside the target's analysis, often (every
        transform). */
    void update (int index, const juce::String& label);

    /** Ends the target's progress and prints its summary. */
    void finishTarget (int index, const juce::String& summary);

    /** Clears unfinished progress lines (before an error message or on cancel). */
    void clear();

    /** Where a label puts the whole run of one target, 0 to 1; labels that do not say (a
        transform) keep the previous value. */
    static double fractionFor (const juce::String& label, double previous);

    /** What a person is shown for an engine label, in a dialogue editor's words, with the
        seconds done when the label has them ("Measuring the delay 1.20 / 8.00 s"). Labels that
        say nothing new (a transform within a stage) keep the previous stage. */
    static juce::String stageFor (const juce::String& label, const juce::String& previous);

    /** The stage shown while a target is read, converted and its polarity measured: the engine
        reports nothing before it starts measuring the delay. */
    static constexpr const char* readingStage = "Reading audio";

private:
    struct Running
    {
        int index = 0;
        juce::String prefix, stage;
        double fraction = 0.0;
        juce::uint32 lastLine = 0;
        int lastTenth = 0;
    };

    Running* find (int index);
    void printLine (Running& target);
    void drawBlock (bool force);
    juce::String eraseBlock();

    const Style style;
    const int count;

    std::mutex lock;                 // guards everything below and the writes to standard error
    std::vector<Running> running;    // in the order they started
    juce::uint32 lastDraw = 0;
    int linesShown = 0;              // lines of the block now on the terminal
};

} // namespace crv::align
