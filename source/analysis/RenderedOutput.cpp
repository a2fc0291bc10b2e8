/*
 * Collects emitted samples either in one whole buffer or in a pending block that goes to the sink
 * when full. In streamed use, reads come from the pending block for recent frames and from a
 * cached window of the sink's data for older ones. begin selects the mode and resets the
 * positions; put, sampleAt and complete then follow it.
 */
#include "RenderedOutput.h"

#include <algorithm>

namespace crv
{

namespace
{
    constexpr int blockFrames = 1 << 16;
}

void RenderedOutput::begin (RenderSink* sinkToUse, int channelCount, int frameCount)
{
    sink = sinkToUse;
    channels = channelCount;
    frames = frameCount;
    pendingStart = readStart = readLength = 0;
    readFailed = false;

    if (sink == nullptr)
    {
        whole = &buffer;
        buffer.setSize (channels, frames);
        buffer.clear();
        return;
    }

    whole = nullptr;
    buffer.setSize (0, 0);
    pending.setSize (channels, std::min (blockFrames, frames));
    pending.clear();
}

bool RenderedOutput::handOn (int count)
{
    if (count <= 0)
        return true;
    if (! sink->write (pending, count))
        return false;
    pendingStart += count;
    pending.clear();
    return true;
}

bool RenderedOutput::put (int channel, int frame, float value)
{
    if (whole != nullptr)
    {
        whole->setSample (channel, frame, value);
        return true;
    }

    // Frame 65536 hands on frames 0 to 65535 first. Only one block moves per call, so frames must
    // not skip past the next block.
    if (frame - pendingStart >= pending.getNumSamples() && ! handOn (pending.getNumSamples()))
        return false;
    pending.setSample (channel, frame - pendingStart, value);
    return true;
}

// With frames still missing this succeeds without writing; otherwise it writes the last partial
// block.
bool RenderedOutput::complete (int emittedFrames)
{
    return sink == nullptr || emittedFrames < frames || handOn (emittedFrames - pendingStart);
}

double RenderedOutput::sampleAt (int channel, juce::int64 index, int emittedFrames)
{
    if (whole != nullptr)
        return channel >= 0 && channel < whole->getNumChannels() && index >= 0 && index < whole->getNumSamples()
                 ? whole->getSample (channel, (int) index) : 0.0;
    if (channel < 0 || channel >= channels || index < 0 || index >= frames)
        return 0.0;
    if (index >= emittedFrames)
        return 0.0;
    if (index >= pendingStart)
        return pending.getSample (channel, (int) index - pendingStart);

    if (index < readStart || index >= readStart + readLength)
    {
        // Starts 8192 frames early so that reads slightly further back stay in the window: index
        // 100000 with pendingStart 131072 loads 39264 frames from 91808.
        readStart = (int) std::max<juce::int64> (0, index - blockFrames / 8);
        readLength = std::min (blockFrames, pendingStart - readStart);
        readBack.setSize (channels, readLength, false, false, true);
        if (! sink->read (readBack, readStart, readLength))
        {
            readFailed = true;
            // The silent window stays cached, so reads inside it do not retry the sink.
            readBack.clear();
        }
    }
    return readBack.getSample (channel, (int) index - readStart);
}

} // namespace crv
