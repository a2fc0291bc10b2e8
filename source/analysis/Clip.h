#pragma once

#include "ClipSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace crv
{

/** One captured piece of one microphone. Made once by a capture path and never changed
    afterwards, so the session, the analysis worker and every result can share it. */
struct Clip
{
    juce::String id;
    juce::String name;
    juce::String trackLabel;          // clips with equal labels are one microphone
    double position = 0.0;            // timeline time of the first sample, seconds
    double sampleRate = 48000.0;
    double sourceOffset = 0.0;        // seconds into the clip's source
    juce::AudioBuffer<float> audio;   // 1 or 2 channels; empty when source holds them
    std::shared_ptr<const ClipSource> source;   // a long take read by blocks, else null

    int numChannels() const { return source != nullptr ? source->numChannels() : audio.getNumChannels(); }
    int numFrames() const { return source != nullptr ? source->numFrames() : audio.getNumSamples(); }
};

using ClipPtr = std::shared_ptr<Clip>;

} // namespace crv
