/*
 * Paints the window's graph panel in a single pass, keeping nothing between calls. drawGraphPanel
 * fills the background, settles which result is selected, and then either writes a message, hands
 * over to the statistics list or draws one graph view. A graph view goes grid first, then curves,
 * then title and scale values, so text lies on top. The curve functions turn a result's arrays
 * into panel positions through the graphs helpers and mostly stroke them with strokeCurve, while
 * clippedTo bounds the drawing and undoes its state changes. The title shows names in their
 * curves' colours, so the curve functions, namedCurves and titlePrefix have to change together.
 */
#include "GraphPanel.h"
#include "GraphFigures.h"
#include "GraphScales.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

namespace crv
{

// JUCE 8 builds fonts from FontOptions and deprecates the constructor that takes a bare height, so
// the major version picks the form.
juce::Font panelFont (float height)
{
#if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height));
#else
    return juce::Font (height);
#endif
}

namespace
{
    // Fixed, unlike the other curve colours, which come from GraphColours: the "before" curves and
    // their name in the spectrum title share it whatever the theme.
    const juce::Colour beforeColour { 0xffcf745e };
    constexpr float curveWidth = 1.2f;
    constexpr float bridgeWidth = 1.0f;
    constexpr int textHeight = 12;
    // figuresLines measures this separator and drawStatistics draws it; both must use the same
    // string or the lines come out wider than planned.
    const juce::String figuresBar ("  |  ");

    // Unclipped curves may run far off the panel; keep their coordinates where the rasteriser's
    // fixed-point arithmetic stays exact.
    constexpr double farMargin = 100000.0;

    /** Runs draw with the drawing limited to area; nothing leaks into the caller's state. */
    void clippedTo (juce::Graphics& g, juce::Rectangle<int> area, const std::function<void()>& draw)
    {
        // The saved state brings back clip, colour and font when the scope ends, so a colour set
        // inside draw is gone afterwards. reduceClipRegion returns false when nothing is left to
        // paint, and draw is then not run at all.
        juce::Graphics::ScopedSaveState state (g);
        if (g.reduceClipRegion (area))
            draw();
    }

    /** One path through the points in order; a point with a non-finite coordinate is left out and
        the path goes on from the previous finite one. */
    void strokeCurve (juce::Graphics& g, int count, const std::function<juce::Point<double> (int)>& pointAt,
                      juce::Colour colour, juce::Rectangle<int> panel)
    {
        // A panel from x = 0 to 800 allows -100000 to 100800. A float near 100000 still resolves
        // about 0.008 of a pixel, so the visible part of a line keeps its place.
        const auto limits = panel.toDouble().expanded (farMargin);
        juce::Path path;
        bool started = false;

        for (int k = 0; k < count; ++k)
        {
            const auto p = pointAt (k);
            // Tested before the clamp, which would let NaN through and turn an infinity into an
            // ordinary far point. With points 0 and 2 finite and point 1 NaN, the path runs
            // straight from 0 to 2.
            if (! std::isfinite (p.x) || ! std::isfinite (p.y))
                continue;

            // Clamped while still double, so a huge value cannot overflow in the conversion to
            // float.
            const auto x = (float) std::clamp (p.x, limits.getX(), limits.getRight());
            const auto y = (float) std::clamp (p.y, limits.getY(), limits.getBottom());
            if (started)
                path.lineTo (x, y);
            else
                path.startNewSubPath (x, y);
            started = true;
        }

        g.setColour (colour);
        g.strokePath (path, juce::PathStrokeType (curveWidth));
    }

    // The length of the shortest array, so that one index is valid in all of them: 256, 256 and
    // 200 values give 200. Pass at least one array; an empty list would give the largest int.
    int sizeOf (std::initializer_list<const std::vector<double>*> arrays)
    {
        size_t n = std::numeric_limits<size_t>::max();
        for (const auto* a : arrays)
            n = std::min (n, a->size());
        return (int) std::min (n, (size_t) std::numeric_limits<int>::max());
    }

