#pragma once

// Signals built from the shared test recordings at 16 kHz for the room benches and the scene
// tests: measured room responses, band-limited reads and resampling, convolution, noise beds.

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

namespace crv::test
{

using Signal = std::vector<double>;

struct Room
{
    Signal response;
    double delay = 0.0;
    int sign = 1;              // the direct sound's sign: that of its first half-height maximum
    double otherDelay = 0.0;   // the whitened direct sound's peak of the other sign
    double otherHeight = 0.0;  // its height over the first sign's (near 0.2 for one clean spike)
};

namespace room
{
    constexpr double rate = 16000.0;

    /** Set once a recording could not be read (the reader says which on stderr). */
    bool& readFailed();

    /** One channel of a recording of the test data, at its own rate (given back in sampleRate). */
    Signal readChannel (const juce::String& path, int channel, double* sampleRate = nullptr);

    /** The Kaiser window (beta 9) at |r| < 1, tabulated. */
    double kaiser (double r);

    /** s read at a fractional position in its own samples, band-limited to cutoff x its Nyquist
        rate: a Kaiser-windowed sinc with 32 zero crossings either side. */
    double readAt (const Signal& s, double position, double cutoff = 1.0);

    /** s at sr resampled to 16 kHz. */
    Signal toRate (const Signal& s, double sr);

    /** s heard along a delay curve: out(t) = s(t - delay(t)). */
    Signal alongCurve (const Signal& s, const std::function<double (double)>& delay);

    /** Linear convolution of x with h, cut to the length of x. */
    Signal convolve (const Signal& x, const Signal& h);

    /** Zero-phase FIR (centred) with the given magnitude response, by frequency sampling. */
    Signal zeroPhaseFilter (const std::function<double (double)>& magnitude, int taps);

    double power (const Signal& s);
    void scaleTo (Signal& s, double rms);

    /** s with bed added snr dB below it (the bed read from offset on, looping). */
    Signal withNoise (const Signal& s, const Signal& bed, double snr, size_t offset);

    juce::AudioBuffer<float> toBuffer (const Signal& s);

    /** The p-th fraction of values (nearest rank). */
    double percentile (std::vector<double> values, double p);

    /** A measured room response at 16 kHz, its direct sound made one clean impulse of the same
        energy; delay is where that impulse lies. */
    Room roomFrom (const juce::String& path, int channel);

    /** A measured room response at 16 kHz as it is (direct sound, reflections, tail), less the
        measurement's latency before the direct sound beyond 5 ms (kept with trimLatency false);
        delay is the direct sound's peak as the speech band sees it. */
    Room rawRoomFrom (const juce::String& path, int channel, bool trimLatency = true);
}

} // namespace crv::test
