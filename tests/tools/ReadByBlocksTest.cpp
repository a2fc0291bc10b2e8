// corvane-align reads its inputs a block at a time and writes the corrected take as it is
// rendered. On takes longer than several blocks, as production recorders write them, its output
// and report carry the figures of the engine given the whole files in memory, to the last bit.

#include "AlignProgram.h"
#include "ScriptHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace crv;
using namespace crv::test;

namespace
{
    /** Read speech of two talkers back to back at 48 kHz (linear interpolation: the analysis
        only needs speech), seconds long. */
    juce::AudioBuffer<float> speechAt48k (double seconds)
    {
        std::vector<float> source;
        for (const char* name : { "speech/sense_and_sensibility_01_austen_64kb-0880.wav", "speech/cmu_arctic_us_aew_a0001.wav",
                                  "speech/sense_and_sensibility_01_austen_64kb-0890.wav" })
        {
            const auto part = readWav (testData (name));
            source.insert (source.end(), part.getReadPointer (0), part.getReadPointer (0) + part.getNumSamples());
        }
        juce::AudioBuffer<float> out (1, (int) (seconds * 48000.0));
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            const size_t base = (size_t) (i / 3) % source.size();
            out.setSample (0, i, source[base] + (float) (i % 3) / 3.0f * (source[(base + 1) % source.size()] - source[base]));
        }
        return out;
    }

    void writeAs (const juce::File& file, const juce::AudioBuffer<float>& audio, int bits)
    {
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, (unsigned) audio.getNumChannels(), bits, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
    }

    /** A figure as the report writes it. */
    juce::String asWritten (const juce::var& value) { return juce::JSON::toString (value, true); }

    /** The report's entry for a target carries the figures of the engine's result, each compared
        through the report's writer and reader (whose reading of digits can miss the last bit on
        its own). */
    void expectReported (const juce::var& target, const AlignmentResult& whole)
    {
        EXPECT_EQ (target["accepted_by"].toString(), whole.accepted_by);
        EXPECT_EQ ((int) target["sign"], whole.sign);
        const std::pair<const char*, double> figures[] { { "confidence", whole.confidence }, { "coverage", whole.coverage },
                                                         { "gain_db", whole.gain_db }, { "max_rotation", whole.max_rotation },
                                                         { "range", whole.range } };
        for (const auto& [key, value] : figures)
            EXPECT_EQ (asWritten (target[key]), asWritten (juce::JSON::fromString (asWritten (value)))) << key;
        EXPECT_EQ (asWritten (target["before"]["comb"]), asWritten (whole.before.comb));
        EXPECT_EQ (asWritten (target["after"]["comb"]), asWritten (whole.after.comb));
        ASSERT_EQ (target["points"].size(), (int) whole.points.size());
        for (int k = 0; k < target["points"].size(); ++k)
        {
            EXPECT_EQ (asWritten (target["points"][k][0]), asWritten (whole.points[(size_t) k].time)) << k;
            EXPECT_EQ (asWritten (target["points"][k][1]), asWritten (whole.points[(size_t) k].delay)) << k;
        }
    }
}

TEST (AlignByBlocks, OutputAndReportAreTheFiguresOfTheWholeFilesInMemory)
{
    struct Folder
    {
        juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-align-blocks", "", false);
        ~Folder() { file.deleteRecursively(); }
    } folder;
    const auto& root = folder.file;
    ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());

    struct Case
    {
        const char* name;
        int channels, bits;
        const char* mode;
        int delay;
    };
    // 20 s: seven input blocks, fifteen rendered blocks
    const Case cases[] {
        { "24-bit mono, time", 1, 24, "time", 144 },
        { "24-bit mono, phase", 1, 24, "phase", 90 },
        { "float stereo, time", 2, 32, "time", -60 },
        { "16-bit stereo, phase", 2, 16, "phase", 200 },
    };

    const auto speech = speechAt48k (20.0);
    writeAs (root.getChildFile ("boom.wav"), speech, 24);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto name = juce::String ("lav-") + c.mode + juce::String (c.channels) + "-" + juce::String (c.bits) + ".wav";
        auto lav = delayed (speech, c.delay, 0.6f);
        if (c.channels == 2)
        {
            juce::AudioBuffer<float> two (2, lav.getNumSamples());
            two.copyFrom (0, 0, lav, 0, 0, lav.getNumSamples());
            two.copyFrom (1, 0, lav, 0, 0, lav.getNumSamples());
            two.applyGain (1, 0, two.getNumSamples(), 0.7f);
            lav = two;
        }
        lav.addFrom (0, 0, noise (1, lav.getNumSamples(), 0.003f, c.delay), 0, 0, lav.getNumSamples());
        writeAs (root.getChildFile (name), lav, c.bits);

        const auto report = name + ".json";
        const auto run = AlignProgram (root.getChildFile ("scratch")).run (
            { "--primary", "boom.wav", "--target", name, "--mode", c.mode, "--out", "out", "--report", report }, root);
        ASSERT_EQ (run.status, 0) << run.err;

        // The engine given the whole files, read as they were read before blocks.
        std::atomic<bool> cancel { false };
        const auto whole = runAnalysis ({ makeClip (readWav (root.getChildFile ("boom.wav")), 48000.0, 0.0, "primary") },
                                        makeClip (readWav (root.getChildFile (name)), 48000.0, 0.0, name),
                                        { 20.0, std::strcmp (c.mode, "phase") == 0, 0 }, cancel, nullptr);
        ASSERT_TRUE (whole.isAccepted()) << whole.error;

        const auto output = readWav (root.getChildFile ("out").getChildFile (name.upToLastOccurrenceOf (".", false, false) + ".aligned.wav"));
        ASSERT_EQ (output.getNumChannels(), whole.rendered.getNumChannels());
        ASSERT_EQ (output.getNumSamples(), whole.rendered.getNumSamples());
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            EXPECT_EQ (std::memcmp (output.getReadPointer (ch), whole.rendered.getReadPointer (ch), sizeof (float) * (size_t) output.getNumSamples()), 0)
                << "channel " << ch;

        juce::var parsed;
        ASSERT_TRUE (juce::JSON::parse (root.getChildFile (report).loadFileAsString(), parsed).wasOk());
        expectReported (parsed["targets"][0], whole);
    }

    // Nothing but the inputs, the outputs and the reports: no scratch file stays behind.
    juce::StringArray left;
    for (const auto& entry : juce::RangedDirectoryIterator (root.getChildFile ("out"), false, "*", juce::File::findFilesAndDirectories))
        left.add (entry.getFile().getFileName());
    left.sort (false);
    EXPECT_EQ (left.size(), (int) std::size (cases)) << left.joinIntoString (", ");
}

