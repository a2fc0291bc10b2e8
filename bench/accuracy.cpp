// Accuracy of the whole analysis on boom/lavalier-like pairs built from real recordings.
//
// The boom is read speech convolved with a measured room response; the lavalier is an EQ'd copy
// of the same speech that arrives along a known delay curve (fractional resampling), and each
// microphone gets its own real noise bed. Every pair runs through runAnalysis; the measured
// delay curve is compared with the true one over the target's whole duration.
//
// Usage: bench_accuracy [--help] [case]. Exit codes: 0 all aims met, 1 an aim missed, 2 the test
// recordings could not be read.

#include "NativeFFT.h"
#include "RoomAudio.h"
#include "ScriptHost.h"
#include "TestAudio.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace crv;

namespace
{

constexpr double rate = 48000.0;
constexpr double sourceRate = 16000.0;
constexpr double pi = 3.14159265358979323846;
const char* const buildType = CORVANE_BUILD_TYPE;

using Signal = std::vector<double>;

bool readFailed = false;

Signal readMono (const juce::String& path, double* sampleRate = nullptr)
{
    double sr = 0.0;
    auto file = test::testData (path);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
    {
        std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
        readFailed = true;
        return {};
    }
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    sr = reader->sampleRate;
    if (sampleRate != nullptr)
        *sampleRate = sr;
    Signal out ((size_t) buffer.getNumSamples());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = buffer.getSample (0, (int) i);
    return out;
}

/** Band-limited interpolation of a 16 kHz signal at any time: a Kaiser-windowed sinc of radius
    32 source samples, tabulated at 1/1024 sample. This is the "continuous" speech that both
    microphones hear. */
class Interpolator
{
public:
    Interpolator()
    {
        table.resize ((size_t) (radius * resolution + 2));
        const double beta = 9.0;
        for (size_t k = 0; k < table.size(); ++k)
        {
            const double x = (double) k / resolution;
            const double sinc = x < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            const double r = x / radius;
            table[k] = r >= 1.0 ? 0.0 : sinc * bessel0 (beta * std::sqrt (1.0 - r * r)) / bessel0 (beta);
        }
    }

    double read (const Signal& s, double position) const
    {
        const int base = (int) std::floor (position);
        double sum = 0.0;
        for (int k = base - radius + 1; k <= base + radius; ++k)
        {
            if (k < 0 || k >= (int) s.size())
                continue;
            const double x = std::abs (k - position) * resolution;
            const auto i = (size_t) x;
            if (i + 1 >= table.size())
                continue;
            const double f = x - (double) i;
            sum += (table[i] + f * (table[i + 1] - table[i])) * s[(size_t) k];
        }
        return sum;
    }

private:
    static constexpr int radius = 32;
    static constexpr int resolution = 1024;
    std::vector<double> table;

