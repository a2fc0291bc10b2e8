/*
 * Compares a measured delay curve, read from a JSON report, with the known true delay and prints
 * the result as text. The speech intervals are loaded first, then the first target's points, and
 * each check that fails prints its reason and ends the run. The surviving points feed both a table
 * sampled once a second and error totals taken at the points themselves. Delays stay in seconds
 * throughout and become milliseconds only when printed.
 */
#include "ReportCheck.h"
#include "DelayCurve.h"
#include "AlignmentResult.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace crv::example
{

namespace
{
    void say (const juce::String& text)
    {
        std::printf ("%s\n", text.toRawUTF8());
    }

    struct Interval
    {
        double start, end;
    };

    std::vector<Interval> readSpeech (const juce::File& file)
    {
        std::vector<Interval> speech;
        // A default-constructed File means no speech list was given; the empty result turns off
        // the pause marks and the speech-only error line.
        if (file == juce::File())
            return speech;
        juce::StringArray lines;
        lines.addLines (file.loadFileAsString());
        for (const auto& line : lines)
        {
            auto fields = juce::StringArray::fromTokens (line, " ", "");
            if (fields.size() == 2)
                speech.push_back ({ fields[0].getDoubleValue(), fields[1].getDoubleValue() });
        }
        return speech;
    }

    // Both ends of an interval count as speech. An empty list gives false for every time, so the
    // table tests for that case separately.
    bool spoken (const std::vector<Interval>& speech, double t)
    {
        return std::any_of (speech.begin(), speech.end(), [t] (auto& s) { return t >= s.start && t <= s.end; });
    }

    struct ErrorStats
    {
        double sum = 0.0, worst = 0.0;
        int count = 0;

        // Magnitudes are summed so that early and late errors cannot cancel: +0.002 and -0.001 s
        // give a mean of 1.5 ms and a largest of 2 ms.
        void add (double error)
        {
            sum += std::abs (error);
            worst = std::max (worst, std::abs (error));
            ++count;
        }

        juce::String describe() const
        {
            // With no points the divisor becomes 1, so the mean prints as zero instead of dividing
            // by zero.
            return juce::String (count) + " points: mean " + juce::String (sum / std::max (count, 1) * 1000.0, 3)
                 + " ms, largest " + juce::String (worst * 1000.0, 3) + " ms";
        }
    };

    juce::String ms (double seconds)
    {
        return juce::String (seconds * 1000.0, 3).paddedLeft (' ', 7);
    }
}

bool checkReport (const juce::File& reportFile, const juce::File& speechFile)
{
    const auto speech = readSpeech (speechFile);
    juce::var report;
    const auto parsed = juce::JSON::parse (reportFile.loadFileAsString(), report);
    const auto* targets = report["targets"].getArray();

    if (parsed.failed() || targets == nullptr || targets->isEmpty())
    {
        say ("Cannot read the report " + reportFile.getFullPathName());
        return false;
    }

    const auto& target = targets->getReference (0);
    // An absent error property reads as void and lets the target through.
    if (! target["error"].isVoid())
    {
        say ("The boom was not aligned: " + target["error"].toString());
        return false;
    }

    std::vector<DelayPoint> points;
    if (const auto* list = target["points"].getArray())
        for (const auto& p : *list)
            points.push_back ({ (double) p[0], (double) p[1] });

    if (points.empty())
    {
        say ("The report has no delay curve.");
        return false;
    }

    say ("  time      true delay   measured    difference");
    // Taking the last point as the end relies on the points being in time order. An end of 3.2 s
    // gives rows at 0.5, 1.5 and 2.5 s.
    const double end = points.back().time;
    for (double t = 0.5; t <= end; t += 1.0)
    {
        const double truth = trueDelay (t), measured = delayAt (points, t);
        say (juce::String (t, 1).paddedLeft (' ', 5) + " s  " + ms (truth) + " ms  " + ms (measured)
             + " ms  " + ms (measured - truth) + " ms" + (speech.empty() || spoken (speech, t) ? "" : "   (pause)"));
    }

    ErrorStats all, duringSpeech;
    for (const auto& p : points)
    {
        const double error = p.delay - trueDelay (p.time);
        all.add (error);
        if (spoken (speech, p.time))
            duringSpeech.add (error);
    }

    const int sign = (int) target["sign"];
    say ("");
    if (! speech.empty())
        say ("Delay error while someone speaks, " + duringSpeech.describe());
    say ("Delay error over the whole curve, " + all.describe());
    say ("Polarity: true " + juce::String (truePolarity > 0 ? "kept" : "inverted") + ", measured "
         + (sign > 0 ? "kept" : "inverted") + (sign == truePolarity ? " (correct)" : " (WRONG)"));
    say ("Comb-filter score of lavalier + boom: before " + juce::String ((double) target["before"]["comb"], 1)
         + ", after " + juce::String ((double) target["after"]["comb"], 1) + " (0 to 100, lower is cleaner)");
    say ("Tracking confidence " + juce::String ((double) target["confidence"], 1) + ", coverage "
         + juce::String (juce::roundToInt ((double) target["coverage"] * 100.0)) + " %");
    // True means the comparison was printed, whatever the errors or polarity turned out to be.
    return true;
}

} // namespace crv::example
