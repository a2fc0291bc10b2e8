// corvane-align on damaged and lying audio files, built here byte by byte: wrong chunk sizes,
// truncated data, absurd channel counts and rates, lengths far beyond what the file holds.
// Each must end in a clear message, or be read as the audio it really holds; never a crash, a
// sanitizer report, or memory that follows the header instead of the file.

#include "AlignProgram.h"
#include "TempFolder.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>

using namespace crv;
using namespace crv::test;

namespace
{

/** Bytes of a file under construction. */
struct Bytes
{
    // Copies exactly four bytes, so shorter ids need their trailing space, as in "cue ".
    Bytes& text (const char* four) { data.append (four, 4); return *this; }
    // Only the low 16 bits are kept, which lets a test pass 65535 or 0xfffe as an int.
    Bytes& le16 (int v) { for (int i = 0; i < 2; ++i) data.push_back ((char) ((v >> (8 * i)) & 0xff)); return *this; }
    Bytes& le32 (juce::uint32 v) { for (int i = 0; i < 4; ++i) data.push_back ((char) ((v >> (8 * i)) & 0xff)); return *this; }
    Bytes& le64 (juce::uint64 v) { for (int i = 0; i < 8; ++i) data.push_back ((char) ((v >> (8 * i)) & 0xff)); return *this; }
    Bytes& be16 (int v) { for (int i = 1; i >= 0; --i) data.push_back ((char) ((v >> (8 * i)) & 0xff)); return *this; }
    Bytes& be32 (juce::uint32 v) { for (int i = 3; i >= 0; --i) data.push_back ((char) ((v >> (8 * i)) & 0xff)); return *this; }
    Bytes& raw (const std::string& bytes) { data += bytes; return *this; }

    /** An 80-bit extended float holding a whole positive number, as AIFF stores its rate. */
    Bytes& extended (juce::uint64 value, int exponentBias = 0)
    {
        // Finds the highest set bit, 13 for 16000. The value must not be 0, which has none.
        int e = 63;
        while (e > 0 && (value >> e) == 0)
            --e;
        // For 16000 this is 16383 + 13 = 0x400c. A bias added here multiplies the rate by that
        // power of two and leaves the mantissa alone.
        be16 (16383 + e + exponentBias);
        // Moves the highest set bit to bit 63, because this format stores the leading 1
        // explicitly: 16000 << 50 is 0xfa00000000000000.
        const juce::uint64 mantissa = value << (63 - e);
        for (int i = 7; i >= 0; --i)
            data.push_back ((char) ((mantissa >> (8 * i)) & 0xff));
        return *this;
    }

    std::string data;
};

/** 16-bit little- or big-endian PCM of a buffer, channel after channel within each frame. */
std::string pcm16 (const juce::AudioBuffer<float>& audio, bool bigEndian)
{
    std::string out;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            // Clamping first keeps the conversion within 16 bits. Full scale is 32767 on both
            // sides, so -1.0 becomes -32767 (0x8001), written 01 80 or, big-endian, 80 01.
            const auto v = (juce::int16) juce::roundToInt (juce::jlimit (-1.0f, 1.0f, audio.getSample (ch, i)) * 32767.0f);
            // Unsigned, so that the shift below brings in no copies of the sign bit.
            const auto u = (juce::uint16) v;
            out.push_back ((char) (bigEndian ? u >> 8 : u & 0xff));
            out.push_back ((char) (bigEndian ? u & 0xff : u >> 8));
        }
    return out;
}

// The defaults describe an honest mono 16-bit PCM file at 16 kHz; a test changes just the fields
// it wants to lie about. What is declared here does not alter how many bytes are written.
struct WavLayout
{
    int format = 1, channels = 1, bits = 16;
    juce::uint32 rate = 16000;
    int fmtSize = 16;                       // declared size of the fmt chunk (its payload is 16 bytes)
    std::optional<juce::uint32> dataSize;   // declared; the audio's own size unless set
    std::string before;                     // chunks between fmt and data
    std::string after;                      // chunks after the data
};

