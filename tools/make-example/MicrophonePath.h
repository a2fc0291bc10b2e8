#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace crv::example
{

/** One simulated microphone: the talker reaches it after a (time-varying) delay, optionally
    with one reflection, through its own tone, gain, polarity and self-noise. */
struct MicrophonePath
{
    std::function<double (double)> delay;   // seconds, as a function of time in the recording
    double reflectionDelay = 0.0;           // seconds after the direct sound
    float reflectionGain = 0.0f;
    double highpassHz = 0.0;                // 0: none
    double lowpassHz = 0.0;                 // 0: none
    float gain = 1.0f;
    int polarity = 1;
    float noiseRms = 0.0f;
    int noiseSeed = 1;
};

/** Renders what the microphone records: `samples` mono samples at `rate` from source (mono, at
    sourceRate). Fractional delays are read by windowed-sinc interpolation of the source, which
    also converts its rate. */
juce::AudioBuffer<float> record (const juce::AudioBuffer<float>& source, double sourceRate,
                                 const MicrophonePath& path, double rate, int samples);

} // namespace crv::example
