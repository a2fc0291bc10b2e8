// The graph views drawn as stand-alone images: the scales and their ticks, and what each image
// shows (axes, legend, title, coverage marking, a rejected target's error) on real images.

#include "GraphFigures.h"
#include "GraphPanel.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace crv;
using namespace crv::figures;

namespace
{
    // The pixel rectangles further down and the 86 pixels per second in the delay curve test were
    // worked out for a 960 x 360 figure. A different size here means measuring all of them again.
    constexpr int width = 960, height = 360;

    // Builds smooth made-up curves at evenly spaced frequencies ending at 8000 Hz. Counting from 1
    // leaves out 0 Hz, which a logarithmic axis could not place: with 256 bins the first entry is
    // 31.25 Hz.
    SpectrumReport spectra (int bins, double combGain)
    {
        SpectrumReport s;
        for (int k = 1; k <= bins; ++k)
        {
            const double f = 8000.0 * k / bins;
            s.frequency.push_back (f);
            s.primary.push_back (1.0 / (1.0 + f / 500.0));
            s.target.push_back (0.5 / (1.0 + f / 700.0));
            // Reads the primary and target values pushed just above for this bin, so it has to
            // stay after them. The sine swings the sum by up to half, and combGain scales the
            // whole curve down for a "before" report.
            s.combined.push_back ((s.primary.back() + s.target.back()) * combGain * (1.0 + 0.5 * std::sin (f / 300.0)));
            s.phase.push_back (std::sin (f / 900.0) * 2.5);
            s.coherence.push_back (0.5 + 0.4 * std::cos (f / 1200.0));
            s.difference.push_back (0.0);
        }
        // The comb figure is not computed from the curves. A gain below 1 picks 31.4 and any other
        // picks 2.5, so a test can tell the before report from the after report by this number
        // alone.
        s.comb = combGain < 1.0 ? 31.4 : 2.5;
        return s;
    }

    /** A 10 s take tracked from 0.5 to 3 s and from 7 to 9.5 s: the curve only bridges 3 to 7 s. */
    Subject goodSubject()
    {
        Subject s;
        auto& r = s.result;
        // 160000 samples at 16000 Hz make the take exactly 10 s long, which the pixel positions
        // and the clamped spans in later tests count on.
        r.target = test::makeClip (juce::AudioBuffer<float> (1, 160000), 16000.0, 0.0, "lav.wav");
        // A lone point at 0 s, half a second ahead of the first tracked one, so the curve opens
        // with a segment that only bridges.
        r.points.push_back ({ 0.0, 0.0030 });
        // Adding 0.02 over and over builds up rounding error. The 1e-9 margin keeps the last point
        // at 3 s from being dropped when t lands a hair above it.
        for (double t = 0.5; t <= 3.0 + 1e-9; t += 0.02)
            r.points.push_back ({ t, 0.0030 + 0.0002 * t });
        for (double t = 7.0; t <= 9.5 + 1e-9; t += 0.02)
            r.points.push_back ({ t, 0.0030 + 0.0002 * t });
        // Holds the last tracked delay to the end of the take: 0.0030 + 0.0002 * 9.5 = 0.0049 s.
        // The argument is evaluated before the push, so back() is still the point at 9.5 s.
        r.points.push_back ({ 10.0, r.points.back().delay });
        r.confidence = 91.6;
        r.accepted_by = "confidence";
        // Matches the points above: 2.5 s plus 2.5 s tracked out of 10 s.
        r.coverage = 0.5;
        r.gain_db = -0.25;
        r.sign = -1;
        r.before = spectra (256, 0.6);
        r.after = spectra (256, 1.0);
        // 321 values for lags of -160 to 160 samples, with a single peak of -0.9 at lag 24. The
        // peak is negative to agree with the sign of -1, and 160 samples at 16000 Hz are the 0.01
        // s given as the range.
        for (int i = -160; i <= 160; ++i)
            r.correlation.push_back (-std::exp (-std::pow ((i - 24) / 6.0, 2.0)) * 0.9);
        r.range = 0.01;
        s.targetName = "lav.wav";
        s.primaryNames = "boom.wav";
        return s;
    }

