// The graph panel drawn into real images: what each view shows, what it leaves out, and that bad
// results and odd rectangles neither crash nor paint outside the panel. No message loop and no
// display are set up here: the panel needs graphics only.

#include "GraphPanel.h"
#include "GraphScales.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace crv;

namespace
{
    // Renders drawGraphPanel into a small software image flooded with magenta and reads the pixels
    // back. draw() is the shared path: it clears the image, draws one view and returns the image
    // with the selection the panel settled on. The helpers then count accent, orange, bright or
    // stray pixels in a region, or compare two images pixel for pixel, the second being another
    // draw or a reference made by panelWithTexts. goodResult() is the base that the failed,
    // poisoned and truncated results are made from. Colours and panel position are shared
    // constants, so drawing and expectation use the same ones.
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();

    // Not one of the panel's colours: whatever still has it was not painted.
    const juce::Colour untouched { 0xffff00ff };
    const GraphColours colours;
    const juce::Rectangle<int> imageBounds { 0, 0, 600, 260 };
    // Lies inside the image with 40 pixels free on the left, 60 above, 60 on the right and 56
    // below, so paint that leaves the panel on any side lands on magenta.
    const juce::Rectangle<int> panelArea { 40, 60, 500, 144 };

    // The combined curve scales with combGain, so the report made with 0.6 lies at 60 % of the one
    // made with 1.0 in every bin. That keeps the "before" and "after" curves apart in the plot.
    SpectrumReport spectra (int bins, double combGain)
    {
        SpectrumReport s;
        for (int k = 1; k <= bins; ++k)
        {
            const double f = 8000.0 * k / bins;
            s.frequency.push_back (f);
            s.primary.push_back (1.0 / (1.0 + f / 500.0));
            s.target.push_back (0.5 / (1.0 + f / 700.0));
            s.combined.push_back ((s.primary.back() + s.target.back()) * combGain * (1.0 + 0.5 * std::sin (f / 300.0)));
            s.phase.push_back (std::sin (f / 900.0) * 2.5);
            s.coherence.push_back (0.5 + 0.4 * std::cos (f / 1200.0));
            s.difference.push_back (0.0);
        }
        return s;
    }

    /** An accepted result of a 2 s take: a rising delay curve, spectra and a correlation peak. */
    AlignmentResult goodResult (const juce::String& label = "Lav A")
    {
        AlignmentResult r;
        // 32000 samples at 16000 Hz are the 2 s that the 21 points below cover, 0.1 s apart, with
        // delays rising from 1.0 to 1.5 ms.
        r.target = test::makeClip (juce::AudioBuffer<float> (1, 32000), 16000.0, 0.0, label);
        for (int k = 0; k <= 20; ++k)
            r.points.push_back ({ k * 0.1, 0.001 + 0.0005 * k / 20.0 });
        r.confidence = 91.6;
        r.coverage = 0.857;
        r.gain_db = -0.3;
        r.sign = -1;
        r.before = spectra (256, 0.6);
        r.after = spectra (256, 1.0);
        // The peak at lag 24 reaches 0.9 - 0.05 = 0.85, and far from it the curve rests at -0.05.
        // With 160 lags for 10 ms the peak is at 1.5 ms.
        for (int i = -160; i <= 160; ++i)
            r.correlation.push_back (std::exp (-std::pow ((i - 24) / 6.0, 2.0)) * 0.9 - 0.05);
        r.range = 0.01;
        return r;
    }

    AlignmentResult failedResult (const juce::String& label, const juce::String& error)
    {
        // Points, spectra and correlation stay filled, so anything drawn from them next to the
        // error would show up in the comparisons.
        auto r = goodResult (label);
        r.error = error;
        return r;
    }

    /** A result whose arrays hold every kind of bad value. The correlation values and the delay
        curve's times get only non-finite ones: finite values far off the scale are drawn beyond
        the panel on purpose (those two views are not clipped). */
    AlignmentResult poisonedResult()
    {
        auto r = goodResult ("Poisoned");
        const std::vector<double> anyBad { notANumber, infinity, -infinity, 1e300, -1e300, 0.0, -1.0, 1e-300 };
        const std::vector<double> nonFinite { notANumber, infinity, -infinity };

        auto poison = [] (std::vector<double>& values, const std::vector<double>& bad)
        {
            // Every third value is replaced, taking the bad ones in turn: index 0 gets a NaN, 3
            // infinity, 6 minus infinity. The good values between them make the drawing code cross
            // from good to bad and back.
            for (size_t i = 0; i < values.size(); i += 3)
                values[i] = bad[(i / 3) % bad.size()];
        };
        for (auto* array : { &r.after.frequency, &r.after.primary, &r.after.target, &r.after.combined, &r.after.phase,
                             &r.after.coherence, &r.before.primary, &r.before.target, &r.before.combined })
            poison (*array, anyBad);
        poison (r.correlation, nonFinite);

        for (size_t i = 0; i < r.points.size(); ++i)
        {
            // Even points get a bad delay, and points 1, 6, 11 and 16 a time of NaN, infinity,
            // minus infinity and NaN. Points 6 and 16 are bad in both fields.
            if (i % 2 == 0)
                r.points[i].delay = anyBad[(i / 2) % anyBad.size()];
            if (i % 5 == 1)
                r.points[i].time = nonFinite[(i / 5) % nonFinite.size()];
        }
        r.range = notANumber;
        r.confidence = infinity;
        r.coverage = notANumber;
        r.gain_db = -infinity;
        return r;
    }