    /** The figures' parts laid into lines of at most width: a part that does not fit after the
        previous one starts the next line. */
    std::vector<std::vector<figures::FiguresPart>> figuresLines (const std::vector<figures::FiguresPart>& parts,
                                                                 const juce::Font& font, float width)
    {
        // With width 300, a bar of 12 and parts of 140, 140 and 100, the first two take 140 + 12 +
        // 140 = 292 and the third, needing 404, opens a second line. A part wider than width gets
        // a line to itself. No parts give no lines, which drawStatistics takes as a row without
        // figures.
        std::vector<std::vector<figures::FiguresPart>> lines;
        float used = 0.0f;
        for (const auto& part : parts)
        {
            const float partWidth = font.getStringWidthFloat (part.text), barWidth = font.getStringWidthFloat (figuresBar);
            // The empty test also guarantees that lines.back() below has a line to refer to.
            if (lines.empty() || used + barWidth + partWidth > width)
            {
                lines.emplace_back();
                used = partWidth;
            }
            else
            {
                used += barWidth + partWidth;
            }
            lines.back().push_back (part);
        }
        return lines;
    }

    void drawStatistics (juce::Graphics& g, const std::vector<AlignmentResult>& results, juce::Rectangle<int> r,
                         const GraphColours& colours)
    {
        g.drawText (juce::String (juce::CharPointer_UTF8 ("Measured target results \xe2\x80\x94 click a target waveform to select its graphs")),
                    juce::Rectangle<int> (r.getX() + 10, r.getY() + 8, r.getWidth() - 20, 18),
                    juce::Justification::left, true);

        // Under each accepted row, the figures that decide, on as many lines as they need (those
        // that fit); a failed row is its error alone. What deserves a listen is in its colour.
        const auto font = g.getCurrentFont();
        // The 32 is the 22 pixel indent on the left plus the 10 pixel margin on the right that the
        // drawing below uses; change them together.
        const float lineWidth = (float) (r.getWidth() - 32);
        // The doubtful colour is used only if it stands out from the panel by at least 0.3 in
        // perceived brightness. At 0.5 on a panel of 0.3 the difference is 0.2, and the text
        // colour takes over.
        const auto markColour = std::abs (colours.doubtful.getPerceivedBrightness() - colours.panel.getPerceivedBrightness()) >= 0.3f
                                  ? colours.doubtful : colours.textColour;
        int rowY = r.getY() + 30;
        for (const auto& result : results)
        {
            const auto lines = figuresLines (figures::statisticsParts (result), font, lineWidth);
            // A row starts only if its first line of figures has room too, and the first row that
            // does not fit ends the list. With one line of figures a row takes 15 + 15 + 4 = 34
            // pixels: in a panel from 0 to 100, rows start at 30 and 64, and the one at 98 is
            // dropped.
            if (rowY + (lines.empty() ? 18 : 32) > r.getBottom())
                break;
            g.setColour (colours.dimText);
            g.drawText (graphs::statisticsRow (result), juce::Rectangle<int> (r.getX() + 10, rowY, r.getWidth() - 20, 18),
                        juce::Justification::left, true);
            int lineY = rowY + 15;
            for (const auto& line : lines)
            {
                // The first line is exempt because the row check has already made room for it. It
                // ends 33 pixels below rowY while that check reserves 32, so testing it here could
                // lose it by one pixel.
                if (lineY != rowY + 15 && lineY + 18 > r.getBottom())
                    break;
                float x = (float) (r.getX() + 22);
                for (size_t k = 0; k < line.size(); ++k)
                {
                    // The separator is drawn with the part that follows it and takes that part's
                    // colour; x then moves on by both widths, as figuresLines counted them.
                    const auto text = (k > 0 ? figuresBar : juce::String()) + line[k].text;
                    const float right = (float) (r.getRight() - 10);
                    g.setColour (line[k].worthAListen ? markColour : colours.dimText);
                    // In a panel narrower than 32 pixels x starts beyond the right margin, so the
                    // width is held at zero instead of going negative.
                    g.drawText (text, juce::Rectangle<float> (x, (float) lineY, std::max (right - x, 0.0f), 18.0f),
                                juce::Justification::left, true);
                    x += font.getStringWidthFloat (text);
                }
                lineY += 15;
            }
            // If the lines were cut short, lineY is already too low for another row, and the check
            // at the top of the loop then stops the list.
            rowY = lines.empty() ? rowY + 20 : lineY + 4;
        }
    }