    /** Distance of a pixel from a colour, as the largest channel difference. */
    int distance (juce::Colour a, juce::Colour b)
    {
        // The 8-bit channels are promoted to int before the subtraction, so a darker minus a
        // brighter value goes negative instead of wrapping round. Channel differences of 10, 40
        // and 5 give a distance of 40.
        return std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()), std::abs (a.getBlue() - b.getBlue()) });
    }

    // Counts pixels whose worst channel is off by no more than the tolerance, which lets partly
    // blended edge pixels through. Alpha is ignored, and the part of a region outside the image
    // adds nothing, so a misplaced region shows up as a low count and not as an error.
    int pixelsNear (const juce::Image& image, juce::Rectangle<int> region, juce::Colour colour, int tolerance = 30)
    {
        int n = 0;
        const auto r = region.getIntersection (image.getBounds());
        for (int y = r.getY(); y < r.getBottom(); ++y)
            for (int x = r.getX(); x < r.getRight(); ++x)
                n += distance (image.getPixelAt (x, y), colour) <= tolerance ? 1 : 0;
        return n;
    }

    /** Dark pixels: text, ticks and frames on the white page. */
    int inkPixels (const juce::Image& image, juce::Rectangle<int> region)
    {
        // Brightness here is the HSB one, which follows the largest channel. A pixel counts as ink
        // only when red, green and blue are all below half, so a strongly coloured curve with one
        // bright channel does not pass for text.
        int n = 0;
        const auto r = region.getIntersection (image.getBounds());
        for (int y = r.getY(); y < r.getBottom(); ++y)
            for (int x = r.getX(); x < r.getRight(); ++x)
                n += image.getPixelAt (x, y).getBrightness() < 0.5f ? 1 : 0;
        return n;
    }

    // An exact comparison with no tolerance. The bounds are compared first so that the loop can
    // read both images at the same coordinates.
    bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return false;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }

    // Where a 960 x 360 figure puts things.
    const juce::Rectangle<int> titleBand { 0, 0, width, 28 };
    const juce::Rectangle<int> figuresBand { 0, 29, width, 19 };
    // Ends at y = 67, above the plot frame at y = 72, so a curve's colour found in this band can
    // only come from the legend.
    const juce::Rectangle<int> legendBand { 70, 49, width - 70, 18 };
    // The frame spans 860 x 240 pixels from (76, 72). Two pixels are trimmed from each side so
    // that the frame line is not counted along with the curves.
    const juce::Rectangle<int> plot { 78, 74, 856, 236 };                 // inside the frame
    const juce::Rectangle<int> xTickBand { 60, 313, 890, 16 };
    const juce::Rectangle<int> xLabelBand { 76, 334, 860, 18 };
    // Reaches from y = 66 to 316, a little past both ends of the plot, because the values at the
    // top and bottom ticks are centred on the frame's edges.
    const juce::Rectangle<int> yTickBand { 20, 66, 52, 250 };
    const juce::Rectangle<int> yLabelBand { 4, 66, 18, 250 };
}

TEST (GraphFigures, TicksAreRoundValuesInsideTheSpan)
{
    // "most" caps the number of ticks, and the step is the finest round one that stays within it.
    // From -60 to 6 with at most 8, a step of 10 gives 7 ticks, while 5 would give 14. Ticks stay
    // inside the span, so 2.8 to 7.21 starts at 3. An empty span or a NaN limit gives no ticks.
    const struct { double lo, hi; int most; std::vector<double> ticks; } cases[] = {
        { 0.0, 10.0, 6, { 0, 2, 4, 6, 8, 10 } },
        { 2.8, 7.21, 6, { 3, 4, 5, 6, 7 } },
        { 3.0, 3.4, 6, { 3.0, 3.1, 3.2, 3.3, 3.4 } },
        { -60.0, 6.0, 8, { -60, -50, -40, -30, -20, -10, 0 } },
        { -20.0, 20.0, 9, { -20, -15, -10, -5, 0, 5, 10, 15, 20 } },
        { -1.0, 1.0, 5, { -1, -0.5, 0, 0.5, 1 } },
        { 1.0, 1.0, 6, {} },
        { 0.0, std::nan (""), 6, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.lo) + " to " + juce::String (c.hi));
        const auto ticks = niceTicks (c.lo, c.hi, c.most);
        // Has to stop the test on a mismatch, because the loop below indexes both lists by the
        // same i.
        ASSERT_EQ (ticks.size(), c.ticks.size());
        for (size_t i = 0; i < ticks.size(); ++i)
            EXPECT_NEAR (ticks[i], c.ticks[i], 1e-9);
    }

    // The second argument is the tick step, and it sets the number of decimals: none for 10, one
    // for 0.1, two for 0.25. Negative zero has to lose its sign or the axis would read "-0".
    EXPECT_EQ (tickText (-0.0, 1.0), "0");
    EXPECT_EQ (tickText (3.1, 0.1), "3.1");
    EXPECT_EQ (tickText (0.25, 0.25), "0.25");
    EXPECT_EQ (tickText (-50.0, 10.0), "-50");
}

