#include "RoomAudio.h"
#include "NativeFFT.h"
#include "TestAudio.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

namespace crv::test::room
{

namespace
{
    constexpr double pi = 3.14159265358979323846;

    double bessel0 (double x)
    {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 40; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    }
}

bool& readFailed()
{
    static bool failed = false;
    return failed;
}

Signal readChannel (const juce::String& path, int channel, double* sampleRate)
{
    auto file = testData (path);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || channel >= (int) reader->numChannels)
    {
        std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
        readFailed() = true;
        return {};
    }
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    Signal out ((size_t) buffer.getNumSamples());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = buffer.getSample (channel, (int) i);
    return out;
}

/** The Kaiser window (beta 9) at |r| < 1, tabulated. */
double kaiser (double r)
{
    static const std::vector<double> table = []
    {
        std::vector<double> t (4097);
        for (size_t i = 0; i < t.size(); ++i)
        {
            const double x = (double) i / 4096.0;
            t[i] = bessel0 (9.0 * std::sqrt (std::max (0.0, 1.0 - x * x))) / bessel0 (9.0);
        }
        return t;
    }();
    const double x = r * 4096.0;
    const auto i = std::min<size_t> (4095, (size_t) x);
    return table[i] + (x - (double) i) * (table[i + 1] - table[i]);
}

/** s (sampled at sr) read at a fractional position in samples of sr, band-limited to
    cutoff x sr / 2: a Kaiser-windowed sinc with 32 zero crossings either side. */
double readAt (const Signal& s, double position, double cutoff)
{
    const int radius = (int) std::ceil (32.0 / cutoff);
    const int base = (int) std::floor (position);
    double sum = 0.0;
    for (int k = base - radius + 1; k <= base + radius; ++k)
    {
        if (k < 0 || k >= (int) s.size())
            continue;
        const double x = (k - position) * cutoff;
        const double r = (k - position) / radius;
        if (std::abs (r) >= 1.0)
            continue;
        const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
        sum += cutoff * sinc * kaiser (std::abs (r)) * s[(size_t) k];
    }
    return sum;
}

/** s at sr resampled to the bench rate. */
Signal toRate (const Signal& s, double sr)
{
    if (sr == rate)
        return s;
    const double cutoff = std::min (1.0, 0.95 * rate / sr);
    Signal out ((size_t) std::floor ((double) s.size() * rate / sr));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = readAt (s, (double) i * sr / rate, cutoff);
    return out;
}

/** s heard along a delay curve: out(t) = s(t - delay(t)). */
Signal alongCurve (const Signal& s, const std::function<double (double)>& delay)
{
    Signal out (s.size());
    for (size_t i = 0; i < out.size(); ++i)
    {
        const double t = (double) i / rate;
        out[i] = readAt (s, (t - delay (t)) * rate);
    }
    return out;
}