    static double bessel0 (double x)
    {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 40; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    }
};

/** s (at 16 kHz) heard at 48 kHz along a delay curve: out(t) = s(t - delay(t)). */
Signal resampled (const Interpolator& interpolator, const Signal& s, size_t count, const std::function<double (double)>& delay)
{
    Signal out (count);
    for (size_t i = 0; i < count; ++i)
    {
        const double t = (double) i / rate;
        out[i] = interpolator.read (s, (t - delay (t)) * sourceRate);
    }
    return out;
}

/** Linear convolution of x with h through one FFT; the output is taken from index offset on. */
Signal convolve (const Signal& x, const Signal& h, size_t offset)
{
    size_t n = 1;
    while (n < x.size() + h.size())
        n <<= 1;
    std::vector<std::complex<double>> z (n);
    for (size_t i = 0; i < x.size(); ++i)
        z[i].real (x[i]);
    for (size_t i = 0; i < h.size(); ++i)
        z[i].imag (h[i]);
    transformInPlace (z, false);
    std::vector<std::complex<double>> y (n);
    for (size_t k = 0; k < n; ++k)
    {
        const auto a = z[k], b = std::conj (z[(n - k) % n]);
        const auto X = (a + b) * 0.5;
        const auto H = (a - b) * std::complex<double> (0.0, -0.5);
        y[k] = X * H;
    }
    transformInPlace (y, true);
    Signal out (x.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = y[i + offset].real();
    return out;
}

/** Zero-phase FIR (centred) with the given magnitude response, by frequency sampling. */
Signal zeroPhaseFilter (const std::function<double (double)>& magnitude, double sr, int taps)
{
    const int half = taps / 2;
    const int grid = 8192;
    Signal h ((size_t) taps, 0.0);
    for (int n = -half; n <= half; ++n)
    {
        double sum = 0.0;
        for (int k = 0; k < grid; ++k)
        {
            const double f = (k + 0.5) * sr / 2.0 / grid;
            sum += magnitude (f) * std::cos (pi * (k + 0.5) * n / grid);
        }
        const double window = 0.5 + 0.5 * std::cos (pi * n / (half + 1));
        h[(size_t) (n + half)] = sum / grid * window;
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

/** The lag (seconds) at which b best matches a, by full-length correlation refined with a
    parabola: b(t + lag) ~ a(t). */
double correlationLag (const Signal& a, const Signal& b, double maxLag)
{
    size_t n = 1;
    while (n < 2 * a.size())
        n <<= 1;
    std::vector<std::complex<double>> z (n);
    for (size_t i = 0; i < a.size(); ++i)
        z[i] = { a[i], b[i] };
    transformInPlace (z, false);
    std::vector<std::complex<double>> r (n);
    for (size_t k = 0; k < n; ++k)
    {
        const auto p = z[k], q = std::conj (z[(n - k) % n]);
        const auto A = (p + q) * 0.5;
        const auto B = (p - q) * std::complex<double> (0.0, -0.5);
        r[k] = std::conj (A) * B;
    }
    transformInPlace (r, true);
    const int L = (int) (maxLag * rate);
    auto at = [&] (int lag) { return r[(size_t) ((lag + (int) n) % (int) n)].real(); };
    int best = -L;
    for (int lag = -L; lag <= L; ++lag)
        if (at (lag) > at (best))
            best = lag;
    const double y0 = at (best - 1), y1 = at (best), y2 = at (best + 1);
    const double den = y0 - 2.0 * y1 + y2;
    return (best + (std::abs (den) > 1e-30 ? 0.5 * (y0 - y2) / den : 0.0)) / rate;
}

/** The gain that puts noise of the given power snr dB below a signal of the given power. */
double noiseGain (double signalPower, double noisePower, double snr)
{
    return std::sqrt (signalPower / (std::max (1e-30, noisePower) * std::pow (10.0, snr / 10.0)));
}

using test::room::toBuffer;
using test::room::percentile;

struct Case
{
    const char* name;
    std::function<double (double)> lavDelay;   // seconds the lavalier hears the talker late
    bool inverted;
    bool aimed;                                // held to the accuracy aims
};

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_accuracy [case]: delay-curve accuracy of runAnalysis on boom/lavalier pairs built\n"
                     "from ../shared/testdata, in two measured rooms; case is one of constant, drift,\n"
                     "walking_away, step, polarity_flip (default: all). Prints one line per figure.\n"
                     "Exit 0: aims met (constant and drift at 20 dB SNR: median error <= 21 us, 95th percentile\n"
                     "<= 100 us, comb score lower after than before; the right sign wherever a run is accepted);\n"
                     "1: an aim missed; 2: test recordings missing.\n");
        return 0;
    }
    const char* only = argc > 1 ? argv[1] : nullptr;

    // Read speech, 21.4 s at 16 kHz: four passages of one reader, back to back.
    Signal speech;
    for (const char* part : { "0870", "0880", "0890", "0920" })
    {
        const auto s = readMono (juce::String ("speech/sense_and_sensibility_01_austen_64kb-") + part + ".wav");
        speech.insert (speech.end(), s.begin(), s.end());
    }
    double mean = 0.0;
    for (double v : speech)
        mean += v / (double) speech.size();
    for (auto& v : speech)
        v -= mean;

    const auto dishes = readMono ("noise/doing_the_dishes.wav");
    const auto tap = readMono ("noise/running_tap.wav");
    if (readFailed || speech.empty())
        return 2;

    const Interpolator interpolator;
    const size_t count = (size_t) std::floor ((double) speech.size() / sourceRate * rate);
    const double duration = (double) count / rate;

    // Lavalier: a chest capsule's response (low cut, presence lift), zero phase so that it adds no
    // delay of its own, applied to the speech before it is heard along the delay curve.
    const auto capsule = zeroPhaseFilter ([] (double f)
                                          {
                                              const double lowCut = (f / 150.0) * (f / 150.0) / (1.0 + (f / 150.0) * (f / 150.0));
                                              const double lift = 1.0 + 0.6 * std::exp (-std::pow (std::log (f / 4000.0 + 1e-9) / 0.5, 2.0));
                                              return lowCut * lift;
                                          },
                                          sourceRate, 511);
    const auto chest = convolve (speech, capsule, capsule.size() / 2);
    const auto dry = resampled (interpolator, speech, count, [] (double) { return 0.0; });

    // Real noise beds, a different one for each microphone.
    const auto boomBed = resampled (interpolator, dishes, count, [] (double) { return -3.0; });
    const auto lavBed = resampled (interpolator, tap, count, [] (double) { return -11.0; });

    const double middle = duration / 2;
    const std::vector<Case> cases {
        { "constant", [] (double) { return 0.0010; }, false, true },
        { "drift", [duration] (double t) { return 0.0005 + 0.004 * t / duration; }, false, true },
        { "walking_away", [] (double t) { return 0.0010 + 0.0041 * std::clamp (t - 6.0, 0.0, 2.5); }, false, false },
        { "step", [middle] (double t) { return t < middle ? 0.0010 : 0.0025; }, false, false },
        { "polarity_flip", [] (double) { return 0.0010; }, true, false },
    };

    bool ok = true;

    // Two measured rooms: a drier position and a reverberant one.
    for (const char* roomName : { "rir_source_5", "rir_source_9" })
    {
        double rirRate = 0.0;
        auto response = readMono (juce::String ("rir/") + roomName + ".wav", &rirRate);
        if (readFailed || rirRate != rate)
            return 2;

        // Boom: the talker in the room. The measured response keeps its reflections and
        // reverberation; its direct sound, which also carries the measuring loudspeaker's
        // colouration, becomes a clean impulse of the same energy, so the boom path's delay is
        // exactly that of the impulse.
        size_t direct = 0;
        for (size_t k = 0; k < response.size(); ++k)
            if (std::abs (response[k]) > std::abs (response[direct]))
                direct = k;
        const size_t pulse = 48;   // 1 ms either side
        double directEnergy = 0.0;
        for (size_t k = 0; k <= direct + pulse && k < response.size(); ++k)
        {
            if (k + pulse >= direct)
                directEnergy += response[k] * response[k];
            response[k] = 0.0;
        }
        response[direct] = std::sqrt (directEnergy);
        const double boomDelay = (double) direct / rate;
        auto boom = convolve (dry, response, 0);
        auto lav = chest;

        // Both microphones recorded at a working level: speech at -24 dBFS RMS.
        for (auto* mic : { &boom, &lav })
        {
            const double gain = 0.063 / std::sqrt (power (*mic));
            for (auto& v : *mic)
                v *= gain;
        }

        // The true curve is the lavalier's delay minus the boom path's. A full-length correlation
        // of the clean signals shows how far reflections pull the apparent boom delay from it.
        const double apparent = correlationLag (resampled (interpolator, lav, count, [] (double) { return 0.0; }), boom, 0.02);
        std::printf ("accuracy/boom_path_delay/room=%s,rate=%.0fHz,build=%s: %.1f us\n", roomName, rate, buildType, boomDelay * 1e6);
        std::printf ("accuracy/boom_path_delay_by_correlation/room=%s,rate=%.0fHz,build=%s: %.1f us\n", roomName, rate,
                     buildType, apparent * 1e6);
        std::printf ("accuracy/boom_direct_energy_fraction/room=%s,rate=%.0fHz,build=%s: %.3f\n", roomName, rate, buildType,
                     directEnergy / std::max (1e-30, power (response) * (double) response.size()));

        const double boomPower = power (boom);

        for (const auto& c : cases)
        {
            if (only != nullptr && std::strcmp (only, c.name) != 0)
                continue;
            auto lavDelayed = resampled (interpolator, lav, count, c.lavDelay);
            if (c.inverted)
                for (auto& v : lavDelayed)
                    v = -v;
            const double lavPower = power (lavDelayed);

            for (double snr : { 30.0, 20.0, 10.0 })
                for (bool phase : { false, true })
                {
                    if (phase && snr != 20.0)
                        continue;

                    auto primary = boom;
                    auto target = lavDelayed;
                    const double boomGain = noiseGain (boomPower, power (boomBed), snr);
                    const double lavGain = noiseGain (lavPower, power (lavBed), snr);
                    for (size_t i = 0; i < count; ++i)
                    {
                        primary[i] += boomGain * boomBed[i];
                        target[i] += lavGain * lavBed[i];
                    }

                    std::atomic<bool> cancel { false };
                    const auto result = runAnalysis ({ test::makeClip (toBuffer (primary), rate, 0.0, "Boom") },
                                                     test::makeClip (toBuffer (target), rate, 0.0, "Lav"),
                                                     { 20.0, phase, 0 }, cancel, nullptr);

                    char params[240];
                    std::snprintf (params, sizeof (params), "room=%s,case=%s,snr=%.0fdB,mode=%s,range=20ms,rate=%.0fHz,block=4096,build=%s",
                                   roomName, c.name, snr, phase ? "time_phase" : "dynamic_time", rate, buildType);
                    const bool aimed = c.aimed && snr == 20.0;

                    // A refusal (low confidence) is an outcome to report; it fails the bench only
                    // where the aims apply.
                    if (! result.isAccepted())
                    {
                        std::printf ("accuracy/refused/%s: %s\n", params, result.error.fromLastOccurrenceOf ("]:", false, false)
                                                                                  .fromFirstOccurrenceOf (": ", false, false).toRawUTF8());
                        if (aimed)
                            ok = false;
                        continue;
                    }

                    // True delay at primary time t: the D with target(t + D) = primary(t), where
                    // the lavalier hears s(t - lavDelay(t)) and the boom s(t - boomDelay).
                    std::vector<double> errors;
                    for (double t = 0.0; t < duration; t += 0.001)
                    {
                        double d = c.lavDelay (t) - boomDelay;
                        for (int k = 0; k < 6; ++k)
                            d = c.lavDelay (t + d) - boomDelay;
                        errors.push_back (std::abs (delayAt (result.points, t) - d) * 1e6);
                    }
                    const double median = percentile (errors, 0.5);
                    const double p95 = percentile (errors, 0.95);

                    std::printf ("accuracy/delay_error_median/%s: %.1f us\n", params, median);
                    std::printf ("accuracy/delay_error_p95/%s: %.1f us\n", params, p95);
                    std::printf ("accuracy/sign/%s: %d\n", params, result.sign);
                    std::printf ("accuracy/confidence/%s: %.1f %%\n", params, result.confidence);
                    std::printf ("accuracy/coverage/%s: %.2f\n", params, result.coverage);
                    std::printf ("accuracy/comb_before/%s: %.1f score\n", params, result.before.comb);
                    std::printf ("accuracy/comb_after/%s: %.1f score\n", params, result.after.comb);
                    if (phase)
                        std::printf ("accuracy/max_rotation/%s: %.3f rad\n", params, result.max_rotation);
                    std::fflush (stdout);

                    if (result.sign != (c.inverted ? -1 : 1))
                        ok = false;
                    if (aimed && (median > 21.0 || p95 > 100.0 || result.after.comb >= result.before.comb))
                        ok = false;
                }
        }
    }

    std::printf ("accuracy/verdict/build=%s: %s\n", buildType, ok ? "pass" : "FAIL");
    return ok ? 0 : 1;
}
