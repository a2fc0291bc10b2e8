#pragma once

#include "ClipSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace crv::align
{

/** A WAV or AIFF file's samples, read by blocks when the analysis needs them: an hour-long take
    costs a block of memory per reader instead of the whole take. The frames are the ones the
    file was found to hold when it was checked. */
class FileClipSource : public ClipSource
{
public:
    FileClipSource (const juce::File& file, int channels, int frames);

    int numChannels() const override { return channels; }
    int numFrames() const override { return frames; }

    /** Throws std::runtime_error when the file cannot be opened again. */
    std::unique_ptr<ClipBlockReader> open() const override;

private:
    juce::File file;
    int channels = 0, frames = 0;
};

} // namespace crv::align
