// The graph panel's scales and texts as tables: the same functions the drawing uses.

#include "GraphScales.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace crv;
using namespace crv::graphs;

namespace
{
    // NaN has two roles in the tables: as an input it is a bad measurement, and as an expected
    // value it means the function must mark the coordinate as one to leave out.
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double pi = 3.14159265358979323846;

    // A plot 100 wide and 60 high at (10, 20): bottom edge 80, middle 50, right edge 110.
    const juce::Rectangle<float> plot { 10.0f, 20.0f, 100.0f, 60.0f };

    // Arguments go expected first, then actual. The tolerance is an absolute 1e-9, so it absorbs
    // rounding in pixels, decibels and 0 to 1 units, but is too coarse for delays in seconds,
    // which the bounds test compares at 1e-15.
    void expectSame (double expected, double actual)
    {
        // NaN never compares equal, not even to itself, so an expected NaN needs its own branch;
        // EXPECT_NEAR would fail even when the function answered correctly.
        if (std::isnan (expected))
            EXPECT_TRUE (std::isnan (actual)) << actual;
        else
            EXPECT_NEAR (actual, expected, 1e-9);
    }
}

TEST (GraphScales, PlotAreaSitsInsideThePanelAndNeverGoesNegative)
{
    // The rows fix the margins: 14 at the left and right, 27 at the top and bottom. The first
    // gives x 12 + 14 = 26, y 200 + 27 = 227, width 956 - 28 = 928 and height 144 - 54 = 90. A 10
    // by 20 panel would come out at -18 by -34, so its size stops at 0 while its origin still
    // moves by the margins.
    const struct { juce::Rectangle<int> panel; juce::Rectangle<float> plot; } cases[] = {
        { { 12, 200, 956, 144 }, { 26.0f, 227.0f, 928.0f, 90.0f } },
        { { 0, 0, 28, 54 }, { 14.0f, 27.0f, 0.0f, 0.0f } },
        { { 5, 5, 10, 20 }, { 19.0f, 32.0f, 0.0f, 0.0f } },
        { { 0, 0, 0, 0 }, { 14.0f, 27.0f, 0.0f, 0.0f } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (plotArea (c.panel), c.plot) << c.panel.toString();
}

TEST (GraphScales, LogFrequencyAxis)
{
    // The position is left + width * ln(f / 20) / ln(last / 20). For 160000 Hz of 8000 that is ln
    // 8000 / ln 400 = 1.5, so x = 10 + 150 = 160. A bad frequency and a bad axis end differently:
    // a non-finite bin gives NaN, but a last frequency that is non-finite or not above 20 Hz puts
    // a good bin on the left edge.
    const struct { double frequency, last, x; } cases[] = {
        { 20.0, 8000.0, 10.0 },                 // 20 Hz: the left edge
        { 7.8125, 8000.0, 10.0 },               // bins under 20 Hz stay on the left edge
        { 0.0, 8000.0, 10.0 },
        { -50.0, 8000.0, 10.0 },
        { 8000.0, 8000.0, 110.0 },              // the highest bin: the right edge
        { 400.0, 8000.0, 60.0 },                // ln 20 / ln 400: half way
        { 160000.0, 8000.0, 160.0 },            // a bin above the last runs on past the edge
        { 100.0, 20.0, 10.0 },                  // an axis without span: all on the left edge
        { 100.0, 5.0, 10.0 },
        { 100.0, notANumber, 10.0 },
        { 100.0, infinity, 10.0 },
        { notANumber, 8000.0, notANumber },                   // a bad bin is left out
        { infinity, 8000.0, notANumber },
    };
    for (const auto& c : cases)
    {
        // A failure inside expectSame is reported at the helper's own line, so the trace is what
        // tells which row went wrong.
        SCOPED_TRACE (juce::String (c.frequency) + " Hz of " + juce::String (c.last));
        expectSame (c.x, frequencyX (c.frequency, c.last, plot));
    }
}

TEST (GraphScales, ZeroToOneScalesAndTheirValueMappings)
{
    // Screen y grows downwards, so y = 80 - 60 * value. Finite values outside 0 to 1 are clamped,
    // but infinities are not treated as very large values: they become NaN, so a broken bin
    // doesn't show up as a full-scale one.
    const struct { const char* what; double value, y; } unit[] = {
        { "0 at the bottom", 0.0, 80.0 }, { "1 at the top", 1.0, 20.0 }, { "half", 0.5, 50.0 },
        { "below clamps", -3.0, 80.0 }, { "above clamps", 7.0, 20.0 },
        { "NaN left out", notANumber, notANumber }, { "infinity left out", infinity, notANumber }, { "-infinity left out", -infinity, notANumber },
    };
    for (const auto& c : unit)
    {
        SCOPED_TRACE (c.what);
        expectSame (c.y, unitY (c.value, plot));
    }

    // The mapping functions run while the table is being built, so "in" already holds the result
    // to check. Phase maps as (p + pi) / (2 pi), which takes pi/2 to 0.75; comb decibels map as
    // (dB + 24) / 27, which takes 0 dB to about 0.889.
    const struct { const char* what; double in, unit; } mappings[] = {
        { "phase -pi", phaseUnit (-pi), 0.0 }, { "phase +pi", phaseUnit (pi), 1.0 }, { "phase 0", phaseUnit (0.0), 0.5 },
        { "phase pi/2", phaseUnit (pi / 2), 0.75 }, { "phase NaN", phaseUnit (notANumber), notANumber }, { "phase infinity", phaseUnit (infinity), notANumber },
        { "comb -24 dB bottom", combUnit (-24.0), 0.0 }, { "comb +3 dB top", combUnit (3.0), 1.0 },
        { "comb 0 dB", combUnit (0.0), 24.0 / 27.0 }, { "comb NaN", combUnit (notANumber), notANumber },
    };
    for (const auto& c : mappings)
    {
        SCOPED_TRACE (c.what);
        expectSame (c.unit, c.in);
    }
}

TEST (GraphScales, CombFilterDecibels)
{
    // Doubling a power is 10 * log10(2), about 3.01 dB; the exact value is used because a rounded
    // 3 would miss the 1e-9 tolerance.
    const double plus3 = 10.0 * std::log10 (2.0);
    // The level is 10 * log10(combined / (primary + target)), so 4 / 2 gives +3.01 dB and 1 / 2
    // gives -3.01 dB. With both inputs silent the divisor becomes 1e-24, and 1e-30 / 1e-24 = 1e-6
    // gives -60 dB. An infinite primary must be caught by itself: 1 / infinity is 0, which would
    // otherwise pass for full cancellation at -120 dB.
    const struct { const char* what; double combined, primary, target, db; } cases[] = {
        { "no interference", 2.0, 1.0, 1.0, 0.0 },
        { "in phase, equal levels", 4.0, 1.0, 1.0, plus3 },
        { "half the power", 1.0, 1.0, 1.0, -plus3 },
        { "full cancellation floors at -120 dB", 0.0, 1.0, 1.0, -120.0 },
        { "negative sum floors too", -1.0, 1.0, 1.0, -120.0 },
        { "silent bin: denominator at least 1e-24", 1e-30, 0.0, 0.0, -60.0 },
        { "silent bin, silent sum", 0.0, 0.0, 0.0, -120.0 },
        { "NaN sum", notANumber, 1.0, 1.0, notANumber },
        { "infinite primary", 1.0, infinity, 1.0, notANumber },
        { "NaN target", 1.0, 1.0, notANumber, notANumber },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        expectSame (c.db, combDb (c.combined, c.primary, c.target));
    }
}

TEST (GraphScales, SpectrumReferenceAndScale)
{
    // The 1e-24 minimum keeps the reference above zero, so a silent or empty pair can still be
    // divided by. The two arrays may differ in length.
    const struct { const char* what; std::vector<double> primary, target; double reference; } references[] = {
        { "largest of both", { 1.0, 4.0 }, { 2.0 }, 4.0 },
        { "from the target", { 1.0 }, { 9.0, 3.0 }, 9.0 },
        { "empty arrays", {}, {}, 1e-24 },
        { "silence", { 0.0, 0.0 }, { 0.0 }, 1e-24 },
        { "non-finite values do not count", { notANumber, 2.0, infinity }, { -infinity }, 2.0 },
    };
    for (const auto& c : references)
    {
        SCOPED_TRACE (c.what);
        // Exact comparison works here because the result is one of the inputs or the minimum
        // itself, with no arithmetic on it.
        EXPECT_EQ (spectrumReference (c.primary, c.target), c.reference);
    }

    const double reference = 5.0;
    // The unit is (dB relative to the reference + 60) / 66, so the axis runs from -60 to +6 dB.
    // Silence gives (-120 + 60) / 66, about -0.909: this function doesn't clamp, whereas unitY
    // puts values below 0 on the bottom edge.
    const struct { const char* what; double power, unit; } scale[] = {
        { "the reference", reference, 60.0 / 66.0 },
        { "6 dB above is the top", reference * std::pow (10.0, 0.6), 1.0 },
        { "60 dB below is the bottom", reference * 1e-6, 0.0 },
        { "silence floors at -120 dB", 0.0, -60.0 / 66.0 },
        { "NaN", notANumber, notANumber },
        { "infinity", infinity, notANumber },
    };
    for (const auto& c : scale)
    {
        SCOPED_TRACE (c.what);
        expectSame (c.unit, spectrumUnit (c.power, reference));
    }
}

TEST (GraphScales, DelayBoundsAndTitleSuffix)
{
    // Bounds are the smallest and largest finite delay, widened by 0.0002 s on both sides, so a
    // constant curve still has a span to divide by. The last row has finite delays, but 1.7e308 -
    // (-1.7e308) overflows to infinity, which makes the bounds invalid.
    const struct { const char* what; std::vector<DelayPoint> points; bool valid; double lo, hi; const char* suffix; } cases[] = {
        { "constant: 0.2 ms either side", { { 0.0, 0.001 }, { 1.0, 0.001 } }, true, 0.0008, 0.0012, "  |  0.80 to 1.20 ms" },
        { "varying", { { 0.0, -0.001 }, { 0.5, 0.003 }, { 1.0, 0.0025 } }, true, -0.0012, 0.0032, "  |  -1.20 to 3.20 ms" },
        { "one point", { { 0.3, 0.0 } }, true, -0.0002, 0.0002, "  |  -0.20 to 0.20 ms" },
        { "non-finite delays are not bounds", { { 0.0, notANumber }, { 0.5, 0.002 }, { 1.0, infinity } }, true, 0.0018, 0.0022, "  |  1.80 to 2.20 ms" },
        { "no points", {}, false, 0.0, 0.0, "" },
        { "only bad points", { { 0.0, notANumber }, { 1.0, -infinity } }, false, 0.0, 0.0, "" },
        { "span overflows: nothing to scale by", { { 0.0, 1.7e308 }, { 1.0, -1.7e308 } }, false, 0.0, 0.0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto bounds = delayBounds (c.points);
        EXPECT_EQ (bounds.valid, c.valid);
        // The zeros in the invalid rows are placeholders: lo and hi carry no promise when valid is
        // false, so callers must test valid first.
        if (c.valid)
        {
            EXPECT_NEAR (bounds.lo, c.lo, 1e-15);
            EXPECT_NEAR (bounds.hi, c.hi, 1e-15);
        }
        // Checked for invalid bounds too, where the suffix must be empty so that it adds nothing
        // to a title.
        EXPECT_EQ (delaySuffix (bounds), c.suffix);
    }
}

TEST (GraphScales, DelayCurvePositions)
{
    const auto constant = delayBounds ({ { 0.0, 0.001 }, { 2.0, 0.001 } });
    const auto varying = delayBounds ({ { 0.0, 0.0 }, { 2.0, 0.0016 } }); // -0.2 to 1.8 ms
    // For the varying curve the span is 2.0 ms over 60 pixels, so the 0.2 ms margin takes 6
    // pixels. Zero duration or invalid bounds spoil both coordinates, while a NaN time spoils x
    // alone and leaves y usable; a caller therefore has to test both.
    const struct { const char* what; DelayPoint point; double duration; DelayBounds bounds; double x, y; } cases[] = {
        { "constant curve: the middle", { 0.0, 0.001 }, 2.0, constant, 10.0, 50.0 },
        { "end of the take: right edge", { 2.0, 0.001 }, 2.0, constant, 110.0, 50.0 },
        { "half way", { 1.0, 0.001 }, 2.0, constant, 60.0, 50.0 },
        { "smallest delay: 0.2 ms above the bottom", { 0.0, 0.0 }, 2.0, varying, 10.0, 80.0 - 6.0 },
        { "largest delay: 0.2 ms below the top", { 2.0, 0.0016 }, 2.0, varying, 110.0, 20.0 + 6.0 },
        { "beyond the take is not clipped", { 3.0, 0.0016 }, 2.0, varying, 160.0, 26.0 },
        { "take without duration", { 1.0, 0.001 }, 0.0, constant, notANumber, notANumber },
        { "no bounds", { 1.0, 0.001 }, 2.0, DelayBounds {}, notANumber, notANumber },
        { "NaN time", { notANumber, 0.001 }, 2.0, constant, notANumber, 50.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto p = delayPosition (c.point, c.duration, c.bounds, plot);
        expectSame (c.x, p.x);
        expectSame (c.y, p.y);
    }
}

TEST (GraphScales, CorrelationLagPositionsAndRangeLabel)
{
    // x = 10 + 100 * index / (count - 1), so index 3 of 5 lands at 85; a count of 1 would divide
    // by zero and is placed at the left edge instead. y = 50 - 30 * value, so 2.0 gives -10,
    // outside the plot, unlike unitY, which clamps.
    const struct { const char* what; int index, count; double value, x, y; } cases[] = {
        { "lag -L: left edge", 0, 41, 0.0, 10.0, 50.0 },
        { "lag +L: right edge", 40, 41, 0.0, 110.0, 50.0 },
        { "lag 0: middle", 20, 41, 0.0, 60.0, 50.0 },
        { "+1 at the top", 20, 41, 1.0, 60.0, 20.0 },
        { "-1 at the bottom", 20, 41, -1.0, 60.0, 80.0 },
        { "beyond +1 is not clipped", 20, 41, 2.0, 60.0, -10.0 },
        { "a single value: left edge", 0, 1, 0.5, 10.0, 35.0 },
        { "NaN value is left out", 3, 5, notANumber, 85.0, notANumber },
        { "infinite value is left out", 3, 5, -infinity, 85.0, notANumber },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto p = correlationPosition (c.index, c.count, c.value, plot);
        expectSame (c.x, p.x);
        expectSame (c.y, p.y);
    }

    // The argument is in seconds and the text in milliseconds with one decimal: 0.0100625 s is
    // 10.0625 ms, shown as 10.1.
    EXPECT_EQ (correlationRangeText (0.02), "+/- 20.0 ms");
    EXPECT_EQ (correlationRangeText (0.0100625), "+/- 10.1 ms");
    EXPECT_EQ (correlationRangeText (0.0), "+/- 0.0 ms");
}

TEST (GraphScales, NumberTexts)
{
    // A negative value that rounds to zero must lose its sign: -0.001 at two decimals reads 0.00,
    // not -0.00. The sign stays when a digit survives, as with -0.004 at three decimals.
    const struct { double value; int decimals; const char* text; } fixed[] = {
        { 91.64, 1, "91.6" }, { 100.0, 1, "100.0" }, { 0.0, 2, "0.00" }, { -0.254, 2, "-0.25" },
        { 3.0, 2, "3.00" }, { 1e-9, 1, "0.0" }, { -0.001, 2, "0.00" }, { -0.0, 1, "0.0" }, { -0.004, 3, "-0.004" },
        { -1e-12, 0, "0" },
    };
    for (const auto& c : fixed)
        EXPECT_EQ (fixedText (c.value, c.decimals), c.text) << c.value;

    // Six significant digits with trailing zeros dropped, and exponent form for very large or
    // small values: 1234567 has seven digits before the point and so becomes 1.23457e+06.
    const struct { double value; const char* text; } standard[] = {
        { 100.0, "100" }, { 600.0 / 7.0, "85.7143" }, { 62.5, "62.5" }, { 0.0, "0" }, { 100.0 / 3.0, "33.3333" },
        { 0.1 * 300.0, "30" }, { 1234567.0, "1.23457e+06" }, { 0.00001, "1e-05" },
    };
    for (const auto& c : standard)
        EXPECT_EQ (defaultNotationText (c.value), c.text) << c.value;
}

TEST (GraphScales, StatisticsRows)
{
    auto result = [] (juce::String label, double confidence, double coverage, double gain, int sign, juce::String error = {})
    {
        AlignmentResult r;
        // An empty label leaves the target pointer null, which is how the rows without a target
        // are made.
        if (label.isNotEmpty())
            r.target = test::makeClip (juce::AudioBuffer<float> (1, 16), 16000.0, 0.0, label);
        r.confidence = confidence;
        r.coverage = coverage;
        r.gain_db = gain;
        r.sign = sign;
        r.error = error;
        return r;
    };

    // Coverage is a fraction shown as a percentage in the shorter notation, while confidence and
    // gain have fixed decimals. 65.05 reads 65.0 because the nearest double lies just below it;
    // scaling by ten before rounding could turn it into 65.1. Only the negative sign gives INVERT,
    // and a non-empty error replaces all the figures but keeps the label.
    const struct { const char* what; AlignmentResult result; const char* row; } cases[] = {
        { "full coverage, retained", result ("Lav A", 91.64, 1.0, 0.0002, 1),
          "Lav A  91.6 / 100  |  100% coverage  |  0.00 dB change  |  RETAIN" },
        { "six of seven", result ("Lav B", 70.0, 6.0 / 7.0, -1.256, -1),
          "Lav B  70.0 / 100  |  85.7143% coverage  |  -1.26 dB change  |  INVERT" },
        { "five eighths", result ("boom", 65.05, 0.625, 2.5, 1),
          "boom  65.0 / 100  |  62.5% coverage  |  2.50 dB change  |  RETAIN" },
        { "no target: no label", result ({}, 80.0, 0.5, 0.0, 1),
          "80.0 / 100  |  50% coverage  |  0.00 dB change  |  RETAIN" },
        { "sign 0 is not an inversion", result ("x", 80.0, 0.0, 0.0, 0),
          "x  80.0 / 100  |  0% coverage  |  0.00 dB change  |  RETAIN" },
        { "failed: its error", result ("Lav C", 12.0, 0.1, 0.0, -1, "Tracking confidence 12 is below 65"),
          "Lav C  Tracking confidence 12 is below 65" },
        { "failed without target", result ({}, 0.0, 0.0, 0.0, 1, "cannot read"), "cannot read" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (statisticsRow (c.result), c.row) << c.what;
}

TEST (GraphScales, ATakeRestoredWithoutItsAudioKeepsItsLength)
{
    // A result restored from a saved project has a clip without audio: the curve spans the
    // corrected audio, which has the target's rate and length.
    AlignmentResult analysed;
    analysed.target = test::makeClip (test::noise (1, 48000, 0.1f), 48000.0);
    // Target audio and corrected audio are both 48000 samples at 48000 Hz here, so either length
    // gives 1 second.
    analysed.rendered.setSize (1, 48000);
    EXPECT_EQ (takeDuration (analysed), 1.0);

    AlignmentResult restored;
    // Only the rate is set on this clip, so the length has to come from the corrected audio: 88200
    // / 44100 = 2 seconds. The two channels guard against counting samples across channels, which
    // would give 4.
    restored.target = std::make_shared<Clip>();
    restored.target->sampleRate = 44100.0;
    restored.rendered.setSize (2, 88200);
    EXPECT_EQ (takeDuration (restored), 2.0);

    // Without a target there is no rate to divide by, so the duration is 0, a value for which
    // delayPosition returns NaN for both coordinates.
    AlignmentResult none;
    EXPECT_EQ (takeDuration (none), 0.0);
}
