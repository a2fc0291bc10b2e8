/*
 * Writes 32-bit float WAV and RF64 files, and prepares two things that go into them: the coding
 * history line and the speaker mask of an existing file. The chunks before the audio are collected
 * in memory and measured first, because the total size decides between a RIFF and an RF64 start.
 * Samples then follow in blocks pulled from a callback. The header's sizes come from
 * format.frames, not from what was written, so a false return can leave a file that holds less
 * than its header says.
 */
#include "FloatWav.h"

#include <algorithm>
#include <cstring>

namespace crv::align
{

namespace
{
    constexpr int bextFixedSize = 602;   // the fields before the coding history

    // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    const juce::uint8 floatSubFormat[16] = { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

    // The size field counts the data without the pad byte, which keeps the next chunk on an even
    // offset: 5 bytes of data are stored with size 5 and take 14 bytes. The id must have at least
    // four characters.
    void chunk (juce::MemoryOutputStream& header, const char* id, const void* data, size_t size)
    {
        header.write (id, 4);
        header.writeInt ((int) size);
        header.write (data, size);
        if ((size & 1) != 0)
            header.writeByte (0);
    }

    juce::String modeName (int channels)
    {
        return channels == 1 ? "mono" : channels == 2 ? "stereo" : "multitrack";
    }
}

// Each pointer must reach format.frames samples, since start is added to it unchecked.
bool writeFloatWav (juce::OutputStream& out, const FloatWavFormat& format, const std::vector<WavChunk>& chunks,
                    const std::vector<const float*>& channels)
{
    jassert ((int) channels.size() == format.channels);
    return writeFloatWav (out, format, chunks, [&channels] (juce::int64 start, juce::AudioBuffer<float>& block)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, channels[(size_t) ch] + start, block.getNumSamples());
        return true;
    });
}

bool writeFloatWav (juce::OutputStream& out, const FloatWavFormat& format, const std::vector<WavChunk>& chunks,
                    const FrameSource& source)
{
    const bool extensible = format.channels > 2;
    const auto blockAlign = (juce::uint64) format.channels * 4;
    const auto dataBytes = blockAlign * (juce::uint64) format.frames;

    juce::MemoryOutputStream fmt;
    fmt.writeShort ((short) (extensible ? 0xfffe : 3));
    fmt.writeShort ((short) format.channels);
    fmt.writeInt ((int) format.sampleRate);
    fmt.writeInt ((int) (format.sampleRate * (double) blockAlign));
    fmt.writeShort ((short) blockAlign);
    fmt.writeShort (32);
    // The extension's 22 bytes are the valid bits (2), the mask (4) and the sub-format (16), so
    // fmt is 18 or 40 bytes long.
    fmt.writeShort ((short) (extensible ? 22 : 0));
    if (extensible)
    {
        fmt.writeShort (32);
        fmt.writeInt ((int) format.channelMask);
        fmt.write (floatSubFormat, sizeof (floatSubFormat));
    }

    juce::MemoryOutputStream rest;   // every chunk after ds64, up to the data chunk's own header
    chunk (rest, "fmt ", fmt.getData(), fmt.getDataSize());
    // A count beyond 32 bits is held at the maximum; such a file is RF64 by then, and ds64 has the
    // full count.
    const auto frames32 = (juce::uint32) std::min<juce::uint64> ((juce::uint64) format.frames, 0xffffffffu);
    const juce::uint8 fact[4] = { (juce::uint8) frames32, (juce::uint8) (frames32 >> 8),
                                  (juce::uint8) (frames32 >> 16), (juce::uint8) (frames32 >> 24) };
    chunk (rest, "fact", fact, 4);
    for (const auto& c : chunks)
        chunk (rest, c.id.c_str(), c.data.getData(), c.data.getSize());

    // Counts "WAVE" (4) and the data chunk's header (8), but not the first 8 bytes of the file.
    // One second of 48 kHz stereo without extra chunks: 4 + 38 + 8 + 384000 = 384050.
    const auto riffWithoutDs64 = 4 + rest.getDataSize() + 8 + dataBytes + (dataBytes & 1);
    const bool rf64 = riffWithoutDs64 > 0xffffffffu;

    juce::MemoryOutputStream header;
    if (rf64)
    {
        // The ds64 chunk itself adds its header and 28 bytes of body. The 32-bit size fields are
        // then all ones, which sends readers to ds64.
        const auto riffSize = riffWithoutDs64 + 8 + 28;
        header.write ("RF64", 4);
        header.writeInt (-1);
        header.write ("WAVE", 4);
        header.write ("ds64", 4);
        header.writeInt (28);
        header.writeInt64 ((juce::int64) riffSize);
        header.writeInt64 ((juce::int64) dataBytes);
        header.writeInt64 (format.frames);
        header.writeInt (0);   // no table
    }
    else
    {
        header.write ("RIFF", 4);
        header.writeInt ((int) (juce::uint32) riffWithoutDs64);
        header.write ("WAVE", 4);
    }
    header.write (rest.getData(), rest.getDataSize());
    header.write ("data", 4);
    header.writeInt (rf64 ? -1 : (int) (juce::uint32) dataBytes);

    if (! out.write (header.getData(), header.getDataSize()))
        return false;

    constexpr int blockFrames = 4096;
    std::vector<float> interleaved ((size_t) blockFrames * (size_t) format.channels);
    juce::AudioBuffer<float> block (format.channels, blockFrames);
    for (juce::int64 start = 0; start < format.frames; start += blockFrames)
    {
        const int count = (int) std::min<juce::int64> (blockFrames, format.frames - start);
        // The source learns the frame count from the block's size, so the last block must shrink:
        // 10000 frames go out as 4096, 4096 and 1808.
        if (count != block.getNumSamples())
            block.setSize (format.channels, count, false, false, true);
        if (! source (start, block))
            return false;
        for (int i = 0; i < count; ++i)
            for (int ch = 0; ch < format.channels; ++ch)
                interleaved[(size_t) (i * format.channels + ch)] = block.getSample (ch, i);
        // Little-endian float, as every system this builds for stores it.
        if (! out.write (interleaved.data(), (size_t) count * (size_t) format.channels * 4))
            return false;
    }
    if ((dataBytes & 1) != 0 && ! out.writeByte (0))
        return false;

    out.flush();
    return true;
}

