#include "AudioInput.h"

#include <limits>

namespace crv::align
{

namespace
{
    [[noreturn]] void refuse (const PlacedFile& placed, const juce::String& why)
    {
        throw InputError ((placed.text + ": " + why).toStdString());
    }
}

AudioInput::AudioInput()
{
    formats.registerBasicFormats();
}

std::unique_ptr<juce::AudioFormatReader> AudioInput::open (const PlacedFile& placed)
{
    if (placed.file.isDirectory())
        refuse (placed, "is a folder, not an audio file");
    if (! placed.file.existsAsFile())
        refuse (placed, "no such file");

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (placed.file));
    if (reader == nullptr)
        refuse (placed, "cannot be read as a WAV, AIFF or FLAC file");

    const auto channels = reader->numChannels;
    const auto rate = reader->sampleRate;

    if (channels != 1 && channels != 2)
        refuse (placed, juce::String (channels) + " channels; only mono and stereo files can be aligned");
    if (! (rate >= 8000.0 && rate <= 384000.0))
        refuse (placed, "sample rate " + juce::String (rate, 0) + " Hz is outside 8000 to 384000 Hz");
    if (reader->lengthInSamples < 1)
        refuse (placed, "the file holds no audio");
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        refuse (placed, "too long to align in one piece");

    return reader;
}

void AudioInput::check (const PlacedFile& placed)
{
    open (placed);
}

ClipPtr AudioInput::read (const PlacedFile& placed, const juce::String& trackLabel)
{
    auto reader = open (placed);
    const int samples = (int) reader->lengthInSamples;

    auto clip = std::make_shared<Clip>();
    clip->id = placed.file.getFullPathName();
    clip->name = placed.file.getFileName();
    clip->trackLabel = trackLabel;
    clip->position = placed.position;
    clip->sampleRate = reader->sampleRate;
    clip->audio.setSize ((int) reader->numChannels, samples);

    if (! reader->read (&clip->audio, 0, samples, 0, true, true))
        refuse (placed, "the audio data could not be read");

    return clip;
}

} // namespace crv::align
