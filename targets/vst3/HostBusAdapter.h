#pragma once

#include "Processor.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <array>
#include <atomic>
#include <vector>

namespace crv::vst3
{

/** The plug-in's IAudioProcessor as hosts see it: the framework's own, except that every block is
    first fitted to the bus arrangement the framework agreed to.

    Some hosts (Ardour 7.3 among them) arrange a mono bus and then hand over as many channels as
    the bus had when they scanned the plug-in; a sidechain may also come and go between blocks.
    The framework's wrapper then replaces the whole block with silence. Here, a channel the host
    did not supply reads as silence, a channel the plug-in does not use is ignored on input and
    gets the bus's last channel on output, and a missing bus reads as silence. A block longer
    than announced is processed in pieces of the announced size, and a 64-bit block through
    32-bit copies, so that what plays is always the plug-in's own output.

    A tear-off of the framework's component: reference counts and queries go to the component,
    which answers IAudioProcessor with this object. The audio thread allocates nothing here. */
class HostBusAdapter : public Steinberg::Vst::IAudioProcessor,
                       public Processor::AudioProcessorInterface
{
public:
    /** framework is the framework's own IAudioProcessor of the same component; not owned. */
    explicit HostBusAdapter (Steinberg::Vst::IAudioProcessor& framework);
    virtual ~HostBusAdapter() = default;

    /** Answers a query for IAudioProcessor with this object (as the framework's extension hook
        expects: -1 when the interface is not ours). */
    int32_t query (const Steinberg::TUID iid, void** obj) override;

    // FUnknown, delegated to the component
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    // IAudioProcessor
    Steinberg::tresult PLUGIN_API setBusArrangements (Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                                      Steinberg::Vst::SpeakerArrangement* outputs, Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API getBusArrangement (Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                     Steinberg::Vst::SpeakerArrangement& arr) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize (Steinberg::int32 symbolicSampleSize) override;
    Steinberg::uint32 PLUGIN_API getLatencySamples() override;
    Steinberg::tresult PLUGIN_API setupProcessing (Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing (Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API process (Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;

    /** How many blocks were fitted, cut or converted since the plug-in was made. */
    int adaptedBlocks() const noexcept { return adapted.load(); }

    static constexpr int maximumBuses = 4;
    static constexpr int maximumChannels = 8;

private:
    /** Reads the channel counts the framework expects of each bus. Not on the audio thread. */
    void readArrangement();
    bool matchesArrangement (const Steinberg::Vst::ProcessData& data) const noexcept;
    void passMainInputThrough (Steinberg::Vst::ProcessData& data) const noexcept;
    /** A 32-bit block no longer than announced, fitted to the arrangement when it does not match. */
    Steinberg::tresult processFitted (Steinberg::Vst::ProcessData& data) noexcept;
    /** A longer or a 64-bit block, as pieces of at most the announced size. */
    Steinberg::tresult processInPieces (Steinberg::Vst::ProcessData& data) noexcept;

    Steinberg::Vst::IAudioProcessor& framework;

    // Written while the host does not process (setup, arrangement, processing switched on).
    std::array<std::atomic<int>, maximumBuses> inputChannels {}, outputChannels {};
    std::atomic<int> inputBuses { 0 }, outputBuses { 0 };
    std::atomic<int> maximumBlock { 0 };
    std::vector<float> silence, scratch;   // maximumBlock and maximumChannels x maximumBlock samples
    std::vector<float> wideInputs, wideOutputs;   // 32-bit copies of a 64-bit piece, per bus and channel
    std::atomic<int> adapted { 0 };
};

} // namespace crv::vst3
