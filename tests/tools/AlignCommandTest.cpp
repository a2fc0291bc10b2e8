// corvane-align end to end: the built program on real and generated files in a temporary folder.

#include "AlignProgram.h"
#include "HeadlessChromium.h"
#include "DialogueScene.h"
#include "TempFolder.h"
#include "TestAudio.h"

#include <juce_graphics/juce_graphics.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

using namespace crv;
using namespace crv::test;

namespace
{
    // Read speech, 7.1 s at 16 kHz.
    const char* const speechFile = "speech/sense_and_sensibility_01_austen_64kb-0870.wav";

    // Left is mono unchanged and right is the same signal times rightGain, so the two channels
    // stay in time and differ only in level. With mono at -0.5 of the speech and rightGain 0.8,
    // the right channel holds the speech at -0.4.
    juce::AudioBuffer<float> stereo (const juce::AudioBuffer<float>& mono, float rightGain)
    {
        juce::AudioBuffer<float> out (2, mono.getNumSamples());
        out.copyFrom (0, 0, mono, 0, 0, mono.getNumSamples());
        out.copyFrom (1, 0, mono, 0, 0, mono.getNumSamples());
        out.applyGain (1, 0, mono.getNumSamples(), rightGain);
        return out;
    }

    juce::AudioBuffer<float> excerpt (const juce::AudioBuffer<float>& source, int start, int length)
    {
        juce::AudioBuffer<float> out (source.getNumChannels(), length);
        for (int ch = 0; ch < source.getNumChannels(); ++ch)
            out.copyFrom (ch, 0, source, ch, start, length);
        return out;
    }

    /** Normalised correlation of a against b shifted by lag samples. */
    double correlation (const float* a, const float* b, int length, int lag)
    {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        // The bounds keep both i and i + lag inside 0 to length - 1. With length 100, lag 24 runs
        // i from 0 to 75 and reads b from 24 to 99; lag -24 runs i from 24 to 99 and reads b from
        // 0 to 75.
        for (int i = std::max (0, -lag); i < std::min (length, length - lag); ++i)
        {
            ab += (double) a[i] * b[i + lag];
            aa += (double) a[i] * a[i];
            bb += (double) b[i + lag] * b[i + lag];
        }
        // Dividing by both energies takes the level out: a copy at half gain still gives 1 and an
        // inverted one -1. The floor of 1e-30 makes silence give 0 instead of a division by zero.
        return ab / std::sqrt (std::max (aa * bb, 1e-30));
    }

    // Takes the second entry of each of the target's points, a delay in seconds, and returns the
    // median, so a few stray points do not move the result. Without points it returns NaN, which
    // makes EXPECT_NEAR fail.
    double medianDelay (const juce::var& target)
    {
        std::vector<double> delays;
        if (auto* points = target["points"].getArray())
            for (const auto& p : *points)
                delays.push_back ((double) p[1]);
        if (delays.empty())
            return std::nan ("");
        // nth_element puts the middle element in its sorted place, which is all that is read. For
        // an even count this is the upper of the two middle values: with 4 delays, index 2.
        std::nth_element (delays.begin(), delays.begin() + (long) delays.size() / 2, delays.end());
        return delays[delays.size() / 2];
    }

    /** The first line of text that starts with start, or an empty string. */
    juce::String lineStarting (const juce::String& text, const juce::String& start)
    {
        juce::StringArray lines;
        lines.addLines (text);
        for (const auto& line : lines)
            if (line.startsWith (start))
                return line;
        return {};
    }

    // Lists everything below folder, subfolders and their contents included, as relative paths.
    // Tests compare such lists from before and after a run, which shows new or vanished entries
    // but not changed contents.
    juce::StringArray fileNames (const juce::File& folder)
    {
        juce::StringArray names;
        // Hidden files count: a leftover temporary would be one.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getRelativePathFrom (folder));
        // A directory is read in no fixed order, so only sorted lists can be compared. The sort is
        // case-sensitive, and the lists written out in the tests have to follow that order too.
        names.sort (false);
        return names;
    }

    struct AudioInfo
    {
        int channels = 0, bits = 0;
        bool floating = false;
        double rate = 0.0;
        juce::int64 length = 0;
    };

    AudioInfo audioInfo (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        // A file that JUCE cannot open gives the all-zero default, so the caller's checks fail
        // with a plain mismatch instead of a crash.
        if (reader == nullptr)
            return {};
        return { (int) reader->numChannels, (int) reader->bitsPerSample, reader->usesFloatingPointData,
                 reader->sampleRate, reader->lengthInSamples };
    }

    /** The chunks of a RIFF file in order, read straight from its bytes: id and contents. */
    std::vector<std::pair<std::string, juce::MemoryBlock>> riffChunks (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        const auto* b = static_cast<const juce::uint8*> (bytes.getData());
        std::vector<std::pair<std::string, juce::MemoryBlock>> chunks;
        // The smallest header is 12 bytes: "RIFF", a 32-bit size and "WAVE". Anything else gives
        // no chunks, and the caller's lookups then fail.
        if (bytes.getSize() < 12 || std::memcmp (b, "RIFF", 4) != 0 || std::memcmp (b + 8, "WAVE", 4) != 0)
            return chunks;
        // The RIFF size counts what follows its own field, so the first 8 bytes are left out: a
        // file of 1000 bytes says 992.
        EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (b + 4), bytes.getSize() - 8) << "RIFF size";
        for (size_t at = 12; at + 8 <= bytes.getSize();)
        {
            const size_t size = juce::ByteOrder::littleEndianInt (b + at + 4);
            EXPECT_LE (at + 8 + size, bytes.getSize()) << "chunk past the end";
            // The length is cut to the bytes left, so a size that is too large is reported above
            // and still not read past the end.
            chunks.emplace_back (std::string ((const char*) b + at, 4), juce::MemoryBlock (b + at + 8, std::min (size, bytes.getSize() - at - 8)));
            // Chunks start at even offsets, and the padding byte after an odd one is not part of
            // its size. The bext chunk of 651 bytes made below therefore takes 8 + 651 + 1 = 660
            // bytes.
            at += 8 + size + (size & 1);
        }
        return chunks;
    }

    // Returns the first chunk with that id, or an empty block when there is none; compared with a
    // chunk that has contents, the empty block fails the test.
    juce::MemoryBlock chunkOf (const std::vector<std::pair<std::string, juce::MemoryBlock>>& chunks, const std::string& id)
    {
        for (const auto& [name, data] : chunks)
            if (name == id)
                return data;
        return {};
    }

    /** A Broadcast WAV file as a location recorder writes it, byte by byte: 16-bit PCM with a
        bext chunk (time reference in its 64-bit field, a UMID, loudness fields, coding history),
        an iXML chunk and a LIST/INFO chunk before the data. Returns those three chunks. */
    std::vector<std::pair<std::string, juce::MemoryBlock>> writeBroadcastWav (const juce::File& file, const juce::AudioBuffer<float>& mono,
                                                                               int rate, juce::uint64 timeReference)
    {
        juce::MemoryOutputStream bext;
        // Writes text into a field of exactly size bytes: longer text is cut, shorter text is
        // filled up with zeros. A text as long as its field leaves no terminating zero.
        auto fixed = [&bext] (const char* text, size_t size)
        {
            std::vector<char> field (size, 0);
            std::memcpy (field.data(), text, std::min (size, std::strlen (text)));
            bext.write (field.data(), size);
        };
        fixed ("Scene 12 take 3, lav Anna", 256);
        fixed ("LocationRecorder", 32);
        fixed ("USID-0000000012", 32);
        fixed ("2026-12-14", 10);
        fixed ("09:41:07", 8);
        // Written as one little-endian 64-bit value, which puts the low 32 bits first. For
        // 0x123456789 the low half is 0x23456789 and the high half 1.
        bext.writeInt64 ((juce::int64) timeReference);
        bext.writeShort (2);                                         // version
        for (int i = 0; i < 64; ++i)
            bext.writeByte ((char) (i * 3 + 1));                     // UMID
        for (short loudness : { -2300, 700, -100, -150, -2400 })
            bext.writeShort (loudness);
        fixed ("", 180);
        // The fields above add up to 602 bytes, so with these 49 the chunk has 651. The text
        // itself is 46 characters long and gets three zeros.
        fixed ("A=PCM,F=16000,W=16,M=mono,T=LocationRecorder\r\n", 49);  // odd size: a padding byte follows

        const juce::String ixml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>1.61</IXML_VERSION>"
                                  "<PROJECT>Corvane Street</PROJECT><SCENE>12</SCENE><TAKE>3</TAKE>"
                                  "<TRACK_LIST><TRACK_COUNT>1</TRACK_COUNT><TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX>"
                                  "<NAME>Anna lav</NAME></TRACK></TRACK_LIST></BWFXML>";
        juce::MemoryOutputStream list;
        list.write ("INFO", 4);
        list.write ("IART", 4);
        // The size covers the name with its two zeros, 6 bytes, so no padding is needed and the
        // LIST contents come to 4 + 4 + 4 + 6 = 18 bytes.
        list.writeInt (6);
        list.write ("Anna\0\0", 6);

        juce::MemoryOutputStream fmt;
        fmt.writeShort (1);
        fmt.writeShort (1);
        fmt.writeInt (rate);
        // A mono 16-bit frame has 2 bytes, so 16000 Hz gives 32000 bytes per second; the 2 written
        // next is that frame size.
        fmt.writeInt (rate * 2);
        fmt.writeShort (2);
        fmt.writeShort (16);

        juce::MemoryOutputStream data;
        // Limiting comes before the cast to short, which would otherwise wrap: a sample of 1.0
        // becomes 32767, and one of 1.2, which scales to 39320, is held at 32767 as well.
        for (int i = 0; i < mono.getNumSamples(); ++i)
            data.writeShort ((short) juce::jlimit (-32768, 32767, juce::roundToInt (mono.getSample (0, i) * 32767.0f)));

        // The order matters twice: the three metadata chunks precede the data, and the return
        // statement picks them by index 1 to 3.
        std::vector<std::pair<std::string, juce::MemoryBlock>> chunks {
            { "fmt ", fmt.getMemoryBlock() }, { "bext", bext.getMemoryBlock() },
            { "iXML", juce::MemoryBlock (ixml.toRawUTF8(), ixml.getNumBytesAsUTF8()) },
            { "LIST", list.getMemoryBlock() }, { "data", data.getMemoryBlock() } };

        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        for (const auto& [id, bytes] : chunks)
        {
            body.write (id.data(), 4);
            // The size written is the true one. The padding byte after an odd chunk is left out of
            // it but does count in the RIFF size, which is taken from the finished body.
            body.writeInt ((int) bytes.getSize());
            body.write (bytes.getData(), bytes.getSize());
            if ((bytes.getSize() & 1) != 0)
                body.writeByte (0);
        }
        juce::FileOutputStream out (file);
        // JUCE opens an existing file for appending, so the position is reset and the old contents
        // are cut off before writing.
        out.setPosition (0);
        out.truncate();
        out.write ("RIFF", 4);
        out.writeInt ((int) body.getDataSize());
        out.write (body.getData(), body.getDataSize());

        return { chunks[1], chunks[2], chunks[3] };
    }

    void writeWith (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        // The writer takes over the stream only when it is created. Until the check has passed the
        // unique_ptr still owns it, so a refused format leaks nothing, and the release after the
        // check avoids deleting it twice.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, (unsigned) audio.getNumChannels(), bits, {}, 0));
        ASSERT_NE (writer, nullptr) << file.getFullPathName();
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
}

class AlignCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = makeUniqueTempFolder ("corvane-align-test");
        ASSERT_TRUE (root.isDirectory());
        ASSERT_TRUE (work().createDirectory());
        ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());
        speech = readWav (testData (speechFile), &speechRate);
        ASSERT_GT (speech.getNumSamples(), 0);
    }

    void TearDown() override { root.deleteRecursively(); }

    juce::File work() const { return root.getChildFile ("work"); }
    juce::File file (const juce::String& name) const { return work().getChildFile (name); }

    // errorStream chooses what the program's standard error is connected to. onErrorLine gets
    // lines of it together with the process id, which lets a test signal the program while it
    // runs.
    AlignRun align (const juce::StringArray& arguments, ErrorStream errorStream = ErrorStream::file,
                    std::function<void (const juce::String&, pid_t)> onErrorLine = {}) const
    {
        return AlignProgram (root.getChildFile ("scratch")).run (arguments, work(), errorStream, std::move (onErrorLine));
    }

    // Uses EXPECT because a function that returns a value cannot use ASSERT; bad JSON is reported
    // with its text and the test goes on.
    static juce::var parse (const juce::String& json)
    {
        juce::var value;
        const auto result = juce::JSON::parse (json, value);
        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage() << "\n" << json;
        return value;
    }

    /** The primary (the speech) and, per name, a target: the speech later by delaySamples. */
    void writeSpeechPair (const juce::String& primary, const juce::String& target, int delaySamples, float gain)
    {
        // A gain below zero also inverts the target. At 16 kHz a delay of 12 samples is 0.75 ms.
        writeWav (file (primary), speech, speechRate);
        writeWav (file (target), delayed (speech, delaySamples, gain), speechRate);
    }

    juce::File root;
    juce::AudioBuffer<float> speech;
    double speechRate = 0.0;
};

TEST_F (AlignCommand, AlignsADelayedInvertedStereoCopyAndReportsIt)
{
    constexpr int delay = 24; // 1.5 ms at 16 kHz
    writeWav (file ("boom.wav"), speech, speechRate);
    writeWav (file ("lav.wav"), stereo (delayed (speech, delay, -0.5f), 0.8f), speechRate);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--out", "aligned", "--report", "report.json" });
    ASSERT_EQ (run.status, 0) << run.err;

    const auto output = file ("aligned/lav.aligned.wav");
    const auto info = audioInfo (output);
    EXPECT_EQ (info.channels, 2);
    EXPECT_EQ (info.rate, speechRate);
    EXPECT_EQ (info.length, (juce::int64) speech.getNumSamples());
    EXPECT_EQ (info.bits, 32);
    EXPECT_TRUE (info.floating);

    const auto report = parse (file ("report.json").loadFileAsString());
    ASSERT_EQ (report["targets"].size(), 1);
    const auto target = report["targets"][0];
    EXPECT_EQ (target["file"].toString(), file ("lav.wav").getFullPathName());
    EXPECT_EQ (target["output"].toString(), output.getFullPathName());
    EXPECT_TRUE (target["error"].isVoid());
    EXPECT_EQ ((int) target["sign"], -1);
    EXPECT_GE ((double) target["confidence"], 65.0);
    EXPECT_EQ (target["accepted_by"].toString(), "confidence");
    EXPECT_GT ((double) target["coverage"], 0.0);
    EXPECT_NEAR (medianDelay (target), delay / speechRate, 0.05e-3);
    EXPECT_GT ((double) target["range"], 0.0);
    EXPECT_LT ((double) target["after"]["comb"], (double) target["before"]["comb"]);
    for (auto key : { "confidence", "coverage", "gain_db", "max_rotation", "range" })
        EXPECT_TRUE (target[key].isDouble()) << key;
    // The whole take's comb score gets better and nothing asks for a listen.
    EXPECT_LT ((double) target["comb_take"]["after"], (double) target["comb_take"]["before"] - 3.0);
    ASSERT_TRUE (target["doubtful"].isArray());
    EXPECT_EQ (target["doubtful"].size(), 0);
    EXPECT_TRUE (target["worse_after"].isBool());
    EXPECT_FALSE ((bool) target["worse_after"]);
    EXPECT_EQ (report["primaries"][0]["file"].toString(), file ("boom.wav").getFullPathName());

    // The output is the target pulled forward and turned over: it now lines up with the primary.
    const auto aligned = readWav (output);
    const int n = speech.getNumSamples();
    const double atZero = correlation (speech.getReadPointer (0), aligned.getReadPointer (0), n, 0);
    EXPECT_GT (atZero, 0.95);
    EXPECT_GT (atZero, correlation (speech.getReadPointer (0), aligned.getReadPointer (0), n, delay));
    EXPECT_GT (correlation (speech.getReadPointer (0), aligned.getReadPointer (1), n, 0), 0.95);

    // The inputs are untouched and nothing else was left in the folder.
    EXPECT_EQ (fileNames (work()), juce::StringArray ({ "aligned", "aligned/lav.aligned.wav", "boom.wav", "lav.wav", "report.json" }));
}