    // The image together with the index that drawGraphPanel returned. No test expects the default
    // of -1, so it cannot pass for a real selection.
    struct Drawn
    {
        juce::Image image;
        int selection = -1;
    };

    Drawn draw (const std::vector<AlignmentResult>& results, int view, int selected,
                juce::Rectangle<int> area = panelArea)
    {
        // An RGB image has no alpha, so each pixel read back is opaque and can be compared
        // directly with the magenta. The software type keeps the pixels in ordinary memory.
        Drawn d { juce::Image (juce::Image::RGB, imageBounds.getWidth(), imageBounds.getHeight(), false, juce::SoftwareImageType()), -1 };
        d.image.clear (imageBounds, untouched);
        juce::Graphics g (d.image);
        d.selection = drawGraphPanel (g, results, view, selected, area, colours);
        return d;
    }

    /** Pixels of image inside region (clipped to the image) that satisfy test. */
    template <typename Test>
    int countPixels (const juce::Image& image, juce::Rectangle<int> region, Test test)
    {
        int n = 0;
        const auto r = region.getIntersection (image.getBounds());
        for (int y = r.getY(); y < r.getBottom(); ++y)
            for (int x = r.getX(); x < r.getRight(); ++x)
                n += test (image.getPixelAt (x, y)) ? 1 : 0;
        return n;
    }

    int paintedOutside (const juce::Image& image, juce::Rectangle<int> area)
    {
        // A rectangle with zero or negative width or height contains no point, so for such an area
        // the whole image must still be magenta.
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (! area.contains (x, y) && image.getPixelAt (x, y) != untouched)
                    ++n;
        return n;
    }

    // Curves are anti-aliased over the panel, so a pixel is a blend of the curve's colour and the
    // panel's. The accent is the only colour much greener than red, the orange the only one much
    // redder than green.
    int accentPixels (const juce::Image& image, juce::Rectangle<int> region)
    {
        // Compares two channels instead of matching one colour, so blended pixels at the edge of a
        // curve count until the difference drops under 40.
        return countPixels (image, region, [] (juce::Colour c) { return c != untouched && c.getGreen() - c.getRed() >= 40; });
    }

    int orangePixels (const juce::Image& image, juce::Rectangle<int> region)
    {
        // The test for untouched matters here: magenta has red 255 and green 0, so each unpainted
        // pixel would otherwise count as orange.
        return countPixels (image, region, [] (juce::Colour c) { return c != untouched && c.getRed() - c.getGreen() >= 30; });
    }

    /** Pixels clearly brighter than the panel: text, curves, grid lines excluded. */
    int inkPixels (const juce::Image& image, juce::Rectangle<int> region)
    {
        // Magenta has full brightness, so unpainted pixels have to be excluded here too.
        return countPixels (image, region, [] (juce::Colour c) { return c != untouched && c.getBrightness() > 0.35f; });
    }

    bool sameImage (const juce::Image& a, const juce::Image& b)
    {
        // Both images must have the same size, as only the bounds of a are walked. Those made by
        // draw() always do.
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }

    juce::Rectangle<int> titleBand (juce::Rectangle<int> area = panelArea) { return { area.getX(), area.getY(), area.getWidth(), 24 }; }
    // The plot comes from the panel's own graphs::plotArea, rounded to whole pixels, so these
    // counts follow a change of its margins.
    juce::Rectangle<int> plotPixels (juce::Rectangle<int> area = panelArea) { return graphs::plotArea (area).toNearestInt(); }

    constexpr int allViews[] = { statisticsView, delayCurveView, spectrumView, phaseCoherenceView, correlationView, combFilterView };
}

TEST (GraphPanel, EveryViewOfAGoodResultDrawsItsCurvesAndTitleInsideThePanel)
{
    std::vector<AlignmentResult> results;
    results.push_back (goodResult());

    // The flags work both ways: false means the count must stay at or under the limit, so a curve
    // colour turning up in the statistics list fails as well.
    const struct { int view; bool accent, orange; } cases[] = {
        { statisticsView, false, false },
        { delayCurveView, true, false },
        { spectrumView, true, true },
        { phaseCoherenceView, true, false },
        { correlationView, true, false },
        { combFilterView, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.view);
        const auto d = draw (results, c.view, 0);
        EXPECT_EQ (d.selection, 0);
        EXPECT_EQ (paintedOutside (d.image, panelArea), 0);
        EXPECT_EQ (d.image.getPixelAt (panelArea.getX(), panelArea.getY()), colours.panel);
        EXPECT_GT (inkPixels (d.image, titleBand()), 40) << "no title or header";
        EXPECT_EQ (accentPixels (d.image, plotPixels()) > 100, c.accent);
        EXPECT_EQ (orangePixels (d.image, plotPixels()) > 50, c.orange);
    }
}

TEST (GraphPanel, NoResultsShowsOnlyTheHint)
{
    for (int view : allViews)
    {
        // Index 3 is out of range on purpose. With nothing to select the panel returns 0, not -1.
        const auto d = draw ({}, view, 3);
        EXPECT_EQ (d.selection, 0);
        EXPECT_EQ (paintedOutside (d.image, panelArea), 0);
        EXPECT_EQ (accentPixels (d.image, imageBounds), 0);
        // The hint sits in the middle, left; nothing in the title band.
        EXPECT_EQ (inkPixels (d.image, titleBand()), 0);
        // The hint is one line centred in height, so a strip 20 pixels high around the middle, y
        // 122 to 142, is enough to find it.
        EXPECT_GT (inkPixels (d.image, panelArea.withSizeKeepingCentre (panelArea.getWidth(), 20)), 40);
        EXPECT_TRUE (sameImage (d.image, draw ({}, statisticsView, 0).image));
    }
}

