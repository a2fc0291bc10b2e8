/*
 * Paints the editor: background, header texts and waveform panel first, then the graph panel if it
 * is open, the status line and a moving bar during analysis. The waveform panel has two modes,
 * clips on their lanes or the two inputs of a running recording, and showsLiveLanes decides
 * between them. The header text, time labels and playhead ask the same function, so they agree
 * with the lanes. Clip waveforms pass through peakCache, which keeps one entry for each clip id
 * between paints.
 */
#include "Editor.h"
#include "EditorFont.h"
#include "EditorLayout.h"
#include "GraphFigures.h"
#include "GraphPanel.h"
#include "MakersMark.h"

#include <cmath>

namespace crv
{

namespace
{
    // A sidechain capture records two inputs: the Reference and the track's own.
    constexpr int liveLaneCount = 2;
}

void Editor::paint (juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    g.fillAll (background);

    paintHeader (g);
    paintWaveforms (g);

    if (graphsVisible)
        selectedResult = drawGraphPanel (g, processorRef.getResults(), graphView, selectedResult,
                                         layoutEditor (W, H, true).graphPanel,
                                         GraphColours { panel, textColour, dimText, accent });

    g.setColour (dimText);
    g.setFont (editorFont (12.0f));
    g.drawText (processorRef.getStatus(), juce::Rectangle<int> (12, H - 27, W - 24, 18), juce::Justification::centredLeft);

    if (processorRef.isAnalysing())
    {
        // The bar moves one pixel every 7 ms and wraps 52 pixels, its own width, before the right
        // edge, so it stays inside the window. At a width of 640 it wraps at 588, about once in
        // 4.1 s.
        const int x = (int) std::fmod (juce::Time::getMillisecondCounterHiRes() / 7.0, (double) (W - 52));
        g.setColour (accent);
        g.fillRect (x, H - 3, 52, 2);
    }
}

void Editor::paintHeader (juce::Graphics& g)
{
    const int W = getWidth();
    drawMakersMark (g, { 28.0f, 7.0f, 58.0f, 32.0f }, accent);

    g.setColour (dimText);
    g.setFont (editorFont (11.0f));
    g.drawText ("Quillmoor", juce::Rectangle<int> (10, 40, 96, 14), juce::Justification::centred);

    g.setColour (textColour);
    g.setFont (editorFont (17.0f));
    g.drawText ("Corvane", juce::Rectangle<int> (120, 11, W - 430, 24), juce::Justification::centredLeft);

    const juce::String source = processorRef.getReaperHost().isAvailable() ? "REAPER integration"
                              : processorRef.isDocumentBound()             ? "ARA document"
                                                                           : "Reference sidechain";
    g.setColour (dimText);
    g.setFont (editorFont (11.0f));
    g.drawText ("2.0.0 preview  |  " + source, juce::Rectangle<int> (120, 35, W - 430, 16), juce::Justification::centredLeft);

    g.setFont (editorFont (12.0f));
    // These are the fractions layoutEditor uses for the left edges of the boxes, cut to whole
    // pixels in the same way, so that each caption stands over its box: 230, 377 and 486 at a
    // width of 640. Change both places together.
    const int at36 = (int) (0.36 * W), at59 = (int) (0.59 * W), at76 = (int) (0.76 * W);
    g.drawText ("PRIMARY / REFERENCE", juce::Rectangle<int> (12, 58, at36, 16), juce::Justification::left);
    g.drawText ("PROCESSING", juce::Rectangle<int> (at36, 58, 150, 16), juce::Justification::left);
    g.drawText ("SEARCH RANGE", juce::Rectangle<int> (at59, 58, 150, 16), juce::Justification::left);
    g.drawText ("POLARITY", juce::Rectangle<int> (at76, 58, 150, 16), juce::Justification::left);
}

void Editor::paintWaveforms (juce::Graphics& g)
{
    // In a window too low for both panels the waveform panel has no height and is not drawn.
    if (waveArea.isEmpty())
        return;

    const int x = waveArea.getX(), y = waveArea.getY(), w = waveArea.getWidth(), h = waveArea.getHeight();
    const auto& clips = shownClips();

    g.setColour (panel);
    g.fillRect (waveArea);
    g.setColour (textColour.withAlpha (0.2f));
    g.drawRect (waveArea, 1);

    g.setColour (dimText);
    g.setFont (editorFont (12.0f));
    // While the sidechain records, its length and both inputs' levels follow, a silent Reference
    // said at once.
    const auto header = waveformsHeader() + (captureMeter.isCapturing() ? "  |  " : "");
    const auto headerBox = juce::Rectangle<int> (x + 8, y + 8, std::max (w - 16, 0), std::min (std::max (h - 16, 0), 17));
    g.drawText (header, headerBox, juce::Justification::centredLeft);
    if (captureMeter.isCapturing())
    {
        // The meter text may have another colour, so it is drawn separately, starting where the
        // header with its separator ends. Rounding the width up keeps the two from overlapping by
        // a fraction of a pixel.
        const int after = (int) std::ceil (editorFont (12.0f).getStringWidthFloat (header));
        g.setColour (captureMeter.isReferenceSilent() ? juce::Colour (0xffe6a23c) : textColour);
        g.drawText (captureMeter.text(), headerBox.withTrimmedLeft (after), juce::Justification::centredLeft, true);
        g.setColour (dimText);
    }

    const auto geometry = laneGeometry (18);
    const double L = geometry.laneHeight;
    // Lanes are drawn below the 26 pixel title row and above the time labels, which take 15
    // pixels, or 25 with the time scroll bar. A panel 96 high without the bar leaves 96 - 26 - 15
    // = 55 pixels, room for two lanes of 27. A lower panel gives zero, not a negative height.
    const juce::Rectangle<int> laneClip (x, y + 26, w,
                                         std::max (0, std::max (h - 26, 0) - (timeScrollBar.isVisible() ? 25 : 15)));
    const auto& primary = processorRef.getPrimaryTrack();
    const auto otherLanes = laneColour (themeSource, panel);
    const double vs = timeline.viewStart, ve = timeline.viewEnd;

    {
        juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (laneClip);

        for (size_t i = 0; i < lanes.size(); ++i)
        {
            const double top = geometry.laneTop ((int) i, timeline.laneScroll);
            // Only lanes wholly outside the visible area are skipped; one that is partly scrolled
            // out is drawn and cut by the clip region.
            if (top >= laneClip.getBottom() || top + L <= laneClip.getY())
                continue;

            const bool isPrimary = lanes[i] == primary;
            const auto colour = isPrimary ? accent : otherLanes;

            g.setColour (dimText);
            g.setFont (editorFont (12.0f));
            g.drawText ((isPrimary ? juce::String ("P") : juce::String ((int) i + 1)) + "  " + laneTitle (lanes[i]),
                        juce::Rectangle<int> (x + 8, (int) top, 116, (int) L), juce::Justification::centredLeft);

            g.setColour (textColour.withAlpha (0.12f));
            g.drawLine ((float) (x + 4), (float) (top + L), (float) geometry.xR, (float) (top + L), 1.0f);

            for (const auto& clip : clips)
                if (clip->trackLabel == lanes[i] && clip->position < ve && clipEnd (*clip) > vs)
                    paintClip (g, *clip, geometry, top, colour);
        }

        if (showsLiveLanes())
            paintLiveLanes (g);

        // The live lanes run on the recording's own time, from its first sample: their line is
        // where the recording has reached, not the host's transport.
        const bool live = showsLiveLanes();
        const double playhead = live ? liveSeconds() : processorRef.getPlayheadSeconds();
        const auto span = shownTimeSpan();
        if (span.getStart() <= playhead && playhead <= span.getEnd())
        {
            // The live geometry takes the same arguments as the one in paintLiveLanes, so that the
            // line stands exactly at the end of the recorded bars.
            const auto px = (float) (live ? LaneGeometry (waveArea, liveLaneCount, 1.0, false, false, 18) : geometry)
                                .timeToX (playhead, span.getStart(), span.getEnd());
            g.setColour (textColour.withAlpha (0.6f));
            g.drawLine (px, (float) (y + 26), px, (float) (y + h), 1.0f);
        }
    }

    g.setColour (dimText);
    g.setFont (editorFont (11.0f));
    const auto span = shownTimeSpan();
    g.drawText (juce::String (span.getStart(), 3) + " s", juce::Rectangle<int> (x + 132, y + h - 17, 100, 14), juce::Justification::left);
    g.drawText (juce::String (span.getEnd(), 3) + " s", juce::Rectangle<int> (x + w - 100, y + h - 17, 80, 14), juce::Justification::right);
}

bool Editor::showsLiveLanes() const
{
    return shownClips().empty() && ! liveTarget.empty();
}

// Each envelope entry stands for envelopeSeconds of sound, so the number of entries gives the
// length. The target's envelope is the one that counts.
double Editor::liveSeconds() const
{
    return (double) liveTarget.size() * SidechainCapture::envelopeSeconds;
}

// The time labels, the playhead and the live bars all scale by this span. A recording of 2.5 s is
// shown on 0 to 4 s; one of 10 s fills 0 to 10 s, so past 4 s the picture narrows as the recording
// grows.
juce::Range<double> Editor::shownTimeSpan() const
{
    // The recording from its first sample, over at least the 4 s an empty timeline shows.
    if (showsLiveLanes())
        return { 0.0, std::max (4.0, liveSeconds()) };
    return { timeline.viewStart, timeline.viewEnd };
}

juce::String Editor::waveformsHeader() const
{
    // A capture has no clips until it stops: its two inputs are the lanes then.
    if (showsLiveLanes())
        return "WAVEFORMS  |  " + juce::String (liveLaneCount) + " tracks";
    return "WAVEFORMS  |  " + juce::String ((int) lanes.size()) + " tracks / " + juce::String ((int) shownClips().size()) + " clips";
}

void Editor::paintLiveLanes (juce::Graphics& g)
{
    const double step = SidechainCapture::envelopeSeconds;
    const double span = shownTimeSpan().getEnd();
    const LaneGeometry geometry (waveArea, liveLaneCount, 1.0, false, false, 18);
    const double L = geometry.laneHeight;
    const std::vector<float>* envelopes[] = { &liveReference, &liveTarget };
    const juce::String labels[] = { "Primary / Reference", laneTitle ("Target") };

    for (int lane = 0; lane < liveLaneCount; ++lane)
    {
        const double top = geometry.laneTop (lane, 0.0);
        const auto colour = lane == 0 ? accent : laneColour (themeSource, panel);
        g.setColour (dimText);
        g.setFont (editorFont (12.0f));
        g.drawText ((lane == 0 ? juce::String ("P") : juce::String (lane + 1)) + "  " + labels[lane],
                    juce::Rectangle<int> (waveArea.getX() + 8, (int) top, 116, (int) L), juce::Justification::centredLeft);

        g.setColour (colour);
        const auto& envelope = *envelopes[lane];
        const double middle = top + L / 2.0;
        // A bar from each column to the next, the loudest column where several share a pixel.
        int lastX = -1;
        for (size_t i = 0; i < envelope.size(); ++i)
        {
            const int x = (int) geometry.timeToX ((double) i * step, 0.0, span);
            if (x == lastX)
                continue;
            float peak = envelope[i];
            size_t j = i + 1;
            for (; j < envelope.size() && (int) geometry.timeToX ((double) j * step, 0.0, span) == x; ++j)
                peak = std::max (peak, envelope[j]);
            // Here j is the first column of a later pixel, or the end. The bar reaches to that
            // column, which closes the gaps when there are fewer columns than pixels, and it is at
            // least one pixel wide for the last one.
            const int next = std::max (x + 1, (int) geometry.timeToX ((double) j * step, 0.0, span));
            // Peaks above full scale are held at 1, and two pixels stay free at each edge: a lane
            // 27 high allows 11.5 pixels either way. Silence still shows as a line one pixel high.
            const double h = std::min (1.0f, peak) * (L / 2.0 - 2.0);
            g.fillRect (juce::Rectangle<double> (x, middle - h, next - x, std::max (2.0 * h, 1.0)).toFloat());
            lastX = x;
        }
    }
}

// While the correction is active, a clip that is the target of an accepted result is shown by its
// rendered audio, otherwise by its own. Clips are matched by id, and the last matching result
// wins. The reference points into existing data, so use it before clips or results change.
const juce::AudioBuffer<float>& Editor::samplesToDraw (const Clip& clip) const
{
    const juce::AudioBuffer<float>* chosen = &clip.audio;
    if (processorRef.isCorrectionActive())
        for (const auto& result : processorRef.getResults())
            if (result.isAccepted() && result.target != nullptr && result.target->id == clip.id)
                chosen = &result.rendered;
    return *chosen;
}

void Editor::paintClip (juce::Graphics& g, const Clip& clip, const LaneGeometry& geometry, double top, juce::Colour colour)
{
    const double vs = timeline.viewStart, ve = timeline.viewEnd;
    // Limits a time to the lane before the cast to int, as a clip may reach far outside the view.
    // A NaN passes through jlimit unchanged, so the finite test sends it to the left edge.
    auto column = [&] (double t)
    {
        const double px = juce::jlimit (geometry.xL, geometry.xR, geometry.timeToX (t, vs, ve));
        return std::isfinite (px) ? (int) px : (int) geometry.xL;
    };
    const int x0 = column (clip.position), x1 = column (clipEnd (clip));
    const double L = geometry.laneHeight;

    g.setColour (colour.withAlpha (0.05f));
    g.fillRect (juce::Rectangle<double> (x0, top + 1, x1 - x0, L - 2).toFloat());

    // Where the result deserves a listen, behind the waveform.
    if (const int r = resultIndexOf (clip); r >= 0)
    {
        const auto& result = processorRef.getResults()[(size_t) r];
        const double duration = clipEnd (clip) - clip.position;
        g.setColour (GraphColours().doubtful.withAlpha (0.22f));
        for (const auto& span : figures::doubtfulSpans (result.doubtful, duration))
        {
            // Doubtful stretches count from the start of the clip, so its position is added to get
            // timeline seconds. A stretch narrower than a pixel still shows as one.
            const int s0 = column (clip.position + span.getStart()), s1 = column (clip.position + span.getEnd());
            g.fillRect (juce::Rectangle<double> (s0, top + 1, std::max (s1 - s0, 1), L - 2).toFloat());
        }
    }

    // Gathers what the peaks are computed from: audio, position, rate, view and pixel range. x0
    // and x1 are already limited to the lane, so a long clip asks for no more than the visible
    // columns. Switching the correction changes the samples pointer.
    PeakRequest request;
    request.clipIdentity = &clip;
    request.samples = &samplesToDraw (clip);
    request.position = clip.position;
    request.sampleRate = clip.sampleRate;
    request.viewStart = vs;
    request.viewEnd = ve;
    request.xL = geometry.xL;
    request.drawingWidth = geometry.drawingWidth();
    request.x0 = x0;
    request.x1 = x1;

    auto& entry = peakCache[clip.id];
    if (updatePeaks (entry, request))
        ++peakRecomputations;

    // Whole-pixel bars: filling them one by one skips the edge table a float list would need.
    g.setColour (colour);
    for (const auto& bar : waveformColumns (entry, top, L))
        g.fillRect (bar.getSmallestIntegerContainer());
}

} // namespace crv
