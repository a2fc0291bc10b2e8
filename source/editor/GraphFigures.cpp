/*
 * Draws alignment results as pictures and makes the texts and tick values they need. drawFigure
 * paints one view of one target, drawStatistics a table of Summary rows, and drawDelayThumbnail a
 * bare delay curve; each starts from a blank page image, which pngOf can encode as a palette PNG.
 * summaryOf condenses a result into the figures that the headers, table and text line share. A
 * rejected result carries no curves, so each drawing path tests for it before it reads them. The
 * views share plotOf for the plot area and small functions that map values into it.
 */
#include "GraphFigures.h"

#include "GraphPanel.h"
#include "GraphScales.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

namespace crv::figures
{

namespace
{
    constexpr double pi = 3.1415926535897932384626433832795;

    // juce::String's constructor for plain char pointers expects ASCII, so texts with escaped
    // bytes, such as the dot, arrow and degree sign, are read as UTF-8 here.
    juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

    // This ink, selectedRow and altRow are also listed in figurePalette. A new colour that is
    // missing there is replaced in the PNG by the nearest one listed.
    const juce::Colour doubtfulInk { 0xffa35200 };
    const juce::Colour selectedRow = palette::page.interpolatedWith (palette::skyBlue, 0.25f);
    const juce::Colour altRow { 0xfff4f4f4 };
    constexpr double sharedCoherence = 0.5;   // where the phase of a bin means something
    // A quarter of the way from the page to orange is step 2 of 8 in figurePalette, so the PNG
    // keeps this shade exactly.
    const juce::Colour doubtfulShade = palette::page.interpolatedWith (palette::orange, 0.25f);

    /** The doubtful stretches as bands the height of plot, under the curve. */
    void shadeDoubtful (juce::Graphics& g, juce::Rectangle<float> plot, const std::vector<DoubtfulStretch>& doubtful, double duration)
    {
        g.setColour (doubtfulShade);
        // For a duration that is not positive doubtfulSpans returns nothing, so the divisions
        // below never see zero. In a take of 60 s a stretch from 12 to 15 s covers 0.2 to 0.25 of
        // the plot's width.
        for (const auto& span : doubtfulSpans (doubtful, duration))
        {
            const auto x0 = plot.getX() + (float) (span.getStart() / duration) * plot.getWidth();
            const auto x1 = plot.getX() + (float) (span.getEnd() / duration) * plot.getWidth();
            g.fillRect (juce::Rectangle<float> (x0, plot.getY(), std::max (x1 - x0, 1.0f), plot.getHeight()));
        }
    }

    const juce::String dot = utf8 ("  \xc2\xb7  ");        // " · "
    const juce::String arrow = utf8 (" \xe2\x86\x92 ");     // " → "

    juce::Font font (float height, bool bold = false)
    {
        auto f = panelFont (height);
        return bold ? f.boldened() : f;
    }

    float widthOf (const juce::Font& f, const juce::String& text)
    {
#if JUCE_MAJOR_VERSION >= 8
        // The call that measures text depends on the framework version, so the legend and
        // fittedName both measure through this function.
        return juce::GlyphArrangement::getStringWidth (f, text);
#else
        return f.getStringWidthFloat (text);
#endif
    }

    /** One entry of a legend: a short stroke of the curve's colour and style, and its name. */
    struct Key
    {
        juce::String text;
        juce::Colour colour;
        bool dashed = false;
        float width = 2.0f;
    };

    /** The plot rectangle of a figure; wide margins for the ticks and axis names. */
    juce::Rectangle<float> plotOf (int width, int height, bool rightAxis)
    {
        // The 72 pixels at the top hold the title, the line of figures and the legend. A picture
        // of 960 x 400 without a right axis leaves a plot of 860 x 280. Smaller pictures never go
        // below one pixel, which keeps the plot's size usable as a scale.
        const float left = 76.0f, right = rightAxis ? 70.0f : 24.0f, top = 72.0f, bottom = 48.0f;
        return { left, top, std::max ((float) width - left - right, 1.0f), std::max ((float) height - top - bottom, 1.0f) };
    }

    void stroke (juce::Graphics& g, const juce::Path& path, juce::Colour colour, float width, bool dashed)
    {
        g.setColour (colour);
        juce::PathStrokeType type (width, juce::PathStrokeType::curved, juce::PathStrokeType::butt);
        if (! dashed)
        {
            g.strokePath (path, type);
            return;
        }
        // createDashedStroke returns the outline of the dashes with the width already applied, 7
        // units drawn and 4 left out, so the result is filled; stroking it would widen it again.
        juce::Path dashes;
        const float pattern[] = { 7.0f, 4.0f };
        type.createDashedStroke (dashes, path, pattern, 2);
        g.fillPath (dashes);
    }

    // Where coordinates of a curve far off a picture are held: the rasteriser stays exact there.
    const juce::Rectangle<double> pictureLimits { -1.0e5, -1.0e5, 2.0e5, 2.0e5 };

    /** A path through count points in order; non-finite points are left out and the path goes on
        from the previous finite one. */
    juce::Path pathThrough (int count, const std::function<juce::Point<double> (int)>& pointAt)
    {
        juce::Path path;
        bool started = false;
        for (int k = 0; k < count; ++k)
        {
            const auto p = pointAt (k);
            if (! std::isfinite (p.x) || ! std::isfinite (p.y))
                continue;
            const auto x = (float) std::clamp (p.x, pictureLimits.getX(), pictureLimits.getRight());
            const auto y = (float) std::clamp (p.y, pictureLimits.getY(), pictureLimits.getBottom());
            // The first finite point starts the path, wherever it comes in the list. Without any
            // finite point the path stays empty and strokes nothing.
            if (started)
                path.lineTo (x, y);
            else
                path.startNewSubPath (x, y);
            started = true;
        }
        return path;
    }

    void drawHeader (juce::Graphics& g, int width, const juce::String& title, const juce::String& figures)
    {
        g.setColour (palette::ink);
        g.setFont (font (16.0f, true));
        g.drawText (title, juce::Rectangle<int> (16, 8, width - 32, 20), juce::Justification::centredLeft, true);
        g.setColour (palette::softInk);
        g.setFont (font (13.0f));
        g.drawText (figures, juce::Rectangle<int> (16, 30, width - 32, 17), juce::Justification::centredLeft, true);
    }

    void drawLegend (juce::Graphics& g, juce::Rectangle<float> plot, const std::vector<Key>& keys)
    {
        // The font has to be set before the loop, because the width of each name is measured with
        // the current font. Entries follow one another to the right without wrapping, so long
        // names push the later ones outwards.
        g.setFont (font (12.5f));
        float x = plot.getX();
        const float y = 51.0f;
        for (const auto& key : keys)
        {
            juce::Path line;
            line.startNewSubPath (x, y + 7.0f);
            line.lineTo (x + 26.0f, y + 7.0f);
            stroke (g, line, key.colour, std::max (key.width, 2.0f), key.dashed);
            x += 32.0f;
            const float textWidth = widthOf (g.getCurrentFont(), key.text) + 2.0f;
            g.setColour (palette::ink);
            g.drawText (key.text, juce::Rectangle<float> (x, y, textWidth, 14.0f), juce::Justification::centredLeft, false);
            x += textWidth + 22.0f;
        }
    }

    void drawFrame (juce::Graphics& g, juce::Rectangle<float> plot)
    {
        g.setColour (palette::softInk);
        g.drawRect (plot.expanded (0.5f), 1.0f);
    }

