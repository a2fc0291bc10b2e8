#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace crv
{

/** One recording of the main input and the "Reference" sidechain. Allocated whole (30 s) on the
    message thread before it is published, so the audio thread only copies into it. */
struct SidechainCapture
{
    SidechainCapture (int channels, double rate)
        : targetAudio (channels, (int) (rate * maximumSeconds)),
          referenceAudio (channels, (int) (rate * maximumSeconds)),
          sampleRate (rate)
    {
        targetAudio.clear();
        referenceAudio.clear();
    }

    static constexpr double maximumSeconds = 30.0;

    juce::AudioBuffer<float> targetAudio;
    juce::AudioBuffer<float> referenceAudio;
    std::atomic<int> written { 0 };
    std::atomic<int> inUse { 0 };        // audio callbacks inside this capture right now
    std::atomic<bool> active { true };   // recording may continue
    std::atomic<bool> rejected { false };
    double startSeconds = 0.0;           // timeline time of the first recorded sample
    double sampleRate = 48000.0;
    std::atomic<float> targetPeak { 0.0f };      // the loudest sample since the window last read it
    std::atomic<float> referencePeak { 0.0f };
    bool started = false;                // audio thread only
    int blocksRecorded = 0;              // audio thread only; since the recording (re)started

    /** Why a recording was rejected, for the message the user gets. */
    enum class Rejection { none, timelineJump, untimed, referenceGone };
    std::atomic<Rejection> rejection { Rejection::none };

    int capacity() const noexcept { return targetAudio.getNumSamples(); }
};

/** While a sidechain capture records: its length so far and the peaks of the track's input and of
    the "Reference" input since they were last taken. */
struct CaptureLevels
{
    bool capturing = false;
    double seconds = 0.0;
    float target = 0.0f, reference = 0.0f;   // linear peaks
};

} // namespace crv
