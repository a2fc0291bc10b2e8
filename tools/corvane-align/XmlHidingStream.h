#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace crv::align
{

/** A file as the framework's audio readers are given it: in a WAV or RF64 file every iXML and
    axml chunk reads as an 'acid' chunk, which the WAV reader takes as a fixed record of at most
    24 bytes and skips. The framework's XML parser, which some short texts send into an endless
    loop, so never sees text from a file. Nothing is lost: the aligner copies those chunks byte
    for byte from the file itself (WavMetadata), and no analysis reads them.

    The chunks are found by the same walk as the framework's WAV reader makes, so the positions
    it reads chunk names from are exactly the ones changed; the walk takes time in proportion to
    the number of chunks. */
class XmlHidingStream : public juce::FileInputStream
{
public:
    explicit XmlHidingStream (const juce::File& file);

    int read (void* destination, int bytes) override;

    /** Where the names of the hidden chunks start, in file order. */
    const std::vector<juce::int64>& hiddenChunks() const noexcept { return hidden; }

private:
    void findXmlChunks();

    std::vector<juce::int64> hidden;
};

} // namespace crv::align