    void drawXAxis (juce::Graphics& g, juce::Rectangle<float> plot, const std::vector<double>& ticks,
                    const std::function<double (double)>& xOf, const std::function<juce::String (double)>& textOf,
                    const juce::String& label)
    {
        g.setFont (font (12.0f));
        for (double tick : ticks)
        {
            const double x = xOf (tick);
            // The half pixel of tolerance keeps a tick that belongs exactly on the edge but lands
            // just outside it through rounding. Ticks further out or not finite are dropped with
            // their labels.
            if (! std::isfinite (x) || x < plot.getX() - 0.5 || x > plot.getRight() + 0.5)
                continue;
            g.setColour (palette::grid);
            g.drawVerticalLine ((int) std::round (x), plot.getY(), plot.getBottom());
            g.setColour (palette::softInk);
            g.drawVerticalLine ((int) std::round (x), plot.getBottom(), plot.getBottom() + 4.0f);
            g.setColour (palette::ink);
            g.drawText (textOf (tick), juce::Rectangle<float> ((float) x - 40.0f, plot.getBottom() + 5.0f, 80.0f, 14.0f),
                        juce::Justification::centred, false);
        }
        g.setFont (font (12.5f, true));
        g.drawText (label, juce::Rectangle<float> (plot.getX(), plot.getBottom() + 23.0f, plot.getWidth(), 16.0f),
                    juce::Justification::centred, true);
    }

    void drawYAxis (juce::Graphics& g, juce::Rectangle<float> plot, const std::vector<double>& ticks,
                    const std::function<double (double)>& yOf, const std::function<juce::String (double)>& textOf,
                    const juce::String& label, bool right, bool gridLines = true)
    {
        g.setFont (font (12.0f));
        for (double tick : ticks)
        {
            const double y = yOf (tick);
            if (! std::isfinite (y) || y < plot.getY() - 0.5 || y > plot.getBottom() + 0.5)
                continue;
            // The phase view draws two scales on one plot and switches the lines off for the right
            // one, so that only the left scale's lines cross the plot.
            if (gridLines)
            {
                g.setColour (palette::grid);
                g.drawHorizontalLine ((int) std::round (y), plot.getX(), plot.getRight());
            }
            g.setColour (palette::softInk);
            const float edge = right ? plot.getRight() : plot.getX() - 4.0f;
            g.drawHorizontalLine ((int) std::round (y), edge, edge + 4.0f);
            g.setColour (palette::ink);
            const auto box = right ? juce::Rectangle<float> (plot.getRight() + 6.0f, (float) y - 7.0f, 46.0f, 14.0f)
                                   : juce::Rectangle<float> (plot.getX() - 54.0f, (float) y - 7.0f, 48.0f, 14.0f);
            g.drawText (textOf (tick), box, right ? juce::Justification::centredLeft : juce::Justification::centredRight, false);
        }

        // The axis name runs up the side.
        juce::Graphics::ScopedSaveState state (g);
        // The name is laid out horizontally around this point and then turned a quarter to the
        // left, so the width of its box runs along the plot's height. The saved state above undoes
        // the turn when the function returns.
        const float cx = right ? plot.getRight() + 60.0f : 14.0f;
        const float cy = plot.getCentreY();
        g.addTransform (juce::AffineTransform::rotation ((float) (-pi / 2.0), cx, cy));
        g.setFont (font (12.5f, true));
        g.setColour (palette::ink);
        g.drawText (label, juce::Rectangle<float> (cx - plot.getHeight() / 2.0f - 20.0f, cy - 8.0f, plot.getHeight() + 40.0f, 16.0f),
                    juce::Justification::centred, true);
    }

    // Keeps curves that leave the axis range from running over labels and margins; the extra pixel
    // spares strokes lying on the frame. draw runs before the function returns, so callers may
    // capture local variables by reference.
    void clipped (juce::Graphics& g, juce::Rectangle<float> plot, const std::function<void()>& draw)
    {
        juce::Graphics::ScopedSaveState state (g);
        g.reduceClipRegion (plot.expanded (1.0f).toNearestInt());
        draw();
    }

    // The length of the shortest array, so that a loop over several spectra reads none of them
    // past its end. An empty list would give the largest int, so pass at least one array.
    int sizeOf (std::initializer_list<const std::vector<double>*> arrays)
    {
        size_t n = std::numeric_limits<size_t>::max();
        for (const auto* a : arrays)
            n = std::min (n, a->size());
        return (int) std::min (n, (size_t) std::numeric_limits<int>::max());
    }

    juce::String againstText (const Subject& s)
    {
        return s.targetName + " against " + (s.primaryNames.isNotEmpty() ? s.primaryNames : juce::String ("the primary"));
    }

    juce::String combText (const Summary& summary)
    {
        if (! summary.hasComb)
            return "no comb score (take too short for spectra)";
        return "comb score " + graphs::fixedText (summary.combBefore, 1) + " before" + arrow
             + graphs::fixedText (summary.combAfter, 1) + " after (0 to 100, lower is cleaner)";
    }

    juce::String percentText (double unit)
    {
        return juce::String (juce::roundToInt (unit * 100.0)) + " %";
    }

    // ---- the views

    void drawDelay (juce::Graphics& g, const Subject& s, const Summary& summary, int width, int height)
    {
        const auto& r = s.result;
        const auto plot = plotOf (width, height, false);
        const auto bounds = graphs::delayBounds (r.points);
        const double duration = graphs::takeDuration (r);

        drawHeader (g, width, "Delay curve  |  " + againstText (s),
                    (summary.hasDelay ? "delay " + graphs::fixedText (summary.delayLo * 1000.0, 2) + " to "
                                          + graphs::fixedText (summary.delayHi * 1000.0, 2) + " ms" + dot
                                      : juce::String())
                        + "polarity " + polarityText (r.sign) + dot + acceptanceText (r.confidence, r.accepted_by));
        std::vector<Key> keys { { "speech tracked (" + percentText (r.coverage) + " of the take)", palette::blue, false, 2.4f },
                                { "bridging a pause", palette::skyBlue, true, 1.6f } };
        // With worseAfter false the text starts with "? ", and substring (2) cuts that mark off:
        // "? 2 stretches, 3.5 s, worth a listen" becomes "2 stretches, 3.5 s, worth a listen". A
        // change to the start of listenText has to be followed here.
        if (! r.doubtful.empty())
            keys.push_back ({ listenText (r.doubtful, false).substring (2), doubtfulShade, false, 8.0f });
        drawLegend (g, plot, keys);

        const bool minutes = duration >= 60.0;
        // A take without length maps every time to the left edge instead of dividing by zero;
        // timeTicks gives no ticks for it either.
        auto xOf = [&] (double t) { return duration > 0.0 ? plot.getX() + plot.getWidth() * t / duration : (double) plot.getX(); };
        drawXAxis (g, plot, timeTicks (duration), xOf, [minutes] (double t) { return timeText (t, minutes); },
                   minutes ? "time from the start of the target (m:ss)" : "time from the start of the target (s)");

        if (bounds.valid)
        {
            const double loMs = bounds.lo * 1000.0, hiMs = bounds.hi * 1000.0;
            const auto ticks = niceTicks (loMs, hiMs, 6);
            // The distance between the first two ticks sets how many decimals the labels get. With
            // a single tick, 1 ms is assumed, which means whole numbers.
            const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1.0;
            drawYAxis (g, plot, ticks, [&] (double ms) { return plot.getBottom() - (ms - loMs) / (hiMs - loMs) * plot.getHeight(); },
                       [step] (double ms) { return tickText (ms, step); }, "delay (ms, later than the primary)", false);
        }

        drawFrame (g, plot);
        // Header, time axis and frame are already drawn, so a take without a usable curve still
        // shows a labelled, empty plot.
        if (! bounds.valid || ! (duration > 0.0))
            return;

        // The bands are opaque, so they have to be painted before the curves; the bridged curve
        // comes next and the tracked one last, on top.
        shadeDoubtful (g, plot, r.doubtful, duration);
        const auto paths = delayPaths (r, [&] (const DelayPoint& p) { return graphs::delayPosition (p, duration, bounds, plot); },
                                       pictureLimits);
        clipped (g, plot, [&]
        {
            stroke (g, paths.bridged, palette::skyBlue, 1.6f, true);
            stroke (g, paths.tracked, palette::blue, 2.4f, false);
        });
    }

