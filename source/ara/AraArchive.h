#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>
#include <string>
#include <vector>

namespace crv
{

/** One stretch of corrected audio in an audio modification. It covers the modification times
    [start, start + samples / sampleRate). */
struct CorrectionSegment
{
    double start = 0.0;                 // seconds in the modification's time line
    double sampleRate = 48000.0;
    juce::AudioBuffer<float> audio;     // 1 or 2 channels

    double end() const noexcept { return start + audio.getNumSamples() / sampleRate; }
};

using SegmentList = std::vector<CorrectionSegment>;

/** The document archive's bytes, apart from the document: little-endian throughout, strings as
    UTF-8 with a closing zero byte. A tag, the number of entries, and per entry the modification's
    persistent ID and its segments (start, rate, channels, samples, then the samples per channel). */
namespace AraArchive
{
    constexpr int32_t tag = 0x43524131;           // "1ARC" little-endian: bytes 31 41 52 43
    constexpr uint32_t maximumEntries = 10000;
    constexpr int64_t maximumAudioBytes = 536870912;

    struct Entry
    {
        std::string persistentID;
        SegmentList segments;
    };

    /** Every entry of a well-formed archive, or nothing when any rule is broken or the stream
        ends early. Allocates audio only after checking that the stream can hold it. Never throws
        for bad input (std::bad_alloc aside). */
    std::optional<std::vector<Entry>> read (juce::InputStream& input);

    /** Writes the entries; a null list is written as no segments. False when the stream fails. */
    bool write (juce::OutputStream& output, const std::vector<std::pair<std::string, const SegmentList*>>& entries);
}

} // namespace crv
