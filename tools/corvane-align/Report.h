#pragma once

#include "AlignmentResult.h"
#include "CommandLine.h"

namespace crv::align
{

/** What became of one target: its result (audio already released) and the file written. */
struct TargetOutcome
{
    PlacedFile placed;
    AlignmentResult result;
    juce::File output;   // empty path when nothing was written
    bool analysed = false;   // the engine ran to its end, accepting the target or refusing it
    bool measured = false;   // the engine accepted it: its figures are measurements
    juce::String copied;     // a track copied unchanged, and why ("primary", "mix", "silent"); empty otherwise
    bool doneBefore = false; // its output was complete before this run

    bool isAccepted() const { return result.isAccepted(); }
};

/** The JSON report of a run: the settings, the primaries and, per target, its file, error (null
    when accepted; without the interpreter's position prefix), engine_error (the engine's full
    text), confidence, coverage, gain_db, max_rotation, sign, points ([time, delay] in seconds
    from the target's start), before.comb, after.comb, range, doubtful ([start, end] stretches
    worth a listen, seconds from the target's start), worse_after (true when the sum got worse),
    comb_take.before and comb_take.after (the comb score over the whole take's shared speech)
    and output file. Numbers are plain
    JSON numbers; a figure that was not measured (every figure of a refused target, comb scores
    of a target too short for them) or is not finite is null. */
juce::String reportJson (const Options& options, const std::vector<TargetOutcome>& outcomes);

/** One target's entry of the report, as reportJson writes it. */
juce::var targetJson (const TargetOutcome& outcome);

/** The report laid out for reading: one member per line, a flat array on one line. */
juce::String formatJson (const juce::var& value);

/** The one line a person sees for a target: aligned (delay span, polarity, confidence and the
    test that accepted it, comb score before and after, the doubtful stretches and a sum made
    worse) or rejected with the reason; when the engine refused a target whose
    polarity was forced, the line suggests measuring it instead. */
juce::String summaryLine (const TargetOutcome& outcome, int index, int count, bool polarityForced = false);

/** What an accepted result asks of a listener, for its result line: ", ? 2 stretches, 3.4 s,
    worth a listen" and ", worse after correction (...)", or nothing. */
juce::String doubtSummary (const AlignmentResult& result);

/** An engine error without the interpreter's position prefix ("[string ...]:12: "). */
juce::String plainError (const juce::String& error);

} // namespace crv::align