TEST (GraphFigures, TimeAndFrequencyAxesReadAsAPersonCounts)
{
    EXPECT_EQ (timeTicks (7.1), (std::vector<double> { 0, 1, 2, 3, 4, 5, 6, 7 }));
    // Both ends count: 0, 5, ... 60 are 13 ticks.
    EXPECT_EQ (timeTicks (60.0).size(), 13u);      // every 5 s
    EXPECT_EQ (timeTicks (600.0)[1], 60.0);        // whole minutes
    EXPECT_TRUE (timeTicks (0.0).empty());
    // The flag switches from plain seconds to minutes and seconds, with the seconds padded to two
    // digits: 65 s reads 1:05.
    EXPECT_EQ (timeText (2.5, false), "2.5");
    EXPECT_EQ (timeText (12.0, false), "12");
    EXPECT_EQ (timeText (65.0, true), "1:05");
    EXPECT_EQ (timeText (600.0, true), "10:00");

    // Ticks follow 1, 2, 5 in each decade from 50 Hz and stop at the last one inside the limit.
    // For 8000 Hz that is 5000, as the next would be 10000.
    EXPECT_EQ (frequencyTicks (8000.0), (std::vector<double> { 50, 100, 200, 500, 1000, 2000, 5000 }));
    EXPECT_EQ (frequencyTicks (24000.0).back(), 20000.0);
    juce::StringArray texts;
    for (double f : frequencyTicks (24000.0))
        texts.add (frequencyText (f));
    EXPECT_EQ (texts.joinIntoString (" "), "50 100 200 500 1k 2k 5k 10k 20k");
}

TEST (GraphFigures, SegmentsLongerThanOneTrackingStepOnlyBridge)
{
    // Lead-in, two steps (one window skipped), a pause held flat until one step before the next
    // measurement, a gap without a hold, the lead-out.
    const std::vector<DelayPoint> points { { 0.0, 0.001 }, { 0.064, 0.001 }, { 0.084, 0.001 }, { 0.124, 0.001 },
                                           { 1.5, 0.001 }, { 1.52, 0.002 }, { 1.54, 0.002 },
                                           { 2.0, 0.0025 }, { 2.02, 0.0025 }, { 3.0, 0.0025 } };
    // One flag per segment, so ten points give nine. The fifth segment, 1.50 to 1.52 s, is only
    // one step long but still bridges, because it closes the pause held flat at 0.001 from 0.124
    // s. After the gap from 1.54 to 2.0 s the delay has changed, so nothing was held and the step
    // from 2.0 to 2.02 s counts as tracked.
    EXPECT_EQ (trackedSegments (points), (std::vector<bool> { false, true, true, false, false, true, false, true, false }));
    // No points or a single one make no segment. The count of points minus one must not wrap round
    // on an empty list.
    EXPECT_TRUE (trackedSegments ({}).empty());
    EXPECT_TRUE (trackedSegments ({ { 0.0, 0.0 } }).empty());
}

TEST (GraphFigures, ARebuiltCurveIsTrackedWhereItRestsOnEvidence)
{
    // Evidence points 0.34 s apart (the second look's windows), a gap of a second without
    // evidence, and a doubtful stretch over two of the segments.
    AlignmentResult r;
    r.accepted_by = "whitened-repaired";
    r.points = { { 0.0, 0.001 }, { 0.34, 0.001 }, { 0.68, 0.0011 }, { 1.02, 0.0012 }, { 2.02, 0.0012 },
                 { 2.36, 0.0013 }, { 2.70, 0.0013 }, { 3.04, 0.0014 } };
    // Overlaps the segments 2.02 to 2.36 s and 2.36 to 2.70 s, so both lose their tracked flag
    // although they are as short as the accepted ones. The segment from 2.70 s lies clear of it
    // and keeps its flag.
    r.doubtful = { { 2.1, 2.5 } };

    // Only "whitened-repaired" switches to the evidence rule. The other two names must give the
    // same answer as trackedSegments, whose value for these points is pinned down after the loop.
    const struct { const char* acceptedBy; std::vector<bool> tracked; } cases[] = {
        { "whitened-repaired", { true, true, true, false, false, false, true } },
        { "whitened", trackedSegments (r.points) },
        { "confidence", trackedSegments (r.points) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.acceptedBy);
        r.accepted_by = c.acceptedBy;
        EXPECT_EQ (trackedSegmentsOf (r), c.tracked);
    }
    // Without this the two comparisons above would accept any output of trackedSegments. Each
    // segment here is 0.34 s or longer, far beyond a 0.02 s tracking step, so all seven are false.
    EXPECT_EQ (trackedSegments (r.points), std::vector<bool> (7, false)) << "the tracker's own rule: every segment bridges";

    // Drawn: the rebuilt curve solid where it rests on evidence, not a faint dotted line.
    auto subject = goodSubject();
    subject.result.accepted_by = "whitened-repaired";
    subject.result.points.clear();
    for (double t = 0.0; t <= 10.0 + 1e-9; t += 0.34)
        subject.result.points.push_back ({ t, 0.003 + 0.0001 * t });
    const auto thumbnail = drawDelayThumbnail (subject, 240, 48);
    // More than 200 blue pixels over 240 columns means a nearly unbroken line. The check below for
    // no sky blue at all shows that no segment fell back to the bridging style.
    EXPECT_GT (pixelsNear (thumbnail, thumbnail.getBounds(), palette::blue, 40), 200);
    EXPECT_EQ (pixelsNear (thumbnail, thumbnail.getBounds(), palette::skyBlue, 20), 0);
    const auto figure = drawFigure (subject, delayCurveView, width, height);
    EXPECT_GT (pixelsNear (figure, { 76, 72, width - 100, height - 120 }, palette::blue, 40), 800);
}

