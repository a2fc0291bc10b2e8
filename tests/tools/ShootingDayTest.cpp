// A shooting day through the built corvane-align: poly Broadcast WAV takes with iXML track lists,
// split mono takes, a second recorder on timecode, shards, a run cut short, and the bad inputs.

#include "AlignProgram.h"
#include "HeadlessChromium.h"
#include "TempFolder.h"
#include "TestAudio.h"

#include <juce_graphics/juce_graphics.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace crv;
using namespace crv::test;

namespace
{
    // Its length is built into expected texts below: it holds 113600 samples, 7.1 s at 16 kHz, and
    // the message about a take of two lengths names 113600 and 113500. Another recording here
    // would need those figures changed too.
    const char* const speechFile = "speech/sense_and_sensibility_01_austen_64kb-0870.wav";

    /** A take as a location recorder writes it: 24-bit PCM (or 16), bext with the time reference,
        a description with sSCENE/sTAKE and a coding history, iXML with the scene, take, family
        and track list, before the data. */
    struct Recording
    {
        // The frame count is read from the first track, so there must be at least one and the
        // others must be no shorter.
        std::vector<juce::AudioBuffer<float>> tracks;   // mono each
        juce::StringArray names;                         // iXML TRACK_LIST; empty: none
        bool ixml = true, bext = true;
        bool ixmlTimestamp = false;                      // the time reference in iXML's SPEED too
        int rate = 16000, bits = 24;
        // In samples since midnight at this recording's own rate, not in seconds: 1.5 s after ten
        // o'clock at 16 kHz is 576024000.
        juce::uint64 timeReference = 0;
        juce::String scene = "12A", take = "3", family;
        // Grows the fmt chunk from 16 to 40 bytes; mask is written in that longer form and ignored
        // without it.
        bool extensible = false;
        juce::uint32 mask = 0;
        juce::int64 declaredExtraBytes = 0;              // a header that claims more than the data
    };

    using Chunks = std::vector<std::pair<std::string, juce::MemoryBlock>>;

    // The fields up to the coding history have fixed sizes: 256 + 32 + 32 + 10 + 8 + 8 + 2 + 64 +
    // 10 + 180 = 602 bytes. The tests compare the first 602 bytes and read the history from there,
    // so a field changed here moves that offset.
    juce::MemoryBlock bextChunk (const Recording& r)
    {
        juce::MemoryOutputStream bext;
        // Pads short text with zero bytes and cuts long text at size, so the fields after it keep
        // their offsets whatever the scene or take is called.
        auto fixed = [&bext] (const juce::String& text, size_t size)
        {
            std::vector<char> field (size, 0);
            std::memcpy (field.data(), text.toRawUTF8(), std::min (size, (size_t) text.getNumBytesAsUTF8()));
            bext.write (field.data(), size);
        };
        fixed ("sSCENE=" + r.scene + "\r\nsTAKE=" + r.take + "\r\n", 256);
        fixed ("LocationRecorder", 32);
        fixed ("USID-0000000012", 32);
        fixed ("2026-12-14", 10);
        fixed ("09:41:07", 8);
        // Little-endian, which gives the layout bext wants: the low 32 bits first, then the high
        // 32 bits.
        bext.writeInt64 ((juce::int64) r.timeReference);
        bext.writeShort (2);
        // Counting bytes rather than zeros, so that an output which lost or moved this field would
        // differ in the comparison of the fixed part.
        for (int i = 0; i < 64; ++i)
            bext.writeByte ((char) i);
        for (short loudness : { -2300, 700, -100, -150, -2400 })
            bext.writeShort (loudness);
        fixed ("", 180);
        // With a five-digit rate and two-digit width the line takes 46 of the 48 bytes, leaving
        // two zeros at the end. The outputs are expected to have their own line directly after
        // this line's CRLF, so the padding must not end up between them.
        fixed ("A=PCM,F=" + juce::String (r.rate) + ",W=" + juce::String (r.bits) + ",M=mono,T=LocationRecorder\r\n", 48);
        return bext.getMemoryBlock();
    }

    // Names, scene and family go into the XML as they are, without escaping, so a test must not
    // use & or < in them. The optional parts are left out whole rather than written empty.
    juce::String ixmlText (const Recording& r)
    {
        juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>1.61</IXML_VERSION>"
                           "<SCENE>" + r.scene + "</SCENE><TAKE>" + r.take + "</TAKE>";
        // The 64-bit count is split into two 32-bit halves: 576024000 gives HI 0 and LO 576024000,
        // while 0x123456789 would give HI 1 and LO 0x23456789.
        if (r.ixmlTimestamp)
            xml << "<SPEED><TIMESTAMP_SAMPLE_RATE>" << r.rate << "</TIMESTAMP_SAMPLE_RATE><TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>"
                << (juce::int64) (r.timeReference >> 32) << "</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI><TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>"
                << (juce::int64) (r.timeReference & 0xffffffffu) << "</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO></SPEED>";
        if (r.family.isNotEmpty())
            xml << "<FILE_SET><TOTAL_FILES>2</TOTAL_FILES><FAMILY_UID>" << r.family << "</FAMILY_UID></FILE_SET>";
        // No names means no TRACK_LIST at all, which is how a test makes a file that has iXML but
        // no track names.
        if (! r.names.isEmpty())
        {
            xml << "<TRACK_LIST><TRACK_COUNT>" << r.names.size() << "</TRACK_COUNT>";
            // Both indices count from 1 and are the same, so a track's name belongs to the channel
            // at its place in the interleaved data.
            for (int i = 0; i < r.names.size(); ++i)
                xml << "<TRACK><CHANNEL_INDEX>" << (i + 1) << "</CHANNEL_INDEX><INTERLEAVE_INDEX>" << (i + 1)
                    << "</INTERLEAVE_INDEX><NAME>" << r.names[i] << "</NAME></TRACK>";
            xml << "</TRACK_LIST>";
        }
        return xml + "</BWFXML>";
    }

    /** The integer a track's sample is stored as. */
    juce::int32 sampleValue (float x, int bits)
    {
        // Full scale is 2^(bits - 1), 8388608 for 24 bits. 0.5 is stored as 4194304; 1.0 would be
        // 8388608, one more than fits, and is limited to 8388607, while -1.0 fits exactly.
        const double full = std::ldexp (1.0, bits - 1);
        return (juce::int32) juce::jlimit (-full, full - 1.0, std::round ((double) x * full));
    }

