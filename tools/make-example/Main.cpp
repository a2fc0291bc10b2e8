// corvane-make-example: the demo's two-microphone dialogue and the check of its alignment.
//
//   corvane-make-example generate OUTDIR LINE.wav...   lays the spoken lines out as a dialogue and
//                                                      writes OUTDIR/lavalier.wav, OUTDIR/boom.wav and
//                                                      OUTDIR/speech.txt (start and end of each stretch of speech)
//   corvane-make-example check REPORT.json [SPEECH.txt]  measured delay next to the true one

#include "DelayCurve.h"
#include "MicrophonePath.h"
#include "ReportCheck.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>

using namespace crv::example;

namespace
{
    // Rate of both recordings, whatever the lines' own rate, since record() converts while it
    // interpolates. The summary in generate() spells out 48 kHz as text, so change the two
    // together.
    constexpr double micRate = 48000.0;
    // Longer than the 150 ms that speechIntervals() bridges, so two lines stay separate stretches
    // of speech.
    constexpr double gapSeconds = 0.45;   // pause between two lines of the dialogue
    // In seconds, and part of both paths, so it cancels out when the two recordings are compared.
    constexpr double lavalierDelay = 0.0004;

    int fail (const juce::String& message)
    {
        std::fprintf (stderr, "corvane-make-example: %s\n", message.toRawUTF8());
        return 2;
    }

    /** Start and end (seconds, one pair a line) of every stretch where someone speaks: 20 ms
        frames within 34 dB of the peak, joined across gaps shorter than 150 ms. */
    juce::String speechIntervals (const juce::AudioBuffer<float>& dialogue, double rate)
    {
        const int frame = (int) (0.02 * rate);
        const float threshold = 0.02f * dialogue.getMagnitude (0, 0, dialogue.getNumSamples());
        juce::String text;
        // Negative start means no stretch is open; real times begin at 0.
        double start = -1.0, end = -1.0;

        for (int at = 0; at + frame <= dialogue.getNumSamples(); at += frame)
        {
            // A quiet frame closes nothing by itself. The next loud one decides, from the distance
            // to end, whether the pause was long enough to split.
            if (dialogue.getRMSLevel (0, at, frame) < threshold)
                continue;
            const double t = at / rate;
            // With 20 ms frames, seven quiet ones (140 ms) are bridged and eight (160 ms) split
            // the stretch.
            if (start >= 0.0 && t - end > 0.15)
            {
                text << juce::String (start, 3) << " " << juce::String (end, 3) << "\n";
                start = -1.0;
            }
            if (start < 0.0)
                start = t;
            end = t + frame / rate;
        }
        // The last stretch has no later loud frame to write it out.
        if (start >= 0.0)
            text << juce::String (start, 3) << " " << juce::String (end, 3) << "\n";
        return text;
    }

    /** The lines one after another with pauses (mono, at the lines' common rate), peak 0.5. */
    juce::AudioBuffer<float> layDialogue (const juce::Array<juce::File>& lines, double& rate)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        juce::AudioBuffer<float> dialogue (1, 0);
        rate = 0.0;

        for (const auto& file : lines)
        {
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
            if (reader == nullptr || reader->lengthInSamples <= 0)
                throw std::runtime_error ((file.getFullPathName() + ": not a readable audio file").toStdString());
            // The rate is still 0 for the first file, which therefore sets the rate that later
            // ones must match exactly.
            if (rate != 0.0 && reader->sampleRate != rate)
                throw std::runtime_error ((file.getFullPathName() + ": the lines must share one sample rate").toStdString());
            rate = reader->sampleRate;

            const int gap = (int) (gapSeconds * rate);
            // The pause comes before each line, the first included. At 48 kHz the gap is 21600
            // samples, so a first line of 96000 samples fills 21600 to 117599 and the second
            // starts at 139200.
            const int start = dialogue.getNumSamples() + gap;
            const int length = (int) reader->lengthInSamples;
            // The first true keeps the lines already laid down while the buffer grows.
            dialogue.setSize (1, start + length, true, true);
            dialogue.clear (0, start - gap, gap);
            juce::AudioBuffer<float> line ((int) reader->numChannels, length);
            reader->read (&line, 0, length, 0, true, true);
            // Only the first channel of a multichannel file enters the dialogue.
            dialogue.copyFrom (0, start, line, 0, 0, length);
        }

        // Closing silence also leaves room for the delayed sound: the boom's reflection arrives at
        // most 0.4 + 3.4 + 6.1 = 9.9 ms late, so the fixed recording length cuts off no speech.
        const int tail = (int) (gapSeconds * rate);
        const int end = dialogue.getNumSamples();
        dialogue.setSize (1, end + tail, true, true);
        dialogue.clear (0, end, tail);