    /** The log frequency axis shared by the spectrum, phase and comb views. */
    void drawFrequencyAxis (juce::Graphics& g, juce::Rectangle<float> plot, double last)
    {
        drawXAxis (g, plot, frequencyTicks (last), [&] (double f) { return graphs::frequencyX (f, last, plot); },
                   [] (double f) { return frequencyText (f); }, "frequency (Hz)");
    }

    void drawSpectrum (juce::Graphics& g, const Subject& s, const Summary& summary, int width, int height)
    {
        const auto& r = s.result;
        const auto plot = plotOf (width, height, false);
        drawHeader (g, width, "Spectrum  |  " + againstText (s),
                    combText (summary) + dot + "level change " + graphs::fixedText (r.gain_db, 2) + " dB");

        // All four curves are placed on the aligned report's frequencies, including the sum
        // before. Entry k therefore has to mean the same bin in both reports; sizeOf only guards
        // against different lengths.
        const auto& frequency = r.after.frequency;
        // back() needs at least one bin. drawFigure makes sure of it by calling the spectra views
        // only when this list is not empty.
        const double last = frequency.back();
        // One reference level serves all four curves, so their heights can be compared, the sum
        // before with the sum aligned as well.
        const double reference = graphs::spectrumReference (r.after.primary, r.after.target);

        struct Curve { const std::vector<double>* values; Key key; };
        const Curve curves[] = {
            { &r.after.primary, { "primary", palette::blue, false, 1.6f } },
            { &r.after.target, { "target, aligned", palette::purple, false, 1.6f } },
            { &r.before.combined, { "sum before", palette::vermillion, true, 1.6f } },
            { &r.after.combined, { "sum aligned", palette::black, false, 2.0f } },
        };
        std::vector<Key> keys;
        for (const auto& c : curves)
            keys.push_back (c.key);
        drawLegend (g, plot, keys);

        drawFrequencyAxis (g, plot, last);
        // The scale spans 66 dB, from -60 to +6, which puts 0 dB at 60 / 66, about 0.91 of the
        // height. For at most 8 ticks niceTicks picks steps of 10, from -60 to 0. The curves get
        // their height from graphs::spectrumUnit, so a change of range has to cover both.
        drawYAxis (g, plot, niceTicks (-60.0, 6.0, 8), [&] (double db) { return graphs::unitY ((db + 60.0) / 66.0, plot); },
                   [] (double db) { return tickText (db, 10.0); }, "level (dB, 0 = loudest bin)", false);
        drawFrame (g, plot);

        clipped (g, plot, [&]
        {
            for (const auto& c : curves)
            {
                const auto* values = c.values;
                stroke (g, pathThrough (sizeOf ({ &frequency, values }), [&] (int k)
                        {
                            const auto i = (size_t) k;
                            return juce::Point<double> (graphs::frequencyX (frequency[i], last, plot),
                                                        graphs::unitY (graphs::spectrumUnit ((*values)[i], reference), plot));
                        }),
                        c.key.colour, c.key.width, c.key.dashed);
            }
        });
    }

    void drawPhase (juce::Graphics& g, const Subject& s, int width, int height)
    {
        const auto& r = s.result;
        const auto plot = plotOf (width, height, true);
        drawHeader (g, width, "Phase / coherence of the aligned target  |  " + againstText (s),
                    "largest phase correction " + graphs::fixedText (r.max_rotation * 180.0 / pi, 1) + utf8 ("\xc2\xb0")
                        + dot + "coherence 1 = the two microphones share the sound at that frequency");
        // The colour and width in these keys are also used for the drawing below, so the legend
        // and the picture cannot drift apart.
        const Key phaseKey { "phase difference to the primary, where coherence is 0.5 or more", palette::blue, false, 1.6f };
        const Key coherenceKey { "coherence, 1/6-octave mean (right scale)", palette::orange, false, 2.0f };
        drawLegend (g, plot, { phaseKey, coherenceKey });

        const auto& after = r.after;
        const double last = after.frequency.back();
        drawFrequencyAxis (g, plot, last);
        const auto degree = utf8 ("\xc2\xb0");
        drawYAxis (g, plot, { -180.0, -90.0, 0.0, 90.0, 180.0 }, [&] (double deg) { return graphs::unitY ((deg + 180.0) / 360.0, plot); },
                   [&] (double deg) { return tickText (deg, 90.0) + degree; }, "phase (degrees)", false);
        drawYAxis (g, plot, { 0.0, 0.25, 0.5, 0.75, 1.0 }, [&] (double v) { return graphs::unitY (v, plot); },
                   [] (double v) { return tickText (v, 0.25); }, "coherence (0 to 1)", true, false);
        drawFrame (g, plot);

        auto x = [&] (int k) { return graphs::frequencyX (after.frequency[(size_t) k], last, plot); };
        clipped (g, plot, [&]
        {
            // One dot per bin, and only where the two share a signal: above 1 kHz the phase of
            // the rest wraps from bin to bin, and a line through it fills the plot.
            g.setColour (phaseKey.colour);
            const int bins = sizeOf ({ &after.frequency, &after.phase, &after.coherence });
            for (int k = 0; k < bins; ++k)
            {
                const double y = graphs::unitY (graphs::phaseUnit (after.phase[(size_t) k]), plot);
                // A NaN coherence fails the comparison, so such a bin gets no dot, just like one
                // whose phase or frequency is not finite.
                if (after.coherence[(size_t) k] >= sharedCoherence && std::isfinite (y) && std::isfinite (x (k)))
                    g.fillEllipse ((float) x (k) - 1.3f, (float) y - 1.3f, 2.6f, 2.6f);
            }
            // The result is no longer than the frequency list, so x (k) stays inside it. Where a
            // window holds no finite value the entry is NaN, and pathThrough leaves that point
            // out.
            const auto coherence = smoothedOverOctave (after.frequency, after.coherence, 1.0 / 6.0);
            stroke (g, pathThrough ((int) coherence.size(), [&] (int k)
                    { return juce::Point<double> (x (k), graphs::unitY (coherence[(size_t) k], plot)); }),
                    coherenceKey.colour, coherenceKey.width, false);
        });
    }

