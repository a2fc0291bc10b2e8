#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace crv::align
{

/** One RIFF chunk, copied byte for byte: its four-character id and its contents (without the
    padding byte). */
struct WavChunk
{
    std::string id;
    juce::MemoryBlock data;
};

/** The chunks of a WAV (RIFF or RF64) file that describe the recording rather than its samples,
    and so stay true of an aligned copy at the same rate, length and channel count: bext (with
    its time reference), iXML, axml, cart, LIST, cue, smpl, inst, acid and Trkn. Chunks derived
    from the samples themselves (peak envelopes) are left out. Empty for a file that is not a
    WAV file; a chunk that runs past the end of the file, and anything after it, is ignored. */
std::vector<WavChunk> readMetadataChunks (const juce::File& file);

} // namespace crv::align
