// corvane-align end to end: the built program on real and generated files in a temporary folder.

#include "AlignProgram.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace crv;
using namespace crv::test;

namespace
{
    // Read speech, 7.1 s at 16 kHz.
    const char* const speechFile = "speech/sense_and_sensibility_01_austen_64kb-0870.wav";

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
        for (int i = std::max (0, -lag); i < std::min (length, length - lag); ++i)
        {
            ab += (double) a[i] * b[i + lag];
            aa += (double) a[i] * a[i];
            bb += (double) b[i + lag] * b[i + lag];
        }
        return ab / std::sqrt (std::max (aa * bb, 1e-30));
    }

    double medianDelay (const juce::var& target)
    {
        std::vector<double> delays;
        if (auto* points = target["points"].getArray())
            for (const auto& p : *points)
                delays.push_back ((double) p[1]);
        if (delays.empty())
            return std::nan ("");
        std::nth_element (delays.begin(), delays.begin() + (long) delays.size() / 2, delays.end());
        return delays[delays.size() / 2];
    }

    juce::StringArray fileNames (const juce::File& folder)
    {
        juce::StringArray names;
        // Hidden files count: a leftover temporary would be one.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getRelativePathFrom (folder));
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
        if (reader == nullptr)
            return {};
        return { (int) reader->numChannels, (int) reader->bitsPerSample, reader->usesFloatingPointData,
                 reader->sampleRate, reader->lengthInSamples };
    }

    void writeWith (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (file);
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
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("corvane-align-test", "", false);
        ASSERT_TRUE (work().createDirectory());
        ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());
        speech = readWav (testData (speechFile), &speechRate);
        ASSERT_GT (speech.getNumSamples(), 0);
    }

    void TearDown() override { root.deleteRecursively(); }

    juce::File work() const { return root.getChildFile ("work"); }
    juce::File file (const juce::String& name) const { return work().getChildFile (name); }

    AlignRun align (const juce::StringArray& arguments, ErrorStream errorStream = ErrorStream::file,
                    std::function<void (const juce::String&, pid_t)> onErrorLine = {}) const
    {
        return AlignProgram (root.getChildFile ("scratch")).run (arguments, work(), errorStream, std::move (onErrorLine));
    }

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

TEST_F (AlignCommand, PlacesFilesOnTheTimelineAndAddsPrimaries)
{
    // The primary comes in two files that follow each other; the target starts 2 s into the
    // scene, 1 ms late. Only placed as in a session do they line up.
    const int half = speech.getNumSamples() / 2;
    const int start = (int) (2.0 * speechRate);
    writeWav (file ("primary-a.wav"), excerpt (speech, 0, half), speechRate);
    writeWav (file ("primary-b.wav"), excerpt (speech, half, speech.getNumSamples() - half), speechRate);
    writeWav (file ("take.wav"), excerpt (delayed (speech, 16, 0.7f), start, speech.getNumSamples() - start), speechRate);
    const auto halfAt = juce::String (half / speechRate, 6);

    const auto placed = align ({ "--primary", "primary-a.wav@0", "--primary", "primary-b.wav@" + halfAt,
                                 "--target", "take.wav@2", "--report", "-" });
    ASSERT_EQ (placed.status, 0) << placed.err;
    const auto report = parse (placed.out);
    EXPECT_NEAR (medianDelay (report["targets"][0]), 16 / speechRate, 0.05e-3);
    EXPECT_EQ ((double) report["targets"][0]["position"], 2.0);
    EXPECT_NEAR ((double) report["primaries"][1]["position"], half / speechRate, 1e-6);
    EXPECT_TRUE (file ("take.aligned.wav").existsAsFile());

    // Without its position the take is 2 s away from the words it holds.
    file ("take.aligned.wav").deleteFile();
    const auto unplaced = align ({ "--primary", "primary-a.wav", "--primary", "primary-b.wav@" + halfAt,
                                   "--target", "take.wav", "--report", "-" });
    EXPECT_EQ (unplaced.status, 1) << unplaced.err;
    EXPECT_FALSE (file ("take.aligned.wav").exists());
}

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

    // Unrelated noise gives the engine nothing to track; its message is passed on as it is.
    const auto rejected = report["targets"][1];
    const auto error = rejected["error"].toString();
    EXPECT_TRUE (rejected["error"].isString());
    EXPECT_NE (error, "");
    EXPECT_TRUE (rejected["output"].isVoid());
    EXPECT_TRUE (rejected["accepted_by"].isVoid());
    EXPECT_TRUE (rejected["points"].isArray());
    EXPECT_FALSE (file ("other.aligned.wav").exists());
    EXPECT_TRUE (file ("lav.aligned.wav").existsAsFile());

    // Standard error is not a terminal: one line per target, and the reason without the
    // interpreter's position prefix.
    juce::StringArray lines;
    lines.addLines (run.err.trimEnd());
    ASSERT_EQ (lines.size(), 2) << run.err;
    EXPECT_TRUE (lines[0].startsWith ("[1/2] lav.wav: aligned")) << lines[0];
    const auto reason = lines[1].fromFirstOccurrenceOf ("[2/2] other.wav: rejected: ", false, false);
    EXPECT_NE (reason, "") << lines[1];
    EXPECT_TRUE (error.endsWith (reason)) << error << "\n" << lines[1];
    EXPECT_FALSE (reason.contains ("[string")) << reason;
}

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
    EXPECT_NE ((int) retained["sign"], -1);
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
        { "three channels", with ({ "--target", "three.wav" }), "three.wav: 3 channels" },
        { "three-channel primary", { "--primary", "three.wav", "--target", "lav.wav" }, "three.wav: 3 channels" },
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
        { "report folder missing", with ({ "--report", "nowhere/r.json" }), "the report's folder does not exist" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = align (c.arguments);
        EXPECT_EQ (run.status, 2);
        EXPECT_TRUE (run.err.startsWith ("corvane-align: ")) << run.err;
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (fileNames (work()), before);
    }
}

