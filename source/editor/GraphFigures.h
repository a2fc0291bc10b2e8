#pragma once

#include "AlignmentResult.h"

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <vector>

// The graph views as images that are read on their own, away from the window: on a white page,
// with labelled axes and ticks, a legend naming every curve, and a title that names the files
// and gives the figures of the view. The window's panel is small and dark; these are not bound
// to its layout. Colours come from a palette that stays apart for the common colour-vision
// deficiencies, and "before" curves are dashed so that a grey printout still tells them apart.

namespace crv::figures
{

/** The palette (Okabe and Ito's colour-blind-safe set, plus black). */
namespace palette
{
    const juce::Colour page { 0xffffffff };
    const juce::Colour ink { 0xff1a1a1a };
    const juce::Colour softInk { 0xff555555 };
    const juce::Colour grid { 0xffdedede };
    const juce::Colour blue { 0xff0072b2 };
    const juce::Colour skyBlue { 0xff56b4e9 };
    const juce::Colour orange { 0xffe69f00 };
    const juce::Colour vermillion { 0xffd55e00 };
    const juce::Colour purple { 0xffcc79a7 };
    const juce::Colour black { 0xff000000 };
}

/** One target as its figures show it: its result (the audio is not needed; the target clip gives
    the duration) and the names of its file and of the primaries. */
struct Subject
{
    AlignmentResult result;
    juce::String targetName;
    juce::String primaryNames;
};

/** The whitened second look accepted the take below the confidence gate, with or without
    rebuilding stretches of its curve ("whitened", "whitened-repaired"). */
inline bool acceptedAsDoubtful (const juce::String& acceptedBy)
{
    return acceptedBy == "whitened" || acceptedBy == "whitened-repaired";
}

/** A target's figures in a few words, for the statistics image and the batch report. */
struct Summary
{
    juce::String name, error, acceptedBy;
    double confidence = 0.0, coverage = 0.0, gain_db = 0.0;
    int sign = 1;
    bool hasDelay = false;
    double delayLo = 0.0, delayHi = 0.0;      // seconds
    bool hasComb = false;
    double combBefore = 0.0, combAfter = 0.0;
    double combTakeBefore = 0.0, combTakeAfter = 0.0;   // over all of the take's shared speech
    std::vector<DoubtfulStretch> doubtful;
    bool worseAfter = false;

    bool isAccepted() const noexcept { return error.isEmpty(); }

    /** Accepted below the confidence gate, by the whitened second look (with or without its
        repair): worth a listen. */
    bool isDoubtful() const noexcept { return isAccepted() && acceptedAsDoubtful (acceptedBy); }