TEST_F (AlignCommand, KeepsABroadcastWavTargetsTimecodeAndProductionMetadata)
{
    // Past 32 bits, so both halves of the 64-bit field matter.
    const juce::uint64 timeReference = 0x123456789ull;
    writeWav (file ("boom.wav"), speech, speechRate);
    const auto written = writeBroadcastWav (file ("lav.wav"), delayed (speech, 12, 0.6f), (int) speechRate, timeReference);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--out", "aligned", "--report", "r.json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto output = file ("aligned/lav.aligned.wav");

    // Read back byte by byte: the chunks are the target's own, before the audio.
    const auto chunks = riffChunks (output);
    std::vector<std::string> order;
    for (const auto& chunk : chunks)
        order.push_back (chunk.first);
    const auto position = [&order] (const std::string& id) { return std::find (order.begin(), order.end(), id) - order.begin(); };
    for (const auto& [id, bytes] : written)
    {
        SCOPED_TRACE (id);
        if (id == "bext")
        {
            // Its fields and history as they were, and a line for the new format appended.
            const auto bext = chunkOf (chunks, id);
            ASSERT_GT (bext.getSize(), bytes.getSize());
            EXPECT_EQ (std::memcmp (bext.getData(), bytes.getData(), 602 + 46), 0);
            EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (bext.getData()) + 602, (int) bext.getSize() - 602),
                       "A=PCM,F=16000,W=16,M=mono,T=LocationRecorder\r\n"
                       "A=PCM,F=16000,W=32,M=mono,T=corvane-align " CORVANE_VERSION "; IEEE float\r\n");
        }
        else
        {
            EXPECT_TRUE (chunkOf (chunks, id) == bytes);
        }
        EXPECT_LT (position (id), position ("data"));
    }
    EXPECT_EQ (position ("data"), (long) order.size() - 1);

    // The framework's reader finds the same time reference, and the audio is intact.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (output), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavTimeReference], juce::String ((juce::int64) timeReference));
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavOriginator], "LocationRecorder");
    EXPECT_EQ (reader->lengthInSamples, (juce::int64) speech.getNumSamples());
    EXPECT_TRUE (reader->usesFloatingPointData);
    const auto aligned = readWav (output);
    EXPECT_GT (correlation (speech.getReadPointer (0), aligned.getReadPointer (0), speech.getNumSamples(), 0), 0.95);
}

// Runs the same take twice, with and without its position on the timeline. The first run must find
// the 1 ms delay; the second must reject the take, because 2 s is far beyond the widest search
// range of 100 ms.
TEST_F (AlignCommand, PlacesFilesOnTheTimelineAndAddsPrimaries)
{
    // The primary comes in two files that follow each other; the target starts 2 s into the
    // scene, 1 ms late. Only placed as in a session do they line up.
    const int half = speech.getNumSamples() / 2;
    const int start = (int) (2.0 * speechRate);
    writeWav (file ("primary-a.wav"), excerpt (speech, 0, half), speechRate);
    writeWav (file ("primary-b.wav"), excerpt (speech, half, speech.getNumSamples() - half), speechRate);
    // The delay is applied to the whole speech before the cut, so the take's first sample is
    // sample 32000 - 16 = 31984 of the speech. Placed at 2 s it is 16 samples, or 1 ms, late.
    writeWav (file ("take.wav"), excerpt (delayed (speech, 16, 0.7f), start, speech.getNumSamples() - start), speechRate);
    // Six decimals keep the rounding within half a microsecond, which fits the tolerance of 1e-6
    // on the reported position and is far less than a sample, 62.5 microseconds at 16 kHz.
    const auto halfAt = juce::String (half / speechRate, 6);

    const auto placed = align ({ "--primary", "primary-a.wav@0", "--primary", "primary-b.wav@" + halfAt,
                                 "--target", "take.wav@2", "--report", "-" });
    ASSERT_EQ (placed.status, 0) << placed.err;
    // With "--report -" the report goes to standard output, which therefore may hold nothing but
    // JSON.
    const auto report = parse (placed.out);
    EXPECT_NEAR (medianDelay (report["targets"][0]), 16 / speechRate, 0.05e-3);
    EXPECT_EQ ((double) report["targets"][0]["position"], 2.0);
    EXPECT_NEAR ((double) report["primaries"][1]["position"], half / speechRate, 1e-6);
    EXPECT_TRUE (file ("take.aligned.wav").existsAsFile());

    // Without its position the take is 2 s away from the words it holds.
    file ("take.aligned.wav").deleteFile();
    // The first run's output had to go before this one: an existing output is refused with status
    // 2, which would hide the status 1 expected for a rejected target.
    const auto unplaced = align ({ "--primary", "primary-a.wav", "--primary", "primary-b.wav@" + halfAt,
                                   "--target", "take.wav", "--report", "-" });
    EXPECT_EQ (unplaced.status, 1) << unplaced.err;
    EXPECT_FALSE (file ("take.aligned.wav").exists());
}

// Mixes the two other input formats in one run, an AIFF primary and a stereo FLAC target. The
// output is a WAV file with the target's base name, channels and rate.
TEST_F (AlignCommand, ReadsAiffAndFlac)
{
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    writeWith (aiff, file ("boom.aiff"), speech, speechRate, 24);
    writeWith (flac, file ("lav.flac"), stereo (delayed (speech, 8, 0.5f), 0.5f), speechRate, 24);

    const auto run = align ({ "--primary", "boom.aiff", "--target", "lav.flac", "--report", "r.json", "--quiet" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_EQ (run.err, "");

    const auto info = audioInfo (file ("lav.aligned.wav"));
    EXPECT_EQ (info.channels, 2);
    EXPECT_EQ (info.rate, speechRate);
    EXPECT_NEAR (medianDelay (parse (file ("r.json").loadFileAsString())["targets"][0]), 8 / speechRate, 0.05e-3);
}

TEST_F (AlignCommand, ARejectedTargetGetsStatusOneItsErrorAndNoOutput)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    writeWav (file ("other.wav"), noise (1, speech.getNumSamples(), 0.3f, 5), speechRate);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--target", "other.wav", "--report", "-" });
    EXPECT_EQ (run.status, 1);

    const auto report = parse (run.out);
    ASSERT_EQ (report["targets"].size(), 2);
    EXPECT_TRUE (report["targets"][0]["error"].isVoid());
    EXPECT_EQ (report["targets"][0]["output"].toString(), file ("lav.aligned.wav").getFullPathName());

    // Unrelated noise gives the engine nothing to track. The report has its reason in words,
    // the engine's full text beside it, and no figure: none was measured.
    const auto rejected = report["targets"][1];
    const auto error = rejected["error"].toString();
    const auto engineError = rejected["engine_error"].toString();
    EXPECT_TRUE (rejected["error"].isString());
    EXPECT_NE (error, "");
    EXPECT_FALSE (error.contains ("[string")) << error;
    EXPECT_TRUE (engineError.startsWith ("[string \"")) << engineError;
    EXPECT_TRUE (engineError.endsWith (": " + error)) << engineError;
    EXPECT_TRUE (report["targets"][0]["engine_error"].isVoid());
    EXPECT_TRUE (rejected["output"].isVoid());
    for (auto key : { "confidence", "coverage", "gain_db", "max_rotation", "sign", "points", "range", "doubtful",
                      "worse_after", "comb_take" })
    {
        EXPECT_TRUE (rejected[key].isVoid()) << key << " of the rejected target";
        EXPECT_FALSE (report["targets"][0][key].isVoid()) << key << " of the aligned target";
    }
    for (auto key : { "before", "after" })
    {
        EXPECT_TRUE (rejected[key]["comb"].isVoid()) << key;
        EXPECT_TRUE (report["targets"][0][key]["comb"].isDouble()) << key;
    }
    EXPECT_TRUE (rejected["accepted_by"].isVoid());
    EXPECT_FALSE (file ("other.aligned.wav").exists());
    EXPECT_TRUE (file ("lav.aligned.wav").existsAsFile());

    // Standard error is not a terminal: a result line per target, with the reason in words.
    EXPECT_NE (lineStarting (run.err, "[1/2] lav.wav: aligned"), "") << run.err;
    EXPECT_TRUE (lineStarting (run.err, "[1/2] lav.wav: aligned").contains ("(accepted by confidence)")) << run.err;
    EXPECT_EQ (lineStarting (run.err, "[2/2] other.wav: rejected: "), "[2/2] other.wav: rejected: " + error) << run.err;

    // A refusal with the polarity forced suggests measuring it; a measured one does not.
    EXPECT_FALSE (run.err.contains ("--polarity auto")) << run.err;
    const auto forced = align ({ "--primary", "boom.wav", "--target", "other.wav", "--polarity", "invert", "--report", "-" });
    EXPECT_EQ (forced.status, 1);
    const auto forcedError = parse (forced.out)["targets"][0]["error"].toString();
    EXPECT_EQ (lineStarting (forced.err, "[1/1] other.wav: rejected: "),
               "[1/1] other.wav: rejected: " + forcedError + " (the polarity was forced; try --polarity auto)") << forced.err;
}

// Follows the settings from the command line into the report and, through range and sign, into the
// engine's result. Both ways to give a value are used, --mode phase with a space and --range=10
// with an equals sign.
TEST_F (AlignCommand, SettingsReachTheEngineAndTheReport)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    writeWav (file ("flipped.wav"), delayed (speech, 12, -0.6f), speechRate);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--mode", "phase",
                              "--range=10", "--report", "-", "--quiet" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto report = parse (run.out);
    EXPECT_EQ (report["mode"].toString(), "phase");
    EXPECT_EQ ((double) report["range_ms"], 10.0);
    EXPECT_EQ (report["polarity"].toString(), "auto");
    // The correlation window spans the search range: 10 ms at the 16 kHz analysis rate.
    EXPECT_NEAR ((double) report["targets"][0]["range"], 0.010, 1e-9);

    // Measured, the flipped copy is turned over; retained, it is not (whether or not it can
    // then be tracked).
    const auto retained = parse (align ({ "--primary", "boom.wav", "--target", "flipped.wav", "--polarity", "retain",
                                          "--out", "retained", "--report", "-", "--quiet" }).out)["targets"][0];
    // A rejected target has no sign; its void value converts to 0, so this holds whether the
    // flipped copy was tracked or not.
    EXPECT_NE ((int) retained["sign"], -1);
    // The same files with the polarity measured. A separate --out folder keeps this run from
    // meeting an output that the retained one may have written.
    const auto measured = parse (align ({ "--primary", "boom.wav", "--target", "flipped.wav", "--out", "measured",
                                          "--report", "-", "--quiet" }).out)["targets"][0];
    EXPECT_TRUE (measured["error"].isVoid());
    EXPECT_EQ ((int) measured["sign"], -1);
}

