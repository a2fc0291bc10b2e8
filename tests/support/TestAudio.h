#pragma once

#include "Clip.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace crv::test
{

/** A clip with the given audio, rate and timeline position. */
ClipPtr makeClip (juce::AudioBuffer<float> audio, double sampleRate, double position = 0.0,
                  const juce::String& trackLabel = {});

/** Reads a whole audio file; fails the calling test (ADD_FAILURE) and returns an empty buffer
    when it cannot. */
juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRateOut = nullptr);

/** A file of the shared test recordings: ../shared/testdata/<relativePath> from the repository. */
juce::File testData (const juce::String& relativePath);

/** Writes buffer as a 32-bit float WAV file. */
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate);

/** Deterministic white noise in [-amplitude, amplitude]. */
juce::AudioBuffer<float> noise (int channels, int samples, float amplitude, int seed = 1);

/** A copy of source delayed by a whole number of samples (positive: later), zero-filled. */
juce::AudioBuffer<float> delayed (const juce::AudioBuffer<float>& source, int samples, float gain = 1.0f);

/** One channel of a recording in the test data (silence when it has no such channel). */
juce::AudioBuffer<float> recording (const juce::String& path, int channel = 0);

/** seconds of source's first channel from from, at rate sr (silence past its end). */
juce::AudioBuffer<float> cut (const juce::AudioBuffer<float>& source, double from, double seconds, double sr);

} // namespace crv::test