// The tracks of a poly take are read by blocks from the file and rendered into scratch files
// until its last track has run; the assembled file and the report carry the figures of each
// track given whole, and the tracks left alone are the source's.
TEST (AlignByBlocks, PolyTakeAssembledFromScratchIsTheWholeTracksInMemory)
{
    struct Folder
    {
        juce::File file = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-align-poly-blocks", "", false);
        ~Folder() { file.deleteRecursively(); }
    } folder;
    const auto& root = folder.file;
    ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());

    const auto speech = speechAt48k (20.0);
    writeAs (root.getChildFile ("boom.wav"), speech, 24);

    // Two lavs (one the other way round) and a track the recorder left silent.
    juce::AudioBuffer<float> poly (3, speech.getNumSamples());
    poly.clear();
    poly.copyFrom (0, 0, delayed (speech, 144, 0.6f), 0, 0, speech.getNumSamples());
    poly.copyFrom (1, 0, delayed (speech, -60, -0.5f), 0, 0, speech.getNumSamples());
    poly.addFrom (0, 0, noise (1, speech.getNumSamples(), 0.003f, 7), 0, 0, speech.getNumSamples());
    poly.addFrom (1, 0, noise (1, speech.getNumSamples(), 0.003f, 8), 0, 0, speech.getNumSamples());
    writeAs (root.getChildFile ("take.wav"), poly, 24);

    for (const char* jobs : { "1", "3" })
    {
        SCOPED_TRACE (juce::String ("--jobs ") + jobs);
        const auto report = juce::String ("take-") + jobs + ".json";
        const auto out = juce::String ("out-") + jobs;
        const auto run = AlignProgram (root.getChildFile ("scratch")).run (
            { "--primary", "boom.wav", "--target", "take.wav", "--jobs", jobs, "--out", out, "--report", report }, root);
        ASSERT_EQ (run.status, 0) << run.err;

        const auto source = readWav (root.getChildFile ("take.wav"));
        const auto output = readWav (root.getChildFile (out).getChildFile ("take.aligned.wav"));
        ASSERT_EQ (output.getNumChannels(), 3);
        ASSERT_EQ (output.getNumSamples(), source.getNumSamples());
        EXPECT_EQ (std::memcmp (output.getReadPointer (2), source.getReadPointer (2), sizeof (float) * (size_t) output.getNumSamples()), 0);

        juce::var parsed;
        ASSERT_TRUE (juce::JSON::parse (root.getChildFile (report).loadFileAsString(), parsed).wasOk());
        ASSERT_EQ (parsed["targets"].size(), 3);
        for (int track = 0; track < 2; ++track)
        {
            SCOPED_TRACE ("track " + juce::String (track + 1));
            juce::AudioBuffer<float> one (1, source.getNumSamples());
            one.copyFrom (0, 0, source, track, 0, source.getNumSamples());
            std::atomic<bool> cancel { false };
            const auto whole = runAnalysis ({ makeClip (readWav (root.getChildFile ("boom.wav")), 48000.0, 0.0, "primary") },
                                            makeClip (one, 48000.0, 0.0, "take.wav"), { 20.0, false, 0 }, cancel, nullptr);
            ASSERT_TRUE (whole.isAccepted()) << whole.error;
            ASSERT_EQ (whole.rendered.getNumSamples(), output.getNumSamples());
            EXPECT_EQ (std::memcmp (output.getReadPointer (track), whole.rendered.getReadPointer (0), sizeof (float) * (size_t) output.getNumSamples()), 0);

            expectReported (parsed["targets"][track], whole);
        }

        // The tracks' scratch files go with the run.
        juce::StringArray left;
        for (const auto& entry : juce::RangedDirectoryIterator (root.getChildFile (out), false, "*", juce::File::findFilesAndDirectories))
            left.add (entry.getFile().getFileName());
        EXPECT_EQ (left, juce::StringArray { "take.aligned.wav" });
    }
}