TEST_F (AlignCommand, RefusesBadInvocationsWithStatusTwoAndWritesNothing)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    writeWav (file ("three.wav"), noise (3, 16000, 0.1f), 16000.0);
    writeWav (file ("empty.wav"), juce::AudioBuffer<float> (1, 0), 16000.0);
    writeWav (file ("slow.wav"), noise (1, 4000, 0.1f), 4000.0);
    file ("notes.wav").replaceWithText ("not audio");
    file ("folder").createDirectory();
    // Another name of the work folder, beside it: files reached through it are the same files.
    ASSERT_TRUE (work().createSymbolicLink (root.getChildFile ("alias"), false));
    const auto before = fileNames (work());

    const juce::StringArray good { "--primary", "boom.wav", "--target", "lav.wav" };
    auto with = [&good] (juce::StringArray extra)
    {
        auto args = good;
        args.addArray (extra);
        return args;
    };

    const struct
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    } cases[] = {
        { "missing target", with ({ "--target", "nothere.wav" }), "nothere.wav: no such file" },
        { "missing primary", { "--primary", "gone.wav", "--target", "lav.wav" }, "gone.wav: no such file" },
        // The name comes back in the message as typed, not garbled letter by letter.
        { "missing non-ASCII target", with ({ "--target", juce::String::fromUTF8 ("prise d\xc3\xa9t\xc3\xa9 \xe5\xa3\xb0.wav") }),
          "prise d\xc3\xa9t\xc3\xa9 \xe5\xa3\xb0.wav: no such file" },
        { "three-channel primary without a track", { "--primary", "three.wav", "--target", "lav.wav" },
          "three.wav: 3 tracks; name the primary's track, such as three.wav#1" },
        { "no samples", with ({ "--target", "empty.wav" }), "empty.wav: the file holds no audio" },
        { "rate too low", with ({ "--target", "slow.wav" }), "slow.wav: sample rate 4000 Hz is outside 8000 to 384000 Hz" },
        { "not audio", with ({ "--target", "notes.wav" }), "notes.wav: cannot be read as a WAV, AIFF or FLAC file" },
        { "a folder", with ({ "--target", "folder" }), "folder: is a folder" },
        { "bad range", with ({ "--range", "30" }), "--range must be 10, 20, 50 or 100" },
        { "range not a number", with ({ "--range", "20ms" }), "--range must be 10, 20, 50 or 100" },
        { "bad mode", with ({ "--mode", "fast" }), "--mode must be time or phase" },
        { "bad polarity", with ({ "--polarity", "flip" }), "--polarity must be auto, retain or invert" },
        { "missing value", with ({ "--range" }), "--range needs a value" },
        { "unknown option", with ({ "--force" }), "unknown option '--force'" },
        { "stray argument", with ({ "extra.wav" }), "unexpected argument 'extra.wav'" },
        { "no target", { "--primary", "boom.wav" }, "no --target file given" },
        { "no primary", { "--target", "lav.wav" }, "no --primary file given" },
        { "out is a file", with ({ "--out", "boom.wav" }), "--out names a file" },
        { "report over an input", with ({ "--report", "boom.wav" }), "the report would overwrite an input" },
        { "report over an input, through a link to its folder", with ({ "--report", "../alias/boom.wav" }),
          "the report would overwrite an input" },
        { "report over an input, through \"..\"", with ({ "--report", "folder/../lav.wav" }), "the report would overwrite an input" },
        { "report over an output, through a link", with ({ "--report", "../alias/lav.aligned.wav" }),
          "the report would overwrite an input or an output" },
        { "report folder missing", with ({ "--report", "nowhere/r.json" }), "the report's folder does not exist" },
        // Nobody, root included, can create files in /proc.
        { "out not writable", with ({ "--out", "/proc" }), "/proc: the output folder is not writable" },
        { "report not creatable", with ({ "--report", "/proc/r.json" }), "/proc/r.json: the report cannot be created" },
        { "primary is a target", with ({ "--target", "./boom.wav" }), "./boom.wav is both a primary (boom.wav) and a target" },
        { "position with a comma", { "--primary", "boom.wav", "--target", "lav.wav@1,5" },
          "lav.wav@1,5: \"1,5\" is not a number of seconds (FILE@SECONDS, with a decimal point: lav.wav@1.5)" },
        { "position with a unit", { "--primary", "boom.wav@2s", "--target", "lav.wav" }, "boom.wav@2s: \"2s\" is not a number of seconds" },
        { "position missing", { "--primary", "boom.wav", "--target", "lav.wav@" }, "lav.wav@: \"\" is not a number of seconds" },
        { "jobs zero", with ({ "--jobs", "0" }), "--jobs must be a whole number from 1 to 1024, not '0'" },
        { "jobs not a number", with ({ "--jobs=two" }), "--jobs must be a whole number from 1 to 1024, not 'two'" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2);
        EXPECT_TRUE (run.err.startsWith ("corvane-align: ")) << run.err;
        EXPECT_TRUE (run.err.contains (juce::String::fromUTF8 (c.message))) << run.err;
        EXPECT_FALSE (run.err.contains ("[1/")) << "the analysis started: " << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (fileNames (work()), before);
    }
}

// A file in an output's place refuses the whole run, whether it is unrelated, an input of this run
// or the output of another target.
TEST_F (AlignCommand, NeverOverwritesAnExistingFile)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    file ("sub").createDirectory();
    // This has the same base name as lav.wav, so with one --out folder both would become
    // lav.aligned.wav.
    writeWav (file ("sub/lav.wav"), delayed (speech, 20, 0.5f), speechRate);
    file ("lav.aligned.wav").replaceWithText ("keep me");
    writeWav (file ("x.aligned.wav"), speech, speechRate);
    writeWav (file ("x.wav"), delayed (speech, 4, 0.5f), speechRate);
    const auto before = fileNames (work());

    const struct
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    } cases[] = {
        { "output exists", { "--primary", "boom.wav", "--target", "lav.wav" }, "lav.aligned.wav already exists; not overwritten" },
        { "output is an input", { "--primary", "x.aligned.wav", "--target", "x.wav" }, "is an input file; not overwritten" },
        { "two targets, one output", { "--primary", "boom.wav", "--target", "lav.wav", "--target", "sub/lav.wav", "--out", "sub" },
          "would both be written to" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2);
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (fileNames (work()), before);
    }

    // The list of names cannot show a file replaced under the same name, so its contents are read
    // as well.
    EXPECT_EQ (file ("lav.aligned.wav").loadFileAsString(), "keep me");
}