    // Painted from back to front: the doubtful bands, the dashed bridges, then the tracked curve.
    void drawDelayCurve (juce::Graphics& g, const AlignmentResult& result, juce::Rectangle<float> plot,
                         const GraphColours& colours, juce::Rectangle<int> panel)
    {
        const auto bounds = graphs::delayBounds (result.points);
        const double duration = graphs::takeDuration (result);
        // A 10 s take on a 500 pixel plot puts a stretch from 2 to 3.5 s at 100 pixels, 75 wide. A
        // stretch of 0.01 s would be half a pixel and is widened to one; the clip stops such a
        // band from passing the plot's edge. With a duration of zero doubtfulSpans leaves every
        // stretch out, so the division is not reached.
        clippedTo (g, plot.toNearestInt(), [&]
        {
            g.setColour (colours.doubtful.withAlpha (0.22f));
            for (const auto& span : figures::doubtfulSpans (result.doubtful, duration))
                g.fillRect (juce::Rectangle<float> (plot.getX() + (float) (span.getStart() / duration) * plot.getWidth(), plot.getY(),
                                                    std::max ((float) (span.getLength() / duration) * plot.getWidth(), 1.0f),
                                                    plot.getHeight()));
        });
        // Solid where speech was tracked (or the second look found evidence), dashed and fainter
        // where the curve only bridges: as the pictures and the page draw it.
        const auto paths = figures::delayPaths (result, [&] (const DelayPoint& p) { return graphs::delayPosition (p, duration, bounds, plot); },
                                                panel.toDouble().expanded (farMargin));
        // createDashedStroke returns the outline of the dashes, 5 pixels on and 4 off, so the
        // result is filled and not stroked again. Its last argument is the number of entries in
        // pattern.
        juce::Path dashes;
        const float pattern[] = { 5.0f, 4.0f };
        juce::PathStrokeType (bridgeWidth).createDashedStroke (dashes, paths.bridged, pattern, 2);
        g.setColour (colours.accent.withAlpha (0.6f));
        g.fillPath (dashes);
        g.setColour (colours.accent);
        g.strokePath (paths.tracked, juce::PathStrokeType (curveWidth));
    }

    void drawCorrelation (juce::Graphics& g, const AlignmentResult& result, juce::Rectangle<float> plot,
                          const GraphColours& colours, juce::Rectangle<int> panel)
    {
        const auto& values = result.correlation;
        // Each value is placed by its index among n, with no stored lag involved. An empty array
        // gives n = 0 and nothing is drawn.
        const int n = (int) std::min (values.size(), (size_t) std::numeric_limits<int>::max());
        strokeCurve (g, n, [&] (int i) { return graphs::correlationPosition (i, n, values[(size_t) i], plot); },
                     colours.accent, panel);
    }