TEST (GraphFigures, DoubtfulStretchesAreShadedAndCounted)
{
    // The seconds are the summed lengths: 1.5 + 1.9 = 3.4. One stretch takes the singular, and
    // when the take is also worse after correction that comes first, followed by a comma.
    const struct { std::vector<DoubtfulStretch> doubtful; bool worse; const char* text; } texts[] = {
        { {}, false, "" },
        { { { 1.0, 2.5 }, { 4.0, 5.9 } }, false, "? 2 stretches, 3.4 s, worth a listen" },
        { { { 1.0, 1.3 } }, false, "? 1 stretch, 0.3 s, worth a listen" },
        { {}, true, "\xe2\x9c\x97 worse after correction" },
        { { { 0.0, 1.0 } }, true, "\xe2\x9c\x97 worse after correction, ? 1 stretch, 1.0 s, worth a listen" },
    };
    // The expected texts hold raw UTF-8 bytes, so they go through CharPointer_UTF8. The plain char
    // constructor of juce::String expects ASCII.
    for (const auto& c : texts)
        EXPECT_EQ (listenText (c.doubtful, c.worse), juce::String (juce::CharPointer_UTF8 (c.text)));
    // Both figures are rounded to one decimal, so 30.26 reads 30.3. Two zeros stand for no
    // measurement and give an empty text.
    EXPECT_EQ (combTakeText (21.5, 30.26), juce::String (juce::CharPointer_UTF8 ("take 21.5 \xe2\x86\x92 30.3")));
    EXPECT_EQ (combTakeText (0.0, 0.0), "");

    // Spans on a 10 s take: clamped to it, empty and non-finite ones left out.
    const auto spans = doubtfulSpans ({ { -1.0, 0.5 }, { 2.0, 2.0 }, { 9.5, 12.0 }, { std::nan (""), 3.0 } }, 10.0);
    // Of the four inputs, -1 to 0.5 is cut to start at 0 and 9.5 to 12 is cut to end at 10. The
    // zero-length one and the one with a NaN start are dropped. The order of the input is kept.
    ASSERT_EQ (spans.size(), 2u);
    EXPECT_EQ (spans[0], juce::Range<double> (0.0, 0.5));
    EXPECT_EQ (spans[1], juce::Range<double> (9.5, 10.0));
    EXPECT_TRUE (doubtfulSpans ({ { 1.0, 2.0 } }, 0.0).empty());

    // The thumbnail shades 2 to 4 s of the 10 s take (columns 49 to 97 of 240), nothing else.
    auto subject = goodSubject();
    subject.result.doubtful = { { 2.0, 4.0 } };
    // The expected shade is the page colour moved a quarter of the way to orange. It has to follow
    // any change to the strength of the shading in the drawing code.
    const auto shade = palette::page.interpolatedWith (palette::orange, 0.25f);
    const auto thumbnail = drawDelayThumbnail (subject, 240, 48);
    // Samples columns 52 to 93, three or more inside the shaded stretch, and asks for over 30 of
    // the 48 rows in each on average, which leaves room for the curve drawn across it.
    EXPECT_GT (pixelsNear (thumbnail, { 52, 0, 42, 48 }, shade, 6), 42 * 30);
    // Leaves out a few columns on either side of the stretch, where rounding decides which pixel
    // the edge falls on.
    EXPECT_EQ (pixelsNear (thumbnail, { 0, 0, 46, 48 }, shade, 6) + pixelsNear (thumbnail, { 100, 0, 140, 48 }, shade, 6), 0);
    const auto figure = drawFigure (subject, delayCurveView, width, height);
    EXPECT_GT (pixelsNear (figure, { 76, 72, width - 100, height - 120 }, shade, 6), 5000);

    // A take with marks is worth a listen; its statistics row says so.
    subject.result.worse_after = true;
    // The two flags are separate. Marks on the curve or a worse result ask for a listen, while
    // isDoubtful follows how the target was accepted, so it turns true only once accepted_by
    // changes below.
    const auto summary = summaryOf (subject);
    EXPECT_TRUE (summary.needsListen());
    EXPECT_FALSE (summary.isDoubtful());
    subject.result.accepted_by = "whitened-repaired";
    EXPECT_TRUE (summaryOf (subject).isDoubtful());
    const auto statistics = drawStatistics ({ summary }, -1, "boom.wav", width, height);
    EXPECT_GT (pixelsNear (statistics, { 238, statisticsFirstRow, 92, 18 }, palette::vermillion, 60), 20) << "worse after, marked";
}

