// The built Corvane.vst3 driven through the VST3 interfaces by a host that does not keep to the
// bus arrangement or the block size it made: the audio must pass, an applied correction must play
// in every block, nothing may crash, and the audio thread must not allocate.
#include "HeapHooks.h"
#include "ReplayExpectations.h"
#include "StateBlob.h"
#include "TestAudio.h"
#include "Vst3ModuleHost.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace Steinberg;
using crv::test::vst3::HostContext;
using crv::test::vst3::Instance;

namespace
{

// Brings up plug-in instances over raw VST3 calls and compares what process() writes with exact
// expectations. ProcessingInstance walks one instance through restore, bus setup, processing setup
// and activation, feeding a saved state through StateStream. HostBlock then supplies one block
// with freely chosen channel counts, while play() runs a stretch of timeline through consecutive
// blocks in either sample precision and collects the output. The tests hold the block size told to
// setupProcessing at announcedBlock and send blocks below, at and above it, so the two sizes must
// stay separate when either is changed.
constexpr int announcedBlock = 512;

/** A host's stream holding a saved state, for IComponent::setState. */
class StateStream : public IBStream
{
public:
    // The stream keeps its own copy of the bytes, so the caller's block may go away while the
    // stream is in use.
    explicit StateStream (const juce::MemoryBlock& bytes) : data (bytes) {}
    virtual ~StateStream() = default;

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        // Answers for two interfaces and clears obj for others, as COM-style callers expect. No
        // reference is added here because the counting below is inert.
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, IBStream::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // A constant count means release() never deletes the object. It lives on the stack in
    // ProcessingInstance's constructor, so its lifetime is that scope, whatever references are
    // taken.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        // A request past the end is cut to what is left: with 100 bytes stored and position 90,
        // asking for 32 copies 10, and the next read copies 0. Both still return kResultTrue, so a
        // reader has to look at numBytesRead to notice the end.
        const auto count = (int32) std::min<int64> (numBytes, (int64) data.getSize() - position);
        // The max with 0 matters for a negative numBytes, which would otherwise turn into a huge
        // size_t.
        std::memcpy (buffer, (const char*) data.getData() + position, (size_t) std::max (count, 0));
        position += std::max (count, 0);
        if (numBytesRead != nullptr)
            *numBytesRead = std::max (count, 0);
        return kResultTrue;
    }
    tresult PLUGIN_API write (void*, int32, int32*) override { return kNotImplemented; }
    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        // A mode other than set or current counts from the end, so kIBSeekEnd takes the last
        // branch.
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (int64) data.getSize();
        // Clamping keeps position within 0 and the data size, which keeps the remaining length
        // computed in read() from going negative.
        position = std::clamp<int64> (base + pos, 0, (int64) data.getSize());
        if (result != nullptr)
            *result = position;
        return kResultTrue;
    }
    tresult PLUGIN_API tell (int64* pos) override
    {
        *pos = position;
        return kResultTrue;
    }

private:
    juce::MemoryBlock data;
    int64 position = 0;
};

/** A state as the plug-in saves it after Apply: one corrected target, corrected from 1 s on. */
juce::MemoryBlock appliedState (const juce::AudioBuffer<float>& corrected)
{
    crv::AlignmentResult result;
    result.target = crv::test::makeClip (crv::test::noise (corrected.getNumChannels(), corrected.getNumSamples(), 0.1f, 1),
                                         48000.0, 1.0, "Target");
    result.rendered.makeCopyOf (corrected);
    const std::vector<crv::AlignmentResult> results { std::move (result) };

    juce::MemoryBlock blob;
    crv::StateBlob::write (blob, { 50.0, true, -1 }, "Primary / Reference", &results);
    return blob;
}