// Runs the same work twice, the second time with a preloaded library that refuses renameat2 and
// link, and expects the same files. The fallback path thus has to give equal results and clean up
// after itself.
TEST_F (AlignCommand, WritesEverythingWhereTheFileSystemCanNeitherRenameWithoutReplacingNorLink)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    writeWav (file ("lav2.wav"), delayed (speech, -9, 0.5f), speechRate);
    const juce::StringArray arguments { "--primary", "boom.wav", "--target", "lav.wav", "--target", "lav2.wav", "--quiet" };
    // Outputs, report and images all go below one folder named per run, so the two runs cannot
    // collide and their trees can be compared as wholes.
    auto runIn = [&] (const juce::String& folder)
    {
        auto args = arguments;
        args.addArray ({ "--out", folder, "--report", folder + "/report.json", "--plots", folder + "/plots" });
        return align (args);
    };

    const auto normal = runIn ("normal");
    ASSERT_EQ (normal.status, 0) << normal.err;

    // The same run on the refusing file system: every file arrives through the fallback.
    const auto refusals = root.getChildFile ("scratch/refusals.log");
    // The old values are kept because the variables are set in the test's own environment, from
    // which the program inherits them; without restoring them, later tests would run under the
    // preload too.
    const auto oldPreload = juce::SystemStats::getEnvironmentVariable ("LD_PRELOAD", {});
    const auto oldAsan = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
    ::setenv ("LD_PRELOAD", CORVANE_NO_RENAME_WITHOUT_REPLACE, 1);
    ::setenv ("CORVANE_REFUSALS_LOG", refusals.getFullPathName().toRawUTF8(), 1);
    // In the sanitizer builds the preloaded library comes before the sanitizer's runtime.
    ::setenv ("ASAN_OPTIONS", (oldAsan + ":verify_asan_link_order=0").toRawUTF8(), 1);
    const auto refused = runIn ("refused");
    // Restored before the first check, so a failing one cannot leave them set. A variable that was
    // absent or empty is removed instead of being set to an empty string.
    oldPreload.isEmpty() ? ::unsetenv ("LD_PRELOAD") : ::setenv ("LD_PRELOAD", oldPreload.toRawUTF8(), 1);
    oldAsan.isEmpty() ? ::unsetenv ("ASAN_OPTIONS") : ::setenv ("ASAN_OPTIONS", oldAsan.toRawUTF8(), 1);
    ::unsetenv ("CORVANE_REFUSALS_LOG");

    EXPECT_EQ (refused.status, 0) << refused.err;
    // Shows that the library was really hit. Without this the test would pass on a normal file
    // system and prove nothing about the fallback.
    EXPECT_TRUE (refusals.loadFileAsString().contains ("renameat2")) << "the refusing file system was not in use";
    EXPECT_TRUE (refusals.loadFileAsString().contains ("link"));
    EXPECT_EQ (fileNames (file ("refused")), fileNames (file ("normal")));   // no temporary left behind
    for (auto name : { "lav.aligned.wav", "lav2.aligned.wav", "plots/lav.delay.png", "plots/lav2.statistics.png" })
    {
        juce::MemoryBlock a, b;
        ASSERT_TRUE (file (juce::String ("normal/") + name).loadFileAsData (a)) << name;
        ASSERT_TRUE (file (juce::String ("refused/") + name).loadFileAsData (b)) << name;
        EXPECT_TRUE (a == b) << name;
    }
    // The reports name their output paths, which differ only by the folder; after the replacement
    // the texts must be equal.
    EXPECT_EQ (file ("refused/report.json").loadFileAsString().replace ("/refused/", "/normal/"),
               file ("normal/report.json").loadFileAsString());
}

// Interrupts the program between two targets and expects the work folder as it was. The signal
// goes out from the error-line callback, so its moment is tied to the progress of the run and not
// to a fixed delay.
TEST_F (AlignCommand, CtrlCLeavesNoFileBehind)
{
    // A long scene so that the second target is still being analysed when Ctrl-C comes: the
    // first target's output is complete by then and must go as well.
    juce::AudioBuffer<float> scene (1, 0);
    for (auto* name : { "speech/sense_and_sensibility_01_austen_64kb-0870.wav", "speech/sense_and_sensibility_01_austen_64kb-0880.wav",
                        "speech/sense_and_sensibility_01_austen_64kb-0890.wav", "speech/sense_and_sensibility_01_austen_64kb-0920.wav",
                        "speech/sense_and_sensibility_01_austen_64kb-0930.wav" })
        for (int repeat = 0; repeat < 3; ++repeat)
        {
            const auto part = readWav (testData (name));
            const int at = scene.getNumSamples();
            // The third argument keeps the samples already there while the buffer grows; without
            // it the earlier parts would be lost.
            scene.setSize (1, at + part.getNumSamples(), true);
            scene.copyFrom (0, at, part, 0, 0, part.getNumSamples());
        }

    writeWav (file ("boom.wav"), scene, speechRate);
    // Cut to 3 s, 48000 samples at 16 kHz, so that this target has far less work than the other
    // one.
    writeWav (file ("short.wav"), excerpt (delayed (scene, 10, 0.5f), 0, 3 * (int) speechRate), speechRate);
    writeWav (file ("long.wav"), delayed (scene, 10, 0.5f), speechRate);
    const auto before = fileNames (work());

    bool interrupted = false;
    // The folders for the outputs and images are made by the run, so they must go as well.
    const auto run = align ({ "--primary", "boom.wav", "--target", "short.wav", "--target", "long.wav", "--report", "r.json",
                              "--out", "made/aligned", "--plots", "made/plots", "--html", "page.html" },
                            ErrorStream::pipe,
                            [&interrupted] (const juce::String& line, pid_t pid)
                            {
                                // Waits for the first target's result line; the flag keeps later
                                // lines from sending the signal again.
                                if (! interrupted && line.startsWith ("[1/2] short.wav: aligned"))
                                {
                                    interrupted = true;
                                    ::kill (pid, SIGINT);
                                }
                            });

    ASSERT_TRUE (interrupted) << run.err;
    // 130 is the shell's convention for a program ended by SIGINT: 128 + 2.
    EXPECT_EQ (run.status, 130) << run.err;
    EXPECT_TRUE (run.err.contains ("corvane-align: cancelled; nothing was written")) << run.err;
    EXPECT_EQ (fileNames (work()), before); // no outputs, no report, no images, no page, no hidden temporaries, no new folders
}

// Connects standard error to a terminal, where the program draws moving bars, and then runs again
// with --quiet, which must silence them even there.
TEST_F (AlignCommand, ShowsProgressOnATerminalAndOnlyThen)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    writeWav (file ("lav2.wav"), delayed (speech, -6, 0.4f), speechRate);

    const auto terminal = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--target", "lav2.wav", "--jobs", "2",
                                   "--report", "r.json" }, ErrorStream::terminal);
    ASSERT_EQ (terminal.status, 0) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("Measuring the delay")) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("#")) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("[1/2] lav.wav: aligned")) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("[2/2] lav2.wav: aligned")) << terminal.err;
    for (auto jargon : { "FFT", "Welch", "Tracking speech", "Rendering" })
        EXPECT_FALSE (terminal.err.contains (jargon)) << jargon;

    // Both targets run at once, and one frame of the display shows a bar for each.
    juce::StringArray frames;
    // The display is redrawn with escape sequences, so splitting at the escape character gives
    // pieces of text drawn together. Both bars in one piece show that two targets were in progress
    // at the same time.
    frames.addTokens (terminal.err, "\x1b", "");
    EXPECT_TRUE (std::any_of (frames.begin(), frames.end(), [] (const juce::String& frame)
                              { return frame.contains ("[1/2] lav.wav [") && frame.contains ("[2/2] lav2.wav ["); }))
        << terminal.err;
    file ("lav2.aligned.wav").deleteFile();

    file ("lav.aligned.wav").deleteFile();
    // r.json is still there from the first run, and the status is 0 all the same: a report may
    // replace an older one, while an existing audio output has to be deleted first.
    const auto quiet = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--report", "r.json", "--quiet" }, ErrorStream::terminal);
    ASSERT_EQ (quiet.status, 0);
    EXPECT_EQ (quiet.err, "");
    EXPECT_TRUE (file ("lav.aligned.wav").existsAsFile());
}

// Looks for parts of the help, not the whole text, so the wording can change while each option,
// status and image name has to stay. The version line is compared in full.
TEST_F (AlignCommand, HelpListsTheOptionsAndExitStatuses)
{
    const auto run = align ({ "--help" });
    EXPECT_EQ (run.status, 0);
    // The line break and two spaces before each name demand an entry of its own at the start of a
    // line, not just a mention within a sentence.
    for (auto option : { "--primary FILE[@SECONDS]", "--target FILE[@SECONDS]", "--mode time|phase", "--range 10|20|50|100",
                         "--polarity auto|retain|invert", "--out DIR", "--report FILE.json", "--plots DIR", "--html FILE", "--jobs N",
                         "--quiet", "--help", "--version" })
        EXPECT_TRUE (run.out.contains (juce::String ("\n  ") + option)) << option;
    for (auto status : { "\n  0 ", "\n  1 ", "\n  2 ", "\n  130 " })
        EXPECT_TRUE (run.out.contains (status)) << status;
    for (auto image : { "<name>.delay.png", "<name>.spectrum.png", "<name>.phase.png", "<name>.correlation.png",
                        "<name>.comb.png", "<name>.statistics.png" })
        EXPECT_TRUE (run.out.contains (image)) << image;

    const auto version = align ({ "--version" });
    EXPECT_EQ (version.status, 0);
    // CORVANE_VERSION has to be a string literal here, since it is joined with the text on both
    // sides at compile time.
    EXPECT_EQ (version.out, "corvane-align " CORVANE_VERSION "\n");
    EXPECT_EQ (version.err, "");
}