std::vector<WavChunk> withCodingHistoryLine (std::vector<WavChunk> chunks, const FloatWavFormat& format)
{
    for (auto& c : chunks)
    {
        if (c.id != "bext" || c.data.getSize() < (size_t) bextFixedSize)
            continue;

        const auto* bytes = static_cast<const char*> (c.data.getData());
        const auto* historyStart = bytes + bextFixedSize;
        // The history ends at the first zero, or at the chunk's end if there is none; a line added
        // after zero padding would be lost to readers that stop there.
        const auto* historyEnd = std::find (historyStart, bytes + c.data.getSize(), '\0');
        auto history = juce::String::fromUTF8 (historyStart, (int) (historyEnd - historyStart));
        if (history.isNotEmpty() && ! history.endsWith ("\r\n"))
            history << "\r\n";
        history << "A=PCM,F=" << juce::String ((int) format.sampleRate) << ",W=32,M=" << modeName (format.channels)
                << ",T=corvane-align " CORVANE_VERSION "; IEEE float\r\n";

        // Built in full before the move, as bytes still points into c.data. Old padding after the
        // history is dropped.
        juce::MemoryBlock data (bytes, (size_t) bextFixedSize);
        data.append (history.toRawUTF8(), history.getNumBytesAsUTF8());
        c.data = std::move (data);
    }
    return chunks;
}

// Tests only "WAVE", so RIFF and RF64 files both pass.
juce::uint32 channelMaskOf (const juce::File& wavFile)
{
    juce::FileInputStream in (wavFile);
    char head[12];
    if (! in.openedOk() || in.read (head, 12) != 12 || std::memcmp (head + 8, "WAVE", 4) != 0)
        return 0;

    const auto total = in.getTotalLength();
    for (juce::int64 at = 12; at + 8 <= total;)
    {
        in.setPosition (at);
        char id[4];
        in.read (id, 4);
        const auto size = (juce::int64) (juce::uint32) in.readInt();
        if (std::memcmp (id, "fmt ", 4) == 0)
        {
            // The mask is at bytes 20 to 23 of the fmt body, hence the minimum of 24.
            if (size < 24 || (juce::uint16) in.readShort() != 0xfffe)
                return 0;
            in.setPosition (at + 8 + 20);
            return (juce::uint32) in.readInt();
        }
        // The walk ends at the audio, as an RF64 data size of all ones could not be stepped over.
        if (std::memcmp (id, "data", 4) == 0)
            return 0;
        // The size was read as unsigned, so each step moves at least 8 bytes forward and the loop
        // ends.
        at += 8 + size + (size & 1);
    }
    return 0;
}

} // namespace crv::align