    // Replaces the file and returns the chunks with their real contents, so that a test can hold
    // an output's iXML and bext against what went in. declaredExtraBytes shows in the file's
    // header alone, not in the returned blocks.
    Chunks writeRecording (const juce::File& file, const Recording& r)
    {
        const int channels = (int) r.tracks.size();
        const int frames = r.tracks.front().getNumSamples();
        const int bytes = r.bits / 8;

        juce::MemoryOutputStream fmt;
        fmt.writeShort ((short) (r.extensible ? 0xfffe : 1));
        fmt.writeShort ((short) channels);
        fmt.writeInt (r.rate);
        fmt.writeInt (r.rate * channels * bytes);
        fmt.writeShort ((short) (channels * bytes));
        fmt.writeShort ((short) r.bits);
        // The extension adds its own 2-byte size and 22 bytes to the basic 16, which makes 40.
        if (r.extensible)
        {
            fmt.writeShort (22);
            fmt.writeShort ((short) r.bits);
            fmt.writeInt ((int) r.mask);
            const juce::uint8 pcm[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
            fmt.write (pcm, 16);
        }

        juce::MemoryOutputStream data;
        // Interleaved by frame: one sample of every track, then the next frame.
        for (int i = 0; i < frames; ++i)
            for (const auto& track : r.tracks)
            {
                const auto v = sampleValue (track.getSample (0, i), r.bits);
                // Lowest byte first, as WAV stores integers: 0x123456 becomes 56 34 12. At 16 bits
                // the loop stops after two bytes.
                for (int b = 0; b < bytes; ++b)
                    data.writeByte ((char) (v >> (8 * b)));
            }

        // The metadata goes in front of the data, so a reader meets bext and iXML before the
        // audio.
        Chunks chunks { { "fmt ", fmt.getMemoryBlock() } };
        if (r.bext)
            chunks.push_back ({ "bext", bextChunk (r) });
        if (r.ixml)
        {
            const auto xml = ixmlText (r);
            chunks.push_back ({ "iXML", juce::MemoryBlock (xml.toRawUTF8(), xml.getNumBytesAsUTF8()) });
        }
        chunks.push_back ({ "data", data.getMemoryBlock() });

        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        for (const auto& [id, block] : chunks)
        {
            body.write (id.data(), 4);
            // Just the data chunk's size is raised by the extra bytes; nothing is written for
            // them, so the file ends before the declared end, as when a recorder lost power.
            body.writeInt ((int) (block.getSize() + (id == "data" ? (size_t) r.declaredExtraBytes : 0)));
            body.write (block.getData(), block.getSize());
            // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's size,
            // and without it the next chunk's name would be read one byte off.
            if ((block.getSize() & 1) != 0)
                body.writeByte (0);
        }
        file.getParentDirectory().createDirectory();
        // FileOutputStream opens an existing file at its end. Without going back to 0 and
        // truncating, a second write of the same take would be appended to the first.
        juce::FileOutputStream out (file);
        out.setPosition (0);
        out.truncate();
        out.write ("RIFF", 4);
        // The size of what really follows, without declaredExtraBytes, so in a truncated recording
        // the RIFF size and the data size disagree.
        out.writeInt ((int) body.getDataSize());
        out.write (body.getData(), body.getDataSize());
        return chunks;
    }

    // Walks the chunks in file order and copies each one, keeping unknown names and repeats. A
    // file that can't be read gives an empty list, so the failure shows in the caller's size
    // checks.
    Chunks chunksOf (const juce::File& file)
    {
        Chunks chunks;
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        const auto* p = static_cast<const juce::uint8*> (bytes.getData());
        // The first 12 bytes are RIFF, the size and WAVE. Fewer than 8 bytes left can't hold
        // another chunk header and end the walk.
        for (size_t at = 12; at + 8 <= bytes.getSize();)
        {
            const auto size = (size_t) juce::ByteOrder::littleEndianInt (p + at + 4);
            // A declared size beyond the end of the file is clipped to the bytes there are; the
            // step below still uses the declared size and so leaves the loop.
            chunks.push_back ({ std::string ((const char*) p + at, 4), juce::MemoryBlock (p + at + 8, std::min (size, bytes.getSize() - at - 8)) });
            at += 8 + size + (size & 1);
        }
        return chunks;
    }

    // Gives a copy of the first chunk of that name, or an empty block if there is none. Callers
    // that read at fixed offsets therefore assert the size first.
    juce::MemoryBlock chunk (const Chunks& chunks, const std::string& id)
    {
        for (const auto& [name, block] : chunks)
            if (name == id)
                return block;
        return {};
    }

    /** The float samples of an output's channel. */
    std::vector<float> channelOf (const juce::File& file, int channel)
    {
        // For the program's outputs, which hold 32-bit float; it does not look at the format tag.
        // Inputs written as 16 or 24-bit PCM would come out as nonsense.
        const auto chunks = chunksOf (file);
        const auto fmt = chunk (chunks, "fmt ");
        const int channels = juce::ByteOrder::littleEndianShort (static_cast<const juce::uint8*> (fmt.getData()) + 2);
        const auto data = chunk (chunks, "data");
        const auto* samples = static_cast<const float*> (data.getData());
        std::vector<float> out;
        // i counts samples over all channels: channel 2 of 4 takes samples 2, 6, 10 and so on.
        for (size_t i = (size_t) channel; i < data.getSize() / 4; i += (size_t) channels)
            out.push_back (samples[i]);
        return out;
    }

    // Correlation without any shift, divided by both energies, so gain has no effect: a quieter
    // copy gives 1 and an inverted one -1. The window from to from + length must lie inside both
    // signals.
    double correlationAt (const std::vector<float>& a, const juce::AudioBuffer<float>& b, int from, int length)
    {
        double ab = 0, aa = 0, bb = 0;
        for (int i = from; i < from + length; ++i)
        {
            ab += (double) a[(size_t) i] * b.getSample (0, i);
            aa += (double) a[(size_t) i] * a[(size_t) i];
            bb += (double) b.getSample (0, i) * b.getSample (0, i);
        }
        // The small term keeps a silent window from dividing zero by zero; it then gives 0.
        return ab / std::sqrt (aa * bb + 1e-30);
    }

    // Works on a copy, because the fixture's speech is used again for the other tracks.
    juce::AudioBuffer<float> scaled (const juce::AudioBuffer<float>& a, float gain)
    {
        juce::AudioBuffer<float> out (a);
        out.applyGain (gain);
        return out;
    }

    // The mean of the two first channels, as long as a. Where b is shorter the rest is a at half
    // level; halving keeps two full-scale signals from clipping when they are stored.
    juce::AudioBuffer<float> sum (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        juce::AudioBuffer<float> out (a);
        out.addFrom (0, 0, b, 0, 0, std::min (a.getNumSamples(), b.getNumSamples()), 1.0f);
        out.applyGain (0.5f);
        return out;
    }

    /** The speech as a recorder with a clock fast by ppm hears it: read at 1 + ppm/1e6 the rate. */
    juce::AudioBuffer<float> fastClock (const juce::AudioBuffer<float>& source, double ppm, int from, int length)
    {
        juce::AudioBuffer<float> out (1, length);
        // At 100 ppm the step is 1.0001, so the reading runs one source sample ahead after 10000
        // output samples.
        const double step = 1.0 + ppm * 1e-6;
        for (int i = 0; i < length; ++i)
        {
            // from is not negative here, so the cast to int rounds down and f lies in [0, 1).
            // Position 24001.0001 takes 0.9999 of sample 24001 and 0.0001 of the next.
            const double t = from + i * step;
            const int k = (int) t;
            const double f = t - k;
            // Reads silence outside the source, so the k + 1 of the last samples needs no special
            // case.
            const auto at = [&source] (int n) { return n >= 0 && n < source.getNumSamples() ? source.getSample (0, n) : 0.0f; };
            out.setSample (0, i, (float) ((1.0 - f) * at (k) + f * at (k + 1)));
        }
        return out;
    }

    // Text that is not JSON fails the test and is printed, but the run goes on, so checks on the
    // returned value may fail after it.
    juce::var parse (const juce::String& json)
    {
        juce::var value;
        EXPECT_TRUE (juce::JSON::parse (json, value).wasOk()) << json;
        return value;
    }

    // Files and folders at any depth, relative to folder. The sort is there because a directory is
    // read in no fixed order; it minds letter case, so T07_1.wav comes before aligned. Hidden
    // entries are left out, so temporaries need a search of their own.
    juce::StringArray filesUnder (const juce::File& folder)
    {
        juce::StringArray names;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
            names.add (entry.getFile().getRelativePathFrom (folder));
        names.sort (false);
        return names;
    }
}

// Each test gets a new temporary folder and the 16 kHz speech. The program runs in work, and the
// names in its arguments are relative to it; scratch lies beside work so that listings of work
// show just the inputs and what a run made of them.
class ShootingDay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The asserts come in this order because the later steps write below root, and a test must
        // not start with a folder that was not made.
        root = makeUniqueTempFolder ("corvane-day");
        ASSERT_TRUE (root.isDirectory());
        ASSERT_TRUE (work().createDirectory());
        ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());
        double rate = 0.0;
        speech = readWav (testData (speechFile), &rate);
        // Delays, timecodes and expected messages in this file count samples at 16 kHz, so speech
        // at another rate would make them wrong without an obvious cause.
        ASSERT_EQ (rate, 16000.0);
    }

    void TearDown() override
    {
        // Mounts have to go before the folder is deleted, since a mount point can't be removed
        // while something is mounted on it. MNT_DETACH takes the mount away even if something
        // still holds it open.
        for (const auto& mounted : mounts)
            ::umount2 (mounted.getFullPathName().toRawUTF8(), MNT_DETACH);
        root.deleteRecursively();
    }

    juce::File work() const { return root.getChildFile ("work"); }
    juce::File file (const juce::String& name) const { return work().getChildFile (name); }

    // A new AlignProgram for each call, so runs have just the files on disk in common.
    AlignRun align (const juce::StringArray& arguments) const
    {
        return AlignProgram (root.getChildFile ("scratch")).run (arguments, work());
    }

    /** BOOM, LAV1 (later by 12 samples, quieter), LAV2 (earlier by 7, inverted), MIX of all. */
    Recording polyTake (juce::uint64 timeReference = 0) const
    {
        // The tracks' order is the channel order, and the tests use it as indices: 0 boom, 1 and 2
        // the lavs, 3 the mix. The mix is the mean of the boom and the first lav.
        Recording r;
        const auto boom = scaled (speech, 0.5f);
        const auto lav1 = delayed (speech, 12, 0.3f);
        const auto lav2 = delayed (speech, -7, -0.4f);
        r.tracks = { boom, lav1, lav2, sum (boom, lav1) };
        r.names = { "BOOM", "LAV1", "LAV2", "MIX" };
        r.timeReference = timeReference;
        return r;
    }

    /** A tmpfs of the given size at folder, or false where none can be mounted (no root). */
    bool mountSmallDisk (const juce::File& folder, int kilobytes)
    {
        // Returns false when mount fails, leaving errno for the caller's skip message. The folder
        // is noted for TearDown once the mount has succeeded, so nothing is unmounted that was not
        // mounted.
        folder.createDirectory();
        const auto options = "size=" + juce::String (kilobytes) + "k";
        if (::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, options.toRawUTF8()) != 0)
            return false;
        mounts.push_back (folder);
        return true;
    }

    juce::File root;
    juce::AudioBuffer<float> speech;
    // Filled by mountSmallDisk and emptied of meaning by TearDown, which detaches each entry
    // before it deletes root.
    std::vector<juce::File> mounts;
};

