#include "HiddenChunkStream.h"

#include <algorithm>
#include <cstring>

namespace crv::align
{

HiddenChunkStream::HiddenChunkStream (const juce::File& file) : juce::FileInputStream (file)
{
    if (openedOk())
    {
        char form[4] = {};
        juce::FileInputStream::read (form, 4);
        setPosition (0);
        if (std::memcmp (form, "FORM", 4) == 0)
            findAiffChunks();
        else
            findWavChunks();
        setPosition (0);
    }
}

void HiddenChunkStream::findWavChunks()
{
    // The framework's WAV reader, step by step: its chunk lengths, its end of the walk (the RIFF
    // size, or for RF64 the ds64's), the data chunk's RF64 length, and its stop at an unknown
    // chunk of no length. A short read counts as zeros, as its readInt does.
    auto readId = [this] (char (&id)[4]) { std::memset (id, 0, 4); juce::FileInputStream::read (id, 4); };
    auto readU32 = [this]
    {
        juce::uint8 b[4] = {};
        juce::FileInputStream::read (b, 4);
        return juce::ByteOrder::littleEndianInt (b);
    };
    auto readI64 = [this]
    {
        juce::uint8 b[8] = {};
        juce::FileInputStream::read (b, 8);
        return (juce::int64) juce::ByteOrder::littleEndianInt64 (b);
    };
    auto is = [] (const char (&id)[4], const char* name) { return std::memcmp (id, name, 4) == 0; };

    char id[4];
    readId (id);
    const bool rf64 = is (id, "RF64");
    juce::uint64 end = 0;
    if (rf64)
        readU32();
    else if (is (id, "RIFF"))
        end = (juce::uint64) readU32() + 8;
    else
        return;

    readId (id);
    if (! is (id, "WAVE"))
        return;

    juce::int64 dataLength = 0;
    if (rf64)
    {
        readId (id);
        if (! is (id, "ds64"))
            return;
        const auto length = readU32();
        if (length < 28)
            return;
        const auto chunkEnd = getPosition() + length + (length & 1);
        end = (juce::uint64) readI64() + 8;
        dataLength = readI64();
        setPosition (chunkEnd);
    }

    shownName = "acid";
    static const char* const known[] = { "fmt ", "data", "bext", "smpl", "inst", "cue ", "axml", "iXML", "LIST", "acid", "Trkn" };
    const auto total = getTotalLength();
    while ((juce::uint64) getPosition() < end && getPosition() < total)
    {
        const auto at = getPosition();
        readId (id);
        const auto length = readU32();
        auto chunkEnd = getPosition() + length + (length & 1);

        if (is (id, "iXML") || is (id, "axml"))
            hidden.push_back (at);
        if (rf64 && is (id, "data") && dataLength > 0)
            chunkEnd = getPosition() + std::min (dataLength, total) + (dataLength & 1);   // beyond the end either way

        const bool isKnown = std::any_of (std::begin (known), std::end (known), [&] (const char* name) { return is (id, name); });
        if (! isKnown && chunkEnd <= getPosition())
            break;
        setPosition (chunkEnd);
    }
}

void HiddenChunkStream::findAiffChunks()
{
    // The framework's AIFF reader: a signed FORM length, and chunks padded to an even length.
    // It stops earlier in some cases (a bad FVER, an unknown chunk after the audio); going on
    // only changes names it never reads.
    juce::uint8 b[4] = {};
    setPosition (4);
    juce::FileInputStream::read (b, 4);
    const juce::int64 end = 8 + (juce::int64) (juce::int32) juce::ByteOrder::bigEndianInt (b);
    setPosition (12);

    shownName = "basc";
    const auto total = getTotalLength();
    while (getPosition() < end && getPosition() < total)
    {
        const auto at = getPosition();
        char id[4] = {};
        juce::FileInputStream::read (id, 4);
        std::memset (b, 0, 4);
        juce::FileInputStream::read (b, 4);
        const auto chunkEnd = getPosition() + juce::ByteOrder::bigEndianInt (b);
        if (std::memcmp (id, "cate", 4) == 0)
            hidden.push_back (at);
        setPosition (chunkEnd + (chunkEnd & 1));
    }
}

int HiddenChunkStream::read (void* destination, int bytes)
{
    const auto from = getPosition();
    const int got = juce::FileInputStream::read (destination, bytes);
    if (got <= 0 || hidden.empty())
        return got;

    // The names that overlap what was read, even in part.
    auto* out = static_cast<char*> (destination);
    for (auto it = std::lower_bound (hidden.begin(), hidden.end(), from - 3); it != hidden.end() && *it < from + got; ++it)
        for (int k = 0; k < 4; ++k)
            if (const auto byte = *it + k; byte >= from && byte < from + got)
                out[byte - from] = shownName[k];
    return got;
}

} // namespace crv::align
