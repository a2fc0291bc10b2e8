#pragma once

#include "WavMetadata.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

namespace crv::align
{

/** The layout of a 32-bit float WAV file as other tools expect it: WAVE_FORMAT_IEEE_FLOAT with
    an 18-byte fmt for one or two channels, WAVE_FORMAT_EXTENSIBLE (float sub-format, the given
    speaker mask) above two, a fact chunk with the frame count, RF64 with ds64 once the file
    passes 4 GiB. */
struct FloatWavFormat
{
    int channels = 1;
    double sampleRate = 48000.0;
    juce::int64 frames = 0;
    juce::uint32 channelMask = 0;   // used above two channels; 0: no speaker positions
};

/** Fills block (format.channels channels, as many frames as it has) with the frames from start;
    false when it cannot (a scratch file that cannot be read back). */
using FrameSource = std::function<bool (juce::int64 start, juce::AudioBuffer<float>& block)>;

/** Writes the whole file to out: header, the chunks (before the data, where readers that stop at
    the audio still find them), then the samples, interleaved, block by block from source.
    Returns false when the stream refuses a write (a full disk) or the source fails. */
bool writeFloatWav (juce::OutputStream& out, const FloatWavFormat& format, const std::vector<WavChunk>& chunks,
                    const FrameSource& source);

/** writeFloatWav of the samples of channels, frames each. */
bool writeFloatWav (juce::OutputStream& out, const FloatWavFormat& format, const std::vector<WavChunk>& chunks,
                    const std::vector<const float*>& channels);

/** The chunks with a line for the new format appended to the bext coding history, in the
    "A=PCM,F=48000,W=32,M=mono,T=..." form of the recorders' own lines (a bext chunk shorter than
    its fixed fields is left as it is). */
std::vector<WavChunk> withCodingHistoryLine (std::vector<WavChunk> chunks, const FloatWavFormat& format);

/** The speaker mask of a WAVE_FORMAT_EXTENSIBLE file, or 0 for any other file. */
juce::uint32 channelMaskOf (const juce::File& wavFile);

} // namespace crv::align