// Runs the same three targets with one worker and with two and compares the reports, audio and
// images they leave. The rejected noise in the middle checks that a rejection keeps its place in
// the order.
TEST_F (AlignCommand, ParallelTargetsGiveTheSequentialResultsInTargetOrder)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    writeWav (file ("noise.wav"), noise (1, speech.getNumSamples(), 0.3f, 5), speechRate);
    writeWav (file ("lav2.wav"), stereo (delayed (speech, -7, -0.4f), 0.7f), speechRate);
    const juce::StringArray targets { "--target", "lav.wav", "--target", "noise.wav", "--target", "lav2.wav" };

    std::map<int, AlignRun> runs;
    std::map<int, juce::var> reports;
    for (int jobs : { 1, 2 })
    {
        // Each count gets its own output folder, report and image folder, such as jobs2,
        // jobs2.json and plots2, because existing outputs and images would get the second run
        // refused.
        juce::StringArray arguments { "--primary", "boom.wav", "--jobs", juce::String (jobs), "--out", "jobs" + juce::String (jobs),
                                      "--report", "jobs" + juce::String (jobs) + ".json", "--plots", "plots" + juce::String (jobs) };
        arguments.addArray (targets);
        runs[jobs] = align (arguments, ErrorStream::pipe);
        EXPECT_EQ (runs[jobs].status, 1) << runs[jobs].err;
        reports[jobs] = parse (file ("jobs" + juce::String (jobs) + ".json").loadFileAsString());
    }

    // The same report, target by target and in the order given; the same audio, bit for bit.
    const auto sequential = file ("jobs1.json").loadFileAsString().replace ("/jobs1/", "/jobsN/");
    const auto parallel = file ("jobs2.json").loadFileAsString().replace ("/jobs2/", "/jobsN/");
    EXPECT_EQ (parallel, sequential);
    ASSERT_EQ (reports[2]["targets"].size(), 3);
    // targets alternates option and file name, so the file of target i is at 2 * i + 1: indices 1,
    // 3 and 5.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (reports[2]["targets"][i]["file"].toString(), file (targets[2 * i + 1]).getFullPathName());
    EXPECT_TRUE (reports[2]["targets"][1]["output"].isVoid());
    for (auto name : { "lav.aligned.wav", "lav2.aligned.wav" })
    {
        juce::MemoryBlock one, two;
        ASSERT_TRUE (file (juce::String ("jobs1/") + name).loadFileAsData (one)) << name;
        ASSERT_TRUE (file (juce::String ("jobs2/") + name).loadFileAsData (two)) << name;
        EXPECT_TRUE (one == two) << name;
    }

    // The same images, pixel for pixel: the statistics image lists every target in the order
    // given, however the workers finished; and no temporary is left among them.
    const auto images = fileNames (file ("plots1"));
    // Three targets with six images each; the rejected one gets its six as well.
    EXPECT_EQ (images.size(), 18) << images.joinIntoString (" ");
    EXPECT_EQ (fileNames (file ("plots2")), images);
    for (const auto& name : images)
    {
        juce::MemoryBlock one, two;
        ASSERT_TRUE (file ("plots1/" + name).loadFileAsData (one)) << name;
        ASSERT_TRUE (file ("plots2/" + name).loadFileAsData (two)) << name;
        EXPECT_TRUE (one == two) << name;
    }

    // In the log, the second target starts while the first still runs, and each target says how
    // far it is every tenth of its work, in words a dialogue editor uses.
    const auto& log = runs[2].err;
    // In a sequential run noise.wav could start only after lav.wav had its result line, so this
    // order shows that the two overlapped.
    EXPECT_LT (log.indexOf ("[2/3] noise.wav: 0% Reading audio"), log.indexOf ("[1/3] lav.wav: aligned")) << log;
    juce::StringArray lines;
    lines.addLines (log.trimEnd());
    for (const juce::String name : { "[1/3] lav.wav: ", "[3/3] lav2.wav: " })
    {
        SCOPED_TRACE (name);
        std::vector<int> percents;
        for (const auto& line : lines)
            if (line.startsWith (name) && line.fromFirstOccurrenceOf (name, false, false).containsChar ('%'))
            {
                const auto rest = line.fromFirstOccurrenceOf (name, false, false);
                // getIntValue reads the digits up to the first other character, so "40% Measuring
                // the delay" gives 40.
                percents.push_back (rest.getIntValue());
                const auto stage = rest.fromFirstOccurrenceOf ("% ", false, false);
                EXPECT_TRUE (stage.startsWith ("Reading audio") || stage.startsWith ("Measuring the delay")
                             || stage.startsWith ("Correcting the take")
                             || stage.startsWith ("Checking the result")) << line;
            }
        // A line every tenth makes about ten of them; eight are enough here, but the first must be
        // 0, the last at least 90, and the values must not fall.
        ASSERT_GE (percents.size(), 8u) << log;
        EXPECT_EQ (percents.front(), 0);
        EXPECT_TRUE (std::is_sorted (percents.begin(), percents.end())) << log;
        EXPECT_GE (percents.back(), 90);
        EXPECT_NE (lineStarting (log, name + "aligned"), "");
    }
}

namespace
{
    const char* const imageNames[] = { "delay", "spectrum", "phase", "correlation", "comb", "statistics" };

    // The accent colour of the curves is the only one much greener than red.
    int accentPixels (const juce::Image& image)
    {
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // Compares green with red, not with one fixed colour, so softened curve edges
                // count too as long as the gap is 40 or more. Greys have no gap: green 150 over
                // red 40 counts, 120 over 120 does not.
                n += c.getGreen() - c.getRed() >= 40 ? 1 : 0;
            }
        return n;
    }

    // Text and lines on the images' white page.
    int inkPixels (const juce::Image& image)
    {
        int n = 0;
        // Brightness is the largest of the three colour components, so a pixel counts when red,
        // green and blue are each below half. Light tints and bright colours are left out.
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += image.getPixelAt (x, y).getBrightness() < 0.5f ? 1 : 0;
        return n;
    }

    // The sizes are compared first, so the loops read only pixels that both images have.
    bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return false;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }
}

TEST_F (AlignCommand, PlotsEveryTargetsGraphsAsImagesARejectedOneShowingItsErrorAndItsRow)
{
    // Drawn with no display at all, as on a build server.
    ::unsetenv ("DISPLAY");
    writeSpeechPair ("boom.wav", "lav.wav", 24, 0.6f);
    writeWav (file ("other.wav"), noise (1, speech.getNumSamples(), 0.3f, 5), speechRate);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--target", "other.wav",
                              "--plots", "plots", "--report", "r.json", "--quiet" });
    EXPECT_EQ (run.status, 1) << run.err;
    EXPECT_EQ (run.err, "");

    juce::StringArray expected { "boom.wav", "lav.aligned.wav", "lav.wav", "other.wav", "plots", "r.json" };
    for (auto target : { "lav", "other" })
        for (auto name : imageNames)
            expected.add (juce::String ("plots/") + target + "." + name + ".png");
    expected.sort (false);
    EXPECT_EQ (fileNames (work()), expected); // and no hidden temporaries

    std::map<juce::String, juce::Image> images;
    for (auto target : { "lav", "other" })
        for (auto name : imageNames)
        {
            const auto path = juce::String (target) + "." + name;
            const auto png = file ("plots/" + path + ".png");
            SCOPED_TRACE (path);
            ASSERT_TRUE (juce::PNGImageFormat().canUnderstand (*png.createInputStream()));
            const auto image = juce::ImageFileFormat::loadFrom (png);
            ASSERT_TRUE (image.isValid());
            EXPECT_EQ (image.getWidth(), 960);
            EXPECT_EQ (image.getHeight(), 360);
            EXPECT_GT (inkPixels (image), 300) << "no text";
            // Drawn for a page of its own: white, with a title band of dark text.
            EXPECT_EQ (image.getPixelAt (2, 2), juce::Colours::white);
            EXPECT_GT (inkPixels (image.getClippedImage ({ 0, 0, 960, 28 })), 300) << "no title";
            images[path] = image;
        }

    // The accepted target's graphs have curves; its statistics list has none.
    for (auto name : { "delay", "spectrum", "phase", "correlation", "comb" })
        EXPECT_GT (accentPixels (images[juce::String ("lav.") + name]), 500) << name;
    EXPECT_EQ (accentPixels (images["lav.statistics"]), 0);

    // The rejected target's graph images are one and the same: its name and error, no graph. Its
    // statistics image is the table of every target, as the other's is, with its own row marked.
    for (auto name : imageNames)
    {
        EXPECT_EQ (accentPixels (images[juce::String ("other.") + name]), 0) << name;
        if (juce::String (name) != "statistics")
        {
            EXPECT_TRUE (samePixels (images[juce::String ("other.") + name], images["other.delay"])) << name;
        }
    }
    EXPECT_FALSE (samePixels (images["other.statistics"], images["other.delay"]));
    EXPECT_EQ (images["other.statistics"].getBounds(), images["lav.statistics"].getBounds());
    EXPECT_FALSE (samePixels (images["lav.statistics"], images["other.statistics"]));
}

