/*
 * Reads an ARA source for callers that may ask beyond its end, passing on only the part that
 * exists.
 */
#include "AraSourceReader.h"

#if JucePlugin_Enable_ARA

namespace crv
{

bool SourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                juce::int64 startSampleInFile, int numSamples)
{
    // Zeroes what lies past lengthInSamples and shortens numSamples to the remainder: frames 900
    // to 1099 of a 1000-frame source leave 100 to read.
    clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer,
                                       startSampleInFile, numSamples, lengthInSamples);
    if (numSamples <= 0)
        return true;
    return juce::ARAAudioSourceReader::readSamples (destSamples, numDestChannels, startOffsetInDestBuffer,
                                                    startSampleInFile, numSamples);
}

} // namespace crv

#endif