TEST (GraphPanel, SelectionIsClampedToTheResults)
{
    std::vector<AlignmentResult> results;
    for (auto label : { "one", "two", "three" })
        results.push_back (goodResult (label));
    // With three equal curves a selection clamped to the wrong entry would look right. The
    // comparison of entries 2 and 1 at the end proves that the pictures can differ.
    results[2].points = { { 0.0, 0.004 }, { 2.0, -0.003 } }; // the last differs from the others

    // The largest and smallest int are included because adding to or subtracting from them would
    // overflow before any clamping.
    const struct { int requested, clamped; } cases[] = { { 0, 0 }, { 2, 2 }, { 3, 2 }, { 99, 2 }, { -1, 0 }, { -1000, 0 },
                                                         { std::numeric_limits<int>::max(), 2 }, { std::numeric_limits<int>::min(), 0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.requested);
        const auto d = draw (results, delayCurveView, c.requested);
        EXPECT_EQ (d.selection, c.clamped);
        EXPECT_TRUE (sameImage (d.image, draw (results, delayCurveView, c.clamped).image));
    }
    EXPECT_FALSE (sameImage (draw (results, delayCurveView, 2).image, draw (results, delayCurveView, 1).image));
}

TEST (GraphPanel, AFailedTargetShowsItsErrorInEveryView)
{
    std::vector<AlignmentResult> results;
    results.push_back (goodResult ("Lav A"));
    results.push_back (failedResult ("Lav B", "Tracking confidence 31.0 is below 65"));

    // Even the statistics view drops its list when the selected target failed. This picture is the
    // reference for the other views below.
    const auto failed = draw (results, statisticsView, 1);
    EXPECT_EQ (failed.selection, 1);
    EXPECT_EQ (accentPixels (failed.image, imageBounds), 0);
    EXPECT_EQ (inkPixels (failed.image, titleBand()), 0) << "no header, no title: only the error line";
    EXPECT_GT (inkPixels (failed.image, panelArea.withSizeKeepingCentre (panelArea.getWidth(), 20)), 80);

    for (int view : allViews)
    {
        SCOPED_TRACE (view);
        EXPECT_TRUE (sameImage (draw (results, view, 1).image, failed.image));
        // The accepted target next to it still has its graphs and the statistics list.
        EXPECT_FALSE (sameImage (draw (results, view, 0).image, failed.image));
    }

    // Without a target the error still shows, after an empty name.
    std::vector<AlignmentResult> orphan;
    orphan.push_back (failedResult ({}, "cannot read"));
    // The label is stored with the clip, so removing the target leaves no name to show and a null
    // pointer that the error path must not follow.
    orphan[0].target.reset();
    const auto d = draw (orphan, combFilterView, 0);
    EXPECT_GT (inkPixels (d.image, panelArea), 20);
    EXPECT_EQ (accentPixels (d.image, imageBounds), 0);
}

TEST (GraphPanel, TooShortForSpectraShowsTheGridOnlyInThoseViews)
{
    std::vector<AlignmentResult> results;
    results.push_back (goodResult());
    // Default reports have empty arrays, which is how a take without spectra arrives. The points
    // and correlation remain, so the delay and correlation views must still draw.
    results[0].after = {};
    results[0].before = {};

    const struct { int view; bool drawn; } cases[] = {
        { spectrumView, false }, { phaseCoherenceView, false }, { combFilterView, false },
        { delayCurveView, true }, { correlationView, true }, { statisticsView, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.view);
        const auto d = draw (results, c.view, 0);
        EXPECT_EQ (inkPixels (d.image, titleBand()) > 0, c.drawn);
        EXPECT_EQ (accentPixels (d.image, panelArea) > 0, c.drawn && c.view != statisticsView);
        EXPECT_EQ (paintedOutside (d.image, panelArea), 0);
        if (! c.drawn)
        {
            // Only the five grid lines differ from the panel colour.
            const auto plot = plotPixels();
            // Counts whatever differs from the panel colour, not just bright pixels. A tick value,
            // a title or a stray curve pixel would push the number above five lines of one pixel
            // each across the plot.
            const int notPanel = countPixels (d.image, panelArea, [] (juce::Colour px) { return px != colours.panel; });
            EXPECT_EQ (notPanel, 5 * plot.getWidth());
        }
    }
}

TEST (GraphPanel, NonFinitePointsAreLeftOutAndThePathGoesOn)
{
    // A flat correlation at 0 with a hole in the middle: one unbroken line across the middle.
    std::vector<AlignmentResult> results;
    results.push_back (goodResult());
    // The two values in the middle are dropped, and the line runs straight from the second zero to
    // the fifth. As both are 0, the bridge lies on the centre line like the rest.
    results[0].correlation = { 0.0, 0.0, notANumber, infinity, 0.0, 0.0 };

    const auto d = draw (results, correlationView, 0);
    const auto plot = graphs::plotArea (panelArea);
    const int middle = (int) (plot.getCentreY());
    const auto row = juce::Rectangle<int> ((int) plot.getX() + 2, middle - 1, (int) plot.getWidth() - 4, 3);
    // Checks column by column, since a total count could hide a gap. Two pixels at each end are
    // left out of the row, and three pixel rows allow for the line falling between two of them.
    for (int x = row.getX(); x < row.getRight(); ++x)
        EXPECT_GT (accentPixels (d.image, { x, row.getY(), 1, row.getHeight() }), 0) << "gap at x " << x;
    // The region runs from the top of the panel down to three pixels above the middle. Infinity
    // drawn as a spike would leave accent pixels there.
    EXPECT_EQ (accentPixels (d.image, panelArea.withTrimmedBottom (panelArea.getBottom() - middle + 3)), 0);

    // All points bad: nothing to draw, and no crash.
    results[0].correlation = { notANumber, notANumber, infinity };
    EXPECT_EQ (accentPixels (draw (results, correlationView, 0).image, imageBounds), 0);
}