TEST (GraphFigures, ALongNameKeepsTheEndThatTellsMicrophonesApart)
{
    const auto f = panelFont (12.5f);
    // The names differ in a single digit just before ".wav". Cutting the end off would make the
    // two microphones look the same, so the text is shortened in the middle, with an ellipsis
    // (0x2026) between the kept start and end.
    const juce::String a ("SC014_TK03_2027-01-04_scene-blocking_lav-2.wav"), b ("SC014_TK03_2027-01-04_scene-blocking_lav-3.wav");
    for (float width : { 120.0f, 160.0f, 200.0f })
    {
        SCOPED_TRACE (width);
        const auto fa = fittedName (f, a, width), fb = fittedName (f, b, width);
        EXPECT_NE (fa, fb);
        EXPECT_TRUE (fa.endsWith ("lav-2.wav")) << fa;
        EXPECT_TRUE (fa.startsWith ("SC01")) << fa;
        EXPECT_TRUE (fa.containsChar (0x2026));
        EXPECT_LE (f.getStringWidthFloat (fa), width);
    }
    // A name that already fits comes back unchanged, without an ellipsis, and an empty one stays
    // empty.
    EXPECT_EQ (fittedName (f, "lav.wav", 200.0f), "lav.wav");
    EXPECT_EQ (fittedName (f, "", 10.0f), "");
}

TEST (GraphFigures, TextsNameTheTestAndThePolarity)
{
    // The wording depends on accepted_by as well as on the number, which is rounded to one
    // decimal. 65 is the gate that both texts quote.
    EXPECT_EQ (acceptanceText (91.64, "confidence"), "confidence 91.6 (65 or more: accepted by the confidence gate)");
    EXPECT_EQ (acceptanceText (58.2, "whitened"), "confidence 58.2, below 65: accepted by the whitened test");
    EXPECT_EQ (acceptanceText (40.0, "whitened-repaired"),
               "confidence 40.0, below 65: accepted by the whitened test, stretches of the curve rebuilt");
    EXPECT_EQ (polarityText (-1), "inverted");
    EXPECT_EQ (polarityText (1), "kept");

    auto s = goodSubject();
    auto summary = summaryOf (s);
    EXPECT_TRUE (summary.isAccepted());
    EXPECT_FALSE (summary.isDoubtful());
    // The lowest delay is that of the lead-in point at 0 s, since the first tracked point is
    // already at 0.0031. The highest comes from 9.5 s, 0.0049, with a wider tolerance for the
    // rounding summed up in t.
    EXPECT_NEAR (summary.delayLo, 0.0030, 1e-12);
    EXPECT_NEAR (summary.delayHi, 0.0030 + 0.0002 * 9.5, 1e-9);
    EXPECT_TRUE (summary.hasComb);
    EXPECT_DOUBLE_EQ (summary.combBefore, 31.4);

    s.result.accepted_by = "whitened";
    s.result.confidence = 58.0;
    EXPECT_TRUE (summaryOf (s).isDoubtful());
    // An error outranks the doubtful state. The points and the whitened acceptance are still in
    // the result, yet the summary must report neither a doubt nor a delay.
    s.result.error = "Tracking confidence 31.0 is below 65";
    EXPECT_FALSE (summaryOf (s).isDoubtful());
    EXPECT_FALSE (summaryOf (s).hasDelay);
}