// Runs the same take in three ways of writing the input and naming the primary, and expects the
// same output each time: four tracks in their old places, two copied and two corrected.
TEST_F (ShootingDay, APolyTakesTracksAreAlignedToItsBoomInOneFileOfTheSameLayout)
{
    const struct
    {
        const char* what;
        bool extensible;
        juce::uint32 mask;
        const char* primary;
    } cases[] = {
        { "plain PCM, the boom by name", false, 0, "take.wav#BOOM" },
        { "extensible with a speaker mask, the boom by another letter case", true, 0x33, "take.wav#boom" },
        { "the boom by its channel number", false, 0, "take.wav#1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Larger than 32 bits on purpose, so that the high half of the bext time reference has to
        // survive as well.
        auto take = polyTake (0x123456789ull);
        take.extensible = c.extensible;
        take.mask = c.mask;
        const auto written = writeRecording (file ("take.wav"), take);
        // The cases share their file names. Without this a case could pass on the output or report
        // of the one before it.
        file ("out").deleteRecursively();
        file ("r.json").deleteFile();

        const auto run = align ({ "--primary", c.primary, "--target", "take.wav", "--out", "out", "--report", "r.json" });
        ASSERT_EQ (run.status, 0) << run.err;
        const auto output = file ("out/take.aligned.wav");
        const auto chunks = chunksOf (output);

        // The same four tracks as float, extensible with the input's mask, a fact chunk with the length.
        const auto fmt = chunk (chunks, "fmt ");
        const auto* f = static_cast<const juce::uint8*> (fmt.getData());
        // Also for the plain PCM cases: the expected output of four channels is the 40-byte
        // extensible form whatever form the input had.
        ASSERT_EQ (fmt.getSize(), 40u);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f), 0xfffe);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 2), 4);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 14), 32);
        // A mask of 0 must stay 0; no speaker positions are made up for tracks that had none.
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (f + 20), c.mask);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 24), 3);   // the float sub-format
        ASSERT_EQ (chunk (chunks, "fact").getSize(), 4u);
        // Counted in frames, not in samples over all channels. The temporary block that chunk
        // returns lives until the end of the statement, so reading its data here is valid.
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (chunk (chunks, "fact").getData()), (juce::uint32) speech.getNumSamples());

        // iXML as it was; bext as it was with one coding-history line for the new format.
        EXPECT_TRUE (chunk (chunks, "iXML") == chunk (written, "iXML"));
        const auto bext = chunk (chunks, "bext");
        const auto before = chunk (written, "bext");
        // This stretch includes the time reference, which must not change, because the output
        // starts at the same moment as the input.
        EXPECT_EQ (std::memcmp (bext.getData(), before.getData(), 602), 0);
        EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (bext.getData()) + 602, (int) bext.getSize() - 602),
                   "A=PCM,F=16000,W=24,M=mono,T=LocationRecorder\r\n"
                   "A=PCM,F=16000,W=32,M=multitrack,T=corvane-align " CORVANE_VERSION "; IEEE float\r\n");

        // The boom and the mix copied sample for sample; the lavs corrected onto the boom.
        for (int track : { 0, 3 })
        {
            const auto copied = channelOf (output, track);
            ASSERT_EQ ((int) copied.size(), speech.getNumSamples());
            int differing = 0;
            // A float holds any 24-bit integer exactly, so multiplying by 2^23 gives back the
            // stored value and one wrong step in a sample would be counted.
            for (int i = 0; i < speech.getNumSamples(); ++i)
                differing += (std::lround (copied[(size_t) i] * 8388608.0) != sampleValue (take.tracks[(size_t) track].getSample (0, i), 24)) ? 1 : 0;
            EXPECT_EQ (differing, 0) << "track " << track;
        }
        // The window runs from a quarter to three quarters of the take, samples 28400 to 85200,
        // away from the ends, where shifting a track leaves nothing to fill it with.
        const int middle = speech.getNumSamples() / 4;
        for (int track : { 1, 2 })
        {
            // The absolute value matters for the inverted lav, whose correlation with its own
            // input turns negative once its polarity is corrected and would pass a plain
            // comparison unchanged.
            EXPECT_LT (std::abs (correlationAt (channelOf (output, track), take.tracks[(size_t) track], middle, middle * 2)), 0.9)
                << "track " << track << " is not left as it was";
            // Here the sign does count: the second lav reaches 0.95 only if it was turned the
            // right way round as well as moved.
            EXPECT_GT (correlationAt (channelOf (output, track), take.tracks[0], middle, middle * 2), 0.95) << "track " << track;
        }

        // A row per track: what was aligned, what was copied and why.
        const auto report = parse (file ("r.json").loadFileAsString());
        const auto& targets = *report["targets"].getArray();
        ASSERT_EQ (targets.size(), 4);
        // nullptr marks the tracks that are aligned; for those the delay of the first point is
        // checked instead, in samples: +12 for the late lav, -7 for the early one.
        const char* copied[] = { "primary", nullptr, nullptr, "mix" };
        for (int i = 0; i < 4; ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_EQ (targets[i]["track"].toString(), take.names[i]);
            EXPECT_EQ (targets[i]["scene"].toString(), "12A");
            EXPECT_EQ (targets[i]["take"].toString(), "3");
            EXPECT_EQ (targets[i]["output"].toString(), output.getFullPathName());
            EXPECT_TRUE (targets[i]["error"].isVoid());
            if (copied[i] != nullptr)
                EXPECT_EQ (targets[i]["copied"].toString(), copied[i]);
            else
                EXPECT_NEAR ((double) targets[i]["points"][0][1] * 16000.0, i == 1 ? 12.0 : -7.0, 1.0);
        }
        EXPECT_EQ ((int) targets[2]["sign"], -1);
    }
}