    void drawCorrelation (juce::Graphics& g, const Subject& s, int width, int height)
    {
        const auto& r = s.result;
        const auto plot = plotOf (width, height, false);
        const auto& values = r.correlation;
        const int n = (int) std::min (values.size(), (size_t) std::numeric_limits<int>::max());
        const double rangeMs = r.range * 1000.0;

        // The strongest lag either way: an inverted target peaks below zero.
        int peak = -1;
        // Starts with the first finite value and then moves only to a strictly larger magnitude,
        // so the earliest of equal peaks stays. Of 0.4 and -0.7 it takes -0.7. If nothing is
        // finite, peak stays -1, and both the peak text and the marker are left out.
        for (int i = 0; i < n; ++i)
            if (std::isfinite (values[(size_t) i]) && (peak < 0 || std::abs (values[(size_t) i]) > std::abs (values[(size_t) peak])))
                peak = i;
        // The values are spread evenly from minus to plus the searched range: five of them over 10
        // ms lie at -10, -5, 0, 5 and 10 ms. A single value counts as lag zero, which avoids
        // dividing by n - 1 = 0.
        auto lagMs = [&] (int i) { return rangeMs * (n > 1 ? 2.0 * i / (n - 1) - 1.0 : 0.0); };

        const auto plusMinus = utf8 ("\xc2\xb1");
        drawHeader (g, width, "Correlation (one window over the whole take)  |  " + againstText (s),
                    (peak >= 0 ? "peak " + graphs::fixedText (values[(size_t) peak], 2) + " at "
                                     + (lagMs (peak) > 0.0 ? "+" : "") + graphs::fixedText (lagMs (peak), 2) + " ms" + dot
                               : juce::String())
                        + "searched " + plusMinus + graphs::fixedText (rangeMs, 1) + " ms" + dot
                        + "the delay curve follows the delay as it changes");
        const Key curveKey { "correlation of the target with the primary", palette::blue, false, 1.8f };
        const Key peakKey { "strongest peak", palette::vermillion, true, 1.4f };
        drawLegend (g, plot, { curveKey, peakKey });

        auto xOf = [&] (double ms) { return rangeMs > 0.0 ? plot.getX() + plot.getWidth() * (ms + rangeMs) / (2.0 * rangeMs) : (double) plot.getCentreX(); };
        // For a range of 10 ms the span of 20 is cut into steps of 2.5, giving nine ticks from -10
        // to 10. The labels then carry one decimal, such as "+2.5".
        const auto xTicks = niceTicks (-rangeMs, rangeMs, 9);
        const double step = xTicks.size() > 1 ? xTicks[1] - xTicks[0] : 1.0;
        drawXAxis (g, plot, xTicks, xOf, [step] (double ms) { return (ms > 0.0 ? "+" : "") + tickText (ms, step); },
                   "lag (ms, positive: the target is later)");
        drawYAxis (g, plot, { -1.0, -0.5, 0.0, 0.5, 1.0 }, [&] (double v) { return plot.getCentreY() - v * plot.getHeight() / 2.0; },
                   [] (double v) { return tickText (v, 0.5); }, "correlation", false);
        drawFrame (g, plot);

        clipped (g, plot, [&]
        {
            // The marker is drawn first, so that the curve stays visible where the two meet.
            if (peak >= 0)
            {
                juce::Path marker;
                const auto x = (float) xOf (lagMs (peak));
                marker.startNewSubPath (x, plot.getY());
                marker.lineTo (x, plot.getBottom());
                stroke (g, marker, peakKey.colour, peakKey.width, true);
            }
            stroke (g, pathThrough (n, [&] (int i) { return graphs::correlationPosition (i, n, values[(size_t) i], plot); }),
                    curveKey.colour, curveKey.width, false);
        });
    }

    void drawComb (juce::Graphics& g, const Subject& s, const Summary& summary, int width, int height)
    {
        const auto& r = s.result;
        const auto plot = plotOf (width, height, false);
        drawHeader (g, width, "Comb filter of the sum  |  " + againstText (s),
                    combText (summary) + dot + "0 dB: no interference; dips: frequencies that cancel");
        const Key beforeKey { "before", palette::vermillion, true, 1.8f };
        const Key afterKey { "aligned", palette::blue, false, 2.0f };
        drawLegend (g, plot, { beforeKey, afterKey });

        const auto& frequency = r.after.frequency;
        const double last = frequency.back();
        drawFrequencyAxis (g, plot, last);
        // Axis labels, the line at 0 dB and both curves use this one mapping, so they keep the
        // same scale if graphs::combUnit changes.
        auto yOf = [&] (double db) { return graphs::unitY (graphs::combUnit (db), plot); };
        drawYAxis (g, plot, { -24.0, -18.0, -12.0, -6.0, 0.0 }, yOf, [] (double db) { return tickText (db, 6.0); },
                   "sum against the summed powers (dB)", false);

        // The line of no interference.
        g.setColour (palette::softInk);
        g.drawHorizontalLine ((int) std::round (yOf (0.0)), plot.getX(), plot.getRight());
        drawFrame (g, plot);

        clipped (g, plot, [&]
        {
            // The loop takes the addresses of the two reports, and the comparison with &r.before
            // selects the matching key. The order matters too: the aligned curve is drawn over the
            // earlier one.
            for (const auto* report : { &r.before, &r.after })
            {
                const auto& sp = *report;
                const auto& key = report == &r.before ? beforeKey : afterKey;
                stroke (g, pathThrough (sizeOf ({ &frequency, &sp.combined, &sp.primary, &sp.target }), [&] (int k)
                        {
                            const auto i = (size_t) k;
                            return juce::Point<double> (graphs::frequencyX (frequency[i], last, plot),
                                                        yOf (graphs::combDb (sp.combined[i], sp.primary[i], sp.target[i])));
                        }),
                        key.colour, key.width, key.dashed);
            }
        });
    }

    /** The spectra views of a take too short for spectra: the frame and the reason. */
    void drawNoSpectra (juce::Graphics& g, const Subject& s, const juce::String& what, int width, int height)
    {
        drawHeader (g, width, what + "  |  " + againstText (s), "no spectra: the take is shorter than one analysis block");
        drawFrame (g, plotOf (width, height, false));
    }

    void drawError (juce::Graphics& g, const juce::String& name, const juce::String& primaryNames, const juce::String& error,
                    int width, int height)
    {
        g.setColour (palette::ink);
        g.setFont (font (16.0f, true));
        g.drawText (name + " against " + (primaryNames.isNotEmpty() ? primaryNames : juce::String ("the primary")),
                    juce::Rectangle<int> (16, 8, width - 32, 20), juce::Justification::centredLeft, true);
        g.setColour (palette::vermillion);
        g.fillRect (16, 40, 6, height - 80);
        g.setColour (palette::ink);
        g.setFont (font (18.0f, true));
        g.drawText (utf8 ("\xe2\x9c\x97 Rejected: not aligned, no graphs"), juce::Rectangle<int> (34, 40, width - 50, 24),
                    juce::Justification::centredLeft, true);
        g.setFont (font (15.0f));
        // The message may wrap onto as many as 8 lines; the final 1.0 forbids squeezing the
        // letters to make it fit.
        g.drawFittedText (error, juce::Rectangle<int> (34, 72, width - 50, height - 112), juce::Justification::topLeft, 8, 1.0f);
    }

