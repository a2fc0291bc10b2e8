#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <thread>

namespace crv::test
{

/** What a host's transport reports for the block it is about to process. Written and read on
    the audio thread only (set it up before that thread starts). */
class TransportPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};

        PositionInfo info;
        info.setIsPlaying (playing);
        if (timed)
        {
            info.setTimeInSamples (timeInSamples);
            info.setTimeInSeconds (seconds);
        }
        return info;
    }

    bool hasPosition = true, playing = true, timed = true;
    juce::int64 timeInSamples = 0;
    double seconds = 0.0;
};

/** The transport state of the blocks a host plays, and whether it bypasses the plug-in. */
struct HostTransport
{
    bool hasPosition = true, playing = true, timed = true, bypassed = false;
};

/** A host playing a timeline through any juce::AudioProcessor (our own or a hosted VST3): the
    target microphone on the main input and the primary on the "Reference" sidechain, both
    starting at timeline sample 0 at the host's rate. Blocks come from the thread that calls
    play(); playOnAudioThread() makes that a thread of its own. Everything play() needs is
    allocated by configure() and the constructor, so the block loop itself allocates nothing. */
class SimulatedHost
{
public:
    using Transport = HostTransport;

    SimulatedHost (juce::AudioProcessor& processorToDrive, double hostRate)
        : processor (processorToDrive), rate (hostRate)
    {
        processor.setPlayHead (&head);
    }

    ~SimulatedHost() { processor.setPlayHead (nullptr); }

    /** Sets the buses (main in = main out = mainChannels; the sidechain disabled when
        referenceChannels is 0) and prepares the processor. Not while playing. */
    bool configure (int mainChannels, int referenceChannels, int maximumBlockSize, double newRate = 0.0)
    {
        if (newRate > 0.0)
            rate = newRate;

        auto set = [] (int channels)
        {
            return channels == 0 ? juce::AudioChannelSet::disabled()
                                 : juce::AudioChannelSet::canonicalChannelSet (channels);
        };

        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set (mainChannels));
        if (processor.getBusCount (true) > 1)
            layout.inputBuses.add (set (referenceChannels));
        layout.outputBuses.add (set (mainChannels));

        processor.releaseResources();
        if (! processor.setBusesLayout (layout))
            return false;

        processor.setRateAndBufferSizeDetails (rate, maximumBlockSize);
        processor.prepareToPlay (rate, maximumBlockSize);
        maximumBlock = maximumBlockSize;
        block.setSize (juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()),
                       maximumBlockSize);
        return true;
    }

    /** Plays timeline samples [first, first + count) in blocks of blockSize (<= the prepared
        maximum) and writes the main output into output, from its sample outputOffset on. The
        play head reports each block's own start time, shifted by reportedOffset samples. */
    void play (juce::int64 first, int count, int blockSize, juce::AudioBuffer<float>& output, int outputOffset = 0,
               Transport transport = {}, juce::int64 reportedOffset = 0)
    {
        jassert (blockSize <= maximumBlock);
        const int mainIn = processor.getMainBusNumInputChannels();
        const int referenceIn = processor.getBusCount (true) > 1 ? processor.getChannelCountOfBus (true, 1) : 0;
        const int mainOut = processor.getMainBusNumOutputChannels();

        for (int done = 0; done < count;)
        {
            const int n = std::min (blockSize, count - done);
            const auto start = first + done;
            block.setSize (block.getNumChannels(), n, false, false, true);
            block.clear();

            fill (target, mainIn, processor.getChannelIndexInProcessBlockBuffer (true, 0, 0), start, n);
            if (referenceIn > 0)
                fill (reference, referenceIn, processor.getChannelIndexInProcessBlockBuffer (true, 1, 0), start, n);

            head.hasPosition = transport.hasPosition;
            head.playing = transport.playing;
            head.timed = transport.timed;
            head.timeInSamples = start + reportedOffset;
            head.seconds = (double) (start + reportedOffset) / rate;

            if (onAudioCall)
                onAudioCall (true);

            if (transport.bypassed)
                processor.processBlockBypassed (block, midi);
            else
                processor.processBlock (block, midi);

            if (onAudioCall)
                onAudioCall (false);

            for (int ch = 0; ch < std::min (mainOut, output.getNumChannels()); ++ch)
                output.copyFrom (ch, outputOffset + done, block, processor.getChannelIndexInProcessBlockBuffer (false, 0, ch), 0, n);

            done += n;
        }
    }

    /** play() on a thread of its own, as a host's audio thread; returns when it has finished. */
    void playOnAudioThread (juce::int64 first, int count, int blockSize, juce::AudioBuffer<float>& output,
                            int outputOffset = 0, Transport transport = {}, juce::int64 reportedOffset = 0)
    {
        std::thread audio ([&] { play (first, count, blockSize, output, outputOffset, transport, reportedOffset); });
        audio.join();
    }

    /** The main output of a whole range, played on an audio thread of its own. */
    juce::AudioBuffer<float> render (juce::int64 first, int count, int blockSize, Transport transport = {})
    {
        juce::AudioBuffer<float> output (processor.getMainBusNumOutputChannels(), count);
        output.clear();
        playOnAudioThread (first, count, blockSize, output, 0, transport);
        return output;
    }

    double getRate() const noexcept { return rate; }
    juce::int64 toSamples (double seconds) const noexcept { return (juce::int64) std::llround (seconds * rate); }

    /** The timeline's signals at the host rate; a mono signal feeds every channel of its bus. */
    juce::AudioBuffer<float> target, reference;

    /** Called on the audio thread right before (true) and after (false) each block. */
    std::function<void (bool)> onAudioCall;

private:
    void fill (const juce::AudioBuffer<float>& source, int channels, int firstChannel, juce::int64 start, int n)
    {
        if (source.getNumChannels() == 0)
            return;

        for (int ch = 0; ch < channels; ++ch)
        {
            const int from = std::min (ch, source.getNumChannels() - 1);
            for (int i = 0; i < n; ++i)
            {
                const auto index = start + i;
                if (index >= 0 && index < source.getNumSamples())
                    block.setSample (firstChannel + ch, i, source.getSample (from, (int) index));
            }
        }
    }

    juce::AudioProcessor& processor;
    double rate;
    int maximumBlock = 0;
    TransportPlayHead head;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
};

} // namespace crv::test