        const float peak = dialogue.getMagnitude (0, 0, dialogue.getNumSamples());
        // Silent input has no peak to divide by and stays as it is.
        if (peak > 0.0f)
            dialogue.applyGain (0.5f / peak);
        return dialogue;
    }

    void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio)
    {
        // FileOutputStream opens an existing file at its end, so an old recording would otherwise
        // be appended to.
        file.deleteFile();
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (stream->openedOk()
            ? wav.createWriterFor (stream.get(), micRate, 1, 24, {}, 0) : nullptr);
        if (writer == nullptr)
            throw std::runtime_error ((file.getFullPathName() + ": cannot be written").toStdString());
        // A successfully created writer owns the stream and deletes it, so the unique_ptr must let
        // go. When creation fails, ownership stays here and the throw above frees the stream.
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    int generate (const juce::File& folder, const juce::Array<juce::File>& lines)
    {
        double sourceRate = 0.0;
        const auto dialogue = layDialogue (lines, sourceRate);
        // Same duration at the new rate, rounded up: 441000 samples at 44.1 kHz become 480000.
        const int samples = (int) std::ceil (dialogue.getNumSamples() / sourceRate * micRate);

        // Close to the talker and under clothing: early, a little dull, quiet noise.
        MicrophonePath lavalier;
        lavalier.delay = [] (double) { return lavalierDelay; };
        lavalier.lowpassHz = 6000.0;
        lavalier.gain = 0.9f;
        lavalier.noiseRms = 0.0006f;
        // Fixed seeds make the noise repeatable; the boom's differs so that the two noises are not
        // copies of each other, which would correlate at zero delay.
        lavalier.noiseSeed = 11;

        // Overhead on a pole: later by the drifting true delay, a ceiling reflection, thinner,
        // quieter, noisier, and wired with inverted polarity.
        MicrophonePath boom;
        // Adding the lavalier's own delay makes the difference between the files exactly trueDelay
        // (t), 1.6 to 3.4 ms, while the boom itself lags the dialogue by 2.0 to 3.8 ms.
        boom.delay = [] (double t) { return lavalierDelay + trueDelay (t); };
        boom.reflectionDelay = 0.0061;
        boom.reflectionGain = 0.25f;
        boom.highpassHz = 150.0;
        boom.gain = 0.55f;
        // record() multiplies this into the gain, giving -0.55, before it adds noise, so noiseRms
        // is the final noise level.
        boom.polarity = truePolarity;
        boom.noiseRms = 0.0015f;
        boom.noiseSeed = 23;

        folder.createDirectory();
        writeWav (folder.getChildFile ("lavalier.wav"), record (dialogue, sourceRate, lavalier, micRate, samples));
        writeWav (folder.getChildFile ("boom.wav"), record (dialogue, sourceRate, boom, micRate, samples));
        // Times refer to the undelayed dialogue; the direct sound in the recordings lags it by
        // under 4 ms, well within one 20 ms frame.
        if (! folder.getChildFile ("speech.txt").replaceWithText (speechIntervals (dialogue, sourceRate)))
            throw std::runtime_error ("speech.txt cannot be written");

        std::printf ("Dialogue of %d lines, %.1f s, recorded at 48 kHz by two simulated microphones:\n",
                     lines.size(), samples / micRate);
        std::printf ("  lavalier.wav  close, under clothing (the primary)\n");
        std::printf ("  boom.wav      overhead: %.2f to %.2f ms later than the lavalier, drifting over %.0f s,\n"
                     "                polarity inverted, ceiling reflection, high-pass, more noise\n",
                     (meanDelay - delaySwing) * 1000.0, (meanDelay + delaySwing) * 1000.0, swingPeriod);
        return 0;
    }
}

// Exit status is 0 on success, 1 when checkReport() returns false, and 2 for wrong usage or an
// exception.
int main (int argc, char* argv[])
{
    const juce::String command = argc > 1 ? argv[1] : "";
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    try
    {
        // At least one line is required: without one the source rate would stay 0, and generate()
        // divides by it.
        if (command == "generate" && argc >= 4)
        {
            juce::Array<juce::File> lines;
            // getChildFile() resolves relative paths against the working directory and takes
            // absolute ones as given.
            for (int i = 3; i < argc; ++i)
                lines.add (cwd.getChildFile (juce::String::fromUTF8 (argv[i])));
            return generate (cwd.getChildFile (juce::String::fromUTF8 (argv[2])), lines);
        }

        if (command == "check" && (argc == 3 || argc == 4))
            return checkReport (cwd.getChildFile (juce::String::fromUTF8 (argv[2])),
                                argc == 4 ? cwd.getChildFile (juce::String::fromUTF8 (argv[3])) : juce::File()) ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        return fail (e.what());
    }

    // Also reached when a known command has the wrong number of arguments.
    return fail ("usage: corvane-make-example generate OUTDIR LINE.wav... | check REPORT.json [SPEECH.txt]");
}