// Without extra chunks the audio starts at byte 44 (12 + 24 + 8), which the tests that cut files
// rely on. No padding is added, so the audio and the extra chunks must come with even lengths.
std::string wav (const WavLayout& layout, const std::string& audio)
{
    Bytes b;
    // Summed from the bytes really written, whatever fmtSize and dataSize declare: 96000 bytes of
    // audio give 36 + 96000 = 96036.
    b.text ("RIFF").le32 ((juce::uint32) (4 + 8 + 16 + layout.before.size() + 8 + audio.size() + layout.after.size())).text ("WAVE");
    // The derived fields follow the lie and may wrap: 65535 channels of 16 bits make 131070 bytes
    // a frame, of which the 16-bit field keeps 65534. With 12 bits the division rounds down to 1
    // byte.
    b.text ("fmt ").le32 ((juce::uint32) layout.fmtSize).le16 (layout.format).le16 (layout.channels).le32 (layout.rate)
     .le32 (layout.rate * (juce::uint32) (layout.channels * layout.bits / 8)).le16 (layout.channels * layout.bits / 8).le16 (layout.bits);
    b.raw (layout.before);
    b.text ("data").le32 (layout.dataSize.value_or ((juce::uint32) audio.size())).raw (audio).raw (layout.after);
    return b.data;
}

// As with the WAV layout, unset fields are filled in truthfully, so each test bends one part of
// the header.
struct AiffLayout
{
    int channels = 1;
    std::optional<juce::uint32> frames;     // declared; the audio's own frame count unless set
    int rateExponentBias = 0;               // added to the exponent of the 80-bit rate
    std::optional<juce::uint32> soundSize;  // declared size of the SSND chunk
    std::string before;                     // chunks before COMM
};

// The audio must be big-endian, and realFrames must be its length per channel, since it is not
// worked out from the bytes. Without extra chunks the audio starts at byte 54 (12 + 26 + 16).
std::string aiff (const AiffLayout& layout, const std::string& audio, int realFrames)
{
    Bytes b;
    b.text ("FORM").be32 ((juce::uint32) (4 + layout.before.size() + 8 + 18 + 8 + 8 + audio.size())).text ("AIFF").raw (layout.before);
    b.text ("COMM").be32 (18).be16 (layout.channels).be32 (layout.frames.value_or ((juce::uint32) realFrames)).be16 (16)
     .extended (16000, layout.rateExponentBias);
    b.text ("SSND").be32 (layout.soundSize.value_or ((juce::uint32) (8 + audio.size()))).be32 (0).be32 (0).raw (audio);
    return b.data;
}

// Opens the file anew with the framework's own readers, so the length does not come from the
// program under test. A file that is missing or cannot be read gives -1, which equals no frame
// count.
juce::int64 lengthOf (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    return reader != nullptr ? reader->lengthInSamples : -1;
}

} // namespace