    void drawPhaseCoherence (juce::Graphics& g, const AlignmentResult& result, juce::Rectangle<float> plot,
                             const GraphColours& colours, juce::Rectangle<int> panel)
    {
        const auto& after = result.after;
        // back() needs a non-empty array: drawGraphPanel returns before calling any of the
        // frequency views when after.frequency is empty. The last frequency sets the end of the
        // axis.
        const double last = after.frequency.back();
        auto x = [&] (int k) { return graphs::frequencyX (after.frequency[(size_t) k], last, plot); };

        strokeCurve (g, sizeOf ({ &after.frequency, &after.phase }),
                     [&] (int k) { return juce::Point<double> (x (k), graphs::unitY (graphs::phaseUnit (after.phase[(size_t) k]), plot)); },
                     colours.accent, panel);
        // Coherence goes to unitY as it is, whereas phase is first brought to the unit scale by
        // phaseUnit. Drawn second, it lies over the phase curve; its 0.65 alpha is repeated in
        // namedCurves.
        strokeCurve (g, sizeOf ({ &after.frequency, &after.coherence }),
                     [&] (int k) { return juce::Point<double> (x (k), graphs::unitY (after.coherence[(size_t) k], plot)); },
                     colours.textColour.withAlpha (0.65f), panel);
    }

    void drawCombFilter (juce::Graphics& g, const AlignmentResult& result, juce::Rectangle<float> plot,
                         const GraphColours& colours, juce::Rectangle<int> panel)
    {
        // Both reports are drawn against the frequencies of the "after" report, so the two curves
        // share one axis. sizeOf keeps the indices valid if the "before" arrays differ in length.
        const auto& frequency = result.after.frequency;
        const double last = frequency.back();

        // "Before" comes first so that the corrected curve lies on top where they cross.
        for (const auto* report : { &result.before, &result.after })
        {
            const auto& s = *report;
            strokeCurve (g, sizeOf ({ &frequency, &s.combined, &s.primary, &s.target }),
                         [&] (int k)
                         {
                             const auto i = (size_t) k;
                             const double db = graphs::combDb (s.combined[i], s.primary[i], s.target[i]);
                             return juce::Point<double> (graphs::frequencyX (frequency[i], last, plot),
                                                         graphs::unitY (graphs::combUnit (db), plot));
                         },
                         report == &result.before ? beforeColour : colours.accent, panel);
        }
    }

    void drawSpectrum (juce::Graphics& g, const AlignmentResult& result, juce::Rectangle<float> plot,
                       const GraphColours& colours, juce::Rectangle<int> panel)
    {
        const auto& frequency = result.after.frequency;
        const double last = frequency.back();
        // One reference, taken from the aligned primary and target, serves all four curves. A
        // reference for each curve would hide the level differences the view is there to compare.
        const double reference = graphs::spectrumReference (result.after.primary, result.after.target);

        // Drawn in this order, so the aligned sum ends up on top. The colours have to match those
        // in namedCurves.
        const std::pair<const std::vector<double>*, juce::Colour> curves[] = {
            { &result.after.primary, colours.accent },
            { &result.after.target, colours.dimText },
            { &result.before.combined, beforeColour },
            { &result.after.combined, colours.textColour },
        };

        // C++17 does not let a lambda capture a structured binding by name, hence values = values,
        // which copies only the pointer.
        for (const auto& [values, colour] : curves)
            strokeCurve (g, sizeOf ({ &frequency, values }),
                         [&, values = values] (int k)
                         {
                             const auto i = (size_t) k;
                             return juce::Point<double> (graphs::frequencyX (frequency[i], last, plot),
                                                         graphs::unitY (graphs::spectrumUnit ((*values)[i], reference), plot));
                         },
                         colour, panel);
    }

    /** A curve's name in a title and the colour it is drawn in. */
    struct Named
    {
        // Searched for literally in the title, so it must be spelled, case included, as in
        // titlePrefix. Keep it ASCII: drawTitle takes its strlen as a number of characters.
        const char* word;
        juce::Colour colour;
    };

    // The names must come in the order in which the title has them, because drawTitle searches
    // onward from the end of the previous one. A view without an entry gets a title in one colour.
    std::vector<Named> namedCurves (int view, const GraphColours& colours)
    {
        if (view == spectrumView)
            return { { "primary", colours.accent }, { "target", colours.dimText },
                     { "sum before", beforeColour }, { "sum aligned", colours.textColour } };
        if (view == phaseCoherenceView)
            return { { "PHASE", colours.accent }, { "COHERENCE", colours.textColour.withAlpha (0.65f) } };
        return {};
    }

