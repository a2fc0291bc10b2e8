#pragma once

#include "Clip.h"
#include "CommandLine.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <stdexcept>

namespace crv::align
{

/** An input file that cannot become a clip; the text names the file and says why. */
struct InputError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/** Reads WAV, AIFF and FLAC files into clips, refusing what the analysis cannot take. */
class AudioInput
{
public:
    AudioInput();

    /** Opens the file and checks its format (1 or 2 channels, at least one sample, 8000 to
        384000 Hz) without reading the audio. Throws InputError. */
    void check (const PlacedFile& placed);

    /** Checks and reads the whole file into a clip placed at the placed's position.
        Throws InputError. */
    ClipPtr read (const PlacedFile& placed, const juce::String& trackLabel);

private:
    std::unique_ptr<juce::AudioFormatReader> open (const PlacedFile& placed);

    juce::AudioFormatManager formats;
};

} // namespace crv::align