// Gives each test its own folder: work holds the inputs, the report and the aligned copies,
// scratch is handed to the program. The primary recording is good in every run, so a failure comes
// from the target.
class HostileInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = makeUniqueTempFolder ("corvane-hostile-test");
        ASSERT_TRUE (root.isDirectory());
        ASSERT_TRUE (root.getChildFile ("work").createDirectory());
        ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());

        double rate = 0.0;
        const auto speech = readWav (testData ("speech/sense_and_sensibility_01_austen_64kb-0870.wav"), &rate);
        ASSERT_EQ (rate, 16000.0);
        // The copy below needs 8000 + 48000 = 56000 samples; these 64000 leave room.
        ASSERT_GE (speech.getNumSamples(), 16000 * 4);
        primary.setSize (1, frames);
        primary.copyFrom (0, 0, speech, 0, 8000, frames);
        // Made from the primary, so the two can be aligned and a target that is read properly ends
        // in status 0. The expected lengths count on it being frames samples long.
        target = delayed (primary, 12, 0.7f);
        writeWav (file ("primary.wav"), primary, 16000.0);
    }

    void TearDown() override { root.deleteRecursively(); }

    juce::File file (const juce::String& name) const { return root.getChildFile ("work").getChildFile (name); }

    /** What must hold for every file, however bad: a normal exit with no sanitizer report, and
        memory that follows the file (these files are at most 200 KB). */
    AlignRun alignTarget (const juce::String& name, const std::string& bytes)
    {
        // The name is relative to the work folder, where the program runs, and its extension
        // should suit the bytes.
        file (name).replaceWithData (bytes.data(), bytes.size());
        const auto run = AlignProgram (root.getChildFile ("scratch"))
                             .run ({ "--primary", "primary.wav", "--target", name, "--report", "r.json", "--quiet" },
                                   root.getChildFile ("work"));
        // Status 0 is success, 1 a target that failed with its error in the report, 2 a refusal on
        // the error output. Callers check which one fits their file.
        EXPECT_TRUE (run.status == 0 || run.status == 1 || run.status == 2) << "status " << run.status << "\n" << run.err;
        EXPECT_FALSE (run.err.contains ("Sanitizer")) << run.err;
        // UndefinedBehaviorSanitizer words its reports this way and by default lets the program go
        // on, so the exit status alone could miss one.
        EXPECT_FALSE (run.err.contains ("runtime error")) << run.err;
        // 1 GiB, far above what such small files need but well below the 4 GB that some headers
        // declare.
        EXPECT_LT (run.peakMemoryKb, 1024 * 1024) << "peak memory in KB";
        return run;
    }

    static constexpr int frames = 48000;   // 3 s at 16 kHz
    juce::File root;
    juce::AudioBuffer<float> primary, target;
};