/** One plug-in instance set up and processing, as a host leaves it before its first block. */
struct ProcessingInstance
{
    // An early return leaves processor null, so tests assert on that pointer before using it. The
    // results of setState, setBusArrangements and setupProcessing are recorded in the flags and do
    // not stop the sequence; a test that depends on one of them has to check it.
    ProcessingInstance (Vst::SpeakerArrangement main, Vst::SpeakerArrangement reference,
                        const juce::MemoryBlock& state = {}, int32 sampleSize = Vst::kSample32)
        : instance (&context)
    {
        if (! instance.isComplete())
            return;
        if (! state.isEmpty())
        {
            // The state goes in before buses are arranged and processing is set up, as when a host
            // reopens a saved session.
            StateStream stream (state);
            loaded = instance.component->setState (&stream) == kResultTrue;
        }
        // queryInterface hands back a counted reference, which the destructor gives back with
        // release().
        instance.component->queryInterface (Vst::IAudioProcessor_iid, (void**) &processor);
        if (processor == nullptr)
            return;

        instance.component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        // A reference of 0 is the empty speaker arrangement: the side-chain stays inactive, though
        // it is still listed as the second input below.
        instance.component->activateBus (Vst::kAudio, Vst::kInput, 1, reference != 0);
        instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

        Vst::SpeakerArrangement inputs[] = { main, reference }, outputs[] = { main };
        // VST3 wants arrangements and the processing setup settled while the component is
        // inactive, so both come before setActive (true).
        arranged = processor->setBusArrangements (inputs, 2, outputs, 1) == kResultTrue;

        Vst::ProcessSetup setup { Vst::kRealtime, sampleSize, announcedBlock, 48000.0 };
        setUp = processor->setupProcessing (setup) == kResultOk;
        instance.component->setActive (true);
        processor->setProcessing (true);
    }

    // Undoes the start in reverse: processing stops before the component is deactivated. The body
    // runs before the members are destroyed, so the processor reference is released while instance
    // still exists.
    ~ProcessingInstance()
    {
        if (processor != nullptr)
        {
            processor->setProcessing (false);
            instance.component->setActive (false);
            processor->release();
        }
    }

    // Declared before instance, which receives its address: members are built in this order and
    // destroyed in reverse, so the context outlives the instance.
    HostContext context;
    Instance instance;
    Vst::IAudioProcessor* processor = nullptr;
    bool arranged = false, loaded = false, setUp = false;
};

/** Host-side buffers of one block: channel counts per bus as the host hands them over. */
struct HostBlock
{
    // Fills storage first, then collects pointers into it, then points the bus structures at
    // those. data holds addresses of this object's own members, so a copied HostBlock would still
    // refer to the original's output and context; use it where it was built.
    HostBlock (std::vector<int> inputChannels, int outputChannels, int samples)
    {
        for (size_t b = 0; b < inputChannels.size(); ++b)
            for (int c = 0; c < inputChannels[b]; ++c)
            {
                auto& channel = storage.emplace_back ((size_t) samples);
                // Each channel gets its own frequency, so audio from the wrong channel or bus is
                // noticed: bus 0 uses factors 1, 2, 3 and bus 1 uses 5, 6, 7. More than four
                // channels on bus 0 would repeat factors of bus 1. Starting at i + 1 keeps the
                // first sample from being zero.
                for (int i = 0; i < samples; ++i)
                    channel[(size_t) i] = (float) std::sin (0.01 * (i + 1) * (1 + (int) b * 4 + c));
            }
        // The sines stay within -1 and 1, so a sample left at 99 fails the comparison with the
        // input.
        for (int c = 0; c < outputChannels; ++c)
            storage.emplace_back ((size_t) samples, 99.0f);   // never what the plug-in should write

        // Walks storage in the order it was filled: the input channels bus by bus, then the
        // outputs.
        size_t next = 0;
        for (size_t b = 0; b < inputChannels.size(); ++b)
        {
            auto& pointers = inputPointers.emplace_back();
            for (int c = 0; c < inputChannels[b]; ++c)
                pointers.push_back (storage[next++].data());
        }
        for (int c = 0; c < outputChannels; ++c)
            outputPointers.push_back (storage[next++].data());

        for (size_t b = 0; b < inputChannels.size(); ++b)
        {
            Vst::AudioBusBuffers bus;
            bus.numChannels = inputChannels[b];
            bus.channelBuffers32 = inputPointers[b].data();
            inputs.push_back (bus);
        }
        output.numChannels = outputChannels;
        output.channelBuffers32 = outputPointers.data();

        context.state = Vst::ProcessContext::kPlaying;
        context.sampleRate = 48000.0;
        // symbolicSampleSize is not set here, so the block keeps ProcessData's default of 32-bit
        // samples, matching channelBuffers32.
        data.numSamples = samples;
        data.numInputs = (int32) inputs.size();
        data.numOutputs = 1;
        data.inputs = inputs.data();
        data.outputs = &output;
        data.processContext = &context;
    }