    /** The title, laid out as drawText lays it out, with each curve it names in the curve's
        colour and the rest in dimText. */
    void drawTitle (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> box, int view, const GraphColours& colours)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addCurtailedLineOfText (g.getCurrentFont(), text, 0.0f, 0.0f, (float) box.getWidth(), true);
        // The line was laid out at the origin; this moves it into the box, and the glyphs then
        // keep those positions through every run below.
        glyphs.justifyGlyphs (0, glyphs.getNumGlyphs(), (float) box.getX(), (float) box.getY(),
                              (float) box.getWidth(), (float) box.getHeight(), juce::Justification::left);

        // One glyph per character: the names sit in the prefix, before any ellipsis.
        std::vector<juce::Colour> colourOf ((size_t) glyphs.getNumGlyphs(), colours.dimText);
        // Searching from the end of the last name keeps repeats apart. In the spectrum title
        // "primary" is found at 11, from becomes 18, and "target" is found at 21; a file name
        // containing either word comes later and stays dim.
        int from = 0;
        for (const auto& named : namedCurves (view, colours))
        {
            const int at = text.indexOf (from, named.word);
            if (at < 0)
                break;
            const int end = at + (int) strlen (named.word);
            // A curtailed title has fewer glyphs than text has characters, so the glyph count
            // bounds the loop as well.
            for (int i = at; i < end && i < (int) colourOf.size(); ++i)
                colourOf[(size_t) i] = named.colour;
            from = end;
        }

        for (int i = 0; i < glyphs.getNumGlyphs();)
        {
            // Neighbouring glyphs of one colour are drawn together. As "target" is itself in
            // dimText, it joins the separators on both sides, and a full spectrum title takes
            // seven runs if the other colours differ.
            int end = i + 1;
            while (end < glyphs.getNumGlyphs() && colourOf[(size_t) end] == colourOf[(size_t) i])
                ++end;
            // The tail is removed before the head: the other way round, the indices would shift
            // and end would point to the wrong glyph. A count of -1 removes everything from end
            // onwards.
            juce::GlyphArrangement run (glyphs);
            run.removeRangeOfGlyphs (end, -1);
            run.removeRangeOfGlyphs (0, i);
            g.setColour (colourOf[(size_t) i]);
            run.draw (g);
            i = end;
        }
    }

    /** The values of the top and bottom grid lines: the top one right-aligned above the plot,
        where it does not run into the title, the bottom one left-aligned below the plot. Both
        lie outside the plot, so no curve is covered. */
    void drawScaleValues (juce::Graphics& g, juce::Rectangle<int> panel, juce::Rectangle<float> plot,
                          const juce::String& title, const juce::String& top, const juce::String& bottom)
    {
        const auto& font = g.getCurrentFont();
#if JUCE_MAJOR_VERSION >= 8
        auto widthOf = [&font] (const juce::String& s) { return juce::GlyphArrangement::getStringWidth (font, s); };
#else
        auto widthOf = [&font] (const juce::String& s) { return font.getStringWidthFloat (s); };
#endif
        // Rounded down just as drawGraphPanel rounds its grid lines, so the values sit at a fixed
        // distance from them.
        const int plotTop = (int) std::floor (plot.getY());
        const int plotBottom = (int) std::floor (plot.getBottom());
        const int right = (int) std::floor (plot.getRight());
        // With the plot's top at 30 the box covers 17 to 29, leaving one pixel free above the grid
        // line.
        const auto topBox = juce::Rectangle<int> (right - 100, plotTop - 13, 100, 12);
        // The 10 is the left inset of the title's box in drawGraphPanel. For a panel at 0 and a
        // title 200 wide, the title ends at 210; a value 50 wide at a right edge of 400 starts at
        // 350, beyond 218, and is drawn.
        const float titleEnd = (float) panel.getX() + 10.0f + widthOf (title);
        // Only inside the panel: in a small window the plot starts at the panel's top edge.
        if (topBox.getY() >= panel.getY() && (float) right - widthOf (top) > titleEnd + 8.0f)
            g.drawText (top, topBox, juce::Justification::right, false);
        if (plotBottom + 13 <= panel.getBottom())
            g.drawText (bottom, juce::Rectangle<int> ((int) plot.getX(), plotBottom + 1, 100, 12), juce::Justification::left, false);
    }