    juce::Image blankImage (int width, int height)
    {
        // The software image type keeps the pixels in ordinary memory and is drawn by the
        // framework's own renderer, whatever the platform. The image is not cleared, because the
        // fill below covers every pixel. A size of zero or less becomes one pixel.
        juce::Image image (juce::Image::RGB, std::max (width, 1), std::max (height, 1), false, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.fillAll (palette::page);
        return image;
    }
}

// Copies out the figures that the header, table and text line show. A rejected result yields only
// the name and the error, with the other fields left at their defaults, so callers have to test
// isAccepted before they read them.
Summary summaryOf (const Subject& subject)
{
    const auto& r = subject.result;
    Summary s;
    s.name = subject.targetName;
    s.error = r.error;
    if (! r.isAccepted())
        return s;

    s.acceptedBy = r.accepted_by;
    s.confidence = r.confidence;
    s.coverage = r.coverage;
    s.gain_db = r.gain_db;
    s.sign = r.sign;
    for (const auto& p : r.points)
        if (std::isfinite (p.delay))
        {
            // hasDelay is still false at the first finite point, which therefore sets both ends;
            // later points can only widen the range. Delays of 2 ms, NaN and 5 ms give 2 to 5 ms.
            // If no delay is finite, hasDelay stays false and the range means nothing.
            s.delayLo = s.hasDelay ? std::min (s.delayLo, p.delay) : p.delay;
            s.delayHi = s.hasDelay ? std::max (s.delayHi, p.delay) : p.delay;
            s.hasDelay = true;
        }
    // Both reports are needed, because the score is shown as a change from before to after.
    s.hasComb = ! r.before.isEmpty() && ! r.after.isEmpty();
    s.combBefore = r.before.comb;
    s.combAfter = r.after.comb;
    s.combTakeBefore = r.comb_take_before;
    s.combTakeAfter = r.comb_take_after;
    s.doubtful = r.doubtful;
    s.worseAfter = r.worse_after;
    return s;
}

// A rejected result shows its error whatever view is asked for. For an accepted one, an unknown
// view number returns the blank page.
juce::Image drawFigure (const Subject& subject, int view, int width, int height)
{
    auto image = blankImage (width, height);
    juce::Graphics g (image);
    const auto& r = subject.result;

    if (! r.isAccepted())
    {
        drawError (g, subject.targetName, subject.primaryNames, r.error, width, height);
        return image;
    }

    const auto summary = summaryOf (subject);
    // The three views with a frequency axis read the last frequency without testing for it, so
    // this flag has to send takes without spectra to drawNoSpectra.
    const bool spectra = ! r.after.frequency.empty();
    switch (view)
    {
        case delayCurveView:     drawDelay (g, subject, summary, width, height); break;
        case correlationView:    drawCorrelation (g, subject, width, height); break;
        case spectrumView:       spectra ? drawSpectrum (g, subject, summary, width, height) : drawNoSpectra (g, subject, "Spectrum", width, height); break;
        case phaseCoherenceView: spectra ? drawPhase (g, subject, width, height) : drawNoSpectra (g, subject, "Phase / coherence", width, height); break;
        case combFilterView:     spectra ? drawComb (g, subject, summary, width, height) : drawNoSpectra (g, subject, "Comb filter of the sum", width, height); break;
        default: break;
    }
    return image;
}

juce::Image drawStatistics (const std::vector<Summary>& rows, int selected, const juce::String& primaryNames, int width, int height)
{
    auto image = blankImage (width, height);
    juce::Graphics g (image);

    const int count = (int) rows.size();
    drawHeader (g, width, "Statistics  |  " + juce::String (count) + (count == 1 ? " target" : " targets") + " against "
                              + (primaryNames.isNotEmpty() ? primaryNames : juce::String ("the primary")),
                utf8 ("\xe2\x9c\x97 rejected: not aligned") + dot
                    + utf8 ("? doubtful: accepted below confidence 65 by the whitened test, listen before use"));

    struct Column { const char* title; int x, w; };
    // The columns are laid out for a width of 960 and scale with the picture, while text size and
    // row height stay fixed. At a width of 480 the result column starts at 119 and its box is 46 -
    // 4 = 42 pixels wide.
    const float scale = (float) width / 960.0f;
    const Column columns[] = {
        { "target", 34, 200 }, { "result", 238, 92 }, { "polarity", 334, 66 }, { "confidence", 404, 150 },
        { "coverage", 558, 66 }, { "level change", 628, 88 }, { "delay", 720, 118 }, { "comb score", 842, 116 },
    };
    auto box = [&] (int column, int y) { return juce::Rectangle<int> ((int) ((float) columns[column].x * scale), y,
                                                                       (int) ((float) columns[column].w * scale) - 4, 18); };

    g.setColour (palette::ink);
    g.setFont (font (12.5f, true));
    for (int c = 0; c < 8; ++c)
        g.drawText (columns[c].title, box (c, statisticsFirstRow - 20), juce::Justification::centredLeft, true);
    g.setColour (palette::softInk);
    g.drawHorizontalLine (statisticsFirstRow - 2, 16.0f, (float) width - 16.0f);

    for (int i = 0; i < count; ++i)
    {
        const int y = statisticsFirstRow + statisticsRowStep * i;
        // A row that does not fit in full ends the table, so the caller has to choose a height
        // that holds all its rows.
        if (y + 18 > height)
            break;
        const auto& row = rows[(size_t) i];

        // An index outside the rows, such as -1, marks none of them.
        if (i == selected)
        {
            g.setColour (selectedRow);
            g.fillRect (16, y - 1, width - 32, statisticsRowStep);
            g.setColour (palette::ink);
            g.setFont (font (12.5f, true));
            g.drawText (utf8 ("\xe2\x96\xb6"), juce::Rectangle<int> (18, y, 14, 18), juce::Justification::centredLeft, false);
        }
        else if (i % 2 == 1)
        {
            g.setColour (altRow);
            g.fillRect (16, y - 1, width - 32, statisticsRowStep);
        }

        g.setFont (font (12.5f, i == selected));
        g.setColour (palette::ink);
        g.drawText (fittedName (g.getCurrentFont(), row.name, (float) box (0, y).getWidth()), box (0, y),
                    juce::Justification::centredLeft, true);

        if (! row.isAccepted())
        {
            g.setColour (palette::vermillion);
            g.setFont (font (12.5f, true));
            // A rejected row has no figures, so its reason runs from the result column to the
            // right margin, and the remaining columns are skipped.
            g.drawText (utf8 ("\xe2\x9c\x97 rejected: ") + row.error,
                        juce::Rectangle<int> (box (1, y).getX(), y, width - 16 - box (1, y).getX(), 18),
                        juce::Justification::centredLeft, true);
            continue;
        }

        const bool marked = row.isDoubtful() || row.needsListen();
        g.setFont (font (12.5f, marked || i == selected));
        g.setColour (row.worseAfter ? palette::vermillion : marked ? doubtfulInk : palette::ink);
        // The first case that applies wins: worse after the correction, then listed stretches,
        // then doubtful as a whole, then aligned. A row that is worse after and also has 3
        // stretches therefore shows only the first verdict.
        const auto verdict = row.worseAfter ? utf8 ("\xe2\x9c\x97 worse after")
                           : ! row.doubtful.empty() ? "? " + juce::String ((int) row.doubtful.size())
                                                          + ((int) row.doubtful.size() == 1 ? " stretch" : " stretches")
                           : row.isDoubtful() ? juce::String ("? doubtful") : juce::String ("aligned");
        g.drawText (verdict, box (1, y), juce::Justification::centredLeft, true);
        g.setColour (palette::ink);
        g.setFont (font (12.5f, i == selected));
        g.drawText (polarityText (row.sign), box (2, y), juce::Justification::centredLeft, true);
        g.drawText (graphs::fixedText (row.confidence, 1) + (row.acceptedBy.isNotEmpty() ? ", " + row.acceptedBy : juce::String()),
                    box (3, y), juce::Justification::centredLeft, true);
        g.drawText (percentText (row.coverage), box (4, y), juce::Justification::centredLeft, true);
        g.drawText (graphs::fixedText (row.gain_db, 2) + " dB", box (5, y), juce::Justification::centredLeft, true);
        g.drawText (row.hasDelay ? graphs::fixedText (row.delayLo * 1000.0, 2) + " to " + graphs::fixedText (row.delayHi * 1000.0, 2) + " ms"
                                 : juce::String ("-"),
                    box (6, y), juce::Justification::centredLeft, true);
        g.drawText (row.hasComb ? graphs::fixedText (row.combBefore, 1) + arrow + graphs::fixedText (row.combAfter, 1) : juce::String ("-"),
                    box (7, y), juce::Justification::centredLeft, true);
        if (const auto take = combTakeText (row.combTakeBefore, row.combTakeAfter); take.isNotEmpty())
        {
            // Under the design's figure, smaller: the whole take's score is what judges the take.
            g.setFont (font (10.0f));
            // This line reaches 21 pixels below the top of the row, beyond the box of 18, so
            // statisticsRowStep has to leave room for it or the next row's background covers it.
            g.drawText (take, box (7, y).translated (0, 11).withHeight (10), juce::Justification::centredLeft, true);
        }
    }
    return image;
}

juce::Image drawDelayThumbnail (const Subject& subject, int width, int height)
{
    const auto& r = subject.result;
    const auto bounds = graphs::delayBounds (r.points);
    const double duration = graphs::takeDuration (r);
    // Without a curve to show, the returned image is null and not a blank page, so callers have to
    // test it before drawing.
    if (! r.isAccepted() || ! bounds.valid || ! (duration > 0.0))
        return {};

    auto image = blankImage (width, height);
    juce::Graphics g (image);
    const auto plot = juce::Rectangle<float> (2.0f, 3.0f, (float) width - 4.0f, (float) height - 6.0f);
    shadeDoubtful (g, plot, r.doubtful, duration);
    const auto paths = delayPaths (r, [&] (const DelayPoint& p) { return graphs::delayPosition (p, duration, bounds, plot); },
                                   pictureLimits);
    stroke (g, paths.bridged, palette::skyBlue, 1.2f, true);
    stroke (g, paths.tracked, palette::blue, 1.6f, false);
    return image;
}

namespace
{
    /** The colours a figure is made of, each blended with the white page in even steps: every
        pixel of a figure is one of these or close to one (where two curves cross). */
    std::vector<juce::Colour> figurePalette()
    {
        // Eight steps look the same as more on anti-aliased lines and text, and compress best.
        constexpr int blendSteps = 8;
        // Three fixed colours and ten bases in eight steps make 83 entries. pngOf stores an index
        // in one byte, so the list must not grow beyond 256.
        std::vector<juce::Colour> colours { palette::page, palette::grid, altRow };
        const juce::Colour bases[] = { palette::ink, palette::softInk, palette::black, palette::blue, palette::skyBlue,
                                       palette::orange, palette::vermillion, palette::purple, doubtfulInk, selectedRow };
        for (const auto& base : bases)
            for (int step = 1; step <= blendSteps; ++step)
                colours.push_back (palette::page.interpolatedWith (base, (float) step / (float) blendSteps));
        return colours;
    }

