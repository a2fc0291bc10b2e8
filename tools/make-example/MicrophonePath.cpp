#include "MicrophonePath.h"

#include <cmath>

namespace crv::example
{

namespace
{
    constexpr double pi = 3.14159265358979323846;

    /** The source at a fractional sample position: a Blackman-windowed sinc of radius 32, cut
        off just below the source's Nyquist frequency. */
    double sincRead (const float* source, int length, double position)
    {
        constexpr int radius = 32;
        constexpr double cutoff = 0.95;
        const int base = (int) std::floor (position);
        double sum = 0.0;

        for (int i = base - radius + 1; i <= base + radius; ++i)
        {
            if (i < 0 || i >= length)
                continue;
            const double x = i - position;
            const double sinc = std::abs (x) < 1e-12 ? cutoff : std::sin (pi * cutoff * x) / (pi * x);
            const double window = 0.42 + 0.5 * std::cos (pi * x / radius) + 0.08 * std::cos (2.0 * pi * x / radius);
            sum += source[i] * sinc * window;
        }

        return sum;
    }

    /** First-order low- or high-pass, in place, run forwards and then backwards: the tone
        changes but no phase shift is added, so the true delay stays exactly the path's delay. */
    void zeroPhaseOnePole (float* data, int samples, double rate, double cornerHz, bool highpass)
    {
        const double a = std::exp (-2.0 * pi * cornerHz / rate);
        for (int pass = 0; pass < 2; ++pass)
        {
            double low = 0.0;
            for (int k = 0; k < samples; ++k)
            {
                const int i = pass == 0 ? k : samples - 1 - k;
                low = (1.0 - a) * data[i] + a * low;
                data[i] = (float) (highpass ? data[i] - low : low);
            }
        }
    }

    /** Roughly Gaussian noise (sum of four uniforms), scaled to rms. */
    void addNoise (float* data, int samples, float rms, int seed)
    {
        juce::Random random (seed);
        const float scale = rms * std::sqrt (3.0f);   // four uniforms in [-1, 1] have variance 4/3
        for (int i = 0; i < samples; ++i)
        {
            float n = 0.0f;
            for (int k = 0; k < 4; ++k)
                n += 2.0f * random.nextFloat() - 1.0f;
            data[i] += scale * 0.5f * n;
        }
    }
}

juce::AudioBuffer<float> record (const juce::AudioBuffer<float>& source, double sourceRate,
                                 const MicrophonePath& path, double rate, int samples)
{
    juce::AudioBuffer<float> out (1, samples);
    auto* data = out.getWritePointer (0);
    const auto* input = source.getReadPointer (0);
    const int length = source.getNumSamples();

    for (int n = 0; n < samples; ++n)
    {
        const double t = n / rate;
        const double arrival = t - path.delay (t);
        double value = sincRead (input, length, arrival * sourceRate);
        if (path.reflectionGain != 0.0f)
            value += path.reflectionGain * sincRead (input, length, (arrival - path.reflectionDelay) * sourceRate);
        data[n] = (float) value;
    }

    if (path.highpassHz > 0.0)
        zeroPhaseOnePole (data, samples, rate, path.highpassHz, true);
    if (path.lowpassHz > 0.0)
        zeroPhaseOnePole (data, samples, rate, path.lowpassHz, false);

    out.applyGain (path.gain * (float) path.polarity);

    if (path.noiseRms > 0.0f)
        addNoise (data, samples, path.noiseRms, path.noiseSeed);

    return out;
}

} // namespace crv::example
