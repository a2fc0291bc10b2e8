/*
 * Stands between the host and the framework's audio processor and reshapes blocks the framework
 * would not accept as they are. The setup, arrangement and start calls go through to the framework
 * and refresh a cached picture of its buses; setup also sizes the buffers that processing later
 * borrows. process() then picks a route: straight through for an empty flush, a plain copy of the
 * main input when nothing can be processed, pieces for long or 64-bit blocks, and otherwise a
 * single fitted call. Pieces go through the same fitting step, so bus and channel mismatches are
 * resolved in one place. setupProcessing() must therefore come before audio, and must not run
 * alongside it, because it may reallocate those buffers.
 */
#include "HostBusAdapter.h"

#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <algorithm>
#include <cstring>

namespace crv::vst3
{

using namespace Steinberg;

HostBusAdapter::HostBusAdapter (Vst::IAudioProcessor& frameworkProcessor) : framework (frameworkProcessor)
{
    // Bus counts start at zero, so they are read at once; the framework passed in must already be
    // able to report its arrangements.
    readArrangement();
}

int32_t HostBusAdapter::query (const TUID iid, void** obj)
{
    if (FUnknownPrivate::iidEqual (iid, Vst::IAudioProcessor::iid))
    {
        // The reference is counted on the framework's object, and release() on the returned
        // pointer gives it back there.
        addRef();
        *obj = static_cast<Vst::IAudioProcessor*> (this);
        return kResultOk;
    }
    *obj = nullptr;
    return -1;
}

tresult PLUGIN_API HostBusAdapter::queryInterface (const TUID iid, void** obj) { return framework.queryInterface (iid, obj); }
// This object keeps no count of its own: a second count here would split one component's lifetime
// in two.
uint32 PLUGIN_API HostBusAdapter::addRef() { return framework.addRef(); }
uint32 PLUGIN_API HostBusAdapter::release() { return framework.release(); }

tresult PLUGIN_API HostBusAdapter::setBusArrangements (Vst::SpeakerArrangement* inputs, int32 numIns,
                                                       Vst::SpeakerArrangement* outputs, int32 numOuts)
{
    const auto result = framework.setBusArrangements (inputs, numIns, outputs, numOuts);
    readArrangement();   // a refused arrangement may still have moved the framework to its next best
    return result;
}

tresult PLUGIN_API HostBusAdapter::getBusArrangement (Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr)
{
    return framework.getBusArrangement (dir, index, arr);
}

tresult PLUGIN_API HostBusAdapter::canProcessSampleSize (int32 size) { return framework.canProcessSampleSize (size); }
uint32 PLUGIN_API HostBusAdapter::getLatencySamples() { return framework.getLatencySamples(); }
uint32 PLUGIN_API HostBusAdapter::getTailSamples() { return framework.getTailSamples(); }

tresult PLUGIN_API HostBusAdapter::setupProcessing (Vst::ProcessSetup& setup)
{
    // 64-bit blocks are converted here, so the framework is always set up for the 32-bit pieces
    // it is handed (it refuses a 64-bit setup it cannot process, and would stay unprepared).
    Vst::ProcessSetup own = setup;
    // Only the local copy is changed; the host's own setup structure keeps the sample size it
    // asked for.
    if (own.symbolicSampleSize == Vst::kSample64 && framework.canProcessSampleSize (Vst::kSample64) != kResultTrue)
        own.symbolicSampleSize = Vst::kSample32;
    const auto result = framework.setupProcessing (own);

    // The host is not processing now: the only time these may grow.
    const int block = std::max (0, (int) setup.maxSamplesPerBlock);
    silence.assign ((size_t) block, 0.0f);
    scratch.assign ((size_t) block * maximumChannels, 0.0f);
    // One strip of block samples for each channel of each bus: with a block of 512 that is 512 x 8
    // x 4 = 16384 floats per direction.
    wideInputs.assign ((size_t) block * maximumChannels * maximumBuses, 0.0f);
    wideOutputs.assign ((size_t) block * maximumChannels * maximumBuses, 0.0f);
    maximumBlock = block;
    readArrangement();
    return result;
}

tresult PLUGIN_API HostBusAdapter::setProcessing (TBool state)
{
    // Refreshed before the framework starts, so that the first block is compared with the current
    // arrangement. Stopping needs no refresh.
    if (state)
        readArrangement();
    return framework.setProcessing (state);
}

// Asks for buses in order and stops at the first index the framework refuses, or at maximumBuses.
// Entries past the resulting count may hold older values, so readers must stay below inputBuses
// and outputBuses.
void HostBusAdapter::readArrangement()
{
    // The framework reports, for every bus, the channel count its own bus check expects.
    auto count = [this] (Vst::BusDirection direction, std::array<std::atomic<int>, maximumBuses>& channels)
    {
        int buses = 0;
        for (int index = 0; index < maximumBuses; ++index)
        {
            Vst::SpeakerArrangement arrangement = 0;
            if (framework.getBusArrangement (direction, index, arrangement) != kResultTrue)
                break;
            // An arrangement is a bit set with one bit per speaker, so the channel count is the
            // number of bits set: stereo, left plus right, gives 2.
            channels[(size_t) index] = Vst::SpeakerArr::getChannelCount (arrangement);
            buses = index + 1;
        }
        return buses;
    };

    inputBuses = count (Vst::kInput, inputChannels);
    outputBuses = count (Vst::kOutput, outputChannels);
}

// True only when the block can go to the framework untouched: same bus counts, same channel count
// on each bus, and a buffer behind every channel. It looks at the 32-bit pointers, so it is meant
// for 32-bit data only.
bool HostBusAdapter::matchesArrangement (const Vst::ProcessData& data) const noexcept
{
    if (data.numInputs != inputBuses || data.numOutputs != outputBuses)
        return false;

    auto busesMatch = [] (const Vst::AudioBusBuffers* buses, int count, const std::array<std::atomic<int>, maximumBuses>& expected)
    {
        for (int b = 0; b < count; ++b)
        {
            if (buses[b].numChannels != expected[(size_t) b])
                return false;
            for (int c = 0; c < buses[b].numChannels; ++c)
                if (buses[b].channelBuffers32 == nullptr || buses[b].channelBuffers32[c] == nullptr)
                    return false;
        }
        return true;
    };

    // The null checks must stay in front: busesMatch indexes the bus arrays without testing them,
    // and && stops before it is called.
    return (data.numInputs == 0 || data.inputs != nullptr) && (data.numOutputs == 0 || data.outputs != nullptr)
        && busesMatch (data.inputs, data.numInputs, inputChannels)
        && busesMatch (data.outputs, data.numOutputs, outputChannels);
}

// Fallback for blocks that cannot be processed: the first input bus is copied to the first output
// bus, without touching the framework or the buffers made in setup.
void HostBusAdapter::passMainInputThrough (Vst::ProcessData& data) const noexcept
{
    // A negative sample count has to stop here, since it would become an enormous byte count
    // below.
    if (data.numOutputs < 1 || data.outputs == nullptr || data.numSamples <= 0)
        return;

    const auto& out = data.outputs[0];
    const auto* in = data.numInputs > 0 && data.inputs != nullptr ? &data.inputs[0] : nullptr;
    const bool wide = data.symbolicSampleSize == Vst::kSample64;
    const size_t bytes = (size_t) data.numSamples * (wide ? sizeof (double) : sizeof (float));

    for (int c = 0; c < out.numChannels; ++c)
    {
        void* dest = wide ? (void*) (out.channelBuffers64 != nullptr ? out.channelBuffers64[c] : nullptr)
                          : (void*) (out.channelBuffers32 != nullptr ? out.channelBuffers32[c] : nullptr);
        if (dest == nullptr)
            continue;

        const void* source = nullptr;
        if (in != nullptr && in->numChannels > 0)
        {
            // An output channel without a counterpart takes the last input channel: with mono in
            // and stereo out, output 1 reads min (1, 0) = 0, so both sides carry the same signal.
            const int from = std::min (c, in->numChannels - 1);
            source = wide ? (const void*) (in->channelBuffers64 != nullptr ? in->channelBuffers64[from] : nullptr)
                          : (const void*) (in->channelBuffers32 != nullptr ? in->channelBuffers32[from] : nullptr);
        }

        if (source == nullptr)
            std::memset (dest, 0, bytes);
        else if (source != dest)
            std::memmove (dest, source, bytes);
    }
}

tresult PLUGIN_API HostBusAdapter::process (Vst::ProcessData& data)
{
    // A parameter flush without audio: the framework's own path.
    if (data.numSamples == 0 && data.numInputs == 0 && data.numOutputs == 0)
        return framework.process (data);

    // Without an announced size there is nothing to cut a block to; the framework's buffers
    // were not made for it either.
    const int block = maximumBlock.load();
    if (data.numSamples < 0 || block <= 0 || inputBuses > maximumBuses || outputBuses > maximumBuses
        || (data.symbolicSampleSize != Vst::kSample32 && data.symbolicSampleSize != Vst::kSample64))
    {
        ++adapted;
        passMainInputThrough (data);
        return kResultOk;
    }

    // Every 64-bit block takes this route, even a short one, because processFitted() works on
    // 32-bit pointers. With 512 announced, 1200 samples become pieces of 512, 512 and 176.
    if (data.numSamples > block || data.symbolicSampleSize == Vst::kSample64)
    {
        ++adapted;
        return processInPieces (data);
    }

    return processFitted (data);
}

tresult HostBusAdapter::processInPieces (Vst::ProcessData& data) noexcept
{
    const int block = maximumBlock.load();
    const bool wide = data.symbolicSampleSize == Vst::kSample64;
    // The local arrays hold maximumBuses entries, so further buses are left out of the pieces;
    // surplus output buses are filled after the loop.
    const int ins = data.inputs != nullptr ? std::min ((int) data.numInputs, maximumBuses) : 0;
    const int outs = data.outputs != nullptr ? std::min ((int) data.numOutputs, maximumBuses) : 0;

    auto channelsOf = [] (const Vst::AudioBusBuffers& bus) { return std::clamp ((int) bus.numChannels, 0, maximumChannels); };
    auto hostChannel32 = [] (const Vst::AudioBusBuffers& bus, int c) { return bus.channelBuffers32 != nullptr ? bus.channelBuffers32[c] : nullptr; };
    auto hostChannel64 = [] (const Vst::AudioBusBuffers& bus, int c) { return bus.channelBuffers64 != nullptr ? bus.channelBuffers64[c] : nullptr; };
    // Strips lie bus by bus, then channel by channel: bus 1, channel 2 with a block of 512 starts
    // at (8 + 2) x 512 = 5120. The last one, bus 3, channel 7, ends exactly at the vector's end.
    auto wideCopy = [block] (std::vector<float>& copies, int b, int c) { return copies.data() + ((size_t) b * maximumChannels + (size_t) c) * (size_t) block; };

    Vst::AudioBusBuffers inputs[maximumBuses], outputs[maximumBuses];
    float* inputPointers[maximumBuses][maximumChannels];
    float* outputPointers[maximumBuses][maximumChannels];
    for (int b = 0; b < ins; ++b)
    {
        inputs[b].numChannels = channelsOf (data.inputs[b]);
        // Flags given for the whole block also hold for any part of it, so they are set once.
        inputs[b].silenceFlags = data.inputs[b].silenceFlags;
        // The bus refers to a row of pointers that is refilled for each piece, so the bus
        // structures themselves need no update inside the loop.
        inputs[b].channelBuffers32 = inputPointers[b];
    }
    for (int b = 0; b < outs; ++b)
    {
        outputs[b].numChannels = channelsOf (data.outputs[b]);
        outputs[b].channelBuffers32 = outputPointers[b];
    }

    Vst::ProcessData piece = data;
    piece.symbolicSampleSize = Vst::kSample32;
    piece.numInputs = ins;
    piece.numOutputs = outs;
    piece.inputs = ins > 0 ? inputs : nullptr;
    piece.outputs = outs > 0 ? outputs : nullptr;

    // Each piece plays at its own place on the timeline.
    Vst::ProcessContext context {};
    if (data.processContext != nullptr)
    {
        context = *data.processContext;
        piece.processContext = &context;
    }

    tresult result = kResultOk;
    for (int start = 0; start < data.numSamples; start += block)
    {
        const int length = std::min (block, data.numSamples - start);
        piece.numSamples = length;

        for (int b = 0; b < ins; ++b)
            for (int c = 0; c < inputs[b].numChannels; ++c)
            {
                // A channel without a host buffer stays null; processFitted() then sees a mismatch
                // and puts silence in its place.
                float* source = nullptr;
                if (! wide)
                {
                    if (float* host = hostChannel32 (data.inputs[b], c))
                        source = host + start;
                }
                else if (const double* host = hostChannel64 (data.inputs[b], c))
                {
                    source = wideCopy (wideInputs, b, c);
                    // Converted samples go to the start of the strip for every piece, so a strip
                    // never needs more than one block, whatever the length of the host's block.
                    std::transform (host + start, host + start + length, source, [] (double x) { return (float) x; });
                }
                inputPointers[b][c] = source;
            }

        for (int b = 0; b < outs; ++b)
            for (int c = 0; c < outputs[b].numChannels; ++c)
            {
                float* dest = nullptr;
                if (wide)
                    dest = hostChannel64 (data.outputs[b], c) != nullptr ? wideCopy (wideOutputs, b, c) : nullptr;
                else if (float* host = hostChannel32 (data.outputs[b], c))
                    dest = host + start;
                outputPointers[b][c] = dest;
            }

        if (data.processContext != nullptr)
        {
            const auto& whole = *data.processContext;
            context.projectTimeSamples = whole.projectTimeSamples + start;
            context.continousTimeSamples = whole.continousTimeSamples + start;
            // Musical time counts quarter notes and is worked out from the block's start each
            // time, so rounding does not build up. At 48000 Hz and 120 BPM, a piece starting at
            // 24000 lies 24000 / 48000 x 120 / 60 = 1 quarter note later.
            if ((whole.state & Vst::ProcessContext::kProjectTimeMusicValid) != 0
                && (whole.state & Vst::ProcessContext::kTempoValid) != 0 && whole.sampleRate > 0.0)
                context.projectTimeMusic = whole.projectTimeMusic + start / whole.sampleRate * whole.tempo / 60.0;
        }

        // Parameter changes and events are handed over once, with the first piece.
        if (start > 0)
        {
            piece.inputParameterChanges = nullptr;
            piece.inputEvents = nullptr;
        }

        // A failed piece does not end the loop; the rest of the block is still rendered and the
        // failure is reported at the end.
        if (processFitted (piece) != kResultOk)
            result = kResultFalse;

        if (wide)
            for (int b = 0; b < outs; ++b)
                for (int c = 0; c < outputs[b].numChannels; ++c)
                    if (double* host = hostChannel64 (data.outputs[b], c))
                        std::copy (outputPointers[b][c], outputPointers[b][c] + length, host + start);
    }

    // Channels and buses beyond what is carried here repeat the bus's last channel, or are silent.
    const size_t sampleBytes = wide ? sizeof (double) : sizeof (float);
    // Runs over all of the host's buses, not just the carried ones. On a 10-channel bus, channels
    // 0 to 7 went through the pieces and 8 and 9 copy channel 7.
    for (int b = 0; b < (data.outputs != nullptr ? (int) data.numOutputs : 0); ++b)
    {
        auto& host = data.outputs[b];
        const int carried = b < outs ? outputs[b].numChannels : 0;
        for (int c = carried; c < host.numChannels; ++c)
        {
            void* dest = wide ? (void*) hostChannel64 (host, c) : (void*) hostChannel32 (host, c);
            const void* last = carried == 0 ? nullptr : wide ? (const void*) hostChannel64 (host, carried - 1)
                                                             : (const void*) hostChannel32 (host, carried - 1);
            if (dest == nullptr)
                continue;
            if (last != nullptr)
                std::memcpy (dest, last, sampleBytes * (size_t) data.numSamples);
            else
                std::memset (dest, 0, sampleBytes * (size_t) data.numSamples);
        }
        // Zero claims silence for no channel, which holds whatever was written.
        host.silenceFlags = 0;
    }

    return result;
}

tresult HostBusAdapter::processFitted (Vst::ProcessData& data) noexcept
{
    const int block = maximumBlock.load();
    if (matchesArrangement (data))
        return framework.process (data);

    Vst::AudioBusBuffers inputs[maximumBuses], outputs[maximumBuses];
    float* inputPointers[maximumBuses][maximumChannels];
    float* outputPointers[maximumBuses][maximumChannels];
    float* const zeros = silence.data();
    int scratchUsed = 0;

    const int ins = inputBuses, outs = outputBuses;
    for (int b = 0; b < ins; ++b)
    {
        const auto* host = b < data.numInputs && data.inputs != nullptr ? &data.inputs[b] : nullptr;
        const int channels = std::min (inputChannels[(size_t) b].load(), maximumChannels);
        for (int c = 0; c < channels; ++c)
        {
            float* source = host != nullptr && c < host->numChannels && host->channelBuffers32 != nullptr
                                ? host->channelBuffers32[c] : nullptr;
            inputPointers[b][c] = source != nullptr ? source : zeros;
        }
        inputs[b].numChannels = channels;
        // Each bit marks one channel as silent, so a missing bus is declared silent throughout.
        inputs[b].silenceFlags = host != nullptr ? host->silenceFlags : ~(uint64) 0;
        inputs[b].channelBuffers32 = inputPointers[b];
    }

    for (int b = 0; b < outs; ++b)
    {
        const auto* host = b < data.numOutputs && data.outputs != nullptr ? &data.outputs[b] : nullptr;
        const int channels = std::min (outputChannels[(size_t) b].load(), maximumChannels);
        for (int c = 0; c < channels; ++c)
        {
            float* dest = host != nullptr && c < host->numChannels && host->channelBuffers32 != nullptr
                              ? host->channelBuffers32[c] : nullptr;
            if (dest == nullptr)
                dest = scratch.data() + (size_t) block * (size_t) std::min (scratchUsed++, maximumChannels - 1);
            outputPointers[b][c] = dest;
        }
        outputs[b].numChannels = channels;
        outputs[b].silenceFlags = 0;
        outputs[b].channelBuffers32 = outputPointers[b];
    }

    // Only the bus description is replaced; parameter changes, events and timing are still the
    // caller's. Output lands directly in the host's buffers where it has them, so nothing is
    // copied back.
    Vst::ProcessData fitted = data;
    fitted.numInputs = ins;
    fitted.numOutputs = outs;
    fitted.inputs = inputs;
    fitted.outputs = outputs;

    ++adapted;
    const auto result = framework.process (fitted);

    // Host channels the plug-in does not produce repeat the bus's last channel.
    for (int b = 0; b < data.numOutputs && data.outputs != nullptr; ++b)
    {
        auto& host = data.outputs[b];
        // If the framework produces mono and the host passes two channels, produced is 1 and
        // channel 1 repeats channel 0. A bus the framework does not have gives 0 and is cleared
        // instead.
        const int produced = b < outs ? outputs[b].numChannels : 0;
        for (int c = produced; c < host.numChannels; ++c)
        {
            if (host.channelBuffers32 == nullptr || host.channelBuffers32[c] == nullptr)
                continue;
            if (produced > 0)
                std::memcpy (host.channelBuffers32[c], outputPointers[b][produced - 1], sizeof (float) * (size_t) data.numSamples);
            else
                std::memset (host.channelBuffers32[c], 0, sizeof (float) * (size_t) data.numSamples);
        }
        host.silenceFlags = 0;
    }

    return result;
}

} // namespace crv::vst3
