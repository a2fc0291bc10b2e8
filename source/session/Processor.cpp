/*
 * Carries what all source modes share: the processor's lifetime, the choice of correction path,
 * the status text, the accepted bus layouts and the links to the host and the editor. Other parts
 * of the class reach the active mode through pathFor, which maps the stored mode to one of three
 * path members. The mode and correction flags are atomics, while the status string has its own
 * lock.
 */
#include "Processor.h"

#include <cstring>

namespace crv
{

Processor::Processor()
    : juce::AudioProcessor (BusesProperties()
                               .withInput ("Target", juce::AudioChannelSet::stereo(), true)
                               .withInput ("Reference", juce::AudioChannelSet::stereo(), false)
                               .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // 20 Hz means a tick about every 50 ms; timerCallback adopts restores and finished results
    // there.
    startTimerHz (20);
}

// The order matters: no tick may start while members go away, and the worker must have ended
// before the session is torn down. Destroying a std::thread that is still joinable would terminate
// the process.
Processor::~Processor()
{
    stopTimer();
    cancelRequested = true;

    if (analysisThread.joinable())
        analysisThread.join();

    const std::lock_guard<std::recursive_mutex> lock (sessionLock);
    currentPath().destroy();
}

CorrectionPath& Processor::pathFor (SourceMode mode) noexcept
{
    switch (mode)
    {
        case SourceMode::reaper: return reaperPath;
        case SourceMode::ara: return araPath;
        case SourceMode::sidechain: break;
    }
    return sidechainPath;
}

void Processor::selectMode (SourceMode mode) noexcept
{
    // Stored atomically because processBlock picks its path from this value without a lock; a
    // block already running stays with the path it picked.
    sourceMode = (int) mode;
}

void Processor::choosePrimary (const juce::String& label)
{
    // An unchanged label returns early, so the host is not told of a change that did not happen.
    if (primaryTrack == label)
        return;
    primaryTrack = label;
    notifyStateChanged();
}

void Processor::setCorrectionState (bool isApplied, bool isAudible) noexcept
{
    applied = isApplied;
    correctionActive = isAudible;
}

juce::String Processor::getStatus() const
{
    const std::lock_guard<std::mutex> lock (statusLock);
    return status;
}

void Processor::setStatus (juce::String text)
{
    const std::lock_guard<std::mutex> lock (statusLock);
    status = std::move (text);
}

juce::StringArray Processor::getTrackLabels() const
{
    // Clips labelled A, B, A give A, B. The order counts, since capture falls back to the first
    // label as primary.
    juce::StringArray labels;
    for (const auto& clip : clips)
        labels.addIfNotAlreadyThere (clip->trackLabel);
    return labels;
}

bool Processor::isCapturing() const noexcept
{
    return sidechainPath.isCapturing();
}

CaptureLevels Processor::takeCaptureLevels() noexcept
{
    return sidechainPath.takeCaptureLevels();
}

// The main input must equal the output, mono or stereo, while the second input may differ or be
// disabled. Stereo in and out with a mono second input passes; mono in with stereo out fails.
bool Processor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled()
                                                   : layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    const auto in = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled()
                                                 : layouts.getMainInputChannelSet();
    if (in != out)
        return false;

    if (layouts.inputBuses.size() >= 2)
    {
        const auto& reference = layouts.inputBuses.getReference (1);
        if (! reference.isDisabled() && reference != juce::AudioChannelSet::mono()
                                     && reference != juce::AudioChannelSet::stereo())
            return false;
    }

    return true;
}

const Steinberg::TUID Processor::vst3AccessIid = { 'C', 'R', 'V', '2', '-', 'p', 'r', 'o', 'c', 'e', 's', 's', 'o', 'r', '-', '1' };

int32_t Processor::queryIAudioProcessor (const Steinberg::TUID iid, void** obj)
{
    // Tested before the adapter, so the processor can be found whether or not one is set. The
    // pointer stored is a Processor*, and must be cast back to exactly that type because the class
    // has several bases.
    if (std::memcmp (iid, vst3AccessIid, sizeof (vst3AccessIid)) == 0)
    {
        *obj = this;
        return 0;
    }
    if (audioProcessorInterface != nullptr)
        return audioProcessorInterface->query (iid, obj);

    *obj = nullptr;
    return -1;
}

void Processor::setAudioProcessorInterface (std::unique_ptr<AudioProcessorInterface> replacement) noexcept
{
    audioProcessorInterface = std::move (replacement);
}

void Processor::setIHostApplication (Steinberg::FUnknown* host)
{
    reaperHost.bind (host);
}

namespace
{
    std::atomic<Processor::EditorFactory> editorFactory { nullptr };
}

void Processor::setEditorFactory (EditorFactory factory) noexcept
{
    editorFactory = factory;
}

juce::AudioProcessorEditor* Processor::createEditor()
{
    // Loaded once, so the pointer tested is the pointer called.
    auto* factory = editorFactory.load();
    return factory != nullptr ? factory (*this) : nullptr;
}

bool Processor::hasEditor() const
{
    return editorFactory.load() != nullptr;
}

void Processor::notifyStateChanged()
{
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

} // namespace crv