// Copied tracks are reported on stderr and in the report with the reason, and the aligned one must
// carry no such entry.
TEST_F (ShootingDay, TracksThatNeedNoAlignmentAreCopiedAndListed)
{
    // A silent (unarmed) track, and a mix kept by another name with --keep-tracks.
    auto take = polyTake();
    take.tracks[2] = juce::AudioBuffer<float> (1, speech.getNumSamples());
    take.tracks[2].clear();
    // X-MIX is kept by the pattern x-*, so the match has to ignore letter case.
    take.names = { "BOOM", "LAV1", "LAV2", "X-MIX" };
    writeRecording (file ("take.wav"), take);

    const auto run = align ({ "--primary", "take.wav#BOOM", "--target", "take.wav", "--keep-tracks", "x-*", "--out", "out",
                              "--report", "r.json" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (run.err.contains ("take.wav#LAV2: copied unchanged (silent)")) << run.err;
    EXPECT_TRUE (run.err.contains ("take.wav#X-MIX: copied unchanged (a mix)")) << run.err;
    const auto targets = parse (file ("r.json").loadFileAsString())["targets"];
    EXPECT_EQ (targets[2]["copied"].toString(), "silent");
    EXPECT_EQ (targets[3]["copied"].toString(), "mix");
    EXPECT_TRUE (targets[1]["copied"].isVoid());

    const auto silent = channelOf (file ("out/take.aligned.wav"), 2);
    // Compared with exact zero: a silent track must come out without dither or leftovers of
    // processing.
    EXPECT_TRUE (std::all_of (silent.begin(), silent.end(), [] (float x) { return x == 0.0f; }));
}

// Naming one track of a poly file still gives a file with all four tracks. The report lists the
// others too, with LAV1 as not named rather than missing.
TEST_F (ShootingDay, TracksNamedOnePerTargetShareTheirFilesOutput)
{
    writeRecording (file ("take.wav"), polyTake());
    const auto run = align ({ "--primary", "take.wav#BOOM", "--target", "take.wav#lav2", "--out", "out", "--report", "r.json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto targets = parse (file ("r.json").loadFileAsString())["targets"];
    ASSERT_EQ (targets.size(), 4);
    EXPECT_EQ (targets[1]["copied"].toString(), "not named");
    EXPECT_TRUE (targets[2]["copied"].isVoid());
    EXPECT_EQ (filesUnder (file ("out")), juce::StringArray { "take.aligned.wav" });
}

// Status 2 stands for a command that was refused. Each case also checks that no progress line
// appeared, that stdout is empty and that the folder lists the same files as before.
TEST_F (ShootingDay, ATrackThatIsNotThereIsRefusedBeforeAnyWork)
{
    writeRecording (file ("take.wav"), polyTake());
    auto bare = polyTake();
    bare.ixml = false;
    writeRecording (file ("bare.wav"), bare);
    // Unlike bare.wav this one keeps its iXML chunk and lacks just the TRACK_LIST inside it; both
    // must lead to the advice to use numbers.
    auto noList = polyTake();
    noList.names.clear();
    writeRecording (file ("nolist.wav"), noList);
    writeWav (file ("mono.wav"), speech, 16000.0);
    // A real file name with '#' in it, to check that an existing file wins over reading the rest
    // as a track name.
    file ("take.wav").copyFileTo (file ("odd#name.wav"));

    const struct
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    } cases[] = {
        { "no such track", { "--primary", "take.wav#BOOM", "--target", "take.wav#LAV3" },
          "take.wav has no track \"LAV3\"; its tracks are BOOM, LAV1, LAV2, MIX" },
        { "a channel past the last", { "--primary", "take.wav#5", "--target", "take.wav" },
          "take.wav has no track \"5\"; its tracks are BOOM, LAV1, LAV2, MIX" },
        { "names without iXML", { "--primary", "bare.wav#BOOM", "--target", "bare.wav" },
          "bare.wav has no iXML track names; name its tracks by number, 1 to 4 (bare.wav#1)" },
        { "names with iXML but no track list", { "--primary", "nolist.wav#BOOM", "--target", "nolist.wav" },
          "nolist.wav has no iXML track names; name its tracks by number, 1 to 4" },
        { "a poly primary without a track", { "--primary", "take.wav", "--target", "mono.wav" },
          "take.wav: 4 tracks; name the primary's track, such as take.wav#BOOM" },
        { "the primary's own track as a target", { "--primary", "take.wav#BOOM", "--target", "take.wav#boom" },
          "take.wav#boom is both a primary and a target" },
        { "nothing after #", { "--primary", "take.wav#", "--target", "mono.wav" }, "take.wav#: no track after '#'" },
        { "a track of a file that is not there", { "--primary", "gone.wav#BOOM", "--target", "mono.wav" }, "gone.wav" },
    };

    const auto before = filesUnder (work());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        // Progress lines start with a count such as [1/4], so its absence shows that the refusal
        // came before the first target.
        EXPECT_FALSE (run.err.contains ("[1/")) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (filesUnder (work()), before);
    }

    // Numbers work without iXML, said once however often the file is named; a name holding '#'
    // that exists is that file.
    const auto run = align ({ "--primary", "bare.wav#1", "--target", "bare.wav", "--target", "odd#name.wav", "--out", "out", "--report", "r.json" });
    EXPECT_EQ (run.status, 0) << run.err;
    // First and last position being equal means the text occurs at most once; the next check makes
    // sure it is there at all.
    EXPECT_EQ (run.err.indexOf ("no iXML track names"), run.err.lastIndexOf ("no iXML track names")) << run.err;
    EXPECT_TRUE (run.err.contains ("bare.wav: no iXML track names; its 4 tracks are known by number, 1 to 4")) << run.err;
    EXPECT_TRUE (file ("out/odd#name.aligned.wav").existsAsFile());
}

namespace
{
    // 576000000. The cast to 64 bits comes with the constants, so adding later takes stays clear
    // of int overflow.
    constexpr juce::uint64 tenOClock = 36000ull * 16000ull;   // samples since midnight at 16 kHz
}

// Adds a whole day of recordings to the fixture. Every take's time is counted from tenOClock, and
// the tests rely on which of them overlap: the second recorder falls inside the poly take, the
// others stand apart.
class ShootingDayFolder : public ShootingDay
{
protected:
    /** A day: a poly take, a split take (one family), a take without the boom at another time, and a
        second recorder's lav that starts 1.5 s into the poly take with a clock 100 ppm fast. */
    void writeDay()
    {
        writeRecording (file ("day/A/T01.wav"), take01 = polyTake (tenOClock));
        take01Scene = "12A";

        Recording boom, lav;
        boom.tracks = { scaled (speech, 0.5f) };
        boom.names = { "BOOM" };
        lav.tracks = { delayed (speech, 9, 0.4f) };
        lav.names = { "LAV1" };
        // The same take, family and start time make these two files one take. It starts 300 s
        // after the poly take, which is long over after 7.1 s.
        for (auto* r : { &boom, &lav })
        {
            r->take = "2";
            r->family = "FAM-T02";
            r->timeReference = tenOClock + 300 * 16000;
        }
        writeRecording (file ("day/A/T02_1.wav"), boom);
        writeRecording (file ("day/A/T02_2.wav"), lav);

        Recording other;
        other.tracks = { delayed (speech, 4, 0.4f), delayed (speech, 6, 0.4f) };
        other.names = { "LAV1", "LAV2" };
        other.take = "9";
        // An hour later than the poly take, so even with timecode there is no boom for it to
        // borrow and it has to be skipped.
        other.timeReference = tenOClock + 3600 * 16000;
        writeRecording (file ("day/A/T03.wav"), other);

        Recording second;
        // 24000 samples are 1.5 s, the position the report must give for this file.
        const int start = 24000;
        // Holds 113600 - 24000 - 200 = 89400 samples and so ends inside the poly take. The 200
        // spare samples cover the fast clock, which reads about 9 samples further than that by the
        // end. The delay of 20 samples comes on top of the 1.5 s.
        second.tracks = { delayed (fastClock (speech, 100.0, start, speech.getNumSamples() - start - 200), 20, 0.4f) };
        second.names = { "LAV9" };
        // A scene and take of its own, different from the poly take's, so the report shows whether
        // the row was filed under the take it overlaps.
        second.scene = "R2";
        second.take = "1";
        second.timeReference = tenOClock + (juce::uint64) start;
        // A recorder that keeps its timecode in iXML alone.
        second.bext = false;
        second.ixmlTimestamp = true;
        writeRecording (file ("day/B/R2T001.wav"), second);
    }

    // The same arguments for each run of the day apart from the folder and the report, so that
    // runs can be compared. One test replaces the value after --jobs, so the two must stay next to
    // each other.
    juce::StringArray dayArguments (const juce::String& out, const juce::String& report) const
    {
        return { "--day", "day", "--primary-track", "BOOM", "--timecode", "--out", out, "--report", report, "--jobs", "2" };
    }

    Recording take01;
    juce::String take01Scene;
};

// Follows the whole day through the program: outputs, report rows, the skipped take, then the same
// second recorder placed by hand, and last the day without timecode.
TEST_F (ShootingDayFolder, FindsEveryTakeAndAlignsItsTracksToItsBoomWithASecondRecorderOnTimecode)
{
    writeDay();
    const auto run = align (dayArguments ("out", "r.json"));
    EXPECT_EQ (run.status, 1) << run.err;   // the take without the boom is skipped
    const auto report = parse (file ("r.json").loadFileAsString());

    // Outputs in the day's folders; the split take's boom alone needs none.
    EXPECT_EQ (filesUnder (file ("out")), (juce::StringArray { "A", "A/T01.aligned.wav", "A/T02_2.aligned.wav", "B", "B/R2T001.aligned.wav" }));

    struct Row { const char* file; const char* track; const char* scene; const char* take; const char* copied; };
    // In the order of the takes, not of the files: the second recorder's file comes right after
    // the poly take it belongs to, although its folder B sorts after A/T02. The boom of the split
    // take has no row.
    const Row rows[] = {
        { "A/T01.wav", "BOOM", "12A", "3", "primary" },
        { "A/T01.wav", "LAV1", "12A", "3", nullptr },
        { "A/T01.wav", "LAV2", "12A", "3", nullptr },
        { "A/T01.wav", "MIX", "12A", "3", "mix" },
        { "B/R2T001.wav", "LAV9", "12A", "3", nullptr },   // the take it overlaps
        { "A/T02_2.wav", "LAV1", "12A", "2", nullptr },
    };
    const auto& targets = *report["targets"].getArray();
    ASSERT_EQ (targets.size(), (int) std::size (rows)) << juce::JSON::toString (report);
    for (size_t i = 0; i < std::size (rows); ++i)
    {
        const auto& row = rows[i];
        const auto& target = targets[(int) i];
        SCOPED_TRACE (juce::String (row.file) + "#" + row.track);
        EXPECT_EQ (target["file"].toString(), file ("day").getChildFile (row.file).getFullPathName());
        EXPECT_EQ (target["track"].toString(), row.track);
        EXPECT_EQ (target["scene"].toString(), row.scene);
        EXPECT_EQ (target["take"].toString(), row.take);
        if (row.copied != nullptr)
            EXPECT_EQ (target["copied"].toString(), row.copied);
        else
            EXPECT_TRUE (target["error"].isVoid()) << target["error"].toString();
    }
    EXPECT_EQ (targets[4]["primary"].toString(), "A/T01.wav#BOOM");
    EXPECT_EQ (targets[5]["primary"].toString(), "A/T02_1.wav#BOOM");
    // The position comes from the time references alone, 24000 / 16000, and must be exact; what
    // the analysis finds beyond it is in the points.
    EXPECT_NEAR ((double) targets[4]["position"], 1.5, 1e-9);
    // The tolerance is wider than for the poly take because this clock drifts by 1.6 samples a
    // second, so the delay at the first point need not be exactly 20.
    EXPECT_NEAR ((double) targets[4]["points"][0][1] * 16000.0, 20.0, 1.5);

    const auto& skipped = *report["skipped"].getArray();
    ASSERT_EQ (skipped.size(), 1);
    EXPECT_EQ (skipped[0]["take_name"].toString(), "A/T03");
    EXPECT_EQ (skipped[0]["reason"].toString(), "no track named \"BOOM\" (its tracks are LAV1, LAV2), and it overlaps no take that has one on timecode");

    // The same placement for files named on the command line.
    const auto named = align ({ "--primary", "day/A/T01.wav#BOOM", "--target", "day/B/R2T001.wav", "--timecode", "--out", "named",
                                "--report", "n.json" });
    ASSERT_EQ (named.status, 0) << named.err;
    const auto namedTarget = parse (file ("n.json").loadFileAsString())["targets"][0];
    EXPECT_NEAR ((double) namedTarget["position"], 1.5, 1e-9);
    EXPECT_NEAR ((double) namedTarget["points"][0][1] * 16000.0, 20.0, 1.5);

    // Without timecode the second recorder's file is a take without the boom, said so.
    const auto plain = align ({ "--day", "day", "--primary-track", "BOOM", "--out", "plain", "--report", "p.json" });
    EXPECT_EQ (plain.status, 1) << plain.err;
    const auto plainSkipped = parse (file ("p.json").loadFileAsString())["skipped"];
    // Two skipped takes now, T03 and the second recorder's. The split take is still whole, as its
    // files share a family and need no timecode to be joined.
    ASSERT_EQ (plainSkipped.size(), 2);
    EXPECT_EQ (plainSkipped[1]["take_name"].toString(), "B/R2T001");
    EXPECT_EQ (plainSkipped[1]["reason"].toString(), "no track named \"BOOM\" (its tracks are LAV9)");
}

// A finished output is taken as done when the day is run again, and the rest is made as if for the
// first time. The test cuts a real process short and then adds the kinds of leftovers a kill might
// or might not have made.
TEST_F (ShootingDayFolder, ASecondRunSkipsFinishedTakesAndRedoesOneCutShort)
{
    writeDay();
    // Cut short: killed as soon as the first output is there.
    {
        auto args = dayArguments ("out", "r.json");
        // One job, so that as little as possible besides the first output is finished when the
        // kill arrives.
        args.set (args.indexOf ("--jobs") + 1, "1");
        const auto binary = juce::String (CORVANE_ALIGN_BINARY);
        juce::ChildProcess child;
        juce::StringArray command { binary };
        command.addArray (args);
        // The child runs in the work folder through a shell-free cd: the paths are relative.
        command = { "/usr/bin/env", "-C", work().getFullPathName() };
        command.add (binary);
        command.addArray (args);
        // No stream flags: the child's output is not captured, so it can't stall on a pipe that
        // nobody reads here.
        ASSERT_TRUE (child.start (command, 0));
        // Looks every 5 ms for up to a minute. The short interval matters, as the kill must land
        // before the other takes are done.
        for (int waited = 0; waited < 60000 && ! file ("out/A/T01.aligned.wav").existsAsFile(); waited += 5)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        ASSERT_TRUE (file ("out/A/T01.aligned.wav").existsAsFile());
        child.kill();
        child.waitForProcessToFinish (10000);
    }
    // Confirms that the kill came in time: a run that got to its end would have left its report.
    ASSERT_FALSE (file ("r.json").exists());
    // What a killed run leaves of an output it was writing: a hidden temporary of a process that is gone.
    const pid_t gone = ::fork();
    // The child ends at once through _exit, so it doesn't run the test program's exit handlers or
    // flush its buffered output a second time. Once it has been waited for, its number belongs to
    // no running process.
    if (gone == 0)
        ::_exit (0);
    ASSERT_GT (gone, 0);
    ::waitpid (gone, nullptr, 0);
    // The process number is part of the hidden name, so a later run can tell an abandoned
    // temporary from one that another process is still writing.
    const auto stale = file ("out/A/.T02_2.aligned.wav." + juce::String (gone) + "-0.part");
    ASSERT_TRUE (stale.replaceWithText ("half a file"));
    // and the scratch of a signal it was analysing
    ASSERT_TRUE (file ("out/A/.T02_2.aligned.wav." + juce::String (gone) + "-1.signal").replaceWithText ("doubles"));
    // The inode is kept from before the second run. Size alone would not show a file that was made
    // again with the same contents.
    struct stat first {};
    ASSERT_EQ (::stat (file ("out/A/T01.aligned.wav").getFullPathName().toRawUTF8(), &first), 0);
    const auto firstBytes = file ("out/A/T01.aligned.wav").getSize();

    const auto run = align (dayArguments ("out", "r.json"));
    EXPECT_EQ (run.status, 1) << run.err;
    EXPECT_TRUE (run.err.contains ("A/T01.wav#LAV1: done before")) << run.err;
    const auto targets = parse (file ("r.json").loadFileAsString())["targets"];
    // The four rows of the poly take, the copied tracks included, since they share one finished
    // file.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE ((bool) targets[i]["done_before"]) << i;
    // The second recorder belongs to the same take but has an output of its own, which was not
    // there yet; a finished poly file must not mark it as done.
    EXPECT_TRUE (targets[4]["done_before"].isVoid());
    EXPECT_TRUE (targets[5]["error"].isVoid());

    // Never overwritten: the finished take's file is the same file.
    struct stat again {};
    ASSERT_EQ (::stat (file ("out/A/T01.aligned.wav").getFullPathName().toRawUTF8(), &again), 0);
    // Writing a new file and renaming it over the old one would give another inode even with equal
    // bytes.
    EXPECT_EQ (again.st_ino, first.st_ino);
    EXPECT_EQ (file ("out/A/T01.aligned.wav").getSize(), firstBytes);
    EXPECT_EQ (filesUnder (file ("out")), (juce::StringArray { "A", "A/T01.aligned.wav", "A/T02_2.aligned.wav", "B", "B/R2T001.aligned.wav" }));
    // filesUnder passes over hidden names, so the leftovers have to be looked for by their leading
    // dot.
    juce::StringArray hidden;
    for (const auto& entry : juce::RangedDirectoryIterator (file ("out"), true, ".*", juce::File::findFiles))
        hidden.add (entry.getFile().getFileName());
    EXPECT_EQ (hidden, juce::StringArray()) << hidden.joinIntoString (", ");
}

// Runs the day once whole and once in three parts, then expects the merged report and page to be
// equal to the whole ones, character for character.
TEST_F (ShootingDayFolder, ShardsMergedGiveTheWholeDaysReport)
{
    writeDay();
    auto wholeArgs = dayArguments ("whole", "whole.json");
    wholeArgs.addArray ({ "--html", "whole.html" });
    const auto whole = align (wholeArgs);
    ASSERT_EQ (whole.status, 1) << whole.err;

    juce::StringArray merge { "--merge" };
    for (int k = 1; k <= 3; ++k)
    {
        const auto name = "shard" + juce::String (k);
        auto args = dayArguments ("sharded", name + ".json");
        args.addArray ({ "--shard", juce::String (k) + "/3", "--html", name + ".html" });
        const auto run = align (args);
        // A shard ends with 1 if the skipped take is in its part and with 0 otherwise; either is a
        // completed run.
        EXPECT_TRUE (run.status == 0 || run.status == 1) << run.err;
        merge.addArray ({ name + ".json", name + ".html" });
    }
    merge.addArray ({ "--report", "merged.json", "--html", "merged.html" });
    const auto merged = align (merge);
    // Merging succeeds with 0 although the day has a skipped take: the status speaks of the merge,
    // not of the takes in it.
    ASSERT_EQ (merged.status, 0) << merged.err;

    // The same day in another --out: equal once that folder's name is the same.
    const auto expected = file ("whole.json").loadFileAsString().replace (file ("whole").getFullPathName(), file ("sharded").getFullPathName());
    const auto mergedText = file ("merged.json").loadFileAsString();
    EXPECT_EQ (mergedText, expected);
    // On a difference both texts go to a place outside the test's folder, because TearDown deletes
    // that and the comparison with it.
    if (mergedText != expected)
    {
        file ("merged.json").copyFileTo (juce::File ("/tmp/day/merged.json"));
        juce::File ("/tmp/day/expected.json").replaceWithText (expected);
    }
    EXPECT_EQ (filesUnder (file ("sharded")), filesUnder (file ("whole")));

    // And the page: the shards' rows and graphs in the day's order under one heading.
    const auto wholePage = file ("whole.html").loadFileAsString().replace (file ("whole").getFullPathName(), file ("sharded").getFullPathName());
    // Compared inside EXPECT_TRUE, so a failure does not print two whole pages.
    EXPECT_TRUE (file ("merged.html").loadFileAsString() == wholePage);
    EXPECT_TRUE (wholePage.contains ("4 aligned, 0 rejected, 2 copied unchanged, 1 take skipped."));
}

// Most cases damage one file of a copied day and check the message that names it. A fault in one
// take that makes the day's plan doubtful stops everything with status 2, unlike a take without a
// boom, which is skipped.
TEST_F (ShootingDayFolder, WhatStopsTheWholeDayIsRefusedBeforeAnyWork)
{
    writeDay();
    file ("empty").createDirectory();
    file ("notes").createDirectory();
    file ("notes/readme.txt").replaceWithText ("no takes");

    // Copies the good day, applies one change and returns the command for it. The copies are made
    // while the table of cases is built, before the first listing is taken, so they don't count as
    // files a run made.
    auto dayWith = [this] (const juce::String& folder, std::function<void (const juce::File&)> change)
    {
        file ("day").copyDirectoryTo (file (folder));
        change (file (folder));
        return juce::StringArray { "--day", folder, "--primary-track", "BOOM", "--timecode", "--out", folder + "-out" };
    };
    // Starts from the same recording that writeDay puts in T02_2.wav, so the one thing that
    // differs from a good take is what change does. It must keep in step with writeDay.
    auto rewrite = [this] (const juce::File& wav, std::function<void (Recording&)> change)
    {
        Recording r;
        r.tracks = { delayed (speech, 9, 0.4f) };
        r.names = { "LAV1" };
        r.take = "2";
        r.family = "FAM-T02";
        r.timeReference = tenOClock + 300 * 16000;
        change (r);
        writeRecording (wav, r);
    };

    const struct
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    } cases[] = {
        { "no folder", { "--day", "missing", "--primary-track", "BOOM", "--out", "o" }, "missing: --day names no folder" },
        { "a folder with no takes", { "--day", "empty", "--primary-track", "BOOM", "--out", "o" }, "no takes here" },
        { "no WAV files", { "--day", "notes", "--primary-track", "BOOM", "--out", "o" }, "no takes here (no WAV files" },
        { "no primary track", { "--day", "day", "--out", "o" }, "--day needs --primary-track NAME" },
        { "no --out", { "--day", "day", "--primary-track", "BOOM" }, "--day needs --out FOLDER" },
        { "files of one take of two lengths", dayWith ("length", [&] (const juce::File& d) {
              rewrite (d.getChildFile ("A/T02_2.wav"), [this] (Recording& r) { r.tracks[0].setSize (1, speech.getNumSamples() - 100, true); }); }),
          "take A/T02: A/T02_1.wav holds 113600 samples and A/T02_2.wav 113500; the files of one take have one length" },
        { "files of one take at two rates", dayWith ("rate", [&] (const juce::File& d) {
              rewrite (d.getChildFile ("A/T02_2.wav"), [] (Recording& r) { r.rate = 22050; }); }),
          "take A/T02: A/T02_1.wav is at 16000 Hz and A/T02_2.wav at 22050 Hz" },
        { "files of one take on no common timecode", dayWith ("apart", [&] (const juce::File& d) {
              rewrite (d.getChildFile ("A/T02_2.wav"), [] (Recording& r) { r.timeReference += 60 * 16000; }); }),
          "take A/T02: A/T02_1.wav and A/T02_2.wav overlap on no timecode" },
        { "a time reference missing", dayWith ("untimed", [&] (const juce::File& d) {
              rewrite (d.getChildFile ("A/T02_2.wav"), [] (Recording& r) { r.bext = false; }); }),
          "A/T02_2.wav: no time reference (bext or iXML); --timecode needs one in every file" },
        { "a shard past the last", { "--day", "day", "--primary-track", "BOOM", "--out", "o", "--shard", "3/2" },
          "--shard must be K/N with 1 <= K <= N" },
        { "a shard of nothing", { "--day", "day", "--primary-track", "BOOM", "--out", "o", "--shard", "0/2" }, "--shard must be K/N" },
        { "a shard without a day", { "--primary", "a.wav", "--target", "b.wav", "--shard", "1/2" }, "--shard splits a --day" },
        { "@SECONDS with --timecode", { "--primary", "day/A/T02_1.wav@1", "--target", "day/A/T02_2.wav", "--timecode" },
          "--timecode places files by their time reference; leave out @SECONDS" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Taken anew for each case, just before the run it is compared with.
        const auto before = filesUnder (work());
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_FALSE (run.err.contains ("[1/")) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (filesUnder (work()), before);
    }
}

// The messages name the file at fault or the shard that is missing. Nothing may be written when a
// merge is refused.
TEST_F (ShootingDayFolder, ReportsOfAnotherDayOrSettingOrAMissingShardAreNotMerged)
{
    writeDay();
    for (int k = 1; k <= 2; ++k)
    {
        auto args = dayArguments ("out", "s" + juce::String (k) + ".json");
        // The poly take with the second recorder makes five rows and the split take one, which is
        // where the message about 5 rows and 6 targets comes from when the second page is left
        // out.
        args.addArray ({ "--shard", juce::String (k) + "/2", "--html", "s" + juce::String (k) + ".html" });
        align (args);
    }
    file ("plain.html").replaceWithText ("<html><body>a page of something else</body></html>");
    {
        // This is shard 2/2, the counterpart of s1.json, so the merge can't be refused for a
        // missing shard and has to notice that the run was another one.
        auto args = dayArguments ("phase-out", "phase.json");
        args.addArray ({ "--shard", "2/2", "--mode", "phase" });
        align (args);
    }
    // Valid JSON with a targets list, so it must be refused for what it lacks as a day's report,
    // not for failing to parse.
    file ("plain.json").replaceWithText ("{ \"targets\": [] }");

    const struct
    {
        const char* what;
        juce::StringArray arguments;
        const char* message;
    } cases[] = {
        { "other settings", { "--merge", "s1.json", "phase.json" }, "phase.json: another day or other settings than" },
        { "a shard missing", { "--merge", "s1.json" }, "shard 2/2 is missing" },
        { "a shard twice", { "--merge", "s1.json", "s1.json", "s2.json" }, "s1.json: shard 1/2 is given twice" },
        { "not a day's report", { "--merge", "s1.json", "plain.json" }, "plain.json: not a report of a --day run" },
        { "no such report", { "--merge", "s1.json", "gone.json" }, "gone.json: no such report" },
        { "onto one of its reports", { "--merge", "s1.json", "s2.json", "--report", "s2.json" }, "the report would replace an input" },
        { "a page without its shard's", { "--merge", "s1.json", "s2.json", "s1.html", "--report", "m.json", "--html", "m.html" },
          "the pages hold 5 rows and the reports 6 targets" },
        { "a page that is not one", { "--merge", "s1.json", "s2.json", "s1.html", "plain.html", "--report", "m.json", "--html", "m.html" },
          "plain.html: not a page of a --day run" },
        { "pages without --html", { "--merge", "s1.json", "s2.json", "s1.html", "s2.html" }, "a page to join, but no --html" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // One case names s2.json as its own output, so its contents are kept to show that the
        // refusal left it alone.
        const auto before = file ("s2.json").loadFileAsString();
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (file ("s2.json").loadFileAsString(), before);
    }
}

// One and two channels are written in the short float form, unlike the four-channel file above.
// Players need the extension size and the fact chunk for any format that is not PCM.
TEST_F (ShootingDay, AFloatOutputHasTheHeaderOtherToolsExpect)
{
    writeWav (file ("boom.wav"), speech, 16000.0);
    writeRecording (file ("lav.wav"), [this] { Recording r; r.tracks = { delayed (speech, 12, 0.5f) }; r.bits = 16; return r; }());
    juce::AudioBuffer<float> pair (2, speech.getNumSamples());
    pair.copyFrom (0, 0, delayed (speech, 12, 0.5f), 0, 0, speech.getNumSamples());
    pair.copyFrom (1, 0, delayed (speech, 14, 0.5f), 0, 0, speech.getNumSamples());
    writeWav (file ("pair.wav"), pair, 16000.0);

    const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--target", "pair.wav", "--out", "out", "--report", "r.json" });
    ASSERT_EQ (run.status, 0) << run.err;

    for (auto [name, channels, mode] : { std::tuple { "lav", 1, "mono" }, std::tuple { "pair", 2, "stereo" } })
    {
        SCOPED_TRACE (name);
        const auto chunks = chunksOf (file ("out").getChildFile (juce::String (name) + ".aligned.wav"));
        const auto fmt = chunk (chunks, "fmt ");
        const auto* f = static_cast<const juce::uint8*> (fmt.getData());
        // The basic 16 bytes and the 2-byte extension size, which is 0 as nothing follows it.
        ASSERT_EQ (fmt.getSize(), 18u);                               // with its cbSize
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f), 3);        // WAVE_FORMAT_IEEE_FLOAT
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 2), channels);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 12), channels * 4);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 14), 32);
        EXPECT_EQ (juce::ByteOrder::littleEndianShort (f + 16), 0);
        ASSERT_EQ (chunk (chunks, "fact").getSize(), 4u);
        // The same number for mono and stereo, because it counts frames; the data size below it
        // does grow with the channels.
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (chunk (chunks, "fact").getData()), (juce::uint32) speech.getNumSamples());
        EXPECT_EQ (chunk (chunks, "data").getSize(), (size_t) (speech.getNumSamples() * channels * 4));
        // This input came from writeRecording with a bext. Its 16-bit history line stays and the
        // output's line, 32 bits wide, follows it.
        if (juce::String (name) == "lav")
        {
            const auto bext = chunk (chunks, "bext");
            EXPECT_TRUE (juce::String::fromUTF8 (static_cast<const char*> (bext.getData()) + 602, (int) bext.getSize() - 602)
                           .endsWith ("A=PCM,F=16000,W=16,M=mono,T=LocationRecorder\r\nA=PCM,F=16000,W=32,M=" + juce::String (mode)
                                      + ",T=corvane-align " CORVANE_VERSION "; IEEE float\r\n"));
        }
    }
}