TEST_F (AlignCommand, NeverOverwritesAnExistingFile)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);
    file ("sub").createDirectory();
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

    EXPECT_EQ (file ("lav.aligned.wav").loadFileAsString(), "keep me");
}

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
            scene.setSize (1, at + part.getNumSamples(), true);
            scene.copyFrom (0, at, part, 0, 0, part.getNumSamples());
        }

    writeWav (file ("boom.wav"), scene, speechRate);
    writeWav (file ("short.wav"), excerpt (delayed (scene, 10, 0.5f), 0, 3 * (int) speechRate), speechRate);
    writeWav (file ("long.wav"), delayed (scene, 10, 0.5f), speechRate);
    const auto before = fileNames (work());

    bool interrupted = false;
    const auto run = align ({ "--primary", "boom.wav", "--target", "short.wav", "--target", "long.wav", "--report", "r.json" },
                            ErrorStream::pipe,
                            [&interrupted] (const juce::String& line, pid_t pid)
                            {
                                if (! interrupted && line.startsWith ("[1/2] short.wav: aligned"))
                                {
                                    interrupted = true;
                                    ::kill (pid, SIGINT);
                                }
                            });

    ASSERT_TRUE (interrupted) << run.err;
    EXPECT_EQ (run.status, 130) << run.err;
    EXPECT_TRUE (run.err.contains ("corvane-align: cancelled; nothing was written")) << run.err;
    EXPECT_EQ (fileNames (work()), before); // no outputs, no report, no hidden temporaries
}

TEST_F (AlignCommand, ShowsProgressOnATerminalAndOnlyThen)
{
    writeSpeechPair ("boom.wav", "lav.wav", 12, 0.6f);

    const auto terminal = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--report", "r.json" }, ErrorStream::terminal);
    ASSERT_EQ (terminal.status, 0) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("[1/1] lav.wav [")) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("Tracking speech")) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("#")) << terminal.err;
    EXPECT_TRUE (terminal.err.contains ("[1/1] lav.wav: aligned")) << terminal.err;

    file ("lav.aligned.wav").deleteFile();
    const auto quiet = align ({ "--primary", "boom.wav", "--target", "lav.wav", "--report", "r.json", "--quiet" }, ErrorStream::terminal);
    ASSERT_EQ (quiet.status, 0);
    EXPECT_EQ (quiet.err, "");
    EXPECT_TRUE (file ("lav.aligned.wav").existsAsFile());
}

TEST_F (AlignCommand, HelpListsTheOptionsAndExitStatuses)
{
    const auto run = align ({ "--help" });
    EXPECT_EQ (run.status, 0);
    for (auto option : { "--primary FILE[@SECONDS]", "--target FILE[@SECONDS]", "--mode time|phase", "--range 10|20|50|100",
                         "--polarity auto|retain|invert", "--out DIR", "--report FILE.json", "--quiet", "--help" })
        EXPECT_TRUE (run.out.contains (juce::String ("\n  ") + option)) << option;
    for (auto status : { "\n  0 ", "\n  1 ", "\n  2 ", "\n  130 " })
        EXPECT_TRUE (run.out.contains (status)) << status;
}