TEST (GraphPanel, ConstantDelayIsAHorizontalLineInTheMiddle)
{
    std::vector<AlignmentResult> results;
    results.push_back (goodResult());
    results[0].points.clear();
    for (int k = 0; k <= 100; ++k)   // tracked all through: one solid line
        results[0].points.push_back ({ k * 0.02, 0.0025 });

    const auto d = draw (results, delayCurveView, 0);
    const auto plot = graphs::plotArea (panelArea);
    const int middle = (int) plot.getCentreY();
    EXPECT_GT (accentPixels (d.image, { (int) plot.getX(), middle - 1, (int) plot.getWidth(), 3 }), (int) plot.getWidth() - 4);
    EXPECT_EQ (accentPixels (d.image, panelArea), accentPixels (d.image, { panelArea.getX(), middle - 1, panelArea.getWidth(), 3 }));
}

TEST (GraphPanel, StatisticsRowsStopAtTheLastOneThatFits)
{
    // An accepted row is two lines (its figures under it), 34 apart; a failed one is one line.
    std::vector<AlignmentResult> results;
    for (int i = 0; i < 20; ++i)
        results.push_back (goodResult ("Take " + juce::String (i + 1)));

    // 144 high: rows at +30, +64, +98, each 32 high; the next (+132) would pass the bottom.
    const auto d = draw (results, statisticsView, 0);
    EXPECT_GT (inkPixels (d.image, { panelArea.getX(), panelArea.getY() + 98, panelArea.getWidth(), 32 }), 80);
    EXPECT_EQ (inkPixels (d.image, { panelArea.getX(), panelArea.getY() + 132, panelArea.getWidth(), 12 }), 0);
    EXPECT_EQ (paintedOutside (d.image, panelArea), 0);

    // One row fewer when the panel is one pixel too short for the third.
    const auto shorter = panelArea.withHeight (129);
    const auto s = draw (results, statisticsView, 0, shorter);
    EXPECT_EQ (inkPixels (s.image, { shorter.getX(), shorter.getY() + 98, shorter.getWidth(), 31 }), 0);
    EXPECT_GT (inkPixels (s.image, { shorter.getX(), shorter.getY() + 64, shorter.getWidth(), 32 }), 80);

    // Failed rows are one line each, 20 apart: after an accepted one, four fit (+64 to +124).
    std::vector<AlignmentResult> mixed { goodResult ("Take 1") };
    for (int i = 0; i < 20; ++i)
        mixed.push_back (failedResult ("Take " + juce::String (i + 2), "Tracking confidence 31.0 is below 65"));
    const auto m = draw (mixed, statisticsView, 0);
    EXPECT_GT (inkPixels (m.image, { panelArea.getX(), panelArea.getY() + 124, panelArea.getWidth(), 18 }), 40);
    EXPECT_EQ (inkPixels (m.image, { panelArea.getX(), panelArea.getY() + 142, panelArea.getWidth(), 2 }), 0);
}

TEST (GraphPanel, BadInputsAndOddRectanglesNeverCrashOrPaintOutside)
{
    std::vector<std::pair<const char*, std::vector<AlignmentResult>>> inputs;
    auto single = [] (AlignmentResult r) { std::vector<AlignmentResult> v; v.push_back (std::move (r)); return v; };

    inputs.emplace_back ("no results", std::vector<AlignmentResult> {});
    inputs.emplace_back ("default result", single (AlignmentResult {}));
    inputs.emplace_back ("poisoned arrays", single (poisonedResult()));
    {
        auto r = goodResult();
        // The frequency array keeps its 256 entries while others have 10, 3 or none, so code that
        // takes its length from one array would read past the end of another.
        r.after.primary.resize (10);        // arrays of different lengths
        r.before.combined.clear();
        r.after.phase.resize (3);
        inputs.emplace_back ("ragged arrays", single (std::move (r)));
    }
    {
        auto r = goodResult();
        r.after.frequency = { 5.0, 10.0, 20.0 }; // every bin at or under 20 Hz: no axis span
        inputs.emplace_back ("axis without span", single (std::move (r)));
    }
    {
        auto r = goodResult();
        r.target.reset();                    // no target: no duration, no name
        // With a single value there is no interval, so spreading the values over the width by size
        // - 1 would divide by zero.
        r.correlation = { 0.5 };
        r.points = { { 0.0, 0.001 } };
        inputs.emplace_back ("no target, one point", single (std::move (r)));
    }
    {
        auto r = goodResult();
        // No samples at a rate of 0, so a duration computed as samples over rate would be 0 / 0.
        r.target = test::makeClip (juce::AudioBuffer<float> (1, 0), 0.0);
        r.correlation.clear();
        r.points.clear();
        inputs.emplace_back ("empty take, empty arrays", single (std::move (r)));
    }

    // The plot is 14 pixels in from each side and 27 from top and bottom, so 27 x 53 and 29 x 55
    // lie just below and just above the 28 x 54 at which it vanishes. The others are empty,
    // negative, or hang over the top left or bottom right corner of the image.
    const juce::Rectangle<int> rectangles[] = {
        panelArea, { 40, 60, 0, 0 }, { 40, 60, 1, 1 }, { 40, 60, 10, 20 }, { 40, 60, 27, 53 }, { 40, 60, 29, 55 },
        { 40, 60, 500, 0 }, { 40, 60, 0, 144 }, { 40, 60, 60, 30 }, { 590, 250, 40, 40 }, { -20, -30, 100, 80 },
        { 40, 60, -10, 20 }, { 40, 60, 300, -50 },
    };

    for (const auto& [what, results] : inputs)
        for (const auto& area : rectangles)
            for (int view : { 0, 1, 2, 3, 4, 5, 6, 7, -3 })
            {
                // 7 inputs, 13 rectangles and 9 views make 819 draws, so a failure has to name its
                // combination.
                SCOPED_TRACE (juce::String (what) + ", " + area.toString() + ", view " + juce::String (view));
                const auto d = draw (results, view, 5, area);
                EXPECT_EQ (d.selection, results.empty() ? 0 : (int) results.size() - 1);
                // Holds for the two unclipped views as well, because poisonedResult() gives the
                // correlation values and the point times no finite outliers.
                EXPECT_EQ (paintedOutside (d.image, area), 0);
            }
}