    // The CRC-32 that PNG chunks carry, taken byte by byte from a table built on the first call.
    // Since the value is inverted on entry and on return, an earlier result passed as crc
    // continues the sum over a further block.
    juce::uint32 crc32 (const juce::uint8* data, size_t size, juce::uint32 crc = 0)
    {
        static const auto table = []
        {
            std::array<juce::uint32, 256> t {};
            for (juce::uint32 n = 0; n < 256; ++n)
            {
                juce::uint32 c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
                t[n] = c;
            }
            return t;
        }();
        crc = ~crc;
        for (size_t i = 0; i < size; ++i)
            crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
        return ~crc;
    }

    // PNG's chunk layout: length, four letters of type, data, checksum. The length counts the data
    // alone, while the checksum covers type and data, which is why the two are joined first. type
    // must have at least four characters.
    void writeChunk (juce::MemoryOutputStream& out, const char* type, const juce::MemoryBlock& data)
    {
        out.writeIntBigEndian ((int) data.getSize());
        juce::MemoryBlock typed (type, 4);
        typed.append (data.getData(), data.getSize());
        out.write (typed.getData(), typed.getSize());
        out.writeIntBigEndian ((int) crc32 (static_cast<const juce::uint8*> (typed.getData()), typed.getSize()));
    }
}

juce::MemoryBlock pngOf (const juce::Image& image)
{
    // An 8-bit palette image: a figure has few colours, and a third of the bytes of full colour
    // keep a report of a hundred targets small.
    static const auto colours = figurePalette();
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);

    // Remembers the answer for each colour seen, so the search through the palette runs once per
    // distinct colour and not once per pixel.
    std::unordered_map<juce::uint32, juce::uint8> nearest;
    auto indexOf = [&] (juce::Colour c) -> juce::uint8
    {
        // Forcing the alpha to opaque makes the key depend on red, green and blue only, as the
        // distance below does.
        const auto key = c.getARGB() | 0xff000000u;
        if (const auto found = nearest.find (key); found != nearest.end())
            return found->second;
        int best = 0, bestDistance = std::numeric_limits<int>::max();
        for (size_t i = 0; i < colours.size(); ++i)
        {
            const int dr = c.getRed() - colours[i].getRed(), dg = c.getGreen() - colours[i].getGreen(), db = c.getBlue() - colours[i].getBlue();
            // A weighted squared distance in which green counts most and blue least: 10 steps off
            // in red cost 300, in green 400, in blue 200. The largest possible sum, 9 x 255 x 255
            // = 585225, fits easily in an int. Of equal distances the earlier entry stays.
            const int d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
            if (d < bestDistance)
            {
                best = (int) i;
                bestDistance = d;
            }
        }
        return nearest[key] = (juce::uint8) best;
    };

    juce::MemoryOutputStream raw;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        // Every row starts with its filter byte, so the raw data holds (width + 1) x height bytes:
        // 384400 for a picture of 960 x 400.
        raw.writeByte (0);   // no filter: the usual choice for palette images
        for (int x = 0; x < image.getWidth(); ++x)
            raw.writeByte ((char) indexOf (pixels.getPixelColour (x, y)));
    }

    juce::MemoryOutputStream compressed;
    {
        // The compressor writes its last bytes when it is destroyed, so this block has to close
        // before compressed is read. Its default format is a zlib stream, the one PNG expects.
        juce::GZIPCompressorOutputStream zlib (compressed, 9);
        zlib.write (raw.getData(), raw.getDataSize());
    }

    juce::MemoryOutputStream header;
    header.writeIntBigEndian (image.getWidth());
    header.writeIntBigEndian (image.getHeight());
    for (int b : { 8, 3, 0, 0, 0 })   // depth 8, palette colour, deflate, adaptive filtering, no interlace
        header.writeByte ((char) b);

    juce::MemoryOutputStream table;
    // The palette is written in the order of colours, because the pixel bytes are positions in
    // that list.
    for (const auto& c : colours)
        for (auto v : { c.getRed(), c.getGreen(), c.getBlue() })
            table.writeByte ((char) v);

    juce::MemoryOutputStream png;
    const juce::uint8 signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    png.write (signature, sizeof (signature));
    // The order is fixed by the format: header first, palette before the pixel data, end marker
    // last.
    writeChunk (png, "IHDR", header.getMemoryBlock());
    writeChunk (png, "PLTE", table.getMemoryBlock());
    writeChunk (png, "IDAT", compressed.getMemoryBlock());
    writeChunk (png, "IEND", {});
    return png.getMemoryBlock();
}

