/*
 * Walks the chunks of a RIFF or RF64 file and gathers copies of those whose ids are on a fixed
 * list. Only the headers and the listed bodies are read, and the audio data is stepped over. A
 * malformed or truncated chunk ends the walk, and the chunks gathered before it are still
 * returned.
 */
#include "WavMetadata.h"

#include <algorithm>
#include <cstring>

namespace crv::align
{

namespace
{
    constexpr juce::int64 largestChunk = 16 * 1024 * 1024;      // far beyond any real bext or iXML
    constexpr juce::int64 largestTotal = 64 * 1024 * 1024;

    bool isCopied (const std::string& id)
    {
        for (const char* copied : { "bext", "iXML", "axml", "cart", "LIST", "cue ", "smpl", "inst", "acid", "Trkn" })
            if (id == copied)
                return true;
        return false;
    }

    // A short read gives an empty id, which matches no form and no listed chunk.
    std::string readId (juce::InputStream& in)
    {
        char id[4] = {};
        if (in.read (id, 4) != 4)
            return {};
        return std::string (id, 4);
    }

    juce::uint32 readSize (juce::InputStream& in)
    {
        juce::uint8 bytes[4] = {};
        if (in.read (bytes, 4) != 4)
            return 0;
        return juce::ByteOrder::littleEndianInt (bytes);
    }

    /** The form of a RIFF file after its first 12 bytes: "RIFF" or "RF64", or empty when the
        file is not WAVE. */
    std::string openRiff (juce::InputStream& in)
    {
        const auto form = readId (in);
        readSize (in);
        if ((form != "RIFF" && form != "RF64") || readId (in) != "WAVE")
            return {};
        return form;
    }
}

std::vector<WavChunk> readMetadataChunks (const juce::File& file)
{
    std::vector<WavChunk> chunks;
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return chunks;

    const auto form = openRiff (in);
    if (form.empty())
        return chunks;

    const juce::int64 fileSize = in.getTotalLength();
    juce::int64 position = 12, total = 0, rf64DataSize = -1;

    while (position + 8 <= fileSize)
    {
        in.setPosition (position);
        const auto id = readId (in);
        // Held in 64 bits so that 0xffffffff stays positive and the sums below do not wrap.
        juce::int64 size = readSize (in);

        // An RF64 data chunk's real size is in ds64 (its second 64-bit field).
        if (id == "ds64" && size >= 16)
        {
            juce::uint8 bytes[16] = {};
            if (in.read (bytes, 16) == 16)
                rf64DataSize = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + 8);
        }
        if (id == "data" && form == "RF64" && size == 0xffffffff && rf64DataSize >= 0)
            size = rf64DataSize;

        const juce::int64 body = position + 8;
        // The size is compared with what is left of the file, since a 64-bit size taken from ds64
        // could overflow if added to body.
        if (size < 0 || size > fileSize - body)
            break;

        // A listed chunk over a limit is skipped and the walk goes on: with 60 MiB gathered, a 5
        // MiB chunk is left out, but a later 3 MiB one still fits.
        if (isCopied (id) && size <= largestChunk && total + size <= largestTotal)
        {
            WavChunk chunk { id, {} };
            in.setPosition (body);
            if (in.readIntoMemoryBlock (chunk.data, (ssize_t) size) != (size_t) size)
                break;
            total += size;
            chunks.push_back (std::move (chunk));
        }

        // RIFF pads odd bodies to an even length, so a body of 5 bytes advances by 6. Without this
        // the next header would be read one byte early.
        position = body + size + (size & 1);
    }

    return chunks;
}

} // namespace crv::align