/** Linear convolution of x with h, cut to the length of x. */
Signal convolve (const Signal& x, const Signal& h)
{
    size_t n = 1;
    while (n < x.size() + h.size())
        n <<= 1;
    std::vector<std::complex<double>> a (n), b (n);
    for (size_t i = 0; i < x.size(); ++i)
        a[i] = x[i];
    for (size_t i = 0; i < h.size(); ++i)
        b[i] = h[i];
    transformInPlace (a, false);
    transformInPlace (b, false);
    for (size_t k = 0; k < n; ++k)
        a[k] *= b[k];
    transformInPlace (a, true);
    Signal out (x.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = a[i].real();
    return out;
}

/** Zero-phase FIR (centred) with the given magnitude response, by frequency sampling. */
Signal zeroPhaseFilter (const std::function<double (double)>& magnitude, int taps)
{
    const int half = taps / 2;
    const int grid = 4096;
    Signal h ((size_t) taps, 0.0);
    for (int n = -half; n <= half; ++n)
    {
        double sum = 0.0;
        for (int k = 0; k < grid; ++k)
            sum += magnitude ((k + 0.5) * rate / 2.0 / grid) * std::cos (pi * (k + 0.5) * n / grid);
        h[(size_t) (n + half)] = sum / grid * (0.5 + 0.5 * std::cos (pi * n / (half + 1)));
    }
    return h;
}

double power (const Signal& s)
{
    double sum = 0.0;
    for (double v : s)
        sum += v * v;
    return sum / (double) std::max<size_t> (1, s.size());
}

void scaleTo (Signal& s, double rms)
{
    const double gain = rms / std::sqrt (std::max (1e-30, power (s)));
    for (auto& v : s)
        v *= gain;
}

/** s with bed added snr dB below it (the bed read from offset on, looping). */
Signal withNoise (const Signal& s, const Signal& bed, double snr, size_t offset)
{
    Signal piece (s.size());
    for (size_t i = 0; i < s.size(); ++i)
        piece[i] = bed[(offset + i) % bed.size()];
    const double gain = std::sqrt (power (s) / (std::max (1e-30, power (piece)) * std::pow (10.0, snr / 10.0)));
    Signal out (s);
    for (size_t i = 0; i < s.size(); ++i)
        out[i] += gain * piece[i];
    return out;
}

juce::AudioBuffer<float> toBuffer (const Signal& s)
{
    juce::AudioBuffer<float> buffer (1, (int) s.size());
    for (size_t i = 0; i < s.size(); ++i)
        buffer.setSample (0, (int) i, (float) s[i]);
    return buffer;
}

double percentile (std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[(size_t) std::min<double> ((double) values.size() - 1, std::floor (p * (double) values.size()))];
}

/** A measured room response at the bench rate whose direct sound is a clean impulse of the same
    energy (the measuring loudspeaker's colouration removed), so that the path's delay is known:
    the impulse's index. */

Room roomFrom (const juce::String& path, int channel)
{
    double sr = 0.0;
    auto raw = readChannel (path, channel, &sr);
    if (raw.empty())
        return {};
    Room room { toRate (raw, sr), 0.0 };
    auto& h = room.response;
    size_t direct = 0;
    for (size_t k = 0; k < h.size(); ++k)
        if (std::abs (h[k]) > std::abs (h[direct]))
            direct = k;
    const size_t pulse = 16;   // 1 ms either side
    double energy = 0.0;
    for (size_t k = 0; k <= direct + pulse && k < h.size(); ++k)
    {
        if (k + pulse >= direct)
            energy += h[k] * h[k];
        h[k] = 0.0;
    }
    h[direct] = std::sqrt (energy);
    room.delay = (double) direct / rate;
    return room;
}

/** A measured room response at the bench rate used as it is (direct sound, early reflections and
    tail), less the measurement's latency before the direct sound beyond 5 ms (which only shifts
    it). The path's delay is the direct sound's peak as the speech band sees it: the first local
    maximum of |h| reaching half the largest marks the direct sound; the 2 ms around it, whitened
    over 80 Hz to 7 kHz, peak at its delay (refined by a parabola). Where the direct sound is one
    clean spike this is the spike; where it is a doublet (array1: two spikes 0.1 ms apart), its
    centre. The peak is taken in the sign of that first maximum; the other sign's peak is kept too,
    for a direct sound of both signs (lobes of either sign, a fraction of a millisecond apart), where
    a run that uses the other polarity is right at the other lobe. */
Room rawRoomFrom (const juce::String& path, int channel, bool trimLatency)
{
    double sr = 0.0;
    auto raw = readChannel (path, channel, &sr);
    if (raw.empty())
        return {};
    Room room { toRate (raw, sr), 0.0 };
    auto& h = room.response;
    double top = 0.0;
    for (double v : h)
        top = std::max (top, std::abs (v));
    size_t k = 1;
    while (k + 1 < h.size() && std::abs (h[k]) < 0.5 * top)
        ++k;
    while (k + 1 < h.size() && std::abs (h[k + 1]) > std::abs (h[k]))
        ++k;
    if (trimLatency && k > 80)
    {
        h.erase (h.begin(), h.begin() + (long) (k - 80));
        k = 80;
    }
    const size_t n = 4096, span = 16;
    std::vector<std::complex<double>> a (n);
    for (size_t i = k - std::min (k, span); i <= k + span && i < h.size(); ++i)
        a[i] = h[i];
    transformInPlace (a, false);
    for (size_t b = 0; b < n; ++b)
    {
        const double f = (double) std::min (b, n - b) * rate / (double) n;
        a[b] = f >= 80.0 && f <= 7000.0 && std::abs (a[b]) > 0.0 ? a[b] / std::abs (a[b]) : 0.0;
    }
    transformInPlace (a, true);
    // The peak of the direct sound's own sign: a negative first spike (the seminar clap) is not
    // the positive lobe after it.
    room.sign = h[k] < 0.0 ? -1 : 1;
    auto peakOf = [&] (int sign, double& height)
    {
        size_t peak = 1;
        for (size_t i = 1; i + 1 < n / 2; ++i)
            if (sign * a[i].real() > sign * a[peak].real())
                peak = i;
        const double pa = sign * a[peak - 1].real(), pb = sign * a[peak].real(), pc = sign * a[peak + 1].real();
        const double den = pa - 2.0 * pb + pc;
        height = pb;
        return ((double) peak + (std::abs (den) > 1e-12 ? std::clamp (0.5 * (pa - pc) / den, -0.5, 0.5) : 0.0)) / rate;
    };
    double height = 0.0, other = 0.0;
    room.delay = peakOf (room.sign, height);
    room.otherDelay = peakOf (-room.sign, other);
    room.otherHeight = other / std::max (1e-12, height);
    return room;
}


} // namespace crv::test::room
