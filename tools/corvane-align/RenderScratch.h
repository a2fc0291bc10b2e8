#pragma once

#include "OutputFiles.h"
#include "RenderSink.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace crv::align
{

/** Where the corrected target goes while it is rendered: a hidden scratch file of raw samples
    beside its output, so that an hour-long take is not held in memory; staged as a WAV file
    from there by blocks once the target is accepted. The file is deleted with this object. */
class RenderScratch : public RenderSink
{
public:
    RenderScratch (const juce::File& output, int channels);
    ~RenderScratch() override;

    RenderScratch (const RenderScratch&) = delete;
    RenderScratch& operator= (const RenderScratch&) = delete;

    bool write (const juce::AudioBuffer<float>& block, int count) override;
    bool read (juce::AudioBuffer<float>& into, int first, int count) override;

    /** True once a write was refused (a full disk). */
    bool failedToWrite() const noexcept { return writeFailed; }

    /** The layout of everything written, at sampleRate, and its frames block by block: what
        StagedOutputs::stageWav takes. */
    FloatWavFormat format (double sampleRate) const;
    FrameSource frames();

private:
    juce::File file;
    int channels = 0, written = 0;
    bool writeFailed = false;
    std::unique_ptr<juce::FileOutputStream> out;
    std::unique_ptr<juce::FileInputStream> in;
    std::vector<float> interleaved;
};

} // namespace crv::align
