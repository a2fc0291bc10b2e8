/*
 * Turns analysis results into plot coordinates and label texts, without drawing or keeping any
 * state. Phase, comb and spectrum values are first scaled to a fraction, which unitY can then
 * place between the bottom and top of the plot. A delay curve needs its bounds first, because
 * delayPosition and delaySuffix both work from them. Bad numbers travel on as NaN, so callers have
 * to test a coordinate before using it.
 */
#include "GraphScales.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace crv::graphs
{

namespace
{
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    constexpr double twoPi = 6.283185307179586476925286766559;
    constexpr double pi = 3.1415926535897932384626433832795;

    // Plain C notation whatever the user's locale says about decimal points.
    std::ostringstream classicStream()
    {
        std::ostringstream stream;
        stream.imbue (std::locale::classic());
        return stream;
    }
}

juce::Rectangle<float> plotArea (juce::Rectangle<int> panel) noexcept
{
    // A 400 by 200 panel at the origin gives a 372 by 146 plot at (14, 27); a panel narrower than
    // 28 gives width 0.
    return { (float) panel.getX() + 14.0f, (float) panel.getY() + 27.0f,
             (float) std::max (panel.getWidth() - 28, 0), (float) std::max (panel.getHeight() - 54, 0) };
}

double unitY (double value, juce::Rectangle<float> plot) noexcept
{
    if (! std::isfinite (value))
        return notANumber;
    // Screen y grows downwards, so the value is subtracted from the bottom edge: 0.25 in a plot
    // from 27 to 127 lands at 102.
    return plot.getY() + plot.getHeight() - std::clamp (value, 0.0, 1.0) * plot.getHeight();
}

double frequencyX (double frequency, double lastFrequency, juce::Rectangle<float> plot) noexcept
{
    if (! std::isfinite (frequency))
        return notANumber;

    const double span = std::isfinite (lastFrequency) ? std::log (lastFrequency / 20.0) : 0.0;
    // The negated test also catches a NaN span, which the logarithm of a negative lastFrequency
    // gives.
    if (! (span > 0.0))
        return plot.getX();

    // With lastFrequency at 20000, 200 Hz lies a third of the way across (ln 10 / ln 1000).
    // Frequencies above lastFrequency are not clamped and fall right of the plot.
    return plot.getX() + plot.getWidth() * std::log (std::max (frequency, 20.0) / 20.0) / span;
}

double phaseUnit (double phase) noexcept
{
    return std::isfinite (phase) ? (phase + pi) / twoPi : notANumber;
}

double combDb (double combined, double primary, double target) noexcept
{
    if (! std::isfinite (combined) || ! std::isfinite (primary) || ! std::isfinite (target))
        return notANumber;
    // The inner floor prevents a division by zero when both powers are 0, the outer one a
    // logarithm of 0. Two equal in-phase signals of power 1 sum to power 4, and 4 / 2 gives about
    // +3 dB.
    return 10.0 * std::log10 (std::max (combined / std::max (primary + target, 1e-24), 1e-12));
}

double combUnit (double db) noexcept
{
    // 0 dB lands at 24 / 27, about 0.89. Lower values than -24 dB come out negative and rely on
    // unitY for clamping.
    return (db + 24.0) / 27.0;
}

double spectrumReference (const std::vector<double>& primary, const std::vector<double>& target) noexcept
{
    // Starting above zero keeps the division in spectrumUnit defined for empty or silent spectra.
    double reference = 1e-24;
    for (const auto* values : { &primary, &target })
        for (double p : *values)
            if (std::isfinite (p))
                reference = std::max (reference, p);
    return reference;
}

double spectrumUnit (double power, double reference) noexcept
{
    if (! std::isfinite (power))
        return notANumber;
    // A power equal to the reference is 0 dB and lands at 60 / 66, about 0.91.
    return (10.0 * std::log10 (std::max (power / reference, 1e-12)) + 60.0) / 66.0;
}

DelayBounds delayBounds (const std::vector<DelayPoint>& points) noexcept
{
    DelayBounds bounds;
    for (const auto& p : points)
    {
        if (! std::isfinite (p.delay))
            continue;
        if (! bounds.valid)
        {
            // Seeded from the first finite delay, so that the default 0 does not stretch the range
            // of a curve lying far from zero.
            bounds.lo = bounds.hi = p.delay;
            bounds.valid = true;
        }
        bounds.lo = std::min (bounds.lo, p.delay);
        bounds.hi = std::max (bounds.hi, p.delay);
    }

    if (bounds.valid)
    {
        // The margin also gives a constant curve some height: a steady 1 ms becomes 0.8 to 1.2 ms.
        bounds.lo -= 0.0002;
        bounds.hi += 0.0002;
        // Delays so large that the margin vanishes in rounding would leave no span to divide by.
        bounds.valid = bounds.hi > bounds.lo && std::isfinite (bounds.hi - bounds.lo);
    }
    return bounds;
}

double takeDuration (const AlignmentResult& result)
{
    if (result.target == nullptr || ! (result.target->sampleRate > 0.0))
        return 0.0;
    const int samples = result.target->numFrames() > 0 ? result.target->numFrames() : result.rendered.getNumSamples();
    return samples / result.target->sampleRate;
}

juce::Point<double> delayPosition (const DelayPoint& point, double duration, const DelayBounds& bounds,
                                   juce::Rectangle<float> plot) noexcept
{
    if (! bounds.valid || ! (duration > 0.0) || ! std::isfinite (duration))
        return { notANumber, notANumber };

    // Neither coordinate is clamped. With bounds of 0.8 and 1.2 ms, a delay of 1 ms sits at half
    // height.
    return { plot.getX() + plot.getWidth() * point.time / duration,
             plot.getY() + plot.getHeight() - (point.delay - bounds.lo) / (bounds.hi - bounds.lo) * plot.getHeight() };
}

juce::String delaySuffix (const DelayBounds& bounds)
{
    if (! bounds.valid)
        return {};
    return "  |  " + fixedText (bounds.lo * 1000.0, 2) + " to " + fixedText (bounds.hi * 1000.0, 2) + " ms";
}

juce::Point<double> correlationPosition (int index, int count, double value, juce::Rectangle<float> plot) noexcept
{
    // A single value would divide by zero, so the divisor is at least 1 and that value goes to the
    // left edge.
    const double x = plot.getX() + plot.getWidth() * (double) index / (double) std::max (count - 1, 1);
    const double y = std::isfinite (value) ? plot.getY() + plot.getHeight() / 2.0 - value * plot.getHeight() / 2.0
                                           : notANumber;
    return { x, y };
}

juce::String correlationRangeText (double range)
{
    return "+/- " + fixedText (range * 1000.0, 1) + " ms";
}

juce::String fixedText (double value, int decimals)
{
    auto stream = classicStream();
    stream << std::fixed << std::setprecision (decimals) << value;
    // For -0.004 at two decimals the text is "-0.00"; stripping '-', '0' and '.' leaves nothing,
    // so the sign is dropped. "-0.05" leaves "5" and keeps its sign.
    const juce::String text (stream.str());
    // A value that rounds to zero has no sign: "-0.00 dB" reads as a change that is not there.
    return text.startsWithChar ('-') && text.removeCharacters ("-0.").isEmpty() ? text.substring (1) : text;
}

juce::String defaultNotationText (double value)
{
    auto stream = classicStream();
    stream << value;
    return stream.str();
}

juce::String statisticsRow (const AlignmentResult& result)
{
    juce::String row;
    if (result.target != nullptr)
        row << result.target->trackLabel << "  ";

    // A failed result shows its error in place of the figures.
    if (result.error.isNotEmpty())
        return row + result.error;

    return row + fixedText (result.confidence, 1) + " / 100  |  "
               + defaultNotationText (result.coverage * 100.0) + "% coverage  |  "
               + fixedText (result.gain_db, 2) + " dB change  |  "
               + (result.sign < 0 ? "INVERT" : "RETAIN");
}

} // namespace crv::graphs
