// The built Corvane.vst3 driven through the VST3 interfaces by a host that does not keep to the
// bus arrangement it made: the audio must pass, nothing may crash, and the audio thread must not
// allocate.
#include "HeapHooks.h"
#include "Vst3ModuleHost.h"

#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Steinberg;
using crv::test::vst3::HostContext;
using crv::test::vst3::Instance;

namespace
{

// The largest block promised to the plug-in through `ProcessSetup`. The tests also hand over
// shorter blocks (97, 64) and longer ones (twice and four times this).
constexpr int announcedBlock = 512;

/** One plug-in instance set up and processing, as a host leaves it before its first block. */
struct ProcessingInstance
{
    // Returns early when the module instance is incomplete or has no audio processor, leaving
    // `processor` null and `arranged` false. Tests therefore check `processor` before they call
    // `process`.
    ProcessingInstance (Vst::SpeakerArrangement main, Vst::SpeakerArrangement reference)
        : instance (&context)
    {
        if (! instance.isComplete())
            return;
        // A successful query adds a reference, which the destructor gives back with `release()`.
        instance.component->queryInterface (Vst::IAudioProcessor_iid, (void**) &processor);
        if (processor == nullptr)
            return;

        instance.component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        // An arrangement of 0 holds no speakers, so that bus stays inactive. It is still listed in
        // the arrangement below, which describes both input buses.
        instance.component->activateBus (Vst::kAudio, Vst::kInput, 1, reference != 0);
        instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

        // The main arrangement serves as input and output alike, so a case never asks for a
        // conversion between mono and stereo.
        Vst::SpeakerArrangement inputs[] = { main, reference }, outputs[] = { main };
        // Kept as a flag because a constructor cannot return a result; the test decides whether a
        // refusal matters.
        arranged = processor->setBusArrangements (inputs, 2, outputs, 1) == kResultTrue;

        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, announcedBlock, 48000.0 };
        // VST3 expects arrangement and setup while the component is inactive, so activation
        // follows them and processing starts last. The destructor undoes these two steps in
        // reverse.
        processor->setupProcessing (setup);
        instance.component->setActive (true);
        processor->setProcessing (true);
    }

    ~ProcessingInstance()
    {
        if (processor != nullptr)
        {
            processor->setProcessing (false);
            instance.component->setActive (false);
            // Runs before the members are destroyed, so the processor reference is gone by the
            // time `instance` is torn down.
            processor->release();
        }
    }

    // Must stay declared before `instance`, which is constructed with its address and, being
    // destroyed first, never outlives it.
    HostContext context;
    Instance instance;
    Vst::IAudioProcessor* processor = nullptr;
    bool arranged = false;
};

/** Host-side buffers of one block: channel counts per bus as the host hands them over. */
struct HostBlock
{
    // Fills the sample storage first, then takes pointers into it, then builds the bus structures
    // on those pointers. `data` ends up pointing at members of this very object, so a block must
    // not be copied or moved after construction.
    HostBlock (std::vector<int> inputChannels, int outputChannels, int samples)
    {
        for (size_t b = 0; b < inputChannels.size(); ++b)
            for (int c = 0; c < inputChannels[b]; ++c)
            {
                auto& channel = storage.emplace_back ((size_t) samples);
                // The factor gives bus 0 the multiples 1, 2, 3 and bus 1 the multiples 5, 6, 7, so
                // a swapped channel or side-chain audio in the output shows up. Starting at `i +
                // 1` avoids a first sample of zero shared by every channel.
                for (int i = 0; i < samples; ++i)
                    channel[(size_t) i] = (float) std::sin (0.01 * (i + 1) * (1 + (int) b * 4 + c));
            }
        // The sines stay within -1 to 1, so an output sample left unwritten cannot match an input.
        for (int c = 0; c < outputChannels; ++c)
            storage.emplace_back ((size_t) samples, 99.0f);   // never what the plug-in should write

        // Walks the storage in the order it was filled. With inputs { 2, 1 } and two outputs,
        // entries 0 and 1 are bus 0, entry 2 is bus 1, and 3 and 4 are the output.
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
        data.numSamples = samples;
        data.numInputs = (int32) inputs.size();
        data.numOutputs = 1;
        // Taken only now that `inputs` is full, since a later `push_back` could move its elements
        // and leave this pointer dangling.
        data.inputs = inputs.data();
        data.outputs = &output;
        // The context is not advanced between calls, so processing the same block again repeats
        // the same timeline position.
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

bool same (const float* a, const float* b, int samples)
{
    // Exact comparison without tolerance: the audio has to come through unchanged, not merely
    // close.
    return std::equal (a, a + samples, b);
}

} // namespace

TEST (HostBus, AudioPassesWhateverChannelsTheHostHandsOver)
{
    ASSERT_NE (crv::test::vst3::module().factory, nullptr) << dlerror();

    using namespace Vst::SpeakerArr;
    // The arrangements are what the host agrees with the plug-in; `inputs` and `outputs` are the
    // channel counts it then really hands over, one entry in `inputs` per bus.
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

        // One instance takes both blocks, so a short block is also tried after a full one. Each
        // gets fresh buffers, so the first block's output cannot satisfy the second check.
        for (int samples : { announcedBlock, 97 })
        {
            HostBlock block (c.inputs, c.outputs, samples);
            ASSERT_EQ (plugin.processor->process (block.data), kResultOk);

            // Before any correction the target passes: the first output channel is the first
            // input channel, and any further output channel carries the input's audio too.
            EXPECT_TRUE (same (block.out (0), block.in (0, 0), samples));
            for (int ch = 1; ch < c.outputs; ++ch)
            {
                // The clamp keeps the index inside the main input should a row have more outputs
                // than inputs.
                const bool own = same (block.out (ch), block.in (0, std::min (ch, c.inputs[0] - 1)), samples);
                // A repeat is compared with the previous output channel. As channel 0 must equal
                // input 0, a chain of repeats still leads back to input audio.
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

    // 2048 samples against the 512 announced. Comparing the full length catches a plug-in that
    // handles only the first part, because the rest would still hold 99.
    HostBlock block ({ 2, 1 }, 2, announcedBlock * 4);
    ASSERT_EQ (plugin.processor->process (block.data), kResultOk);
    EXPECT_TRUE (same (block.out (0), block.in (0, 0), announcedBlock * 4));
    EXPECT_TRUE (same (block.out (1), block.in (0, 1), announcedBlock * 4));
}

TEST (HostBus, NoBlockAllocates)
{
    ProcessingInstance plugin (Vst::SpeakerArr::kMono, Vst::SpeakerArr::kMono);
    ASSERT_NE (plugin.processor, nullptr);

    // Built before any counting starts, so their own allocations stay out of the result. Against
    // the mono arrangement, `matching` agrees, `fitted` has an extra channel per bus, and `longer`
    // also exceeds the announced length.
    HostBlock fitted ({ 2, 2 }, 2, announcedBlock), longer ({ 2, 2 }, 2, announcedBlock * 2), matching ({ 1, 1 }, 1, 64);
    plugin.processor->process (fitted.data);   // the framework's first block may set itself up

    auto heapCallsOf = [&] (Vst::ProcessData& data)
    {
        const crv::test::CountHeapCalls counter;
        // Repeating the block also catches an allocation that happens only now and then. The count
        // is read before the lambda returns, so the assertion's own work is not included.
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
    // A counter that saw nothing would also have reported the zeros above, so it has to be shown
    // to rise.
    EXPECT_GT (counter.count(), 0);
}
