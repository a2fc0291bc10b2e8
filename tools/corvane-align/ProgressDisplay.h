#pragma once

#include <juce_core/juce_core.h>

namespace crv::align
{

/** Progress on standard error. On a terminal: one redrawn line per target with the engine's
    label, a bar and the target count, then the target's summary line. Elsewhere (a pipe, a
    log): only the summary lines. Quiet: nothing. */
class ProgressDisplay
{
public:
    enum class Style { silent, lines, bar };

    explicit ProgressDisplay (Style style);

    /** silent when quiet, bar when standard error is a terminal, else lines. */
    static Style styleFor (bool quiet);

    void startTarget (int index, int count, const juce::String& name);

    /** One label from the engine; called from inside the analysis, often (every transform). */
    void update (const juce::String& label);

    /** Ends the target's progress line and prints its summary. */
    void finishTarget (const juce::String& summary);

    /** Clears an unfinished progress line (before an error message or on cancel). */
    void clear();

    /** Where a label puts the whole run of one target, 0 to 1; labels that do not say (a
        transform) keep the previous value. */
    static double fractionFor (const juce::String& label, double previous);

private:
    void draw (bool force);

    Style style;
    juce::String prefix, label;
    double fraction = 0.0;
    juce::uint32 lastDraw = 0;
    bool lineOpen = false;
};

} // namespace crv::align