    /** Something in the take deserves a listen: stretches marked doubtful, or a sum worse after
        the correction. */
    bool needsListen() const noexcept { return isAccepted() && (worseAfter || ! doubtful.empty()); }
};

/** Where an accepted take deserves a listen, in words: "? 2 stretches, 3.4 s, worth a listen",
    "✗ worse after correction" (both, one after the other, when both hold); empty otherwise. */
juce::String listenText (const std::vector<DoubtfulStretch>& doubtful, bool worseAfter);

/** The comb scores over the whole take, "take 21.5 → 30.3"; empty when the analysis gave none
    (both 0). */
juce::String combTakeText (double before, double after);

Summary summaryOf (const Subject& subject);

/** Draws view (2 to 6, the panel's ids) of subject at the given size. A rejected target gets
    its error in place of any graph, the same image for every view. */
juce::Image drawFigure (const Subject& subject, int view, int width, int height);

/** The statistics of every target, the row of selected marked (a rejected one too). Rows start at statisticsFirstRow and are statisticsRowStep apart. */
juce::Image drawStatistics (const std::vector<Summary>& rows, int selected, const juce::String& primaryNames,
                            int width, int height);
constexpr int statisticsFirstRow = 76;
constexpr int statisticsRowStep = 20;

/** A small picture of the delay curve without text, for a table row; empty for a rejected
    target or one without a curve. */
juce::Image drawDelayThumbnail (const Subject& subject, int width, int height);

/** The image as PNG bytes: 8-bit colour from the figures' palette (the page, the text and curve
    colours and their blends with the page), each pixel its nearest. */
juce::MemoryBlock pngOf (const juce::Image& image);

// ---- Scales and texts, shared by the drawing and the tests.

/** Round tick values from lo to hi inclusive, at most about maxTicks of them, stepped by 1, 2,
    2.5 or 5 times a power of ten. Empty when the span is not finite and positive. */
std::vector<double> niceTicks (double lo, double hi, int maxTicks);

/** Ticks of the time axis in seconds for a take of duration seconds: round seconds, whole
    minutes for long takes. */
std::vector<double> timeTicks (double duration);

/** A time tick's text: seconds ("2.5", "12") for takes under a minute, else m:ss ("1:05"). */
juce::String timeText (double seconds, bool minutes);

/** The log frequency axis' ticks, 50, 100, 200, 500, 1k, 2k, 5k, 10k and 20k Hz, those from
    20 Hz up to lastFrequency. */
std::vector<double> frequencyTicks (double lastFrequency);

/** "50", "500", "1k", "10k". */
juce::String frequencyText (double hz);

/** A tick value with as many decimals as step needs. */
juce::String tickText (double value, double step);

/** A segment between consecutive delay points that is longer than this only bridges a pause:
    the tracker measures every 20 ms while it hears shared speech. */
constexpr double trackedStep = 0.05;

/** Per segment k (points k to k + 1): true where speech was tracked, false where the curve only
    bridges a pause (a long segment, the step from a held point to the next measurement, or the
    lead in and out at the ends). */
std::vector<bool> trackedSegments (const std::vector<DelayPoint>& points);

/** A curve the second look rebuilt has its points where its windows found evidence, spaced a
    window apart (0.34 s at the default range, 0.68 s at +/- 100 ms): a segment up to this long
    between two of them rests on evidence. */
constexpr double evidenceStep = 0.75;

/** trackedSegments for a result: for a curve the second look rebuilt ("whitened-repaired"), a
    segment is tracked where it rests on evidence (no longer than evidenceStep) and lies outside
    every doubtful stretch; any other curve as trackedSegments (points). */
std::vector<bool> trackedSegmentsOf (const AlignmentResult& result);

/** A delay curve as two paths through its points, each placed by position: the segments that
    were tracked and those that only bridge (trackedSegmentsOf). A point placed at a non-finite
    position is left out and the curve goes on from the previous finite one, tracked only where
    every segment it spans was; coordinates are clamped to limits. */
struct DelayPaths
{
    juce::Path tracked, bridged;
};
DelayPaths delayPaths (const AlignmentResult& result, const std::function<juce::Point<double> (const DelayPoint&)>& position,
                       juce::Rectangle<double> limits);

/** The stretches as x spans of a time axis: each clamped to [0, duration], empty ones left out. */
std::vector<juce::Range<double>> doubtfulSpans (const std::vector<DoubtfulStretch>& doubtful, double duration);

/** Which test accepted the target, in words: "confidence 91.6 (gate, 65 or more)" or
    "confidence 58.2, below 65: accepted by the whitened test". */
juce::String acceptanceText (double confidence, const juce::String& acceptedBy);

/** Each value as the mean of the finite values within octaves around its frequency (half below,
    half above); NaN where there are none. The frequencies rise. */
std::vector<double> smoothedOverOctave (const std::vector<double>& frequency, const std::vector<double>& values, double octaves);

/** The median of a curve's finite delays, seconds; 0 for a curve without one. */
double medianDelay (const std::vector<DelayPoint>& points);

/** One part of the figures under a statistics row in the window; worthAListen for the parts
    that say where the take deserves a listen and that a doubtful test accepted it. */
struct FiguresPart
{
    juce::String text;
    bool worthAListen = false;
};

/** The figures that decide, for the lines under a statistics row in the window: where the take
    deserves a listen and a doubtful acceptance first (they must stay in sight in a small window),
    then the delay's range and median, the comb score before and after (and over the whole take),
    and for a take the gate accepted, the gate with its confidence. Empty for a failed result. */
std::vector<FiguresPart> statisticsParts (const AlignmentResult& result);

/** statisticsParts joined into one line by "  |  ". */
juce::String statisticsFigures (const AlignmentResult& result);

/** A file name that fits width in font: whole when it fits, else its start and its end around an
    ellipsis, the end kept whole as far as it can be ("SC014_TK03_…_lav-2.wav"): takes of one
    scene differ at the end of their names, where the microphone is named. */
juce::String fittedName (const juce::Font& font, const juce::String& name, float width);

/** "kept" or "inverted". */
juce::String polarityText (int sign);

} // namespace crv::figures
