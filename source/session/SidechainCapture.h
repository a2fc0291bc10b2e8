#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace crv
{

/** One recording of the main input and the "Reference" sidechain. Allocated whole (30 s) on the
    message thread before it is published, so the audio thread only copies into it. */
struct SidechainCapture
{
    SidechainCapture (int channels, double rate)
        : targetAudio (channels, (int) (rate * maximumSeconds)),
          referenceAudio (channels, (int) (rate * maximumSeconds)),
          sampleRate (rate),
          envelopeStep (std::max (1, (int) (rate * envelopeSeconds))),
          envelopeSize (capacity() / envelopeStep + 1),
          targetEnvelope (new std::atomic<float>[(size_t) envelopeSize]),
          referenceEnvelope (new std::atomic<float>[(size_t) envelopeSize])
    {
        targetAudio.clear();
        referenceAudio.clear();
        for (int i = 0; i < envelopeSize; ++i)
        {
            targetEnvelope[(size_t) i] = 0.0f;
            referenceEnvelope[(size_t) i] = 0.0f;
        }
    }

    static constexpr double maximumSeconds = 30.0;
    static constexpr double envelopeSeconds = 0.01;   // one column of the live lanes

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

    // The peak of each envelopeStep samples of both inputs, so that the window can draw the
    // lanes as they fill without reading audio the audio thread may be writing.
    int envelopeStep, envelopeSize;
    std::unique_ptr<std::atomic<float>[]> targetEnvelope, referenceEnvelope;

    int capacity() const noexcept { return targetAudio.getNumSamples(); }

    /** Audio thread: the envelope of samples [at, at + count), just written; returns their
        peaks (the track's input, the Reference). */
    std::pair<float, float> updateEnvelope (int at, int count) noexcept
    {
        float targetPeak = 0.0f, referencePeak = 0.0f;
        for (int start = at; start < at + count;)
        {
            const int column = start / envelopeStep;
            const int end = std::min (at + count, (column + 1) * envelopeStep);
            float target = 0.0f, reference = 0.0f;
            for (int ch = 0; ch < targetAudio.getNumChannels(); ++ch)
            {
                target = std::max (target, targetAudio.getMagnitude (ch, start, end - start));
                reference = std::max (reference, referenceAudio.getMagnitude (ch, start, end - start));
            }
            // A column's first piece replaces what a restarted recording left there.
            const bool first = start == column * envelopeStep;
            auto& t = targetEnvelope[(size_t) column];
            auto& r = referenceEnvelope[(size_t) column];
            t.store (first ? target : std::max (target, t.load (std::memory_order_relaxed)), std::memory_order_relaxed);
            r.store (first ? reference : std::max (reference, r.load (std::memory_order_relaxed)), std::memory_order_relaxed);
            targetPeak = std::max (targetPeak, target);
            referencePeak = std::max (referencePeak, reference);
            start = end;
        }
        return { targetPeak, referencePeak };
    }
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