TEST (GraphPanel, DelayAndCorrelationCurvesAreNotClippedToThePanel)
{
    // Values beyond their scale stay visible; the spectral views of the same result stay inside.
    std::vector<AlignmentResult> results;
    results.push_back (goodResult());
    // +1 and -1 are the plot's upper and lower edge, 45 pixels from the middle at y = 132. A value
    // of 3.0 goes 135 pixels up, far past the panel's top at y = 60.
    results[0].correlation = { 0.0, 3.0, 0.0, -3.0, 0.0 };
    // 2.2 s on an axis of 2 s and 472 pixels lies about 519 pixels from the plot's left edge at
    // 54, so near x = 573. The panel ends at 540.
    results[0].points.push_back ({ 2.2, 0.0015 }); // past the end of the 2 s take

    // (Outside the panel the curve blends with the untouched colour, so count painted pixels.)
    auto painted = [] (const juce::Image& image, juce::Rectangle<int> region)
    {
        return countPixels (image, region, [] (juce::Colour c) { return c != untouched; });
    };
    const auto correlation = draw (results, correlationView, 0);
    EXPECT_GT (painted (correlation.image, { 0, 0, imageBounds.getWidth(), panelArea.getY() }), 10);
    EXPECT_GT (painted (correlation.image, imageBounds.withTop (panelArea.getBottom())), 10);

    const auto delay = draw (results, delayCurveView, 0);
    EXPECT_GT (painted (delay.image, imageBounds.withLeft (panelArea.getRight())), 10);

    // Finite but absurd values are drawn without trouble.
    results[0].correlation = { 0.0, 1e30, -1e300, 0.0 };
    // 1e300 is far beyond the largest float, about 3.4e38, and JUCE path coordinates are floats.
    // The two draws below have no expectation: finishing is the test.
    results[0].points = { { -1e300, 0.001 }, { 1e300, 0.002 } };
    draw (results, correlationView, 0);
    draw (results, delayCurveView, 0);

    // Still uses the result with the absurd points and correlation, which must not affect the
    // views that draw neither.
    for (int view : { spectrumView, phaseCoherenceView, combFilterView, statisticsView })
        EXPECT_EQ (paintedOutside (draw (results, view, 0).image, panelArea), 0) << view;
}