    const float* in (int bus, int channel) const { return inputPointers[(size_t) bus][(size_t) channel]; }
    const float* out (int channel) const { return outputPointers[(size_t) channel]; }

    std::vector<std::vector<float>> storage;
    std::vector<std::vector<float*>> inputPointers;
    std::vector<float*> outputPointers;
    std::vector<Vst::AudioBusBuffers> inputs;
    Vst::AudioBusBuffers output;
    Vst::ProcessContext context {};
    Vst::ProcessData data;
};

// Compares without tolerance: passing audio through must not alter a sample, not even by rounding.
bool same (const float* a, const float* b, int samples)
{
    return std::equal (a, a + samples, b);
}

/** What a host hears when it plays [first, first + total) of a stereo target with a mono
    reference, in blocks of blockSize samples of one precision; heapCalls counts the heap calls
    made inside process(). */
template <typename Sample>
juce::AudioBuffer<float> play (Vst::IAudioProcessor& processor, const juce::AudioBuffer<float>& target,
                               juce::int64 first, int total, int blockSize, long& heapCalls)
{
    // Allocated once and reused for each block, so the pointers below stay valid for the whole
    // run.
    std::vector<std::vector<Sample>> in (3, std::vector<Sample> ((size_t) blockSize)), out (2, std::vector<Sample> ((size_t) blockSize));
    Sample* mainPointers[] = { in[0].data(), in[1].data() };
    Sample* referencePointers[] = { in[2].data() };
    Sample* outputPointers[] = { out[0].data(), out[1].data() };

    Vst::AudioBusBuffers inputs[2], output;
    inputs[0].numChannels = 2;
    inputs[1].numChannels = 1;
    output.numChannels = 2;
    // if constexpr is needed because the 32-bit and 64-bit fields take different pointer types,
    // and only the matching branch may be compiled for a given Sample.
    if constexpr (sizeof (Sample) == sizeof (double))
    {
        inputs[0].channelBuffers64 = mainPointers;
        inputs[1].channelBuffers64 = referencePointers;
        output.channelBuffers64 = outputPointers;
    }
    else
    {
        inputs[0].channelBuffers32 = mainPointers;
        inputs[1].channelBuffers32 = referencePointers;
        output.channelBuffers32 = outputPointers;
    }

    Vst::ProcessContext context {};
    context.state = Vst::ProcessContext::kPlaying;
    context.sampleRate = 48000.0;
    Vst::ProcessData data;
    data.symbolicSampleSize = sizeof (Sample) == sizeof (double) ? Vst::kSample64 : Vst::kSample32;
    data.numInputs = 2;
    data.numOutputs = 1;
    data.inputs = inputs;
    data.outputs = &output;
    data.processContext = &context;

    juce::AudioBuffer<float> heard (2, total);
    heapCalls = 0;
    for (int done = 0; done < total; done += blockSize)
    {
        // The last block carries the remainder: 72000 samples in blocks of 512 make 140 full
        // blocks and one of 320.
        const int samples = std::min (blockSize, total - done);
        const auto at = first + done;
        for (int i = 0; i < samples; ++i)
        {
            // Timeline positions before or after the target are fed as silence.
            const bool inside = at + i >= 0 && at + i < target.getNumSamples();
            in[0][(size_t) i] = inside ? target.getSample (0, (int) (at + i)) : 0.0f;
            in[1][(size_t) i] = inside ? target.getSample (1, (int) (at + i)) : 0.0f;
            in[2][(size_t) i] = (Sample) 0.25;
            out[0][(size_t) i] = out[1][(size_t) i] = (Sample) 99;   // never what the plug-in should write
        }
        data.numSamples = samples;
        // Gives the block's place on the timeline, counted from first, so the plug-in can tell
        // which part of a correction falls within it.
        context.projectTimeSamples = at;
        {
            // The counter's scope holds process() alone; filling the inputs and copying the output
            // stay outside the count.
            const crv::test::CountHeapCalls counter;
            processor.process (data);
            heapCalls += counter.count();
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samples; ++i)
                heard.setSample (ch, done + i, (float) out[(size_t) ch][(size_t) i]);
    }
    return heard;
}

} // namespace

