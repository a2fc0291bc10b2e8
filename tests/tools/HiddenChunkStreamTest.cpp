// The stream corvane-align gives the framework's readers: they must find the same audio through
// it, and never parse a WAV file's iXML or axml chunk or an AIFF file's cate chunk, wherever the
// chunk lies. The same files read straight from disk show that the readers would parse each.

#include "HiddenChunkStream.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// Shifts out the low byte first, so 16000 (0x3e80) in 4 bytes becomes 80 3e 00 00. Bits beyond the
// asked width are dropped.
std::string le (juce::uint64 value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
    return out;
}

// The id must hold four characters. The size field counts the body alone: an odd body gets a zero
// byte after it that the size leaves out, so 51 bytes of iXML are declared as 51 and written as
// 52.
std::string chunk (const char* id, const std::string& body)
{
    return std::string (id, 4) + le (body.size(), 4) + body + (body.size() % 2 != 0 ? std::string (1, '\0') : std::string());
}

const std::string ixml = "<BWFXML><IXML_VERSION>1.61</IXML_VERSION></BWFXML>";
const std::string axml = "<ebucore:ebuCoreMain><ebucore:coreMetadata><ebucore:identifier><dc:identifier>ISRC:GB1234567890"
                         "</dc:identifier></ebucore:identifier></ebucore:coreMetadata></ebucore:ebuCoreMain>";
const std::string fmt = chunk ("fmt ", le (1, 2) + le (1, 2) + le (16000, 4) + le (32000, 4) + le (2, 2) + le (16, 2));
// 300 samples of 0x0101, which read the same in either byte order, so the WAV and AIFF files can
// share them.
const std::string audio (2 * 300, '\x01');

std::string be (juce::uint64 value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
    return out;
}

/** A mono 16-bit AIFF at 16 kHz of the same audio, with extra chunks before and after it. */
std::string aiff (const std::string& before, const std::string& after)
{
    // The 18 bytes are 2 + 4 + 2 + 10. The rate is an 80-bit float: exponent 0x400c is 16383 + 13
    // and mantissa 0xfa is 250 / 128 = 1.953125, which times 2^13 gives 16000.
    const auto comm = std::string ("COMM") + be (18, 4) + be (1, 2) + be (audio.size() / 2, 4) + be (16, 2)
                      + be (0x400c, 2) + be (0xfa00000000000000ull, 8);
    // The extra 8 bytes are the offset and block size fields, both zero, that stand ahead of the
    // samples.
    const auto ssnd = std::string ("SSND") + be (8 + audio.size(), 4) + be (0, 4) + be (0, 4) + audio;
    const auto chunks = before + comm + ssnd + after;
    return "FORM" + be (4 + chunks.size(), 4) + "AIFF" + chunks;
}

std::string cate (const std::string& tag)
{
    // The tag may be at most 50 characters, or the unsigned subtraction wraps. The body then comes
    // to 54 bytes, which is even and needs no padding.
    const auto body = std::string (4, '\0') + tag + std::string (50 - tag.size(), '\0');
    return "cate" + be (body.size(), 4) + body;
}

std::string riff (const std::string& chunks)
{
    return "RIFF" + le (4 + chunks.size(), 4) + "WAVE" + chunks;
}

std::string rf64 (const std::string& chunks)
{
    // The ds64 chunk takes 36 bytes: a header of 8 and a payload of 8 + 8 + 8 + 4. Its second
    // number is the size that a data header of all ones leaves open.
    const auto ds64 = chunk ("ds64", le (4 + 36 + chunks.size(), 8) + le (audio.size(), 8) + le (0, 8) + le (0, 4));
    return "RF64" + le (0xffffffffu, 4) + "WAVE" + ds64 + chunks;
}

struct Read
{
    // Stays -1 when no format accepts the stream.
    juce::int64 length = -1;
    juce::StringPairArray metadata;
};

Read readThrough (juce::InputStream* stream)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // The reader takes the stream over, so callers pass a new one and never delete it.
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::unique_ptr<juce::InputStream> (stream)));
    Read read;
    if (reader != nullptr)
    {
        read.length = reader->lengthInSamples;
        read.metadata = reader->metadataValues;
    }
    return read;
}

} // namespace

TEST (HiddenChunkStream, TheReadersFindTheAudioAndNeverTheChunksTheyCannotTake)
{
    const auto dataChunk = chunk ("data", audio);
    const auto rf64Data = std::string ("data") + le (0xffffffffu, 4) + audio;
    const struct
    {
        const char* what;
        std::string bytes;
        const char* parsedKey;   // what the reader takes from the XML when it parses it
    } cases[] = {
        { "iXML before the data", riff (fmt + chunk ("iXML", ixml) + dataChunk), "IXML_VERSION" },
        { "iXML after the data", riff (fmt + dataChunk + chunk ("iXML", ixml)), "IXML_VERSION" },
        { "axml after an empty bext chunk", riff (fmt + chunk ("bext", "") + chunk ("axml", axml) + dataChunk), "ISRC" },
        { "an odd-sized iXML, then axml", riff (fmt + chunk ("iXML", ixml + " ") + chunk ("axml", axml) + dataChunk), "ISRC" },
        { "iXML after RF64 data", rf64 (fmt + rf64Data + chunk ("iXML", ixml)), "IXML_VERSION" },
        { "axml in RF64 before the data", rf64 (fmt + chunk ("axml", axml) + rf64Data), "ISRC" },
        { "an AIFF cate chunk before the audio", aiff (cate ("Rock/Blues"), ""), "apple tag" },
        { "an AIFF cate chunk after the audio", aiff ("", cate ("Jazz")), "apple tag" },
    };

    char pattern[] = "/tmp/corvane-xml-hiding-test-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so the pattern must be a writable array.
    ASSERT_NE (::mkdtemp (pattern), nullptr);
    const juce::File folder (pattern);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = folder.getChildFile (c.bytes.rfind ("FORM", 0) == 0 ? "take.aiff" : "take.wav");
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));

        const auto plain = readThrough (new juce::FileInputStream (file));
        // Without this check a misspelt key, or a chunk the reader ignores anyway, would let the
        // last expectation pass while proving nothing.
        ASSERT_TRUE (plain.metadata.containsKey (c.parsedKey)) << "the reader would not parse this file's XML";
        const auto hidden = readThrough (new crv::align::HiddenChunkStream (file));
        EXPECT_EQ (hidden.length, plain.length);
        // 600 bytes make 300 samples; this catches both readings being wrong in the same way.
        EXPECT_EQ (hidden.length, (juce::int64) audio.size() / 2);
        EXPECT_FALSE (hidden.metadata.containsKey (c.parsedKey)) << hidden.metadata.getDescription();
    }
    folder.deleteRecursively();
}