TEST (GraphFigures, EveryViewHasTitleFiguresLegendAxesAndCurves)
{
    const auto subject = goodSubject();
    // Lists the colours each view has to show both in its legend and in its plot. Only the phase
    // and coherence view has a second scale on the right.
    const struct { int view; std::vector<juce::Colour> curves; bool rightAxis; } cases[] = {
        { delayCurveView, { palette::blue, palette::skyBlue }, false },
        { spectrumView, { palette::blue, palette::purple, palette::vermillion, palette::black }, false },
        { phaseCoherenceView, { palette::blue, palette::orange }, true },
        { correlationView, { palette::blue, palette::vermillion }, false },
        { combFilterView, { palette::vermillion, palette::blue }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.view);
        const auto image = drawFigure (subject, c.view, width, height);
        ASSERT_EQ (image.getWidth(), width);
        ASSERT_EQ (image.getHeight(), height);
        EXPECT_EQ (image.getPixelAt (2, 2), palette::page) << "a white page, for print";

        // The ink counts are low floors that show something was drawn in each band. They do not
        // check the wording, and they leave room for fonts that render differently.
        EXPECT_GT (inkPixels (image, titleBand), 300) << "title";
        EXPECT_GT (inkPixels (image, figuresBand), 300) << "figures line";
        EXPECT_GT (inkPixels (image, legendBand), 100) << "legend names";
        EXPECT_GT (inkPixels (image, xTickBand), 60) << "x tick values";
        EXPECT_GT (inkPixels (image, xLabelBand), 100) << "x axis name";
        EXPECT_GT (inkPixels (image, yTickBand), 60) << "y tick values";
        EXPECT_GT (inkPixels (image, yLabelBand), 60) << "y axis name";
        if (c.rightAxis)
        {
            // The 24 columns between the frame's right edge at x = 936 and the edge of the image.
            EXPECT_GT (inkPixels (image, { 936, 66, 24, 250 }), 60) << "right axis";
        }

        // Each curve's colour is both in the legend (a key stroke) and in the plot.
        for (const auto& colour : c.curves)
        {
            EXPECT_GT (pixelsNear (image, legendBand, colour), 20) << colour.toDisplayString (false);
            EXPECT_GT (pixelsNear (image, plot, colour), 40) << colour.toDisplayString (false);
        }
    }
}

TEST (GraphFigures, DelayCurveIsLighterWhereItOnlyBridgesAPause)
{
    const auto image = drawFigure (goodSubject(), delayCurveView, width, height);
    // The take's 10 s run over the plot's 860 pixels from x = 76.
    auto atSeconds = [] (double from, double to) { return juce::Rectangle<int> (76 + (int) (86 * from), 72, (int) (86 * (to - from)), 240); };

    // Each window stays well inside its stretch, so the joints at 3 and 7 s, where both colours
    // meet, are not sampled. 1.0 to 2.5 s covers 129 columns from x = 162.
    EXPECT_GT (pixelsNear (image, atSeconds (1.0, 2.5), palette::blue, 20), 80) << "tracked speech, dark";
    EXPECT_EQ (pixelsNear (image, atSeconds (1.0, 2.5), palette::skyBlue, 20), 0);
    EXPECT_GT (pixelsNear (image, atSeconds (4.0, 6.0), palette::skyBlue, 20), 40) << "the pause, light";
    EXPECT_EQ (pixelsNear (image, atSeconds (4.0, 6.0), palette::blue, 20), 0);
    EXPECT_GT (pixelsNear (image, atSeconds (7.5, 9.0), palette::blue, 20), 80);
}

TEST (GraphFigures, CurveColoursStayApartForColourBlindEyesAndInGrey)
{
    // Viénot, Brettel and Mollon's simulation of protanopia and deuteranopia (linear RGB), and
    // plain luminance for a grey printout. Curves drawn together must differ under each, unless
    // one of them is dashed (the "before" and "bridging" curves are).
    auto linear = [] (int c) { const double v = c / 255.0; return v <= 0.04045 ? v / 12.92 : std::pow ((v + 0.055) / 1.055, 2.4); };
    struct Rgb { double r, g, b; };
    auto toLinear = [&] (juce::Colour c) { return Rgb { linear (c.getRed()), linear (c.getGreen()), linear (c.getBlue()) }; };
    // In this and the next function the weights in each row add up to 1, so greys come through
    // unchanged. Red and green come out equal, which means two colours that differ only between
    // red and green collapse together and must be told apart by blue or by lightness.
    auto protan = [] (Rgb c) { return Rgb { 0.11238 * c.r + 0.88762 * c.g, 0.11238 * c.r + 0.88762 * c.g, 0.00401 * c.r - 0.00401 * c.g + c.b }; };
    auto deutan = [] (Rgb c) { return Rgb { 0.29275 * c.r + 0.70725 * c.g, 0.29275 * c.r + 0.70725 * c.g, -0.02234 * c.r + 0.02234 * c.g + c.b }; };
    // Repeats the luminance in all three channels so that apart() can be reused. The distance is
    // then the luminance difference times the square root of 3, so a limit of 0.2 asks for a
    // difference of about 0.115.
    auto grey = [] (Rgb c) { const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; return Rgb { y, y, y }; };
    auto apart = [] (Rgb a, Rgb b) { return std::sqrt ((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b)); };

    // Solid curves that share a plot.
    const std::pair<juce::Colour, juce::Colour> solidPairs[] = {
        { palette::blue, palette::purple }, { palette::blue, palette::black }, { palette::purple, palette::black },
        { palette::blue, palette::orange },
    };
    for (const auto& [a, b] : solidPairs)
    {
        SCOPED_TRACE (a.toDisplayString (false) + " / " + b.toDisplayString (false));
        EXPECT_GT (apart (protan (toLinear (a)), protan (toLinear (b))), 0.1);
        EXPECT_GT (apart (deutan (toLinear (a)), deutan (toLinear (b))), 0.1);
    }
    // Grey: the spectrum's and phase view's solid curves differ in lightness, or in width and dash.
    EXPECT_GT (apart (grey (toLinear (palette::blue)), grey (toLinear (palette::orange))), 0.2);
    EXPECT_GT (apart (grey (toLinear (palette::blue)), grey (toLinear (palette::purple))), 0.2);
    // No red against green anywhere: the palette has no pure green.
    for (auto c : { palette::blue, palette::skyBlue, palette::orange, palette::vermillion, palette::purple })
        EXPECT_FALSE (c.getGreen() > 150 && c.getRed() < 100 && c.getBlue() < 100) << c.toDisplayString (false);
}

