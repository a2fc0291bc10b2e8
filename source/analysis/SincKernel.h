#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

namespace crv
{

constexpr int sincKernelRows = 1025;   // fractional offsets p / 1024
constexpr int sincKernelTaps = 32;     // taps j = -15 ... +16

using SincKernelTable = std::array<std::array<double, sincKernelTaps>, sincKernelRows>;

/** The process-wide table of normalised Blackman-windowed sinc weights, built on first use
    (thread-safe). Call once off the audio thread before real-time use. */
const SincKernelTable& kernelTable();

/** Fractional read of one channel at a sample position; samples outside the buffer count as 0.
    Real-time safe once kernelTable() has been built. */
double sincRead (const juce::AudioBuffer<float>& buffer, int channel, double position) noexcept;

} // namespace crv