TEST (GraphPanel, LeavesTheCallersGraphicsStateAsItWas)
{
    std::vector<AlignmentResult> results;
    results.push_back (goodResult());

    juce::Image image (juce::Image::RGB, 600, 260, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    // The clip, colour and font are all different from what the panel sets for itself, so a state
    // that is not restored becomes visible.
    g.reduceClipRegion (0, 0, 580, 250);
    g.setColour (juce::Colours::red);
    g.setFont (panelFont (30.0f));
    const auto clip = g.getClipBounds();

    for (int view : allViews)
    {
        drawGraphPanel (g, results, view, 0, panelArea, colours);
        // Checked after each view, so that one view's leftover state cannot be hidden by the next.
        // A clip left at the panel would start at (40, 60).
        EXPECT_EQ (g.getClipBounds(), clip);
        EXPECT_EQ (g.getCurrentFont().getHeight(), 30.0f);
    }
    // Outside the panel and inside the caller's clip, so the red pixel proves both that the colour
    // is back and that the clip has not stayed narrowed.
    g.fillRect (0, 0, 4, 4);
    EXPECT_EQ (image.getPixelAt (1, 1), juce::Colours::red);
}

namespace
{
    // One string with the box it is set in, in image coordinates. Box and justification together
    // fix the position of the letters, so they have to equal the panel's own.
    struct Text
    {
        juce::String text;
        juce::Rectangle<int> box;
        juce::Justification justification;
    };

    /** The panel with only the given texts on it, drawn the plain way. */
    juce::Image panelWithTexts (const std::vector<Text>& texts)
    {
        // Image type, clip, background, font size and text colour follow the panel. The comparison
        // is exact, so a difference in any of them would change the blended edges of the letters.
        juce::Image image (juce::Image::RGB, imageBounds.getWidth(), imageBounds.getHeight(), false, juce::SoftwareImageType());
        image.clear (imageBounds, untouched);
        juce::Graphics g (image);
        g.reduceClipRegion (panelArea);
        g.fillAll (colours.panel);
        g.setFont (panelFont (12.0f));
        g.setColour (colours.dimText);
        for (const auto& t : texts)
            g.drawText (t.text, t.box, t.justification, true);
        return image;
    }

    bool sameIn (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> region)
    {
        // No clipping here, unlike in countPixels: the region has to lie inside both images.
        for (int y = region.getY(); y < region.getBottom(); ++y)
            for (int x = region.getX(); x < region.getRight(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }
}

TEST (GraphPanel, TitlesLabelsAndRowsAreTheExactTexts)
{
    // Each view's texts, compared pixel for pixel with the same strings drawn directly, in the
    // band where the view puts them (curves and grid lines stay out of those bands).
    std::vector<AlignmentResult> results;
    results.push_back (goodResult ("Lav A"));   // delays 1.0 to 1.5 ms
    results.push_back (failedResult ("Lav B", "Tracking confidence 31.0 is below 65"));

    const auto x = panelArea.getX(), y = panelArea.getY(), w = panelArea.getWidth(), h = panelArea.getHeight();
    const juce::Rectangle<int> titleBox { x + 10, y + 5, w - 20, 17 };
    const auto title = titleBand();
    const auto left = juce::Justification::left, right = juce::Justification::right;
    // The values of the top and bottom grid lines: above the plot at its right end, below it at
    // its left end.
    const int plotTop = y + 27, plotBottom = y + h - 27;
    const juce::Rectangle<int> topValue { x + w - 14 - 100, plotTop - 13, 100, 12 };
    const juce::Rectangle<int> bottomValue { x + 14, plotBottom + 1, 100, 12 };

    const struct
    {
        const char* what;
        int view, selected;
        std::vector<Text> texts;
        juce::Rectangle<int> region;
    } cases[] = {
        { "delay title with its bounds and the top value", delayCurveView, 0,
          { { "DELAY CURVE | Lav A  |  0.80 to 1.70 ms", titleBox, left }, { "1.70 ms", topValue, right } }, title },
        { "delay bottom value", delayCurveView, 0, { { "0.80 ms", bottomValue, left } }, { x, plotBottom + 1, w, y + h - plotBottom - 1 } },
        { "correlation title and top value", correlationView, 0,
          { { "CORRELATION | static window diagnostic | Lav A", titleBox, left }, { "+1", topValue, right } }, title },
        { "correlation range and bottom value", correlationView, 0,
          { { "+/- 10.0 ms", { x + w - 120, y + h - 18, 108, 14 }, right }, { "-1", bottomValue, left } },
          { x, plotBottom + 1, w, y + h - plotBottom - 1 } },
        { "comb title", combFilterView, 0, { { "COMB FILTER | measured coherent sum | Lav A", titleBox, left } }, title },
        { "statistics header and rows", statisticsView, 0,
          { { juce::String (juce::CharPointer_UTF8 ("Measured target results \xe2\x80\x94 click a target waveform to select its graphs")),
              { x + 10, y + 8, w - 20, 18 }, left },
            { "Lav A  91.6 / 100  |  85.7% coverage  |  -0.30 dB change  |  INVERT", { x + 10, y + 30, w - 20, 18 }, left },
            { juce::String (juce::CharPointer_UTF8 ("delay 1.00 to 1.50 ms, median 1.25 ms  |  comb 0.0 \xe2\x86\x92 0.0  |  confidence 91.6")),
              { x + 22, y + 45, w - 32, 18 }, left },
            { "Lav B  Tracking confidence 31.0 is below 65", { x + 10, y + 64, w - 20, 18 }, left } },
          panelArea },
        { "failed target", spectrumView, 1,
          { { "Lav B: Tracking confidence 31.0 is below 65", panelArea.reduced (10), juce::Justification::centredLeft } }, panelArea },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto drawn = draw (results, c.view, c.selected);
        EXPECT_TRUE (sameIn (drawn.image, panelWithTexts (c.texts), c.region));
    }

    const auto hint = draw ({}, delayCurveView, 0);
    EXPECT_TRUE (sameIn (hint.image, panelWithTexts ({ { "Analyze to show measured diagnostics.", panelArea.reduced (10),
                                                         juce::Justification::centredLeft } }), panelArea));
}

TEST (GraphPanel, HeaderNamesEachCurveInItsColour)
{
    // The spectrum and phase titles name their curves; each name takes its curve's colour, the
    // rest of the title stays dim, and the letters are where the plain title puts them.
    const std::vector<AlignmentResult> results { goodResult ("Lav A") };
    const juce::Rectangle<int> titleBox { panelArea.getX() + 10, panelArea.getY() + 5, panelArea.getWidth() - 20, 17 };

    auto brightest = [] (const juce::Image& image, juce::Rectangle<int> region)
    { return countPixels (image, region, [] (juce::Colour c) { return c != untouched && c.getBrightness() > 0.8f; }); };

    const struct
    {
        // Each word is paired with the counter that recognises its expected colour, so a word in
        // another curve's colour gives a count too low to pass.
        int view;
        juce::String title;
        std::vector<std::pair<juce::String, std::function<int (const juce::Image&, juce::Rectangle<int>)>>> words;
    } cases[] = {
        { spectrumView, "SPECTRUM | primary / target / sum before / sum aligned | Lav A",
          { { "primary", accentPixels }, { "sum before", orangePixels }, { "sum aligned", brightest } } },
        { phaseCoherenceView, "PHASE / COHERENCE | rendered output | Lav A", { { "PHASE", accentPixels } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        const auto drawn = draw (results, c.view, 0);

        juce::GlyphArrangement glyphs;
        // Lays the title out in the panel's font without drawing it, to learn where each word
        // starts. Only the horizontal positions are used, hence the baseline of 0.
        glyphs.addLineOfText (panelFont (12.0f), c.title, (float) titleBox.getX(), 0.0f);
        auto boxOf = [&] (const juce::String& word)
        {
            // Uses the character position in the string as the glyph index. indexOf finds the
            // first occurrence, which for "target" is the curve name.
            const auto b = glyphs.getBoundingBox (c.title.indexOf (word), word.length(), true);
            // The left edge is rounded down and the width up, so that narrow letters at the ends
            // of a word are not cut off.
            return juce::Rectangle<int> ((int) b.getX(), titleBox.getY(), (int) std::ceil (b.getWidth()), titleBox.getHeight());
        };

        for (const auto& [word, count] : c.words)
            EXPECT_GT (count (drawn.image, boxOf (word)), 5) << word;
        // The counterpart: these words must show none of the three colours. The phase title has no
        // "target", so words absent from a title are skipped.
        for (const auto* word : { "target", "rendered output", "Lav A" })
            if (c.title.contains (word))
            {
                EXPECT_EQ (accentPixels (drawn.image, boxOf (word)), 0) << word;
                EXPECT_EQ (orangePixels (drawn.image, boxOf (word)), 0) << word;
                EXPECT_EQ (brightest (drawn.image, boxOf (word)), 0) << word;
            }

        // Where the letters are: the same pixels are painted as with the title in one colour.
        const auto plain = panelWithTexts ({ { c.title, titleBox, juce::Justification::left } });
        // Counts pixels painted in one image and not in the other, whatever their colour. A faint
        // edge can round to the panel colour in one text colour and not in another, so up to 12
        // are allowed.
        int differ = 0;
        for (int y = titleBox.getY(); y < titleBox.getBottom(); ++y)
            for (int x = titleBox.getX(); x < titleBox.getRight(); ++x)
                differ += (drawn.image.getPixelAt (x, y) != colours.panel) != (plain.getPixelAt (x, y) != colours.panel) ? 1 : 0;
        EXPECT_LE (differ, 12);
    }
}

TEST (GraphPanel, TopValueGivesWayToALongTitle)
{
    // A panel so narrow that the delay title reaches the right end: the top value is left out
    // rather than drawn over the title.
    std::vector<AlignmentResult> results { goodResult ("A rather long microphone name") };
    // At this width the top value would occupy x 226 to 326, and the title box runs from 50 to
    // 330, so the two share the same space.
    const juce::Rectangle<int> narrow { 40, 60, 300, 144 };
    const auto drawn = draw (results, delayCurveView, 0, narrow);

    juce::Image plain (juce::Image::RGB, imageBounds.getWidth(), imageBounds.getHeight(), false, juce::SoftwareImageType());
    plain.clear (imageBounds, untouched);
    {
        juce::Graphics g (plain);
        g.reduceClipRegion (narrow);
        g.fillAll (colours.panel);
        g.setFont (panelFont (12.0f));
        g.setColour (colours.dimText);
        // The same box as in the wider panel, 10 in and 5 down with 20 off the width, written out
        // for this rectangle.
        g.drawText ("DELAY CURVE | A rather long microphone name  |  0.80 to 1.70 ms", juce::Rectangle<int> (50, 65, 280, 17), juce::Justification::left, true);
    }
    // 26 rows reach down to y = 86, one above the plot. That takes in the whole box of the top
    // value, so any trace of "1.70 ms" at the right end would fail.
    EXPECT_TRUE (sameIn (drawn.image, plain, { 40, 60, 300, 26 }));
}

TEST (GraphPanel, TheDelayCurveIsSolidWhereTrackedAndDashedWhereItBridges)
{
    // A constant delay over a 2 s take with a second without evidence in the middle: from the
    // second look's windows (0.34 s apart) or from the tracker's 20 ms steps with a held pause.
    std::vector<DelayPoint> windows { { 0.0, 0.002 }, { 0.34, 0.002 }, { 0.68, 0.002 }, { 1.66, 0.002 }, { 2.0, 0.002 } };
    std::vector<DelayPoint> steps;
    for (int k = 0; k <= 34; ++k)
        steps.push_back ({ k * 0.02, 0.002 });
    steps.push_back ({ 1.64, 0.002 });
    for (int k = 83; k <= 100; ++k)
        steps.push_back ({ k * 0.02, 0.002 });

    const struct { const char* acceptedBy; const std::vector<DelayPoint>* points; } cases[] = {
        { "whitened-repaired", &windows },
        { "whitened", &steps },
        { "confidence", &steps },
    };
    const auto plot = graphs::plotArea (panelArea);
    const int middle = (int) plot.getCentreY();
    auto columnOf = [&] (double t) { return (int) (plot.getX() + plot.getWidth() * t / 2.0); };
    // Per column of a span of the take: whether the curve's row holds a pixel of the full accent,
    // and whether it holds any accent at all.
    auto columns = [&] (const juce::Image& image, double from, double to, int strength)
    {
        int n = 0;
        for (int x = columnOf (from); x < columnOf (to); ++x)
            n += countPixels (image, { x, middle - 2, 1, 5 }, [strength] (juce::Colour c)
                              { return c != untouched && c.getGreen() - c.getRed() >= strength; }) > 0 ? 1 : 0;
        return n;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.acceptedBy);
        std::vector<AlignmentResult> results;
        results.push_back (goodResult());
        results[0].accepted_by = c.acceptedBy;
        results[0].points = *c.points;
        results[0].doubtful = { { 1.0, 1.3 } };
        const auto d = draw (results, delayCurveView, 0);

        for (const auto& [from, to] : { std::pair { 0.04, 0.64 }, std::pair { 1.70, 1.96 } })
            EXPECT_EQ (columns (d.image, from, to, 60), columnOf (to) - columnOf (from)) << "solid from " << from << " s";
        const int bridge = columnOf (1.6) - columnOf (0.76);
        EXPECT_EQ (columns (d.image, 0.76, 1.6, 60), 0) << "fainter where it bridges";
        EXPECT_GT (columns (d.image, 0.76, 1.6, 10), bridge / 3) << "but drawn";
        EXPECT_LT (columns (d.image, 0.76, 1.6, 10), bridge * 4 / 5) << "dashed";

        // The doubtful stretch shaded over the plot's height, nowhere else.
        auto shaded = [&] (double from, double to)
        {
            return countPixels (d.image, { columnOf (from), (int) plot.getY() + 2, columnOf (to) - columnOf (from), middle - 6 - (int) plot.getY() },
                                [] (juce::Colour p) { return p != untouched && p.getRed() - p.getBlue() >= 20; });
        };
        EXPECT_GT (shaded (1.02, 1.28), (columnOf (1.28) - columnOf (1.02)) * (middle - 8 - (int) plot.getY()));
        EXPECT_EQ (shaded (0.1, 0.9) + shaded (1.4, 1.9), 0);
    }
}

TEST (GraphPanel, WhatDeservesAListenLeadsAStatisticsRowAndStaysInSight)
{
    // A take the second look rebuilt, with two stretches marked, above a take the gate accepted:
    // in a wide panel and in the narrow one of the smallest window.
    auto rebuilt = goodResult ("Lav A");
    rebuilt.accepted_by = "whitened-repaired";
    rebuilt.confidence = 48.3;
    rebuilt.doubtful = { { 0.2, 0.5 }, { 1.1, 1.6 } };
    auto gate = goodResult ("Lav B");
    gate.accepted_by = "confidence";
    const std::vector<AlignmentResult> results { rebuilt, gate };
    const juce::String listen ("? 2 stretches, 0.8 s, worth a listen");
    const juce::String acceptance ("? confidence 48.3, accepted by the whitened test, curve rebuilt");

    auto isMark = [] (juce::Colour c) { return c != untouched && c.getRed() - c.getBlue() >= 60; };
    for (const int width : { 560, 360 })
    {
        SCOPED_TRACE (width);
        const juce::Rectangle<int> area { 20, 20, width, 200 };
        juce::Image image (juce::Image::RGB, 600, 260, false, juce::SoftwareImageType());
        image.clear (image.getBounds(), untouched);
        {
            juce::Graphics g (image);
            drawGraphPanel (g, results, statisticsView, 0, area, colours);
        }

        // The marks first on the line under the row, whole, in the colour of what deserves a listen.
        juce::Image expected (juce::Image::RGB, 600, 260, false, juce::SoftwareImageType());
        const auto font = panelFont (12.0f);
        const int textWidth = (int) std::ceil (font.getStringWidthFloat (listen));
        {
            juce::Graphics g (expected);
            g.fillAll (colours.panel);
            g.setFont (font);
            g.setColour (colours.dimText);
            g.drawText (graphs::statisticsRow (rebuilt), juce::Rectangle<int> (area.getX() + 10, area.getY() + 30, area.getWidth() - 20, 18),
                        juce::Justification::left, true);
            g.setColour (colours.doubtful);
            g.drawText (listen, juce::Rectangle<int> (area.getX() + 22, area.getY() + 45, area.getWidth() - 32, 18), juce::Justification::left, true);
        }
        EXPECT_TRUE (sameIn (image, expected, { area.getX() + 22, area.getY() + 45, textWidth, 18 }));

        // The doubtful acceptance is marked too, on the first line or the next; every part of
        // the figures is drawn, and the row under it does not overlap them.
        const int onFirstLine = (int) std::ceil (font.getStringWidthFloat (listen + "  |  " + acceptance)) <= width - 32 ? 1 : 0;
        const int acceptanceY = area.getY() + 45 + 15 * (1 - onFirstLine);
        EXPECT_GT (countPixels (image, { area.getX() + 22 + (onFirstLine ? textWidth : 0), acceptanceY, width - 32 - (onFirstLine ? textWidth : 0), 15 }, isMark), 150);
        int lastInk = 0;
        for (int y = area.getY() + 45; y < area.getBottom(); ++y)
            if (inkPixels (image, { area.getX(), y, area.getWidth(), 1 }) > 0)
                lastInk = y;
        EXPECT_GT (countPixels (image, area, isMark), 0);
        EXPECT_GT (lastInk, acceptanceY + 15) << "the figures go on below the marks";

        // The gate's row: nothing in the marks' colour.
        int gateRow = 0;
        for (int y = acceptanceY + 15; y < area.getBottom() && gateRow == 0; ++y)
            if (inkPixels (image, { area.getX() + 10, y, 8, 1 }) > 0)   // "Lav B" starts at x + 10; the figures at x + 22
                gateRow = y;
        ASSERT_GT (gateRow, 0) << "the second row is drawn";
        EXPECT_EQ (countPixels (image, { area.getX(), gateRow - 2, area.getWidth(), area.getBottom() - gateRow + 2 }, isMark), 0);
    }
}