    /** A result restored from a saved project: it has its corrected audio but not the captured
        clip's. */
    bool isRestored (const AlignmentResult& result)
    {
        // A result without a target does not count as restored. The callers ask this only once
        // they have found a view's data empty, to tell that case from a take that gave no data.
        return result.target != nullptr && result.target->audio.getNumSamples() == 0 && result.rendered.getNumSamples() > 0;
    }

    /** For a view whose figures a project saved by an earlier release does not hold. */
    void drawComesBack (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title)
    {
        // Both texts use the colour and font in force, which drawGraphPanel has set before.
        clippedTo (g, area, [&]
        {
            g.drawText (title, juce::Rectangle<int> (area.getX() + 10, area.getY() + 5, area.getWidth() - 20, 17), juce::Justification::left, true);
            g.drawText ("Saved without this view's figures: they come back with a new analysis.", area.reduced (10),
                        juce::Justification::centredLeft, true);
        });
    }

    juce::String titlePrefix (int view)
    {
        switch (view)
        {
            case delayCurveView:     return "DELAY CURVE | ";
            case spectrumView:       return "SPECTRUM | primary / target / sum before / sum aligned | ";
            case phaseCoherenceView: return "PHASE / COHERENCE | rendered output | ";
            case correlationView:    return "CORRELATION | static window diagnostic | ";
            case combFilterView:     return "COMB FILTER | measured coherent sum | ";
            default:                 return {};
        }
    }
}

