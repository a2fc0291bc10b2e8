/*
 * Keeps rendered audio on disk as interleaved floats without a header. write appends blocks and
 * counts their frames in written; read and the source from frames() fetch any range below that
 * count, through a second stream on the same file. Both directions share the interleaved buffer,
 * so calls must not overlap.
 */
#include "RenderScratch.h"
#include "Platform.h"


namespace crv::align
{

RenderScratch::RenderScratch (const juce::File& output, int channelCount) : channels (channelCount)
{
    // Hidden, unique to this process and target, like the staged files.
    file = platform::createHiddenBeside (output, ".render");
    out = std::make_unique<juce::FileOutputStream> (file);
    // A null stream marks the failed opening; write and read both test for it.
    if (! out->openedOk())
        out.reset();
}

RenderScratch::~RenderScratch()
{
    // Both streams are closed first, since some platforms refuse to delete an open file.
    in.reset();
    out.reset();
    file.deleteFile();
}

bool RenderScratch::write (const juce::AudioBuffer<float>& block, int count)
{
    if (out == nullptr || block.getNumChannels() != channels)
    {
        writeFailed = true;
        return false;
    }
    interleaved.resize ((size_t) count * (size_t) channels);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* samples = block.getReadPointer (ch);
        for (int i = 0; i < count; ++i)
            interleaved[(size_t) i * (size_t) channels + (size_t) ch] = samples[i];
    }
    const auto bytes = interleaved.size() * sizeof (float);
    if (! out->write (interleaved.data(), bytes) || ! out->getStatus().wasOk())
    {
        writeFailed = true;
        return false;
    }
    // Counted only after the whole block went through, so read never accepts frames of a failed
    // write.
    written += count;
    return true;
}

bool RenderScratch::read (juce::AudioBuffer<float>& into, int first, int count)
{
    if (out == nullptr || first < 0 || count < 0 || first + count > written || into.getNumChannels() != channels)
        return false;
    // The output stream buffers, and the input stream sees only what has reached the file.
    out->flush();
    if (in == nullptr)
        in = std::make_unique<juce::FileInputStream> (file);
    // The cast widens the product to 64 bits. Frame 100 of a stereo file starts at byte 800.
    if (! in->openedOk() || ! in->setPosition ((juce::int64) first * channels * (juce::int64) sizeof (float)))
        return false;

    interleaved.resize ((size_t) count * (size_t) channels);
    const auto bytes = (int) (interleaved.size() * sizeof (float));
    if (in->read (interleaved.data(), bytes) != bytes)
        return false;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* samples = into.getWritePointer (ch);
        for (int i = 0; i < count; ++i)
            samples[i] = interleaved[(size_t) i * (size_t) channels + (size_t) ch];
    }
    return true;
}

// The frame count is the one at the time of the call, so ask after the last write.
FloatWavFormat RenderScratch::format (double sampleRate) const
{
    FloatWavFormat f;
    f.channels = channels;
    f.sampleRate = sampleRate;
    f.frames = written;
    return f;
}

FrameSource RenderScratch::frames()
{
    // The source captures this object and must not be used after it is gone.
    return [this] (juce::int64 start, juce::AudioBuffer<float>& block)
    { return read (block, (int) start, block.getNumSamples()); };
}

} // namespace crv::align