// Fourteen targets overflow the usual image height. The statistics images of the first and last
// target are checked for the added height and for text in the last row, and a graph image for the
// usual height.
TEST_F (AlignCommand, StatisticsImageGrowsSoEveryTargetHasItsRow)
{
    writeWav (file ("boom.wav"), speech, speechRate);
    juce::StringArray arguments { "--primary", "boom.wav", "--plots", "plots", "--report", "r.json", "--quiet" };
    // 14 short takes: one more than a 360-high image holds.
    const auto shortTake = excerpt (delayed (speech, 8, 0.5f), 0, (int) speechRate);
    for (int i = 0; i < 14; ++i)
    {
        const auto name = "take" + juce::String (i) + ".wav";
        writeWav (file (name), shortTake, speechRate);
        arguments.addArray ({ "--target", name + "@0" });
    }

    const auto run = align (arguments);
    // 0 and 1 both pass: whether such a short take is accepted does not matter here, only that the
    // run was not refused.
    ASSERT_LT (run.status, 2) << run.err;

    for (int i : { 0, 13 })
    {
        const auto image = juce::ImageFileFormat::loadFrom (file ("plots/take" + juce::String (i) + ".statistics.png"));
        EXPECT_EQ (image.getWidth(), 960);
        // This is 4 pixels more than usual. With the last row starting at 336, 28 pixels remain
        // below, and the text is looked for in the first 18 of them.
        EXPECT_EQ (image.getHeight(), 364);
        // The 14th row starts at 336.
        EXPECT_GT (inkPixels (image.getClippedImage ({ 0, 336, 960, 18 })), 40);
    }
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (file ("plots/take3.delay.png")).getHeight(), 360);
}

// Each case has to end with status 2, the reason, and a work folder without a trace of the run,
// including folders it had already made for --out or --plots.
TEST_F (AlignCommand, RefusesImagesItCannotWriteBeforeAnyWork)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    file ("sub").createDirectory();
    writeWav (file ("sub/lav.wav"), delayed (speech, 20, 0.5f), speechRate);
    file ("plots").createDirectory();
    // One of the six images is in place already; that one alone must stop the run, and its text
    // shows at the end that it was not replaced.
    file ("plots/lav.comb.png").replaceWithText ("keep me");
    file ("empty").createDirectory();
    ASSERT_TRUE (work().createSymbolicLink (root.getChildFile ("alias"), false));

    const juce::StringArray good { "--primary", "boom.wav", "--target", "lav.wav" };
    auto with = [&good] (juce::StringArray extra)
    {
        auto args = good;
        args.addArray (extra);
        return args;
    };

    struct Case
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    };
    // A vector and not an array, because one case depends on who runs the test and is added below.
    std::vector<Case> cases {
        { "an image exists", with ({ "--plots", "plots" }), "lav.comb.png already exists; not overwritten" },
        { "a file, not a folder", with ({ "--plots", "boom.wav" }), "--plots names a file, not a folder" },
        { "under a file", with ({ "--plots", "boom.wav/plots" }), "the --plots folder cannot be created" },
        { "a folder that takes no files", with ({ "--plots", "/proc" }), "no file can be written in the --plots folder" },
        { "two targets, one image", with ({ "--target", "sub/lav.wav", "--plots", "empty" }),
          "would replace the image of lav.wav" },
        { "the report in an image's place", with ({ "--plots", "empty", "--report", "empty/lav.delay.png" }),
          "would replace the report" },
        { "the report in an image's place, through a link", with ({ "--plots", "empty", "--report", "../alias/empty/lav.delay.png" }),
          "would replace the report" },
        { "no folder named", with ({ "--plots", "" }), "--plots needs a folder" },
        // Folders the run made before it was refused are taken away again.
        { "an image exists, --out made", with ({ "--out", "made/aligned", "--plots", "plots" }), "lav.comb.png already exists" },
        { "two targets, one image, --plots made", with ({ "--target", "sub/lav.wav", "--plots", "made/plots" }),
          "would replace the image of lav.wav" },
    };
    if (::geteuid() != 0)
    {
        // Permissions bind only a user without root's override.
        file ("locked").createDirectory();
        // The folder exists but takes no new files, which a plain check for its existence would
        // not notice.
        file ("locked").setReadOnly (true);
        cases.push_back ({ "a read-only folder", with ({ "--plots", "locked" }), "no file can be written in the --plots folder" });
    }

    const auto now = fileNames (work());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2);
        EXPECT_TRUE (run.err.startsWith ("corvane-align: ")) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (fileNames (work()), now);
    }

    EXPECT_EQ (file ("plots/lav.comb.png").loadFileAsString(), "keep me");
    EXPECT_FALSE (file ("lav.aligned.wav").exists());
}

namespace
{
    const juce::String voices = "multimic/Lab41-SRI-VOiCES-rm1-";

    /** Five seconds of a recording from 6 s on, its first channel: a piece of a real room pair. */
    juce::AudioBuffer<float> roomPiece (const juce::String& name, double& rate)
    {
        // rate is set from the file, and the positions below are computed from it: at 16 kHz the
        // piece starts at sample 96000 and has 80000 samples.
        const auto all = readWav (testData (voices + name), &rate);
        juce::AudioBuffer<float> out (1, (int) (5.0 * rate));
        // JUCE does not clear a new AudioBuffer, so this is what makes the rest silent when a
        // recording ends before 11 s.
        out.clear();
        // The count is limited to what is left after 6 s, so the recording has to be longer than
        // that.
        out.copyFrom (0, 0, all, 0, (int) (6.0 * rate), std::min (out.getNumSamples(), all.getNumSamples() - (int) (6.0 * rate)));
        return out;
    }
}