// Each file must align with status 0, and the aligned copy must have as many frames as the bytes
// really hold, not as many as the header says.
TEST_F (HostileInput, FilesThatHoldLessThanTheyDeclareAreReadAsTheyAre)
{
    const auto audio = pcm16 (target, false);
    // RF64: sizes of -1 in the RIFF and data headers, the real ones in a ds64 chunk.
    auto rf64 = [] (const std::string& pcm)
    {
        Bytes b;
        b.text ("RF64").le32 (0xffffffffu).text ("WAVE");
        // Both sizes claim 2^62 bytes for 96000 bytes of audio. The number is still positive as a
        // signed 64-bit value, so it does not give itself away by its sign.
        b.text ("ds64").le32 (28).le64 (1ull << 62).le64 (1ull << 62).le64 (0).le32 (0);
        b.text ("fmt ").le32 (16).le16 (1).le16 (1).le32 (16000).le32 (32000).le16 (2).le16 (16);
        // All ones in the 32-bit size sends the reader to the ds64 chunk for the length.
        b.text ("data").le32 (0xffffffffu).raw (pcm);
        return b.data;
    };
    const auto aiffAudio = pcm16 (target, true);

    WavLayout fourGigabytes;
    fourGigabytes.dataSize = 0xfffffff0u;
    WavLayout stereoCutMidFrame;
    stereoCutMidFrame.channels = 2;
    juce::AudioBuffer<float> stereoTarget (2, frames);
    stereoTarget.copyFrom (0, 0, target, 0, 0, frames);
    stereoTarget.copyFrom (1, 0, target, 0, 0, frames);
    // Both channels carry the target, so a frame takes 4 bytes and the whole 192000. Cutting 3
    // bytes leaves 191997, which is 47999 whole frames and a torn one that must be dropped.
    const auto stereoAudio = pcm16 (stereoTarget, false);
    AiffLayout aiffLong;
    // Only the frame count in COMM lies here; the sound chunk still declares its true size.
    aiffLong.frames = 0x7fffffffu;

    const struct
    {
        const char* what;
        std::string bytes;
        // Whole frames left in the file: cutting 96000 bytes of mono audio in half leaves 48000
        // bytes, or 24000 frames.
        juce::int64 framesHeld;
    } cases[] = {
        { "a WAV whose data chunk declares 4 GB", wav (fourGigabytes, audio), frames },
        { "a WAV cut off in the middle of its data", wav ({}, audio).substr (0, 44 + audio.size() / 2), frames / 2 },
        { "a stereo WAV cut in the middle of a frame", wav (stereoCutMidFrame, stereoAudio).substr (0, 44 + stereoAudio.size() - 3), frames - 1 },
        { "an RF64 WAV whose data declares 2^62 bytes", rf64 (audio), frames },
        { "an AIFF declaring 2^31 - 1 frames", aiff (aiffLong, aiffAudio, frames), frames },
        { "an AIFF cut off in the middle of its sound data", aiff ({}, aiffAudio, frames).substr (0, 54 + aiffAudio.size() / 2), frames / 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The position in the table numbers the file, and the word AIFF in the description picks
        // its extension, so a new AIFF case must have that word in its text.
        const auto name = juce::String ("t") + juce::String (&c - cases) + (juce::String (c.what).contains ("AIFF") ? ".aiff" : ".wav");
        const auto run = alignTarget (name, c.bytes);
        ASSERT_EQ (run.status, 0) << run.err;
        // The aligned copy is a WAV named after the target without its extension, whatever format
        // the target had.
        EXPECT_EQ (lengthOf (file (name.upToLastOccurrenceOf (".", false, false) + ".aligned.wav")), c.framesHeld);
        file (name.upToLastOccurrenceOf (".", false, false) + ".aligned.wav").deleteFile();
    }
}

TEST_F (HostileInput, FlacDeclaringMoreSamplesThanItHoldsIsReadAsItIs)
{
    {
        juce::FlacAudioFormat flac;
        auto stream = std::make_unique<juce::FileOutputStream> (file ("honest.flac"));
        // The writer owns the stream only once it has been created, so the pointer is released
        // after the check; if creation fails, the stream is still freed here.
        std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (stream.get(), 16000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        // The writer must be destroyed at the end of this block, which finishes the FLAC stream,
        // before the file is loaded below.
        writer->writeFromAudioSampleBuffer (target, 0, frames);
    }
    juce::MemoryBlock honest;
    ASSERT_TRUE (file ("honest.flac").loadFileAsData (honest));
    std::string bytes ((const char*) honest.getData(), honest.getSize());
    // The offsets below count from this marker: 4 bytes, then a block header of 4, then the 34
    // bytes of STREAMINFO.
    ASSERT_EQ (bytes.substr (0, 4), "fLaC");

    // STREAMINFO's 36-bit sample count: the low 4 bits of byte 21 and bytes 22 to 25.
    auto lying = bytes;
    // The upper 4 bits of this byte belong to the sample size and must survive, hence the OR. The
    // count becomes 2^36 - 1, about 50 days at 16 kHz, against the 3 seconds held.
    lying[21] = (char) (lying[21] | 0x0f);
    for (int i = 22; i < 26; ++i)
        lying[(size_t) i] = (char) 0xff;

    const auto run = alignTarget ("lying.flac", lying);
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_EQ (lengthOf (file ("lying.aligned.wav")), frames);

    // Cut short: either a clear message or the frames that decode, never more.
    const auto cut = alignTarget ("cut.flac", bytes.substr (0, bytes.size() / 2));
    // A run that fails must name cut.flac in the report; a report left by the run before would not
    // match.
    if (cut.status == 0)
        EXPECT_LT (lengthOf (file ("cut.aligned.wav")), frames);
    else
        EXPECT_TRUE (juce::JSON::parse (file ("r.json").loadFileAsString())["targets"][0]["error"].toString().contains ("cut.flac"))
            << file ("r.json").loadFileAsString();

    // Garbage after a valid header.
    auto garbage = bytes.substr (0, 42);
    // The 42 bytes kept are the marker and STREAMINFO. The filler is the same on each run and
    // stays within 0 to 250, so the byte 0xff that begins every FLAC frame never occurs and no
    // frame can be found.
    for (int i = 0; i < 20000; ++i)
        garbage.push_back ((char) (i * 7919 % 251));
    const auto noise = alignTarget ("garbage.flac", garbage);
    EXPECT_NE (noise.status, 0);
}

// That the runs end at all shows the text was not parsed; finding the chunk in the aligned copy
// shows it was not simply dropped.
TEST_F (HostileInput, XmlChunksThatWouldHangTheFrameworksParserAreCopiedUnread)
{
    // The framework's XML parser never returns from this text: a run would never end.
    const std::string looping = "<BWFXML><" + std::string (11, '?') + ">" + std::string (10, '?');
    const auto audio = pcm16 (target, false);
    auto chunk = [] (const char* id, const std::string& body)
    {
        auto bytes = Bytes().text (id).le32 ((juce::uint32) body.size()).raw (body).data;
        // The text is 31 bytes long, so a zero byte is added that the declared size leaves out. It
        // is part of the chunk looked for later, so the copy must keep it too.
        return body.size() % 2 != 0 ? bytes + '\0' : bytes;
    };
    // Starts from an honest layout and applies one change, so that each case fits in a table row.
    auto layout = [] (std::function<void (WavLayout&)> change) { WavLayout s; change (s); return s; };
    // Takes whole chunks with their padding, since they are written as they come.
    auto rf64 = [&] (const std::string& before)
    {
        Bytes b;
        b.text ("RF64").le32 (0xffffffffu).text ("WAVE");
        b.text ("ds64").le32 (28).le64 (4 + 36 + 16 + before.size() + 8 + audio.size()).le64 (audio.size()).le64 (0).le32 (0);
        b.text ("fmt ").le32 (16).le16 (1).le16 (1).le32 (16000).le32 (32000).le16 (2).le16 (16);
        b.raw (before).text ("data").le32 (0xffffffffu).raw (audio);
        return b.data;
    };

    const struct
    {
        const char* what;
        std::string bytes;
        std::string kept;   // a chunk the aligned copy holds byte for byte
    } cases[] = {
        { "an iXML chunk before the data", wav (layout ([&] (WavLayout& s) { s.before = chunk ("iXML", looping); }), audio), chunk ("iXML", looping) },
        { "an axml chunk after the data", wav (layout ([&] (WavLayout& s) { s.after = chunk ("axml", looping); }), audio), chunk ("axml", looping) },
        { "both in an RF64 file", rf64 (chunk ("axml", looping) + chunk ("iXML", looping)), chunk ("iXML", looping) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto name = juce::String ("x") + juce::String (&c - cases) + ".wav";
        const auto run = alignTarget (name, c.bytes);
        ASSERT_EQ (run.status, 0) << run.err;
        juce::MemoryBlock aligned;
        ASSERT_TRUE (file (name.upToLastOccurrenceOf (".", false, false) + ".aligned.wav").loadFileAsData (aligned));
        // Built with an explicit length because the file is full of zero bytes. The search does
        // not care where in the copy the chunk lies.
        EXPECT_NE (std::string (static_cast<const char*> (aligned.getData()), aligned.getSize()).find (c.kept), std::string::npos) << "the chunk was not copied";
    }

    // The fuzzer's finding itself: 183 bytes and no audio.
    juce::MemoryBlock found;
    ASSERT_TRUE (testData ("hostile/ixml-hang.wav").loadFileAsData (found));
    const auto run = alignTarget ("found.wav", std::string (static_cast<const char*> (found.getData()), found.getSize()));
    // Getting as far as the complaint about missing audio means the XML did not hold the run up.
    EXPECT_EQ (run.status, 2) << run.err;
    EXPECT_TRUE (run.err.contains ("found.wav: the file holds no audio")) << run.err;
}

TEST_F (HostileInput, ImpossibleFormatsAreRefusedWithAMessage)
{
    const auto audio = pcm16 (target, false);
    auto layout = [] (std::function<void (WavLayout&)> change) { WavLayout s; change (s); return s; };
    std::string nanAudio (8 * 4, '\0');
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Copies the bit pattern as it lies in memory, which is the WAV byte order on a little-endian
    // machine.
    for (int i = 0; i < 8; ++i)
        std::memcpy (&nanAudio[(size_t) i * 4], &nan, 4);

    AiffLayout noChannels;
    noChannels.channels = 0;
    AiffLayout thousandChannels;
    thousandChannels.channels = 1000;
    AiffLayout hugeRate;
    // The rate becomes 16000 * 2^4000, far beyond the largest double, which is just under 2^1024.
    hugeRate.rateExponentBias = 4000;
    AiffLayout soundBeyondTheFile;
    soundBeyondTheFile.soundSize = 0xfffffff0u;
    // The framework's reader would read 65535 entries past these chunks, six metadata values each.
    AiffLayout manyMarkers;
    // The chunk is 2 bytes long, room for the count and not one marker.
    manyMarkers.before = Bytes().text ("MARK").be32 (2).be16 (0xffff).data;
    AiffLayout manyComments;
    // The 10 bytes are the count and one empty comment (2 + 4 + 2 + 2), while the count says two.
    manyComments.before = Bytes().text ("COMT").be32 (10).be16 (2).be32 (0).be16 (0).be16 (0).data;

    const struct
    {
        const char* what;
        juce::String name;
        // Several chunks here are a bare header with no body, so what follows falls inside the
        // size they claim. The bext case needs more than the 96008 bytes that come after its
        // header, and 100000 is enough.
        std::string bytes;
        int status;
        const char* message;   // in the error output (status 2) or the target's error (status 1)
    } cases[] = {
        { "65535 channels", "c.wav", wav (layout ([] (WavLayout& s) { s.channels = 65535; }), audio), 2, "65535 channels; at most 128 tracks" },
        { "a rate of 2^31 - 1", "r.wav", wav (layout ([] (WavLayout& s) { s.rate = 0x7fffffffu; }), audio), 2, "is outside 8000 to 384000 Hz" },
        { "a rate of 2^32 - 1, negative as read", "m.wav", wav (layout ([] (WavLayout& s) { s.rate = 0xffffffffu; }), audio), 2,
          "cannot be read as a WAV, AIFF or FLAC file" },
        { "a rate of 0", "z.wav", wav (layout ([] (WavLayout& s) { s.rate = 0; }), audio), 2, "cannot be read as a WAV, AIFF or FLAC file" },
        { "12-bit samples", "b.wav", wav (layout ([] (WavLayout& s) { s.bits = 12; }), audio), 2, "12-bit samples cannot be read" },
        { "a fmt chunk declaring 100 bytes", "f.wav", wav (layout ([] (WavLayout& s) { s.fmtSize = 100; }), audio), 2, "" },
        { "a chunk of 4 GB before the data", "j.wav",
          wav (layout ([] (WavLayout& s) { s.before = Bytes().text ("JUNK").le32 (0xfffffff0u).data; }), audio), 2, "" },
        // The framework's reader would allocate these by their declared size, up to 4 GiB.
        { "a cue chunk of 4 GB", "q.wav", wav (layout ([] (WavLayout& s) { s.before = Bytes().text ("cue ").le32 (0xfffffff0u).data; }), audio), 2,
          "its 'cue ' chunk declares more bytes than the file holds" },
        { "an INST chunk of 4 GB, in capitals", "u.wav", wav (layout ([] (WavLayout& s) { s.before = Bytes().text ("INST").le32 (0xff000034u).data; }), audio), 2,
          "its 'INST' chunk declares more bytes than the file holds" },
        { "a bext chunk longer than the file", "k.wav", wav (layout ([] (WavLayout& s) { s.before = Bytes().text ("bext").le32 (100000).data; }), audio), 2,
          "its 'bext' chunk declares more bytes than the file holds" },
        { "an iXML chunk that is not UTF-8", "i.wav",
          wav (layout ([] (WavLayout& s) { s.before = Bytes().text ("iXML").le32 (10).raw (std::string ("<A>\xff\xfe\xfd</A>", 10)).data; }), audio), 2,
          "its 'iXML' chunk is not UTF-8 text" },
        { "an iXML chunk cut short by the file's end, and not UTF-8 as far as it goes", "l.wav",
          wav (layout ([] (WavLayout& s) { s.after = Bytes().text ("iXML").le32 (40).raw (std::string ("<A>\xff\xfe\xfd</A>", 10)).data; }), audio), 2,
          "its 'iXML' chunk is not UTF-8 text" },
        // The framework names the channels beyond its mask past the last speaker type it has.
        { "an extensible WAV of 200 channels without a channel mask", "w.wav",
          wav (layout ([] (WavLayout& s) { s.format = 0xfffe; s.channels = 200; s.fmtSize = 40;
                                       // These 24 bytes (2 + 2 + 4 + 16) are no chunk of their
                                       // own: with fmtSize at 40 they complete the fmt chunk as
                                       // its extensible part, after the 16 bytes that are always
                                       // written.
                                       s.before = Bytes().le16 (22).le16 (16).le32 (0).raw (std::string (16, '\0')).data; }), audio), 2,
          "200 channels; only mono and stereo" },
        { "no data at all", "e.wav", wav ({}, {}), 2, "the file holds no audio" },
        { "a data chunk beyond the end", "d.wav", wav (layout ([] (WavLayout& s) { s.dataSize = 1000; }), {}), 2, "the file holds no audio" },
        { "NaN samples in a float WAV", "n.wav", wav (layout ([] (WavLayout& s) { s.format = 3; s.bits = 32; }), nanAudio), 1,
          "holds samples that are not finite numbers" },
        { "an AIFF with no channels", "c.aiff", aiff (noChannels, pcm16 (target, true), frames), 2, "" },
        { "an AIFF with 1000 channels", "t.aiff", aiff (thousandChannels, pcm16 (target, true), frames), 2, "" },
        { "an AIFF rate beyond any number", "h.aiff", aiff (hugeRate, pcm16 (target, true), frames), 2, "" },
        { "an AIFF MARK chunk counting more markers than it holds", "k.aiff", aiff (manyMarkers, pcm16 (target, true), frames), 2,
          "its 'MARK' chunk declares more entries than it holds" },
        { "an AIFF COMT chunk counting more comments than it holds", "o.aiff", aiff (manyComments, pcm16 (target, true), frames), 2,
          "its 'COMT' chunk declares more entries than it holds" },
        { "an AIFF sound chunk of 4 GB", "s.aiff", aiff (soundBeyondTheFile, pcm16 (target, true), frames), 0, "" },
        { "not audio", "x.wav", std::string ("RIFF\x10\0\0\0WAVEfmt ", 16), 2, "cannot be read as a WAV, AIFF or FLAC file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = alignTarget (c.name, c.bytes);
        if (c.status == 0)
        {
            // Read as the audio it holds, or refused: either is sound, as long as it is clear.
            EXPECT_TRUE (run.status == 0 || run.err.contains (c.name)) << run.err;
            continue;
        }

        EXPECT_EQ (run.status, c.status) << run.err;
        if (c.status == 2)
        {
            // The message must open the error output, so nothing may be printed ahead of it.
            EXPECT_TRUE (run.err.startsWith ("corvane-align: ")) << run.err;
            EXPECT_TRUE (run.err.contains (c.name)) << run.err;
            EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        }
        else
        {
            // With status 1 the run went on to write its report, so the reason is looked up there,
            // under the only target given.
            const auto error = juce::JSON::parse (file ("r.json").loadFileAsString())["targets"][0]["error"].toString();
            EXPECT_TRUE (error.contains (c.name) && error.contains (c.message)) << error;
        }
    }
}