// Paths that differ as text can still be one file, so the clash has to be found by what they point
// to, before either is written.
TEST_F (ShootingDay, AReportAndAPageThatAreOneFileThroughALinkAreRefused)
{
    writeWav (file ("boom.wav"), speech, 16000.0);
    writeWav (file ("lav.wav"), delayed (speech, 12, 0.5f), 16000.0);
    ASSERT_TRUE (file ("real").createDirectory());
    // From here on alias/run.html and real/run.html are the same file.
    ASSERT_TRUE (file ("real").createSymbolicLink (file ("alias"), true));

    const struct
    {
        const char* what;
        juce::StringArray extra;
        const char* message;
    } cases[] = {
        { "the page and the report", { "--report", "real/run.html", "--html", "alias/run.html" }, "the page would replace the report" },
        { "the page and an output", { "--out", "real", "--html", "alias/lav.aligned.wav" }, "the page would replace an output" },
        { "the report and an input", { "--report", "alias/../boom.wav" }, "boom.wav" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray args { "--primary", "boom.wav", "--target", "lav.wav" };
        args.addArray (c.extra);
        const auto before = filesUnder (work());
        const auto run = align (args);
        EXPECT_EQ (run.status, 2) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (filesUnder (work()), before);
    }
}

// The output needs 113600 samples of 4 bytes, 454400 bytes, on a disk of 128 kB. Afterwards the
// disk must be as empty as before, hidden files and new folders included.
TEST_F (ShootingDay, AFullDiskStopsTheRunAndTakesAwayWhatItMade)
{
    writeWav (file ("boom.wav"), speech, 16000.0);
    writeWav (file ("lav.wav"), delayed (speech, 12, 0.5f), 16000.0);
    // Room for the folders, not for a 450 kB output.
    if (! mountSmallDisk (file ("disk"), 128))
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror (errno);

    // First a path whose folders the run has to make and must remove again, then the mount itself,
    // which was there before and has to stay.
    for (const auto& out : { "disk/made/for/this", "disk" })
    {
        SCOPED_TRACE (out);
        const auto run = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--out", out, "--report", "r.json" });
        EXPECT_EQ (run.status, 2) << run.err;
        EXPECT_TRUE (run.err.contains ("lav.aligned.wav: could not be written completely (disk full or not writable?)")) << run.err;
        EXPECT_TRUE (run.err.contains ("nothing was written")) << run.err;
        // The report would go to work, where there is room, so its absence shows that the run gave
        // it up and did not just fail to write it.
        EXPECT_FALSE (file ("r.json").exists());
        EXPECT_EQ (filesUnder (file ("disk")), juce::StringArray());
        juce::StringArray hidden;
        for (const auto& entry : juce::RangedDirectoryIterator (file ("disk"), true, "*", juce::File::findFilesAndDirectories))
            hidden.add (entry.getFile().getFileName());
        EXPECT_EQ (hidden, juce::StringArray()) << hidden.joinIntoString (", ");
    }
}

// A file shorter than its header says is used for the frames it has. This is no error: the status
// is 0, and the report says how much was held.
TEST_F (ShootingDay, ATruncatedInputIsAlignedAndSaidToBeCutShort)
{
    writeWav (file ("boom.wav"), speech, 16000.0);
    Recording cut;
    cut.tracks = { delayed (speech, 12, 0.5f) };
    cut.declaredExtraBytes = 3 * 16000 * 3;   // three seconds the recorder never wrote
    writeRecording (file ("cut.wav"), cut);
    auto poly = polyTake();
    // One second for four tracks of 3 bytes, 192000 bytes in the header that are not in the file.
    poly.declaredExtraBytes = 16000 * 4 * 3;
    writeRecording (file ("poly.wav"), poly);

    const auto run = align ({ "--primary", "boom.wav", "--target", "cut.wav", "--target", "poly.wav", "--out", "out", "--report", "r.json" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto line = "(the file is cut short: " + juce::String (speech.getNumSamples()) + " frames held of what its header declares)";
    EXPECT_TRUE (run.err.contains ("cut.wav: aligned")) << run.err;
    EXPECT_TRUE (run.err.contains (line)) << run.err;
    const auto targets = parse (file ("r.json").loadFileAsString())["targets"];
    // Row 0 is cut.wav. The four tracks of poly.wav follow, so row 2 is its LAV1, an aligned track
    // of a poly file.
    for (int i : { 0, 2 })
    {
        EXPECT_TRUE ((bool) targets[i]["truncated"]) << i;
        EXPECT_EQ ((int) targets[i]["held_frames"], speech.getNumSamples()) << i;
        EXPECT_TRUE (targets[i]["error"].isVoid()) << i;
    }
    EXPECT_EQ ((int) channelOf (file ("out/cut.aligned.wav"), 0).size(), speech.getNumSamples());

    // A whole file says it is not.
    writeRecording (file ("whole.wav"), [this] { Recording r; r.tracks = { delayed (speech, 12, 0.5f) }; return r; }());
    align ({ "--primary", "boom.wav", "--target", "whole.wav", "--out", "out", "--report", "w.json" });
    const auto whole = parse (file ("w.json").loadFileAsString())["targets"][0];
    EXPECT_FALSE ((bool) whole["truncated"]);
    // The frame count is left out rather than written for a whole file, so a reader can't take its
    // presence for granted.
    EXPECT_FALSE (whole.hasProperty ("held_frames"));
}

// Looks at the page after a browser has parsed it, so a table broken by wrong markup would show up
// here although the text of the file looks right.
TEST_F (ShootingDayFolder, TheDaysPageGroupsItsRowsByTakeAndOpensInABrowser)
{
    if (chromium() == juce::File())
        GTEST_SKIP() << "no chromium here";
    writeDay();
    auto args = dayArguments ("out", "r.json");
    args.addArray ({ "--html", "day.html" });
    const auto run = align (args);
    ASSERT_EQ (run.status, 1) << run.err;

    const auto url = "file://" + file ("day.html").getFullPathName();
    // File names may break at their separators.
    const auto dom = runChromium (root.getChildFile ("profile"), { "--dump-dom", url }).replace ("<wbr>", "");
    ASSERT_TRUE (dom.contains ("<table class=\"targets\">")) << dom.substring (0, 400);

    // Each take's heading, then its rows: the poly take with the second recorder, then the split take.
    const auto middot = juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    const int take3 = dom.indexOf ("Scene 12A" + middot + "take 3");
    const int take2 = dom.indexOf ("Scene 12A" + middot + "take 2");
    // indexOf gives -1 for a missing heading, so the first is checked against 0 before it serves
    // as a lower bound for the rows.
    ASSERT_GE (take3, 0);
    ASSERT_GT (take2, take3);
    for (auto row : { "T01.wav#LAV1", "T01.wav#MIX", "R2T001.wav#LAV9" })
    {
        SCOPED_TRACE (row);
        // Each row must lie between the two headings. The second recorder's row is among them,
        // filed under the poly take and not under its own scene R2.
        EXPECT_GT (dom.indexOf (row), take3);
        EXPECT_LT (dom.indexOf (row), take2);
    }
    EXPECT_GT (dom.indexOf ("T02_2.wav#LAV1"), take2);
    EXPECT_TRUE (dom.contains ("copied unchanged (a mix)"));
    EXPECT_TRUE (dom.contains ("copied unchanged (the primary)"));
    EXPECT_TRUE (dom.contains ("<h2>Skipped takes</h2>"));
    EXPECT_TRUE (dom.contains ("4 aligned, 0 rejected, 2 copied unchanged, 1 take skipped.")) << dom.substring (0, 2000);
    // Both spellings are accepted, since a browser may write quotes in text back as plain
    // characters or as entities.
    EXPECT_TRUE (dom.contains ("A/T03: no track named &quot;BOOM&quot;") || dom.contains ("A/T03: no track named \"BOOM\""));
    EXPECT_TRUE (dom.contains ("<th>primary track</th><td>BOOM in every take, files placed by timecode</td>"));

    const auto shot = root.getChildFile ("day.png");
    // A second start of the browser, now for a picture; a valid image is all that is asked of it.
    runChromium (root.getChildFile ("profile"), { "--window-size=1280,1100", "--hide-scrollbars", "--screenshot=" + shot.getFullPathName(), url });
    const auto image = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (image.isValid()) << "no screenshot";
    // With the variable set, the picture is copied to that path before TearDown deletes the
    // folder, for someone to look at.
    if (const auto keep = juce::SystemStats::getEnvironmentVariable ("CORVANE_KEEP_SCREENSHOT", {}); keep.isNotEmpty())
        shot.copyFileTo (juce::File (keep));
}

// The same comparison as with shards run by hand, but with the project's job script under a
// scheduler, one task for each take.
TEST_F (ShootingDayFolder, RunsAsASlurmArrayJobAndMergesToTheWholeDay)
{
    writeDay();
    // Three takes, one a task: the poly take (with the second recorder), the split take, and one
    // made unreadable, which fails its task only.
    ASSERT_TRUE (file ("day/A/T03.wav").deleteFile());
    // Replaces T03 so the day still has three takes for the tasks 1 to 3. It is in text, not
    // audio, so its task must fail without touching the other two.
    ASSERT_TRUE (file ("day/A/T04.wav").replaceWithText ("RIFF, but the card was pulled out"));

    const auto whole = align (dayArguments ("whole", "whole.json"));
    ASSERT_EQ (whole.status, 1) << whole.err;

    const juce::File source (CORVANE_SOURCE_DIR);
    ASSERT_TRUE (file ("reports").createDirectory());
    const auto slurm = root.getChildFile ("slurm");
    ASSERT_TRUE (slurm.createDirectory());
    // Each task notes its own exit status.
    const auto job = slurm.getChildFile ("job.sh");
    // The wrapper writes down each task's status, since waiting for the array gives a single
    // status for all of them. The line ending is set to a bare newline because JUCE would write
    // CRLF, which a shell script can't have.
    job.replaceWithText ("#!/bin/sh\nCORVANE_ALIGN=" CORVANE_ALIGN_BINARY " sh " + source.getChildFile ("scripts/slurm-day-job.sh").getFullPathName()
                         + " \"$@\"\nstatus=$?\necho $status > " + slurm.getFullPathName() + "/task-$SLURM_ARRAY_TASK_ID.status\nexit $status\n",
                         false, false, "\n");
    juce::ChildProcess cluster;
    ASSERT_TRUE (cluster.start (juce::StringArray { "/bin/sh", source.getChildFile ("scripts/slurm-day.sh").getFullPathName(),
                                                    slurm.getFullPathName(), "sbatch", "--wait", "--array=1-3", "--quiet",
                                                    "--chdir=" + work().getFullPathName(),
                                                    "--output=" + slurm.getFullPathName() + "/task-%a.out", job.getFullPathName(),
                                                    file ("day").getFullPathName(), file ("sharded").getFullPathName(),
                                                    file ("reports").getFullPathName() }));
    // Reads until the output closes and waits after that; the other way round a full pipe could
    // hold up the process being waited for.
    const auto log = cluster.readAllProcessOutput();
    cluster.waitForProcessToFinish (170000);
    const auto status = (int) cluster.getExitCode();
    // The script's way of saying that it can't run here, which skips the test instead of failing
    // it.
    if (status == 77)
        GTEST_SKIP() << log;
    // sbatch --wait fails when a task fails: the one with the unreadable take.
    EXPECT_NE (status, 0) << log;

    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ (slurm.getChildFile ("task-" + juce::String (k) + ".status").loadFileAsString().trim(), k == 3 ? "1" : "0")
            << "task " << k << ": " << slurm.getChildFile ("task-" + juce::String (k) + ".out").loadFileAsString() << log;

    const auto merged = align ({ "--merge", "reports/shard-1.json", "reports/shard-2.json", "reports/shard-3.json", "--report", "day.json" });
    ASSERT_EQ (merged.status, 0) << merged.err;
    // The two runs differ in their output folder, whose name stands in the report, so it is
    // replaced before the texts are compared.
    const auto expected = file ("whole.json").loadFileAsString().replace (file ("whole").getFullPathName(), file ("sharded").getFullPathName());
    EXPECT_EQ (file ("day.json").loadFileAsString(), expected);
    EXPECT_EQ (filesUnder (file ("sharded")), filesUnder (file ("whole")));
    const auto skipped = parse (file ("day.json").loadFileAsString())["skipped"];
    ASSERT_EQ (skipped.size(), 1);
    EXPECT_EQ (skipped[0]["take_name"].toString(), "A/T04");
    EXPECT_EQ (skipped[0]["reason"].toString(), "A/T04.wav: cannot be read as a WAV file with audio");
}

// The day must still end, and with the same six rows as without the file; the bad take joins T03
// in the list of skipped ones.
TEST_F (ShootingDayFolder, AFileThatWouldHangAnXmlParserFailsItsTakeAlone)
{
    writeDay();
    // Found by fuzzing: an RF64 file whose iXML sends the framework's XML parser into a loop.
    ASSERT_TRUE (file ("day/C").createDirectory());
    ASSERT_TRUE (testData ("hostile/ixml-hang.wav").copyFileTo (file ("day/C/hang.wav")));

    const auto run = align (dayArguments ("out", "r.json"));
    EXPECT_EQ (run.status, 1) << run.err;
    const auto report = parse (file ("r.json").loadFileAsString());
    EXPECT_EQ (report["targets"].size(), 6);
    const auto& skipped = *report["skipped"].getArray();
    ASSERT_EQ (skipped.size(), 2);
    EXPECT_EQ (skipped[1]["take_name"].toString(), "C/hang");
    // The same reason as for a file that is no WAV at all, so a reader of the report sees one
    // message for files that can't be used.
    EXPECT_EQ (skipped[1]["reason"].toString(), "C/hang.wav: cannot be read as a WAV file with audio");
}

// Neither file has a family here, so the two must be joined into one take without it. The second
// run checks that T07_2.aligned.wav, now lying inside the day, is not taken for another recording.
TEST_F (ShootingDayFolder, TakesAtTheTopOfTheDayAndOutputsInsideItAreFoundAsTheyAre)
{
    // A card copied as it is: the split take's files at the top, the outputs put inside the day.
    Recording boom, lav;
    boom.tracks = { scaled (speech, 0.5f) };
    boom.names = { "BOOM" };
    lav.tracks = { delayed (speech, 9, 0.4f) };
    lav.names = { "LAV1" };
    writeRecording (file ("card/T07_1.wav"), boom);
    writeRecording (file ("card/T07_2.wav"), lav);

    for (const auto* report : { "first.json", "second.json" })
    {
        SCOPED_TRACE (report);
        const auto run = align ({ "--day", "card", "--primary-track", "boom", "--out", "card/aligned", "--report", report });
        ASSERT_EQ (run.status, 0) << run.err;
        const auto targets = parse (file (report).loadFileAsString())["targets"];
        // One row, for the lav. A second one would mean that the boom or an earlier output had
        // been picked up as a target.
        ASSERT_EQ (targets.size(), 1);
        EXPECT_EQ (targets[0]["primary"].toString(), "T07_1.wav#BOOM");
        EXPECT_EQ (targets[0]["output"].toString(), file ("card/aligned/T07_2.aligned.wav").getFullPathName());
        EXPECT_EQ (targets[0]["scene"].toString(), "12A");
        // False for the first run, where the entry is absent, and true for the second, which finds
        // the output in place.
        EXPECT_EQ ((bool) targets[0]["done_before"], juce::String (report) == "second.json");
        EXPECT_EQ (filesUnder (file ("card")), (juce::StringArray { "T07_1.wav", "T07_2.wav", "aligned", "aligned/T07_2.aligned.wav" }));
    }
}