// Checks the page in three steps: its text, its contents as a browser loads them, and a picture of
// the rendered page. The three targets are chosen to give one row of each kind: aligned, doubtful
// and rejected.
TEST_F (AlignCommand, HtmlPageSummarisesTheRunAndOpensInABrowser)
{
    // A real room pair: the close microphone as the primary; the mid one is accepted only by the
    // whitened test (doubtful), the one behind the talker is refused, and a delayed copy of the
    // close one aligns plainly.
    double rate = 0.0;
    const auto close = roomPiece ("none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav", rate);
    writeWav (file ("close.wav"), close, rate);
    writeWav (file ("copy.wav"), delayed (close, 12, 0.6f), rate);
    writeWav (file ("mid.wav"), roomPiece ("tele-sp0083-ch003054-sg0005-mc03-stu-mid-dg090.wav", rate), rate);
    writeWav (file ("behind.wav"), roomPiece ("musi-sp0083-ch003054-sg0005-mc07-stu-beh-dg090.wav", rate), rate);

    ::unsetenv ("DISPLAY");
    const auto run = align ({ "--primary", "close.wav", "--target", "copy.wav", "--target", "mid.wav", "--target", "behind.wav",
                              "--html", "page.html", "--report", "r.json", "--quiet" });
    // Status 1 comes from behind.wav alone; the doubtful mid.wav counts as aligned and has its
    // output in the list below.
    EXPECT_EQ (run.status, 1) << run.err;
    EXPECT_EQ (run.err, "");
    EXPECT_EQ (fileNames (work()), juce::StringArray ({ "behind.wav", "close.wav", "copy.aligned.wav", "copy.wav", "mid.aligned.wav",
                                                        "mid.wav", "page.html", "r.json" }));

    const auto report = parse (file ("r.json").loadFileAsString());
    // The checks of the marks depend on this target being accepted by the whitened test, so a
    // change in the engine shows up here with its own message.
    ASSERT_EQ (report["targets"][1]["accepted_by"].toString(), "whitened") << "the pair no longer exercises the doubtful mark";

    // Self-contained: nothing fetched, no script; images inline.
    const auto page = file ("page.html").loadFileAsString();
    EXPECT_TRUE (page.startsWith ("<!DOCTYPE html>"));
    for (auto outside : { "<script", "<link", "http:", "https:", "url(", "@import" })
        EXPECT_FALSE (page.containsIgnoreCase (outside)) << outside;
    // Strips the opening of each inline PNG and then looks for src= once more; whatever is still
    // found is not an inline PNG.
    EXPECT_EQ (page.replace ("src=\"data:image/png;base64,", "").indexOf ("src="), -1) << "an image that is not inline";

    // One row per target in command-line order, the refused and the doubtful one marked.
    const int body = page.indexOf ("<tbody>");
    // The searches start at the table body, since the file names may occur earlier in the page.
    // indexOf gives -1 for a missing name, which the chain of comparisons below rejects.
    const int copyRow = page.indexOf (body, "copy.wav"), midRow = page.indexOf (body, "mid.wav"), behindRow = page.indexOf (body, "behind.wav");
    EXPECT_TRUE (body > 0 && copyRow > body && midRow > copyRow && behindRow > midRow);
    EXPECT_EQ (page.indexOf (body, "<tr class=\"aligned\""), page.lastIndexOf ("<tr class=\"aligned\""));
    // The class stands in the row's opening tag and the file name after it, so the tag has to come
    // before the name.
    EXPECT_LT (page.indexOf (body, "<tr class=\"doubtful\""), midRow);
    EXPECT_LT (page.indexOf (midRow, "<tr class=\"rejected\""), behindRow);
    EXPECT_TRUE (page.contains (report["targets"][2]["error"].toString())) << "the refusal's reason";
    EXPECT_TRUE (page.contains (file ("copy.aligned.wav").getFullPathName()));
    EXPECT_TRUE (page.contains ("close.wav"));

    // A missing browser fails the test instead of skipping it, so the browser checks cannot drop
    // out unnoticed.
    ASSERT_TRUE (chromium().existsAsFile()) << "install chromium (scripts/install-deps.sh)";

    // In a real browser: the page loads from the file, every image in it decodes, and it fetches
    // nothing. A small page beside it looks into it through a frame and writes what it found.
    file ("check.html").replaceWithText (R"(<!DOCTYPE html><html><body>
<iframe id="report" src="page.html" width="1280" height="900"></iframe>
<pre id="verdict">not loaded</pre>
<script>
const frame = document.getElementById("report");
const out = document.getElementById("verdict");
const look = () => {
  try {
    const d = frame.contentDocument;
    const images = Array.from(d.images);
    // Drawn into a canvas, an image is decoded in full; one that does not decode leaves the
    // canvas blank or partly transparent.
    const decoded = images.map(i => {
      if (!i.complete || i.naturalWidth === 0)
        return false;
      const canvas = document.createElement("canvas");
      canvas.width = i.naturalWidth;
      canvas.height = i.naturalHeight;
      const g = canvas.getContext("2d");
      g.drawImage(i, 0, 0);
      const pixels = g.getImageData(0, 0, canvas.width, canvas.height).data;
      // Every pixel opaque (a damaged image decodes only partly), and some of them ink.
      let opaque = 0, ink = 0;
      for (let k = 0; k < pixels.length; k += 4) {
        opaque += pixels[k + 3] === 255 ? 1 : 0;
        ink += pixels[k + 3] === 255 && pixels[k] + pixels[k + 1] + pixels[k + 2] < 600 ? 1 : 0;
      }
      return opaque === canvas.width * canvas.height && ink > 20;
    });
    const fetched = frame.contentWindow.performance.getEntriesByType("resource").length;
    out.textContent = "images " + images.length + " decoded " + decoded.filter(x => x).length + " fetched " + fetched
      + " rows " + d.querySelectorAll("table.targets tbody tr").length;
  } catch (e) {
    out.textContent = "error " + e;
  }
};
if (frame.contentDocument && frame.contentDocument.readyState === "complete" && frame.contentDocument.URL.endsWith("page.html"))
  look();
else
  frame.onload = look;
</script></body></html>)");
    const auto profile = root.getChildFile ("chromium-profile");
    // The script in check.html reads into a frame loaded from another file, which the browser
    // allows only with --allow-file-access-from-files. The virtual time budget of 20000 ms gives
    // the load and the script time to finish, and --dump-dom then prints the document with the
    // verdict filled in.
    const auto dom = runChromium (profile, { "--allow-file-access-from-files", "--virtual-time-budget=20000", "--dump-dom",
                                             juce::URL (file ("check.html")).toString (false) });
    // Cuts out the text of the verdict element. If the script did not get to its check, this is
    // still "not loaded" and the comparison shows it.
    const auto verdict = dom.fromFirstOccurrenceOf ("<pre id=\"verdict\">", false, false).upToFirstOccurrenceOf ("</pre>", false, false);
    // Two thumbnails, the two aligned targets' five views each, the refused target's error.
    EXPECT_EQ (verdict, "images 13 decoded 13 fetched 0 rows 3") << dom;

    const auto shot = root.getChildFile ("page.png");
    runChromium (profile, { "--window-size=1280,2000", "--hide-scrollbars", "--screenshot=" + shot.getFullPathName(),
                            juce::URL (file ("page.html")).toString (false) });
    const auto image = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (image.isValid()) << "no screenshot";
    // Every second pixel in both directions is a quarter of them, enough to tell a drawn page from
    // a blank one: 2000 hits stand for about 8000 dark pixels.
    int ink = 0;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            ink += image.getPixelAt (x, y).getBrightness() < 0.6f ? 1 : 0;
    EXPECT_GT (ink, 2000) << "a blank page";
    // Set to a path, the variable keeps a copy of the picture; otherwise it goes with root in
    // TearDown.
    if (const auto keep = juce::SystemStats::getEnvironmentVariable ("CORVANE_KEEP_SCREENSHOT", {}); keep.isNotEmpty())
        shot.copyFileTo (juce::File (keep));
}

// Covers places where a page cannot go: over an existing file or folder, or over another file this
// run reads or writes. As with the images, the refusal has to leave the work folder as it was.
TEST_F (AlignCommand, RefusesAPageItCannotWriteBeforeAnyWork)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    file ("old.html").replaceWithText ("keep me");
    file ("folder").createDirectory();

    const juce::StringArray good { "--primary", "boom.wav", "--target", "lav.wav" };
    auto with = [&good] (juce::StringArray extra)
    {
        auto args = good;
        args.addArray (extra);
        return args;
    };

    const struct
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    } cases[] = {
        { "the page exists", with ({ "--html", "old.html" }), "old.html: the page already exists; not overwritten" },
        { "a folder", with ({ "--html", "folder" }), "--html names a folder" },
        { "in a missing folder", with ({ "--html", "missing/page.html" }), "the page's folder does not exist" },
        { "in a folder that takes no files", with ({ "--html", "/proc/page.html" }), "the page cannot be created" },
        { "in the report's place", with ({ "--html", "r.json", "--report", "r.json" }), "would replace the report" },
        { "in an image's place", with ({ "--html", "plots/lav.delay.png", "--plots", "plots" }), "would replace the image of lav.wav" },
        { "in an output's place", with ({ "--html", "lav.aligned.wav" }), "would replace an output" },
        { "in an input's place", with ({ "--html", "boom.wav" }), "would replace an input" },
        { "no name", with ({ "--html", "" }), "--html needs a file name" },
        // The folders made for this run go again.
        { "refused after --out and --plots were made", with ({ "--out", "made/out", "--plots", "made/plots", "--html", "old.html" }),
          "the page already exists" },
    };

    const auto now = fileNames (work());
    // The cases share one work folder and rely on each refusal leaving nothing: a leftover file or
    // folder would fail its own case and could change the outcome of the next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2);
        EXPECT_TRUE (run.err.startsWith ("corvane-align: ")) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (fileNames (work()), now);
    }
    EXPECT_EQ (file ("old.html").loadFileAsString(), "keep me");
}

TEST_F (AlignCommand, AForcedPolarityThatMakesTheSumWorseSaysSoOnItsLineAndInTheReport)
{
    // A lavalier wired the other way round before a boom in a measured room, aligned with
    // "--polarity retain": the second look lines it up on a side lobe and the sum is no better.
    SceneSetup setup;
    setup.talkers = { { 5, { "sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav" }, {} } };
    setup.boomMic = 20;
    setup.seconds = 12.0;
    setup.lavSign = -1;
    const auto scene = makeScene (setup);
    ASSERT_TRUE (scene.ok);
    writeWav (file ("boom.wav"), scene.boom, 16000.0);
    writeWav (file ("lav.wav"), scene.lavs[0], 16000.0);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--polarity", "retain", "--out", "aligned",
                              "--report", "report.json" });
    const auto target = parse (file ("report.json").loadFileAsString())["targets"][0];
    ASSERT_TRUE (target["error"].isVoid()) << run.err;
    EXPECT_TRUE ((bool) target["worse_after"]);
    const auto line = lineStarting (run.err, "[1/1] lav.wav: aligned");
    EXPECT_TRUE (line.contains (", worse after correction (comb over the take ")) << run.err;
    EXPECT_TRUE (line.contains ("(accepted by whitened")) << run.err;
    const int stretches = target["doubtful"].size();
    if (stretches > 0)
    {
        EXPECT_TRUE (line.contains (", ? " + juce::String (stretches) + (stretches == 1 ? " stretch, " : " stretches, "))) << line;
    }
}
