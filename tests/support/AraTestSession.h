#pragma once

#include "AraHost.h"
#include "ProcessorTestAccess.h"

#include "AraRenderer.h"

namespace crv::test
{

/** An in-process processor bound to an in-process ARA document through the framework's host
    classes. The host outlives the processor, and the regions leave the renderer first. */
struct AraSession
{
    AraHost host { inProcessAraFactory() };
    std::unique_ptr<Processor> processor = std::make_unique<Processor>();
    TestPlayHead head;
    double rate = 44100.0;

    AraSession() { processor->setPlayHead (&head); }

    ~AraSession()
    {
        if (processor != nullptr)
            processor->releaseResources();
        host.unbind();
        processor.reset();
    }

    /** Binds, then prepares at the given rate; offline rendering unless realtime. */
    void bindAndPrepare (double hostRate = 44100.0, int block = 512, bool realtime = false)
    {
        rate = hostRate;
        head.rate = hostRate;
        host.bind (*processor);
        processor->setNonRealtime (! realtime);
        processor->setRateAndBufferSizeDetails (hostRate, block);
        processor->prepareToPlay (hostRate, block);
    }

    Renderer* renderer() const { return processor->getPlaybackRenderer<Renderer>(); }

    /** Plays the timeline from `seconds` for `samples` samples in blocks; stereo output. */
    juce::AudioBuffer<float> render (double seconds, int samples, int block = 512)
    {
        juce::AudioBuffer<float> out (2, samples), buffer (2, block);
        juce::MidiBuffer midi;
        for (int done = 0; done < samples; done += block)
        {
            const int n = std::min (block, samples - done);
            buffer.setSize (2, n, false, false, true);
            buffer.clear();
            head.seconds = seconds + done / rate;
            processor->processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, done, buffer, ch, 0, n);
        }
        return out;
    }
};

} // namespace crv::test
