#pragma once

#include "Clip.h"
#include "CommandLine.h"
#include "PolyWav.h"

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

    /** Checks the file and makes it a clip placed at the placed's position: the audio the file
        really holds, whatever its header declares (memory and time follow the file). A WAV or
        AIFF file's clip reads its samples from the file by blocks while it is analysed (an
        hour-long take is never held whole); a FLAC file is decoded whole. Throws InputError,
        also for samples that are not finite numbers. */
    ClipPtr read (const PlacedFile& placed, const juce::String& trackLabel);

    /** Checks a WAV file whose tracks are read one by one (placed names a channel, or the file is
        a poly target) and returns what its header says. Throws InputError. */
    WavFacts checkTrack (const PlacedFile& placed);

private:
    /** The reader, and in frames the length of a WAV or AIFF file's audio, or -1 for a FLAC
        file, whose length is known only once it is decoded. */
    std::unique_ptr<juce::AudioFormatReader> open (const PlacedFile& placed, juce::int64& frames);

    juce::AudioFormatManager formats;
};

} // namespace crv::align
