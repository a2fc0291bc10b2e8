#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace crv::align
{

/** A file as the framework's audio readers are given it, with the chunks hidden that their own
    readers cannot take safely. In a WAV or RF64 file every iXML and axml chunk reads as an 'acid'
    chunk, which the WAV reader takes as a fixed record of at most 24 bytes: the framework's XML
    parser, which some short texts send into an endless loop, never sees text from a file. In an
    AIFF file every 'cate' chunk reads as a 'basc' chunk, a fixed record too: the framework's
    reader of its tags runs past the end of a text that is not a whole number of tags. Nothing is
    lost: the aligner copies a WAV file's chunks byte for byte from the file itself
    (WavMetadata), and no analysis reads them.

    The chunks are found by the same walk as the framework's readers make, so the positions they
    read chunk names from are exactly the ones changed; the walk takes time in proportion to the
    number of chunks. */
class HiddenChunkStream : public juce::FileInputStream
{
public:
    explicit HiddenChunkStream (const juce::File& file);

    int read (void* destination, int bytes) override;

    /** Where the names of the hidden chunks start, in file order. */
    const std::vector<juce::int64>& hiddenChunks() const noexcept { return hidden; }

private:
    void findWavChunks();
    void findAiffChunks();

    std::vector<juce::int64> hidden;
    const char* shownName = "";
};

} // namespace crv::align