// Returns at most maxTicks round values inside lo to hi. Steps are 1, 2, 2.5, 5 or 10 times a
// power of ten: for 0 to 7 with 6 ticks the raw step is 1.4, which becomes 2 and gives 0, 2, 4, 6.
// A span that is empty, reversed or not finite gives none, as does maxTicks below 2.
std::vector<double> niceTicks (double lo, double hi, int maxTicks)
{
    std::vector<double> ticks;
    const double span = hi - lo;
    if (! std::isfinite (span) || ! (span > 0.0) || maxTicks < 2)
        return ticks;

    const double raw = span / (maxTicks - 1);
    const double power = std::pow (10.0, std::floor (std::log10 (raw)));
    // The fallback when the raw step exceeds 5 times the power: 9.4 becomes 10.
    double step = 10.0 * power;
    for (double m : { 1.0, 2.0, 2.5, 5.0 })
        if (m * power >= raw)
        {
            step = m * power;
            break;
        }

    // Each tick is a whole multiple of the step and not a running sum, so rounding errors do not
    // build up. The small tolerance keeps ticks that lie on either end. The test on k replaces a
    // negative zero by a plain one, which would otherwise be able to print as "-0".
    for (double k = std::ceil (lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1.0)
        ticks.push_back (std::abs (k) < 0.5 ? 0.0 : k * step);
    return ticks;
}

std::vector<double> timeTicks (double duration)
{
    std::vector<double> ticks;
    if (! std::isfinite (duration) || ! (duration > 0.0))
        return ticks;

    // Steps a person counts in: tenths, seconds, then whole minutes.
    double step = 3600.0;
    // Takes the first step that divides the take into 12 parts or fewer. For 90 s, steps of 5
    // would give 18 parts, so it settles on 10, with ticks from 0 to 90. Takes beyond six hours
    // fall through to whole hours.
    for (double s : { 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0 })
        if (duration / s <= 12.0)
        {
            step = s;
            break;
        }
    for (double k = 0.0; k * step <= duration + 1e-9; k += 1.0)
        ticks.push_back (k * step);
    return ticks;
}

juce::String timeText (double seconds, bool minutes)
{
    if (! minutes)
    {
        const double rounded = std::round (seconds * 10.0) / 10.0;
        return rounded == std::floor (rounded) ? juce::String ((int) rounded) : graphs::fixedText (rounded, 1);
    }
    // Rounding to whole seconds before the division carries over into the minutes: 119.7 s becomes
    // 120 and reads "2:00", never "1:60". 125.4 s reads "2:05".
    const int whole = (int) std::round (seconds);
    return juce::String (whole / 60) + ":" + juce::String (whole % 60).paddedLeft ('0', 2);
}

std::vector<double> frequencyTicks (double lastFrequency)
{
    std::vector<double> ticks;
    for (double f : { 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0 })
        if (f <= lastFrequency)
            ticks.push_back (f);
    return ticks;
}

juce::String frequencyText (double hz)
{
    return hz >= 1000.0 ? graphs::defaultNotationText (hz / 1000.0) + "k" : graphs::defaultNotationText (hz);
}

juce::String tickText (double value, double step)
{
    int decimals = 0;
    // Looks for the fewest decimals, up to four, that write the step exactly: none for 10, one for
    // 2.5, two for 0.25. All labels of an axis then have the same number of decimals.
    while (decimals < 4 && std::abs (step * std::pow (10.0, decimals) - std::round (step * std::pow (10.0, decimals))) > 1e-6)
        ++decimals;
    return graphs::fixedText (value, decimals);
}

// Gives one flag for each segment between neighbouring points, so there is one fewer than points,
// and none for an empty list. Segments that are short, long and flat, short, short come out as
// tracked, bridging, bridging, tracked.
std::vector<bool> trackedSegments (const std::vector<DelayPoint>& points)
{
    // The tracker holds the delay over a pause and ends the hold one step before the next
    // measurement: a long flat segment ends in a held point, and the step from it to the
    // measurement still bridges. The lead-in from the take's start is not a hold.
    std::vector<bool> tracked;
    // Written as a negated comparison so that a NaN time counts as long and its segment is shown
    // as bridging.
    auto isLong = [&] (size_t k) { return ! (points[k + 1].time - points[k].time <= trackedStep); };
    for (size_t k = 0; k + 1 < points.size(); ++k)
    {
        // The exact comparison of delays is meant: a hold repeats the same value. k >= 2 leaves
        // out the case where the long segment is the first one, the lead-in.
        const bool afterHold = k >= 2 && isLong (k - 1) && points[k].delay == points[k - 1].delay;
        tracked.push_back (! isLong (k) && ! afterHold);
    }
    return tracked;
}

std::vector<bool> trackedSegmentsOf (const AlignmentResult& result)
{
    const auto& points = result.points;
    // A rebuilt curve is judged differently: a segment is tracked when it is no longer than
    // evidenceStep and touches no doubtful stretch. Other results go by the pattern of steps and
    // holds alone.
    if (result.accepted_by != "whitened-repaired")
        return trackedSegments (points);

    std::vector<bool> tracked;
    for (size_t k = 0; k + 1 < points.size(); ++k)
    {
        const double a = points[k].time, b = points[k + 1].time;
        // Two ranges overlap when each starts before the other ends. A segment from 4 to 5 s does
        // not overlap a stretch from 5 to 7 s, since meeting at a point does not count.
        const bool doubtful = std::any_of (result.doubtful.begin(), result.doubtful.end(),
                                           [&] (const DoubtfulStretch& d) { return a < d.end && d.start < b; });
        tracked.push_back (b - a <= evidenceStep && ! doubtful);
    }
    return tracked;
}

// Splits the curve into a tracked and a bridged path, both in the coordinates that position
// returns. Points that are not finite are left out, and the line joins the finite points on either
// side of them.
DelayPaths delayPaths (const AlignmentResult& result, const std::function<juce::Point<double> (const DelayPoint&)>& position,
                       juce::Rectangle<double> limits)
{
    const auto tracked = trackedSegmentsOf (result);
    DelayPaths paths;
    juce::Path* current = nullptr;
    juce::Point<float> last;
    bool started = false, spanTracked = true;
    for (size_t k = 0; k < result.points.size(); ++k)
    {
        const auto p = position (result.points[k]);
        if (! std::isfinite (p.x) || ! std::isfinite (p.y))
        {
            // The line across a skipped point covers several segments and counts as tracked only
            // if all of them are. With point 1 missing, segment 0 tracked and segment 1 bridged,
            // the line from point 0 to point 2 is bridged.
            if (k < tracked.size())
                spanTracked = spanTracked && tracked[k];
            continue;
        }
        const juce::Point<float> here ((float) std::clamp (p.x, limits.getX(), limits.getRight()),
                                       (float) std::clamp (p.y, limits.getY(), limits.getBottom()));
        if (started)
        {
            // A run of one kind is one sub-path, so that its corners join.
            auto* path = spanTracked ? &paths.tracked : &paths.bridged;
            // After a change of kind the new run starts from the last drawn point, so the two
            // paths meet without a gap.
            if (path != current)
                path->startNewSubPath (last);
            path->lineTo (here);
            current = path;
        }
        started = true;
        last = here;
        // Starts the next line with the flag of the segment that leaves this point. The last point
        // has no such segment, and the test of k avoids reading past the flags.
        spanTracked = k >= tracked.size() || tracked[k];
    }
    return paths;
}

std::vector<juce::Range<double>> doubtfulSpans (const std::vector<DoubtfulStretch>& doubtful, double duration)
{
    std::vector<juce::Range<double>> spans;
    if (! (duration > 0.0))
        return spans;
    for (const auto& d : doubtful)
    {
        if (! std::isfinite (d.start) || ! std::isfinite (d.end))
            continue;
        // Stretches are cut to the take: in 10 s, -1 to 2 becomes 0 to 2, while 12 to 15 shrinks
        // to nothing at 10 and is dropped. A reversed stretch also ends up with no length.
        const auto span = juce::Range<double> (std::clamp (d.start, 0.0, duration), std::clamp (d.end, 0.0, duration));
        if (span.getLength() > 0.0)
            spans.push_back (span);
    }
    return spans;
}

juce::String listenText (const std::vector<DoubtfulStretch>& doubtful, bool worseAfter)
{
    juce::String text;
    if (worseAfter)
        text << juce::String (juce::CharPointer_UTF8 ("\xe2\x9c\x97 worse after correction"));
    if (! doubtful.empty())
    {
        double seconds = 0.0;
        // Adds up the full lengths, without cutting them to the take and without merging overlaps.
        // A reversed stretch adds nothing to the seconds but is still counted in the number.
        for (const auto& d : doubtful)
            if (std::isfinite (d.end - d.start))
                seconds += std::max (d.end - d.start, 0.0);
        const int n = (int) doubtful.size();
        text << (text.isEmpty() ? "" : ", ") << "? " << n << (n == 1 ? " stretch, " : " stretches, ")
             << graphs::fixedText (seconds, 1) << " s, worth a listen";
    }
    return text;
}

juce::String combTakeText (double before, double after)
{
    // Two zeros stand for a score that was not taken and give an empty text, which callers use to
    // leave the entry out. A single zero is shown as a figure.
    if (before == 0.0 && after == 0.0)
        return {};
    return "take " + graphs::fixedText (before, 1) + arrow + graphs::fixedText (after, 1);
}

juce::String acceptanceText (double confidence, const juce::String& acceptedBy)
{
    const auto figure = "confidence " + graphs::fixedText (confidence, 1);
    if (acceptedBy == "whitened")
        return figure + ", below 65: accepted by the whitened test";
    if (acceptedBy == "whitened-repaired")
        return figure + ", below 65: accepted by the whitened test, stretches of the curve rebuilt";
    if (acceptedBy == "confidence")
        return figure + " (65 or more: accepted by the confidence gate)";
    // Any other way of acceptance shows the number alone, without a reason.
    return figure;
}

juce::String fittedName (const juce::Font& f, const juce::String& name, float width)
{
    if (widthOf (f, name) <= width)
        return name;

    // Half the room for the end (up to all of it), the rest for the start.
    const juce::String dots (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    const int n = name.length();
    int tail = 0;
    // The end of the name grows first, until it fills 60 % of the width together with the dots,
    // and the start then takes what remains. If every letter and the dots are 10 wide, a name of
    // 20 letters in a width of 100 keeps its first 4 and last 5. Where nothing fits, only the dots
    // are left.
    while (tail < n && widthOf (f, dots + name.substring (n - tail - 1)) <= width * 0.6f)
        ++tail;
    int head = 0;
    while (head < n - tail && widthOf (f, name.substring (0, head + 1) + dots + name.substring (n - tail)) <= width)
        ++head;
    return name.substring (0, head) + dots + name.substring (n - tail);
}

// Averages the finite values in a window that is octaves wide and centred on each frequency. lo
// and hi mark the window, hi exclusive, and a running sum adds and removes each value at most
// once, so the work grows linearly with the bins. The frequencies have to be in rising order.
std::vector<double> smoothedOverOctave (const std::vector<double>& frequency, const std::vector<double>& values, double octaves)
{
    const size_t n = std::min (frequency.size(), values.size());
    std::vector<double> out (n, std::numeric_limits<double>::quiet_NaN());
    // Half the window as a factor: for 1/6 octave it is about 1.0595, so the mean at 1000 Hz
    // covers roughly 944 to 1059 Hz.
    const double half = std::pow (2.0, octaves / 2.0);
    size_t lo = 0, hi = 0;
    double sum = 0.0;
    int count = 0;
    // The window only moves up: frequencies rise bin by bin.
    for (size_t k = 0; k < n; ++k)
    {
        const double f = frequency[k];
        while (hi < n && frequency[hi] <= f * half)
        {
            if (std::isfinite (values[hi]))
            {
                sum += values[hi];
                ++count;
            }
            ++hi;
        }
        while (lo < hi && frequency[lo] < f / half)
        {
            // The same test as on entry: a value that was never added must not be subtracted, or
            // sum and count would drift apart.
            if (std::isfinite (values[lo]))
            {
                sum -= values[lo];
                --count;
            }
            ++lo;
        }
        // A window without finite values keeps the NaN set above, so a gap does not look like a
        // zero.
        if (count > 0 && std::isfinite (f))
            out[k] = sum / count;
    }
    return out;
}

double medianDelay (const std::vector<DelayPoint>& points)
{
    std::vector<double> delays;
    for (const auto& p : points)
        if (std::isfinite (p.delay))
            delays.push_back (p.delay);
    if (delays.empty())
        return 0.0;
    // nth_element puts the upper middle value in place with nothing larger before it, without
    // sorting everything. For an even count the other middle value is the largest of that front
    // part: 1, 2, 3 and 10 ms give (2 + 3) / 2 = 2.5 ms.
    const auto middle = delays.begin() + (std::ptrdiff_t) (delays.size() / 2);
    std::nth_element (delays.begin(), middle, delays.end());
    if (delays.size() % 2 == 1)
        return *middle;
    return 0.5 * (*middle + *std::max_element (delays.begin(), middle));
}

// Collects the figures in order of urgency: warnings first, flagged with true, then the delay, the
// comb score and an ordinary confidence. A rejected result has no parts, so its error has to be
// shown by other means.
std::vector<FiguresPart> statisticsParts (const AlignmentResult& r)
{
    if (! r.isAccepted())
        return {};

    std::vector<FiguresPart> parts;
    if (const auto listen = listenText (r.doubtful, r.worse_after); listen.isNotEmpty())
        parts.push_back ({ listen, true });

    // Short: a small window keeps more of it in sight.
    const auto confidence = "confidence " + graphs::fixedText (r.confidence, 1);
    if (r.accepted_by == "whitened")
        parts.push_back ({ "? " + confidence + ", accepted by the whitened test", true });
    else if (r.accepted_by == "whitened-repaired")
        parts.push_back ({ "? " + confidence + ", accepted by the whitened test, curve rebuilt", true });

    // Borrows the delay range from summaryOf by handing it a result that holds nothing but the
    // points. This relies on a default result counting as accepted, since summaryOf otherwise
    // returns before it reads them.
    Subject subject;
    subject.result.points = r.points;
    const auto summary = summaryOf (subject);
    if (summary.hasDelay)
        parts.push_back ({ "delay " + graphs::fixedText (summary.delayLo * 1000.0, 2) + " to " + graphs::fixedText (summary.delayHi * 1000.0, 2)
                           + " ms, median " + graphs::fixedText (medianDelay (r.points) * 1000.0, 2) + " ms" });

    juce::String comb;
    if (! r.before.isEmpty() && ! r.after.isEmpty())
        comb << "comb " << graphs::fixedText (r.before.comb, 1) << arrow << graphs::fixedText (r.after.comb, 1);
    // combTakeText already begins with "take", so the two scores read "comb 40.0 → 12.0 (take 38.0
    // → 15.0)", or "comb take 38.0 → 15.0" when there are no spectra.
    if (const auto take = combTakeText (r.comb_take_before, r.comb_take_after); take.isNotEmpty())
        comb << (comb.isEmpty() ? "comb " + take : " (" + take + ")");
    if (comb.isNotEmpty())
        parts.push_back ({ comb });

    // The doubtful ways of acceptance have already put their confidence among the warnings, so it
    // is not repeated here.
    if (r.accepted_by == "confidence")
        parts.push_back ({ confidence + ", accepted by the gate" });
    else if (! acceptedAsDoubtful (r.accepted_by))
        parts.push_back ({ confidence });
    return parts;
}

// Joins the parts into one line and drops their warning flags; for a rejected result the line is
// empty.
juce::String statisticsFigures (const AlignmentResult& r)
{
    juce::StringArray texts;
    for (const auto& part : statisticsParts (r))
        texts.add (part.text);
    return texts.joinIntoString ("  |  ");
}

juce::String polarityText (int sign)
{
    // Only a negative sign means inverted, so zero reads as kept.
    return sign < 0 ? "inverted" : "kept";
}

} // namespace crv::figures
