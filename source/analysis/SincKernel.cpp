/*
 * Reads audio between its samples by weighting the 32 samples around a position. A table holds one
 * row of weights for each of 1025 fractional offsets; it is filled once, and sincRead then picks
 * the nearest row and sums. Reads that fall on a sample skip the table.
 */
#include "SincKernel.h"

#include <cmath>

namespace crv
{

const SincKernelTable& kernelTable()
{
    static const SincKernelTable table = []
    {
        SincKernelTable t {};
        const double pi = juce::MathConstants<double>::pi;

        for (int p = 0; p < sincKernelRows; ++p)
        {
            const double f = p / 1024.0;
            double sum = 0.0;

            for (int tap = 0; tap < sincKernelTaps; ++tap)
            {
                // Tap 15 sits on the sample at or before the position, so tap 0 is 15 samples
                // earlier and tap 31 is 16 later.
                const double x = (tap - 15) - f;
                const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
                const double window = std::abs (x) >= 16.0 ? 0.0
                                    : 0.42 + 0.5 * std::cos (pi * x / 16.0) + 0.08 * std::cos (2.0 * pi * x / 16.0);
                t[(size_t) p][(size_t) tap] = sinc * window;
                sum += sinc * window;
            }

            // Makes each row sum to 1, so a constant signal keeps its level whatever the offset.
            for (auto& w : t[(size_t) p])
                w /= sum;
        }

        return t;
    }();

    return table;
}

double sincRead (const juce::AudioBuffer<float>& buffer, int channel, double position) noexcept
{
    if (! std::isfinite (position) || channel < 0 || channel >= buffer.getNumChannels())
        return 0.0;

    const int length = buffer.getNumSamples();
    const float* samples = buffer.getReadPointer (channel);
    const double whole = std::floor (position);
    const double fraction = position - whole;

    // Positions far outside the buffer read silence; this also keeps the integer conversion defined.
    if (whole < -64.0 || whole > (double) length + 64.0)
        return 0.0;

    const int c = (int) whole;

    if (fraction < 1e-12)
        return (c >= 0 && c < length) ? samples[c] : 0.0;

    // Rounds to the nearest row: a fraction of 0.25 gives row 256, and 0.9999 rounds up to row
    // 1024, which puts its weight on the next sample.
    const int row = juce::jlimit (0, 1024, (int) std::floor (fraction * 1024.0 + 0.5));
    const auto& weights = kernelTable()[(size_t) row];
    double sum = 0.0;

    const int first = c - 15;
    if (first >= 0 && first + sincKernelTaps <= length)
    {
        for (int tap = 0; tap < sincKernelTaps; ++tap)
            sum += weights[(size_t) tap] * samples[first + tap];
    }
    else
    {
        for (int tap = 0; tap < sincKernelTaps; ++tap)
        {
            const int index = first + tap;
            if (index >= 0 && index < length)
                sum += weights[(size_t) tap] * samples[index];
        }
    }

    return sum;
}

} // namespace crv