TEST (HostBus, AudioPassesWhateverChannelsTheHostHandsOver)
{
    ASSERT_NE (crv::test::vst3::module().factory, nullptr) << dlerror();

    using namespace Vst::SpeakerArr;
    const struct Case
    {
        const char* what;
        Vst::SpeakerArrangement main, reference;
        std::vector<int> inputs;
        int outputs;
    } cases[] = {
        { "mono arranged, two channels on every bus (Ardour's mono track)", kMono, kMono, { 2, 2 }, 2 },
        { "mono arranged, no side-chain bus handed over", kMono, kMono, { 2 }, 2 },
        { "stereo arranged, one channel on every bus", kStereo, kStereo, { 1, 1 }, 1 },
        { "stereo with a mono side-chain, the side-chain given two", kStereo, kMono, { 2, 2 }, 2 },
        { "stereo arranged, the side-chain gone", kStereo, kStereo, { 2 }, 2 },
        { "mono arranged, three channels", kMono, 0, { 3, 3 }, 3 },
        { "as arranged", kStereo, kMono, { 2, 1 }, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ProcessingInstance plugin (c.main, c.reference);
        ASSERT_NE (plugin.processor, nullptr);
        ASSERT_TRUE (plugin.arranged);

        // One instance takes all three sizes in turn: 512 as announced, 97 below it, and 1541,
        // which is longer and no whole multiple.
        for (int samples : { announcedBlock, 97, announcedBlock * 3 + 5 })
        {
            HostBlock block (c.inputs, c.outputs, samples);
            ASSERT_EQ (plugin.processor->process (block.data), kResultOk);

            // Before any correction the target passes: the first output channel is the first
            // input channel, and any further output channel carries the input's audio too.
            EXPECT_TRUE (same (block.out (0), block.in (0, 0), samples));
            for (int ch = 1; ch < c.outputs; ++ch)
            {
                // The min keeps the index within bus 0 should a case ask for more outputs than it
                // has inputs.
                const bool own = same (block.out (ch), block.in (0, std::min (ch, c.inputs[0] - 1)), samples);
                // Accepts a copy of the channel before, which is itself already checked. With mono
                // arranged and three channels, outputs 1 and 2 may both repeat output 0, but
                // silence or a leftover 99 fails.
                const bool repeated = same (block.out (ch), block.out (ch - 1), samples);
                EXPECT_TRUE (own || repeated) << "output channel " << ch;
            }
        }
    }
}

TEST (HostBus, ABlockLongerThanAnnouncedPassesTheInput)
{
    ProcessingInstance plugin (Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kMono);
    ASSERT_NE (plugin.processor, nullptr);

    HostBlock block ({ 2, 1 }, 2, announcedBlock * 4);
    ASSERT_EQ (plugin.processor->process (block.data), kResultOk);
    EXPECT_TRUE (same (block.out (0), block.in (0, 0), announcedBlock * 4));
    // Stricter than the test above: the second channel must carry its own input, and a repeat of
    // the first does not count.
    EXPECT_TRUE (same (block.out (1), block.in (0, 1), announcedBlock * 4));
}

TEST (HostBus, AnAppliedCorrectionPlaysInBlocksOfAnySizeAndEitherPrecision)
{
    const auto corrected = crv::test::noise (2, 24000, 0.3f, 7);
    ProcessingInstance plugin (Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kMono, appliedState (corrected));
    ASSERT_NE (plugin.processor, nullptr);
    ASSERT_TRUE (plugin.loaded);

    const auto target = crv::test::noise (2, 48000 * 3, 0.5f, 11);
    const auto input = crv::test::timelineOf (target);
    const auto correction = crv::test::correctionOf (corrected, 48000);
    // Playback covers 24000 to 96000 and the correction 48000 to 72000, so the run has 24000
    // samples each of plain input, corrected audio and plain input again, with both edges inside
    // it.
    const juce::int64 first = 24000, begin = 48000, end = begin + corrected.getNumSamples();

    // Blocks longer than announced (a whole multiple, and not), and 64-bit blocks of either
    // length: the corrected stretch plays wherever it falls within a block.
    const struct
    {
        bool wide;
        int blockSize;
    } cases[] = { { false, announcedBlock }, { false, announcedBlock * 4 }, { false, announcedBlock * 3 + 100 },
                  { true, announcedBlock }, { true, 97 }, { true, announcedBlock * 5 + 1 } };

    // The same instance plays the cases one after another, so each new case jumps back from 96000
    // to 24000. It was set up for 32-bit samples; the wide cases change the precision per block
    // through symbolicSampleSize.
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.wide ? "64-bit blocks of " : "32-bit blocks of ") + std::to_string (c.blockSize));
        long heapCalls = -1;
        const auto heard = c.wide ? play<double> (*plugin.processor, target, first, 72000, c.blockSize, heapCalls)
                                  : play<float> (*plugin.processor, target, first, 72000, c.blockSize, heapCalls);
        EXPECT_TRUE (crv::test::playsCorrectedStretch (heard, first, begin, end, input, correction));
        EXPECT_EQ (heapCalls, 0);
    }
}

