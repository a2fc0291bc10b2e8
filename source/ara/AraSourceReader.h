#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#if JucePlugin_Enable_ARA

namespace crv
{

/** The framework's reader of an ARA audio source, kept inside the source: the framework's reader
    passes any range to the host, and a host refuses reads past the source's end (the read-ahead
    reader reads whole blocks, so the last block of every source would fail). Past the end it
    gives silence instead. */
class SourceReader : public juce::ARAAudioSourceReader
{
public:
    using juce::ARAAudioSourceReader::ARAAudioSourceReader;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;
};

} // namespace crv

#endif