TEST (GraphFigures, ARejectedTargetShowsItsErrorInEveryViewAndTheStatistics)
{
    auto subject = goodSubject();
    // Only the error is set. The points, spectra and correlation are all still there, so the
    // missing curves below show that the error alone turns the drawing off.
    subject.result.error = "Tracking confidence 31.0 is below 65";
    const auto first = drawFigure (subject, delayCurveView, width, height);
    EXPECT_GT (inkPixels (first, { 30, 70, 600, 30 }), 200) << "the error text";
    EXPECT_GT (pixelsNear (first, { 0, 40, 30, 280 }, palette::vermillion), 1000) << "the rejection bar";
    EXPECT_EQ (pixelsNear (first, first.getBounds(), palette::blue), 0) << "no curve";

    // Pixel for pixel the same image as the delay view, so switching views on a rejected target
    // changes nothing, not even the title.
    for (int view : { spectrumView, phaseCoherenceView, correlationView, combFilterView })
        EXPECT_TRUE (samePixels (drawFigure (subject, view, width, height), first)) << view;

    // The statistics are the table of every target, as for the others, its row selected and marked.
    const std::vector<Summary> rows { summaryOf (goodSubject()), summaryOf (subject) };
    const auto statistics = drawStatistics (rows, 1, "boom.wav", width, height);
    const auto row = [] (int i) { return juce::Rectangle<int> (34, statisticsFirstRow + statisticsRowStep * i, width - 50, 18); };
    EXPECT_GT (inkPixels (statistics, row (0)), 100) << "the accepted target's row";
    EXPECT_GT (pixelsNear (statistics, row (1), palette::vermillion, 60), 50) << "the rejected row, marked";
    // A narrow tolerance of 12, because the highlight is a pale tint that a wider one could
    // confuse with the white page.
    EXPECT_GT (pixelsNear (statistics, row (1), palette::page.interpolatedWith (palette::skyBlue, 0.25f), 12), 1000) << "and selected";
    // An invalid image tells the caller that there is no curve to show for a rejected target.
    EXPECT_FALSE (drawDelayThumbnail (subject, 240, 48).isValid());
}

TEST (GraphFigures, StatisticsMarkTheSelectedRejectedAndDoubtfulRows)
{
    auto doubtful = goodSubject();
    doubtful.targetName = "lav2.wav";
    doubtful.result.confidence = 58.0;
    doubtful.result.accepted_by = "whitened";
    auto rejected = goodSubject();
    rejected.targetName = "noise.wav";
    rejected.result.error = "Continuous timing found fewer than three reliable local speech windows.";
    // The order matters: accepted, doubtful and rejected are rows 0, 1 and 2 in the checks below,
    // and row 0 is the selected one.
    const std::vector<Summary> rows { summaryOf (goodSubject()), summaryOf (doubtful), summaryOf (rejected) };

    const auto image = drawStatistics (rows, 0, "boom.wav", width, height);
    auto row = [] (int i) { return juce::Rectangle<int> (16, statisticsFirstRow + statisticsRowStep * i, width - 32, 18); };
    for (int i = 0; i < 3; ++i)
        EXPECT_GT (inkPixels (image, row (i)), 100) << i;
    // The second withAlpha makes the colour opaque again, so this is sky blue moved three quarters
    // of the way to the page: the same tint as the page moved a quarter of the way to sky blue.
    EXPECT_GT (pixelsNear (image, row (0), palette::skyBlue.withAlpha (0.25f).withAlpha (1.0f).interpolatedWith (palette::page, 0.75f), 12), 1000)
        << "the selected row is highlighted";
    EXPECT_GT (pixelsNear (image, row (1), juce::Colour (0xffa35200), 60), 20) << "doubtful, marked";
    EXPECT_GT (pixelsNear (image, row (2), palette::vermillion, 60), 50) << "rejected, marked";
    EXPECT_LT (pixelsNear (image, row (0), palette::vermillion, 60), 5);
    // Row 3 is the first position past the last target and has to stay blank.
    EXPECT_EQ (inkPixels (image, row (3)), 0);
}

