/*
 * Reads WAV headers by walking the RIFF chunks directly, and turns sample data into float buffers.
 * WavFacts::read gathers the format, data position, bext and iXML fields in one pass and sets
 * isWav only at the very end, once they add up to a layout that can be read. The lookups for track
 * names, channels and timecode work on those stored facts without opening the file again.
 * readWavChannels does open it again, and relies on dataStart, frames, channels and bits from a
 * successful read.
 */
#include "PolyWav.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace crv::align
{

namespace
{
    // A longer iXML chunk is read only up to this many bytes, which bounds the memory a damaged
    // size field can claim.
    constexpr juce::int64 longestIxml = 1 << 20;

    juce::uint32 le32 (const juce::uint8* p) { return juce::ByteOrder::littleEndianInt (p); }
    juce::uint16 le16 (const juce::uint8* p) { return juce::ByteOrder::littleEndianShort (p); }
}

juce::StringArray WavFacts::trackNames() const
{
    // The list has one entry per channel whatever iXML holds: three channels with the names "Boom"
    // and "" give "Boom", "2", "3".
    juce::StringArray names;
    for (int ch = 0; ch < channels; ++ch)
        names.add (ch < ixml.trackNames.size() && ixml.trackNames[ch].isNotEmpty() ? ixml.trackNames[ch] : juce::String (ch + 1));
    return names;
}

int WavFacts::channelNamed (const juce::String& text) const
{
    // Names are tried before numbers, so a track called "2" on the first channel wins over the
    // second channel.
    for (int ch = 0; ch < ixml.trackNames.size(); ++ch)
        if (ixml.trackNames[ch].equalsIgnoreCase (text))
            return ch;
    // At most five digits get through, so the conversion to int cannot overflow.
    if (text.isNotEmpty() && text.containsOnly ("0123456789") && text.length() < 6)
        if (const int number = text.getIntValue(); number >= 1 && number <= channels)
            return number - 1;
    return -1;
}

std::optional<double> WavFacts::timecodeSeconds() const
{
    // A time reference of 0 is still a value (midnight): the test is whether the field was
    // present. 172800000 samples at 48000 Hz give 3600 s.
    if (bextTimeReference && sampleRate > 0.0)
        return (double) *bextTimeReference / sampleRate;
    if (ixml.samplesSinceMidnight)
    {
        // iXML may count its timestamp at a rate of its own; the file's rate stands in when it
        // gives none.
        const double rate = ixml.timestampRate > 0.0 ? ixml.timestampRate : sampleRate;
        if (rate > 0.0)
            return (double) *ixml.samplesSinceMidnight / rate;
    }
    return std::nullopt;
}

// Failure is reported through isWav staying false, not by an exception. The other fields may
// already be partly filled by then, so check isWav before using them.
WavFacts WavFacts::read (const juce::File& file)
{
    WavFacts facts;
    juce::FileInputStream in (file);
    juce::uint8 head[12];
    if (! in.openedOk() || in.read (head, 12) != 12 || std::memcmp (head + 8, "WAVE", 4) != 0)
        return facts;
    const bool rf64 = std::memcmp (head, "RF64", 4) == 0;
    if (! rf64 && std::memcmp (head, "RIFF", 4) != 0)
        return facts;

    const auto total = in.getTotalLength();
    juce::int64 rf64Data = -1, dataBytes = -1;
    bool haveFormat = false;
    juce::String ixmlText;   // parsed once the channel count is known, wherever fmt comes
    // Chunks are taken in whatever order they come. Fewer than 8 bytes at the end cannot hold a
    // chunk header and are ignored.
    for (juce::int64 at = 12; at + 8 <= total;)
    {
        in.setPosition (at);
        juce::uint8 h[8];
        in.read (h, 8);
        juce::int64 size = le32 (h + 4);
        const auto body = at + 8;
        const auto left = total - body;
        const auto id = juce::String ((const char*) h, 4);

        // The 64-bit data size is the second field of ds64, after the RIFF size. It has to be
        // known before the data chunk is reached, since it decides where the walk goes next.
        if (id == "ds64" && size >= 16 && left >= 16)
        {
            juce::uint8 d[16];
            in.read (d, 16);
            rf64Data = (juce::int64) juce::ByteOrder::littleEndianInt64 (d + 8);
        }
        else if (id == "fmt " && size >= 16 && left >= 16)
        {
            // Zeroed because a plain format chunk has only 16 or 18 bytes; whatever is not read
            // stays 0.
            juce::uint8 f[40] = {};
            in.read (f, (int) std::min<juce::int64> ({ size, left, 40 }));
            auto tag = le16 (f);
            facts.channels = le16 (f + 2);
            facts.sampleRate = le32 (f + 4);
            facts.bits = le16 (f + 14);
            // The extensible format keeps the real tag in the first two bytes of its subformat
            // GUID, so PCM and float are told apart only after this step.
            if (tag == 0xfffe && size >= 40)
            {
                facts.channelMask = le32 (f + 20);
                tag = le16 (f + 24);
            }
            facts.isFloat = tag == 3;
            haveFormat = tag == 1 || tag == 3;
        }
        else if (id == "bext" && size >= 346 && left >= 346)
        {
            juce::uint8 b[346];
            in.read (b, 346);
            facts.bextDescription = juce::String::fromUTF8 ((const char*) b, (int) strnlen ((const char*) b, 256));
            facts.bextTimeReference = (juce::int64) le32 (b + 338) + ((juce::int64) le32 (b + 342) << 32);
        }
        else if (id == "iXML")
        {
            juce::MemoryBlock text;
            in.readIntoMemoryBlock (text, (ssize_t) std::min ({ size, left, longestIxml }));
            facts.hasIxml = true;
            ixmlText = juce::String::fromUTF8 ((const char*) text.getData(), (int) text.getSize());
        }
        else if (id == "data")
        {
            // The 32-bit size of an RF64 data chunk is only a placeholder when ds64 gives the real
            // one.
            if (rf64 && rf64Data >= 0)
                size = rf64Data;
            facts.dataStart = body;
            dataBytes = size;
            // A file cut short holds less than its header says; its chunks end here.
            if (size > left)
            {
                // Holds bytes for now; it is divided into frames together with dataBytes after the
                // loop.
                facts.declaredFrames = size;
                size = left;
                dataBytes = left;
                break;
            }
        }
        // Chunks start at even offsets: a body of 5 bytes is followed by one padding byte that its
        // size does not count.
        at = body + size + (size & 1);
    }

    // Also keeps frameBytes above zero for the divisions below.
    if (! haveFormat || dataBytes < 0 || facts.channels < 1 || facts.bits < 8 || facts.bits % 8 != 0)
        return facts;

    const auto frameBytes = (juce::int64) facts.channels * facts.bits / 8;
    // A partial frame at the end is dropped. For 16-bit stereo, 3000 bytes held of 4000 declared
    // give 750 frames and 1000 declared frames.
    facts.frames = dataBytes / frameBytes;
    facts.declaredFrames = std::max (facts.declaredFrames, dataBytes) / frameBytes;
    if (facts.hasIxml)
        facts.ixml = IxmlFields::parse (ixmlText, facts.channels);
    facts.isWav = true;
    return facts;
}

// Output channel k holds file channel channels[k], so the list sets the order. Its entries must
// lie in 0 to facts.channels - 1, because they become byte offsets without a check.
juce::AudioBuffer<float> readWavChannels (const juce::File& file, const WavFacts& facts, std::vector<int> channels)
{
    if (channels.empty())
        for (int ch = 0; ch < facts.channels; ++ch)
            channels.push_back (ch);

    const int bytesPerSample = facts.bits / 8;
    const bool supported = facts.isFloat ? (bytesPerSample == 4 || bytesPerSample == 8) : bytesPerSample <= 4;
    if (! supported)
        throw std::runtime_error (std::to_string (facts.bits) + "-bit samples cannot be read");
    // AudioBuffer counts its samples in int.
    if (facts.frames > std::numeric_limits<int>::max())
        throw std::runtime_error ("too long to align in one piece");

    juce::AudioBuffer<float> audio ((int) channels.size(), (int) facts.frames);
    juce::FileInputStream in (file);
    if (! in.openedOk() || ! in.setPosition (facts.dataStart))
        throw std::runtime_error ("the audio data could not be read");

    const int frameBytes = facts.channels * bytesPerSample;
    constexpr int blockFrames = 8192;
    std::vector<juce::uint8> block ((size_t) (blockFrames * frameBytes));
    for (juce::int64 start = 0; start < facts.frames; start += blockFrames)
    {
        const int count = (int) std::min<juce::int64> (blockFrames, facts.frames - start);
        // A short read throws, so a buffer that is returned was filled to its last frame.
        if (in.read (block.data(), count * frameBytes) != count * frameBytes)
            throw std::runtime_error ("the audio data could not be read");

        for (size_t k = 0; k < channels.size(); ++k)
        {
            auto* out = audio.getWritePointer ((int) k, (int) start);
            // With four 24-bit channels a frame is 12 bytes, and channel 2 starts at byte 6 of
            // each.
            const auto* p = block.data() + channels[k] * bytesPerSample;
            for (int i = 0; i < count; ++i, p += frameBytes)
            {
                if (facts.isFloat)
                {
                    if (bytesPerSample == 4)
                    {
                        float v;
                        // Copied rather than cast, since p need not be aligned for a float.
                        std::memcpy (&v, p, 4);
                        out[i] = v;
                    }
                    else
                    {
                        double v;
                        std::memcpy (&v, p, 8);
                        out[i] = (float) v;
                    }
                    continue;
                }
                if (bytesPerSample == 1)
                {
                    // 8-bit WAV samples are unsigned around 128: 0 becomes -1.0 and 255 about
                    // 0.992.
                    out[i] = (float) ((int) p[0] - 128) / 128.0f;
                    continue;
                }
                // Left-aligned into 32 bits, then scaled: exact for 24 bits and fewer.
                juce::uint32 word = 0;
                // The top byte lands in the sign bit, so narrow samples need no sign extension.
                // For 24 bits the shifts are 8, 16 and 24: 0x400000 becomes 0x40000000, which
                // scales to 0.5.
                for (int b = 0; b < bytesPerSample; ++b)
                    word |= (juce::uint32) p[b] << (8 * (4 - bytesPerSample + b));
                out[i] = (float) ((double) (juce::int32) word / 2147483648.0);
            }
        }
    }
    return audio;
}

} // namespace crv::align
