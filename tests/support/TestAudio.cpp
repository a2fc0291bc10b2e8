/*
 * Supplies test audio: clips, WAV files read and written, repeatable noise, and shifted or trimmed
 * copies of existing buffers. Recordings are located under the test data folder, read whole and
 * reduced to one channel.
 */
#include "TestAudio.h"

#include <gtest/gtest.h>

namespace crv::test
{

ClipPtr makeClip (juce::AudioBuffer<float> audio, double sampleRate, double position, const juce::String& trackLabel)
{
    auto clip = std::make_shared<Clip>();
    clip->audio = std::move (audio);
    clip->sampleRate = sampleRate;
    clip->position = position;
    clip->trackLabel = trackLabel;
    clip->name = trackLabel;
    return clip;
}

juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRateOut)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
    {
        ADD_FAILURE() << "Cannot read " << file.getFullPathName();
        return {};
    }

    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);

    // The rate is stored only after a successful read; on failure the caller's variable keeps its
    // value.
    if (sampleRateOut != nullptr)
        *sampleRateOut = reader->sampleRate;

    return buffer;
}

juce::File testData (const juce::String& relativePath)
{
    // CORVANE_SOURCE_DIR is the repository; the recordings sit beside it.
    return juce::File (CORVANE_SOURCE_DIR).getSiblingFile ("shared").getChildFile ("testdata").getChildFile (relativePath);
}

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    // A FileOutputStream appends to an existing file, so the old one is removed first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, (unsigned) buffer.getNumChannels(), 32, {}, 0));
    ASSERT_NE (writer, nullptr) << file.getFullPathName();
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

juce::AudioBuffer<float> noise (int channels, int samples, float amplitude, int seed)
{
    // Equal arguments give equal noise. Channels are filled one after another from a single
    // generator, so they differ from each other, and changing the length also changes the later
    // channels.
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (ch, i, amplitude * (2.0f * random.nextFloat() - 1.0f));
    return buffer;
}

juce::AudioBuffer<float> delayed (const juce::AudioBuffer<float>& source, int samples, float gain)
{
    juce::AudioBuffer<float> out (source.getNumChannels(), source.getNumSamples());
    out.clear();
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        for (int i = 0; i < source.getNumSamples(); ++i)
        {
            // With samples = 100, output 100 takes source sample 0, the first 100 stay silent and
            // the last 100 source samples drop out. A negative value moves the audio earlier.
            const int from = i - samples;
            if (from >= 0 && from < source.getNumSamples())
                out.setSample (ch, i, gain * source.getSample (ch, from));
        }
    return out;
}

juce::AudioBuffer<float> recording (const juce::String& path, int channel)
{
    double sr = 0.0;
    const auto all = readWav (testData (path), &sr);
    juce::AudioBuffer<float> out (1, all.getNumSamples());
    out.clear();
    // A channel the file lacks gives silence of the file's length; an unreadable file gives a
    // buffer with no samples.
    if (channel < all.getNumChannels())
        out.copyFrom (0, 0, all, channel, 0, all.getNumSamples());
    return out;
}

juce::AudioBuffer<float> cut (const juce::AudioBuffer<float>& source, double from, double seconds, double sr)
{
    // Both values truncate to whole samples: from 0.5 for 0.25 seconds at 48000 gives start 24000
    // and count 12000. Only channel 0 is used, and a range running past the source's end is padded
    // with silence.
    const int start = (int) (from * sr), count = (int) (seconds * sr);
    juce::AudioBuffer<float> out (1, count);
    out.clear();
    for (int i = 0; i < count && start + i < source.getNumSamples(); ++i)
        out.setSample (0, i, source.getSample (0, start + i));
    return out;
}

} // namespace crv::test