TEST (GraphFigures, ThumbnailIsTheCurveAlone)
{
    const auto thumbnail = drawDelayThumbnail (goodSubject(), 240, 48);
    ASSERT_TRUE (thumbnail.isValid());
    EXPECT_EQ (thumbnail.getWidth(), 240);
    // The subject has both tracked and bridged stretches, so both line styles have to survive at
    // this small size.
    EXPECT_GT (pixelsNear (thumbnail, thumbnail.getBounds(), palette::blue, 40), 40);
    EXPECT_GT (pixelsNear (thumbnail, thumbnail.getBounds(), palette::skyBlue, 40), 10);

}

TEST (GraphFigures, PngKeepsEveryFigureColourAndBlendsCloseToThem)
{
    // The figures' own colours come back exactly; a blend of two curves comes back as the
    // nearest palette colour, close to it.
    juce::Image image (juce::Image::RGB, 64, 8, false, juce::SoftwareImageType());
    // Nine colours over 64 columns, so each one appears at least seven times in the upper four
    // rows. The lower four rows run from pure blue at x = 0 to pure orange at x = 63.
    const juce::Colour exact[] = { palette::page, palette::ink, palette::blue, palette::skyBlue, palette::orange,
                                   palette::vermillion, palette::purple, palette::black, palette::grid };
    for (int x = 0; x < 64; ++x)
        for (int y = 0; y < 8; ++y)
            image.setPixelAt (x, y, y < 4 ? exact[(size_t) x % std::size (exact)]
                                          : palette::blue.interpolatedWith (palette::orange, (float) x / 63.0f));

    const auto png = pngOf (image);
    // The stream reads the block in place, because false means no copy, so png has to outlive it.
    juce::MemoryInputStream stream (png, false);
    ASSERT_TRUE (juce::PNGImageFormat().canUnderstand (stream));
    const auto back = juce::ImageFileFormat::loadFrom (png.getData(), png.getSize());
    ASSERT_TRUE (back.isValid());
    ASSERT_EQ (back.getBounds(), image.getBounds());
    int worst = 0;
    for (int x = 0; x < 64; ++x)
    {
        // Row 0 lies in the exact half and must match to the bit. Row 6 lies in the blended half,
        // where only the largest error is kept and checked after the loop.
        EXPECT_EQ (back.getPixelAt (x, 0).getARGB(), image.getPixelAt (x, 0).getARGB()) << x;
        worst = std::max (worst, distance (back.getPixelAt (x, 6), image.getPixelAt (x, 6)));
    }
    EXPECT_LE (worst, 90);

    // A whole figure: the same picture to the eye, a third of the full-colour size or less.
    const auto figure = drawFigure (goodSubject(), spectrumView, width, height);
    juce::MemoryOutputStream full;
    juce::PNGImageFormat().writeImageToStream (figure, full);
    // Doubling the size keeps the comparison in whole numbers: the result has to be under half of
    // the ordinary PNG of the same figure.
    EXPECT_LT (pngOf (figure).getSize() * 2, full.getDataSize());

}

TEST (GraphFigures, ATakeTooShortForSpectraSaysSoInThoseViews)
{
    auto subject = goodSubject();
    // Empties both spectrum reports but leaves the points and the correlation, which is why the
    // last two views checked below can still draw their curves.
    subject.result.before = {};
    subject.result.after = {};
    for (int view : { spectrumView, phaseCoherenceView, combFilterView })
    {
        SCOPED_TRACE (view);
        const auto image = drawFigure (subject, view, width, height);
        EXPECT_GT (inkPixels (image, titleBand), 300);
        EXPECT_GT (inkPixels (image, figuresBand), 300) << "the reason";
        EXPECT_EQ (pixelsNear (image, plot, palette::blue), 0);
    }
    // The delay curve and correlation still show.
    EXPECT_GT (pixelsNear (drawFigure (subject, delayCurveView, width, height), plot, palette::blue), 100);
    EXPECT_GT (pixelsNear (drawFigure (subject, correlationView, width, height), plot, palette::blue), 100);
}
