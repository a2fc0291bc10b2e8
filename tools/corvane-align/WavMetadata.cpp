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

    void putLittleEndian (juce::uint64 value, juce::uint8* bytes, int count)
    {
        for (int i = 0; i < count; ++i)
            bytes[i] = (juce::uint8) (value >> (8 * i));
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
        if (size < 0 || size > fileSize - body)
            break;

        if (isCopied (id) && size <= largestChunk && total + size <= largestTotal)
        {
            WavChunk chunk { id, {} };
            in.setPosition (body);
            if (in.readIntoMemoryBlock (chunk.data, (ssize_t) size) != (size_t) size)
                break;
            total += size;
            chunks.push_back (std::move (chunk));
        }

        position = body + size + (size & 1);
    }

    return chunks;
}

juce::String copyWithChunks (const juce::File& source, const juce::File& destination, const std::vector<WavChunk>& chunks)
{
    juce::FileInputStream in (source);
    if (! in.openedOk())
        return "cannot be read back (" + in.getStatus().getErrorMessage() + ")";

    const auto form = openRiff (in);
    if (form.empty())
        return "is not a WAV file";

    // Find the data chunk: everything before it is the header, copied with its size corrected.
    const juce::int64 fileSize = in.getTotalLength();
    juce::int64 position = 12, dataStart = -1;
    while (position + 8 <= fileSize)
    {
        in.setPosition (position);
        const auto id = readId (in);
        const juce::int64 size = readSize (in);
        if (id == "data")
        {
            dataStart = position;
            break;
        }
        position += 8 + size + (size & 1);
    }
    if (dataStart < 0)
        return "has no audio data";

    juce::MemoryBlock header;
    in.setPosition (0);
    if (in.readIntoMemoryBlock (header, (ssize_t) dataStart) != (size_t) dataStart)
        return "cannot be read back";

    juce::MemoryOutputStream inserted;
    for (const auto& chunk : chunks)
    {
        jassert (chunk.id.size() == 4);
        inserted.write (chunk.id.data(), 4);
        inserted.writeInt ((int) chunk.data.getSize());
        inserted.write (chunk.data.getData(), chunk.data.getSize());
        if ((chunk.data.getSize() & 1) != 0)
            inserted.writeByte (0);
    }
    const auto added = (juce::uint64) inserted.getDataSize();

    auto* bytes = static_cast<juce::uint8*> (header.getData());
    if (form == "RIFF")
    {
        const juce::uint64 riffSize = juce::ByteOrder::littleEndianInt (bytes + 4) + added;
        if (riffSize > 0xffffffffu)
            return "would be too large for a WAV file with its metadata";
        putLittleEndian (riffSize, bytes + 4, 4);
    }
    else
    {
        // RF64: the RIFF size lives in ds64, which is the first chunk.
        if (dataStart < 12 + 8 + 8 || std::memcmp (bytes + 12, "ds64", 4) != 0)
            return "has an RF64 header without ds64";
        const auto riffSize = juce::ByteOrder::littleEndianInt64 (bytes + 20) + added;
        putLittleEndian (riffSize, bytes + 20, 8);
    }

    juce::FileOutputStream out (destination);
    if (! out.openedOk())
        return "cannot be written (" + out.getStatus().getErrorMessage() + ")";

    in.setPosition (dataStart);
    const auto rest = fileSize - dataStart;
    const bool written = out.write (header.getData(), header.getSize())
                      && out.write (inserted.getData(), inserted.getDataSize())
                      && out.writeFromInputStream (in, rest) == rest;
    out.flush();

    if (! written || ! out.getStatus().wasOk())
        return "could not be written completely (disk full or not writable?)";

    return {};
}

} // namespace crv::align