TEST (HostBus, AHostThatAnnouncesSixtyFourBitBlocksHearsTheCorrection)
{
    // The framework cannot process 64-bit blocks itself and refuses such a setup; the plug-in
    // takes it, and converts.
    const auto corrected = crv::test::noise (2, 24000, 0.3f, 7);
    ProcessingInstance plugin (Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kMono, appliedState (corrected), Vst::kSample64);
    ASSERT_NE (plugin.processor, nullptr);
    ASSERT_TRUE (plugin.loaded);
    EXPECT_TRUE (plugin.setUp);

    const auto target = crv::test::noise (2, 48000 * 3, 0.5f, 11);
    long heapCalls = -1;
    const auto heard = play<double> (*plugin.processor, target, 24000, 72000, announcedBlock, heapCalls);
    EXPECT_TRUE (crv::test::playsCorrectedStretch (heard, 24000, 48000, 72000, crv::test::timelineOf (target),
                                                   crv::test::correctionOf (corrected, 48000)));
    EXPECT_EQ (heapCalls, 0);
}

TEST (HostBus, NoBlockAllocates)
{
    ProcessingInstance plugin (Vst::SpeakerArr::kMono, Vst::SpeakerArr::kMono);
    ASSERT_NE (plugin.processor, nullptr);

    // All three meet a mono arrangement set up for 512 samples: matching has its channel count and
    // a short length, fitted has a channel too many on each bus, and longer is also twice the
    // announced length.
    HostBlock fitted ({ 2, 2 }, 2, announcedBlock), longer ({ 2, 2 }, 2, announcedBlock * 2), matching ({ 1, 1 }, 1, 64);
    plugin.processor->process (fitted.data);   // the framework's first block may set itself up

    auto heapCallsOf = [&] (Vst::ProcessData& data)
    {
        // Counts over 50 calls, so an allocation that happens only in some of them still shows.
        const crv::test::CountHeapCalls counter;
        for (int i = 0; i < 50; ++i)
            plugin.processor->process (data);
        return counter.count();
    };

    // No block makes a heap call: one the framework takes as it is, one fitted to its
    // arrangement, or one passed through.
    EXPECT_EQ (heapCallsOf (matching.data), 0);
    EXPECT_EQ (heapCallsOf (fitted.data), 0);
    EXPECT_EQ (heapCallsOf (longer.data), 0);

    // The count reaches into the module: making an instance there allocates.
    const crv::test::CountHeapCalls counter;
    { ProcessingInstance another (Vst::SpeakerArr::kMono, 0); }
    // Without this check, the zeros above could also come from a counter that misses the module's
    // allocations.
    EXPECT_GT (counter.count(), 0);
}
