#pragma once

#include "IxmlFields.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

namespace crv::align
{

/** What a WAV file's header says of a take, read without the framework's reader (which cannot
    name the channels of a poly file and parses iXML with a parser that can loop): the format,
    the audio it really holds, the bext and iXML fields of a production recorder. */
struct WavFacts
{
    static constexpr int mostTracks = 128;   // far beyond any recorder's

    bool isWav = false;
    int channels = 0;
    double sampleRate = 0.0;
    int bits = 0;
    bool isFloat = false;
    juce::uint32 channelMask = 0;
    juce::int64 frames = 0;             // held by the file
    juce::int64 declaredFrames = 0;     // as its header declares: more when the file was cut short
    juce::int64 dataStart = 0;
    bool hasIxml = false;
    IxmlFields ixml;
    std::optional<juce::int64> bextTimeReference;   // samples since midnight at sampleRate
    juce::String bextDescription;

    bool truncated() const { return declaredFrames > frames; }

    /** The track names of the file's channels (1-based numbers where iXML names none). */
    juce::StringArray trackNames() const;

    /** The 0-based channel that text names: an iXML track name (letter case aside) or a 1-based
        number; -1 when none. */
    int channelNamed (const juce::String& text) const;

    /** Seconds since midnight from bext, else from iXML; nothing when neither has it. */
    std::optional<double> timecodeSeconds() const;

    static WavFacts read (const juce::File& file);
};

/** The samples of the given channels (all when empty) of a PCM or float WAV file described by
    facts, as floats; 24-bit and narrower values are exact. Throws std::runtime_error with the
    reason when the data cannot be read. */
juce::AudioBuffer<float> readWavChannels (const juce::File& file, const WavFacts& facts, std::vector<int> channels = {});

} // namespace crv::align
