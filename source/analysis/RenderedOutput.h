#pragma once

#include "RenderSink.h"

namespace crv
{

/** The corrected target as the renderer emits it: whole in a buffer (the result's), or a block
    at a time into a sink, with what was handed on read back from it. Either way a read gives
    the sample that was emitted there, and 0 where nothing was emitted yet. */
class RenderedOutput
{
public:
    /** Output kept in buffer, as the buffer is sized, until begin says otherwise. */
    explicit RenderedOutput (juce::AudioBuffer<float>& buffer) : whole (&buffer), buffer (buffer) {}

    /** Without a sink the output is kept in the buffer, which is sized and cleared here; with
        one the buffer is emptied and stays so. */
    void begin (RenderSink* sinkToUse, int channels, int frames);

    bool isStreamed() const noexcept { return sink != nullptr; }

    /** Stores a sample of frame, which is at or after every frame handed on so far; false when a
        full block could not be handed to the sink. */
    bool put (int channel, int frame, float value);

    /** Hands everything emitted so far to the sink once all frames are there; false on failure. */
    bool complete (int emittedFrames);

    /** The sample emitted at index, 0 outside what was emitted. */
    double sampleAt (int channel, juce::int64 index, int emittedFrames);

    /** True once a read back from the sink failed (it then read as silence). */
    bool failed() const noexcept { return readFailed; }

private:
    bool handOn (int count);

    juce::AudioBuffer<float>* whole = nullptr;      // the buffer, while the output is kept there
    juce::AudioBuffer<float>& buffer;
    RenderSink* sink = nullptr;
    int channels = 0, frames = 0;
    juce::AudioBuffer<float> pending;      // frames pendingStart onwards, not handed on yet
    int pendingStart = 0;
    juce::AudioBuffer<float> readBack;     // frames readStart .. readStart + readLength - 1
    int readStart = 0, readLength = 0;
    bool readFailed = false;
};

} // namespace crv