// Returns the index in use after clamping: with three results, -1 gives 0 and 7 gives 2; with none
// it is 0. A view outside the known ones gets the background alone.
int drawGraphPanel (juce::Graphics& g, const std::vector<AlignmentResult>& results, int view,
                    int selectedResult, juce::Rectangle<int> requestedArea, const GraphColours& colours)
{
    // A rectangle of negative size is an empty one.
    const auto area = requestedArea.withSize (std::max (requestedArea.getWidth(), 0), std::max (requestedArea.getHeight(), 0));
    // Restores the caller's font and colour on every return path. The font set next is what the
    // drawing functions read back through getCurrentFont when they measure text.
    juce::Graphics::ScopedSaveState callerState (g);
    g.setFont (panelFont ((float) textHeight));

    const auto insetText = area.reduced (10);
    clippedTo (g, area, [&]
    {
        g.setColour (colours.panel);
        g.fillRect (area);
    });
    // Set outside clippedTo, which would undo it; the messages, the statistics heading and
    // drawComesBack rely on it.
    g.setColour (colours.dimText);

    if (results.empty())
    {
        clippedTo (g, area, [&] { g.drawText ("Analyze to show measured diagnostics.", insetText, juce::Justification::centredLeft, true); });
        return 0;
    }

    // Must come after the empty check: with no results the upper bound would be -1, below the
    // lower one, which std::clamp does not allow.
    const int selected = std::clamp (selectedResult, 0, (int) results.size() - 1);
    const auto& result = results[(size_t) selected];
    const juce::String name = result.target != nullptr ? result.target->trackLabel : juce::String();

    // A failed target shows its error in every view; nothing is drawn from a failed result.
    if (result.error.isNotEmpty())
    {
        clippedTo (g, area, [&] { g.drawText (name + ": " + result.error, insetText, juce::Justification::centredLeft, true); });
        return selected;
    }

    // Reached only when the selected result has no error, so a failed selection shows its message
    // in place of the list.
    if (view == statisticsView)
    {
        clippedTo (g, area, [&] { drawStatistics (g, results, area, colours); });
        return selected;
    }

    // Relies on the graph views' ids being contiguous between these two. The last branch below
    // treats any id that is neither delay nor correlation as a frequency view.
    if (view < delayCurveView || view > combFilterView)
        return selected;

    const auto plot = graphs::plotArea (area);
    clippedTo (g, area, [&]
    {
        g.setColour (colours.textColour.withAlpha (0.12f));
        // Five lines at the quarters of the plot: from 30 with a height of 200 they fall at 30,
        // 80, 130, 180 and 230.
        for (int i = 0; i <= 4; ++i)
            g.drawHorizontalLine ((int) std::floor (plot.getY() + (float) i * plot.getHeight() / 4.0f), plot.getX(), plot.getRight());
    });

    // A plot without area has no scale to draw on.
    const bool plotHasArea = ! plot.isEmpty();
    juce::String suffix;

    if (view == delayCurveView)
    {
        if (plotHasArea)
            drawDelayCurve (g, result, plot, colours, area);
        // Set even when the plot has no area, since the title is still drawn then.
        suffix = graphs::delaySuffix (graphs::delayBounds (result.points));
    }
    else if (view == correlationView)
    {
        // Only a restored result gets the explanation; any other without correlation values goes
        // on to show its grid, title and scale.
        if (result.correlation.empty() && isRestored (result))
        {
            drawComesBack (g, area, titlePrefix (view) + name);
            return selected;
        }
        if (plotHasArea)
            drawCorrelation (g, result, plot, colours, area);
        clippedTo (g, area, [&]
        {
            g.setColour (colours.dimText);
            g.drawText (graphs::correlationRangeText (result.range),
                        juce::Rectangle<int> (area.getRight() - 120, area.getBottom() - 18, 108, 14),
                        juce::Justification::right, true);
        });
    }
    else
    {
        // Has to precede the plain empty test below, which would otherwise return without the
        // explanation.
        if (result.after.frequency.empty() && isRestored (result))
        {
            drawComesBack (g, area, titlePrefix (view) + name);
            return selected;
        }
        // Too short a target for spectra: the grid only, not even the title.
        if (result.after.frequency.empty())
            return selected;

        // Curves that leave the scale are cut at the plot's edge, and at the panel's where that is
        // tighter. An empty intersection skips the drawing, so plotHasArea is not asked here.
        clippedTo (g, area.getIntersection (plot.toNearestInt()), [&]
        {
            if (view == phaseCoherenceView)
                drawPhaseCoherence (g, result, plot, colours, area);
            else if (view == combFilterView)
                drawCombFilter (g, result, plot, colours, area);
            else
                drawSpectrum (g, result, plot, colours, area);
        });
    }

    // The same string goes to drawTitle and drawScaleValues, which measures it to keep the top
    // value clear of it.
    const auto title = titlePrefix (view) + name + suffix;
    clippedTo (g, area, [&]
    {
        drawTitle (g, title, juce::Rectangle<int> (area.getX() + 10, area.getY() + 5, area.getWidth() - 20, 17), view, colours);

        // The values at the top and bottom grid lines, where the view has a value scale.
        g.setColour (colours.dimText);
        // Delays are held in seconds and shown in milliseconds: a bound of 0.0125 becomes 12.5.
        // Without valid bounds there is no scale, and the values are left out.
        if (view == delayCurveView && plotHasArea)
            if (const auto bounds = graphs::delayBounds (result.points); bounds.valid)
                drawScaleValues (g, area, plot, title, graphs::fixedText (bounds.hi * 1000.0, 2) + " ms",
                                 graphs::fixedText (bounds.lo * 1000.0, 2) + " ms");
        if (view == correlationView && plotHasArea)
            drawScaleValues (g, area, plot, title, "+1", "-1");
    });

    return selected;
}

} // namespace crv
