#include "Processor.h"
#include "SessionError.h"
#include "SincKernel.h"
#include "StateBlob.h"

#include <cmath>

namespace crv
{

namespace
{
    /** Counts an audio callback in callbacksInFlight for its whole duration, so the message
        thread never frees an object the callback may still hold. */
    struct InFlight
    {
        explicit InFlight (std::atomic<int>& c) noexcept : counter (c) { ++counter; }
        ~InFlight() { --counter; }
        std::atomic<int>& counter;
    };

    constexpr double maximumCaptureGap = 0.02;   // seconds a block may stray from the continuation
    constexpr double minimumCaptureSeconds = 0.2;

    // A host settles its timeline in the first blocks of a roll (Ardour reports the second block
    // of a roll one block further on); a discontinuity there starts the recording again at the
    // new position instead of rejecting it. Later, a discontinuity is a seek or a loop.
    constexpr int settlingBlocks = 4;
    constexpr double settlingSeconds = 0.1;
    constexpr double positionSnap = 1e-6;        // samples; far above the rounding of hours of timeline
}

//==============================================================================
void Processor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    // A host that reports no usable rate keeps the last one: capture lengths and replay times
    // divide by it.
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;

    // Builds the process-wide sinc table here rather than in the first replayed block.
    juce::AudioBuffer<float> silence (1, 32);
    silence.clear();
    juce::ignoreUnused (sincRead (silence, 0, 16.5));

    // The ARA renderer plays at the rate the processor keeps, so both agree on block times.
    prepareToPlayForARA (sampleRate, maximumExpectedSamplesPerBlock,
                         getMainBusNumOutputChannels(), getProcessingPrecision());
}

void Processor::releaseResources()
{
    releaseResourcesForARA();
}

void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const InFlight inFlight (callbacksInFlight);
    const juce::ScopedNoDenormals noDenormals;

    bool playing = false, timed = false;
    double seconds = 0.0;
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;

    if (auto* head = getPlayHead())
        position = head->getPosition();

    if (position.hasValue())
    {
        playing = position->getIsPlaying();
        hostPlaying = playing;

        if (auto time = position->getTimeInSeconds(); time.hasValue())
        {
            seconds = *time;
            playheadSeconds = seconds;
            timed = true;
        }
    }

    if (processBlockForARA (buffer, isRealtime(), position.hasValue() ? *position : juce::AudioPlayHead::PositionInfo()))
        return;

    captureBlock (buffer, playing, timed, seconds);

    if (getSourceMode() == SourceMode::sidechain && sidechainPlayback && timed && playing)
        replayBlock (buffer, seconds);
}

void Processor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The renderer still plays the regions, uncorrected, at the host's play position.
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* head = getPlayHead())
        position = head->getPosition();

    ara::setRendererBypassed (*this, true);
    const bool produced = processBlockForARA (buffer, isRealtime(), position.hasValue() ? *position : juce::AudioPlayHead::PositionInfo());
    ara::setRendererBypassed (*this, false);

    if (! produced)
        juce::AudioProcessor::processBlockBypassed (buffer, midi);
}

void Processor::captureBlock (juce::AudioBuffer<float>& buffer, bool playing, bool timed, double seconds) noexcept
{
    auto* capture = activeCapture.load();
    if (capture == nullptr)
        return;

    ++capture->inUse;

    if (capture->active && playing)
    {
        const int already = capture->written;
        const auto input = getBusBuffer (buffer, true, 0);
        const bool hasReference = getBusCount (true) > 1 && getBus (true, 1)->isEnabled()
                                  && getChannelCountOfBus (true, 1) > 0;

        auto reject = [capture] (SidechainCapture::Rejection why)
        {
            capture->rejection = why;
            capture->rejected = true;
            capture->active = false;
        };

        int at = already;
        bool keep = true;

        if (! hasReference || ! timed)
        {
            reject (timed ? SidechainCapture::Rejection::referenceGone : SidechainCapture::Rejection::untimed);
            keep = false;
        }
        else if (capture->started)
        {
            const double stray = std::abs (seconds - (already / capture->sampleRate + capture->startSeconds));
            const bool settling = capture->blocksRecorded < settlingBlocks
                                  || already < (int) (capture->sampleRate * settlingSeconds);

            // While the roll settles, any step off the continuation (beyond rounding) starts the
            // recording again, so that it keeps its exact place on the timeline.
            if (settling && stray * capture->sampleRate > 0.5)
            {
                capture->started = false;
                at = 0;
            }
            else if (stray > maximumCaptureGap)
            {
                reject (SidechainCapture::Rejection::timelineJump);
                keep = false;
            }
        }

        if (keep)
        {
            if (! capture->started)
            {
                capture->startSeconds = seconds;
                capture->started = true;
                capture->blocksRecorded = 0;
            }

            const int count = std::min (capture->capacity() - at, buffer.getNumSamples());
            const auto reference = getBusBuffer (buffer, true, 1);
            const bool silent = buffer.hasBeenCleared();

            for (int ch = 0; ch < capture->targetAudio.getNumChannels(); ++ch)
            {
                const int inputChannel = std::min (ch, input.getNumChannels() - 1);
                const int referenceChannel = std::min (ch, reference.getNumChannels() - 1);

                if (silent || inputChannel < 0)
                    capture->targetAudio.clear (ch, at, count);
                else
                    capture->targetAudio.copyFrom (ch, at, input, inputChannel, 0, count);

                if (silent || referenceChannel < 0)
                    capture->referenceAudio.clear (ch, at, count);
                else
                    capture->referenceAudio.copyFrom (ch, at, reference, referenceChannel, 0, count);
            }

            // For the window's meters; reset there when read.
            float targetPeak = 0.0f, referencePeak = 0.0f;
            for (int ch = 0; ch < capture->targetAudio.getNumChannels(); ++ch)
            {
                targetPeak = std::max (targetPeak, capture->targetAudio.getMagnitude (ch, at, count));
                referencePeak = std::max (referencePeak, capture->referenceAudio.getMagnitude (ch, at, count));
            }
            if (targetPeak > capture->targetPeak.load (std::memory_order_relaxed))
                capture->targetPeak.store (targetPeak, std::memory_order_relaxed);
            if (referencePeak > capture->referencePeak.load (std::memory_order_relaxed))
                capture->referencePeak.store (referencePeak, std::memory_order_relaxed);

            capture->written = at + count;
            ++capture->blocksRecorded;
            if (at + count >= capture->capacity())
                capture->active = false;
        }
    }

    --capture->inUse;
}

void Processor::replayBlock (juce::AudioBuffer<float>& buffer, double seconds) noexcept
{
    const auto* copies = playbackResults.load();
    if (copies == nullptr || copies->empty())
        return;

    auto output = getBusBuffer (buffer, false, 0);
    const int outputChannels = output.getNumChannels();
    const int samples = output.getNumSamples();

    for (const auto& result : *copies)
    {
        if (! result.isAccepted() || result.target == nullptr)
            continue;

        const auto& rendered = result.rendered;
        const int length = rendered.getNumSamples();
        const int renderedChannels = rendered.getNumChannels();
        const double clipRate = result.target->sampleRate;
        const double clipPosition = result.target->position;

        if (length == 0 || renderedChannels == 0)
            continue;

        for (int j = 0; j < samples; ++j)
        {
            double p = (j / sampleRate + seconds - clipPosition) * clipRate;

            // Block times carry rounding: a position meant to be a whole sample can land just
            // beside it, which moves the edge of the corrected stretch by a sample and, at its
            // end, reads past the rendered audio (a one-sample dropout).
            if (const double whole = std::round (p); std::abs (p - whole) < positionSnap)
                p = whole;

            if (p < 0.0 || p >= length)
                continue;

            for (int k = 0; k < outputChannels; ++k)
                output.setSample (k, j, (float) sincRead (rendered, std::min (k, renderedChannels - 1), p));
        }
    }
}

//==============================================================================
void Processor::startSidechainCapture()
{
    if (getBusCount (true) < 2 || ! getBus (true, 1)->isEnabled() || getChannelCountOfBus (true, 1) < 1)
        throw SessionError ("Enable the Reference sidechain and route your primary microphone to it first.");

    // The clips of a capture must be storable with the project and readable by the analysis.
    if (! StateBlob::isStorableRate (sampleRate))
        throw SessionError ("Capture needs a host sample rate of 8000 to 384000 Hz.");

    const int channels = juce::jlimit (1, 2, getMainBusNumInputChannels());
    captureKeeper.push_back (std::make_unique<SidechainCapture> (channels, sampleRate));
    activeCapture = captureKeeper.back().get();
    // A Stop pressed for the previous capture, not yet finished by the timer, must not end this
    // one while the audio thread records into it.
    stopRequested = false;
    setStatus ("Capturing up to 30 seconds. Play dialogue, then press Stop capture.");
}

void Processor::finishSidechainCapture()
{
    auto* capture = activeCapture.load();
    stopRequested = false;
    activeCapture = nullptr;   // stays in captureKeeper until the next reclamation

    const int count = capture->written;

    if (capture->rejected)
    {
        switch (capture->rejection.load())
        {
            case SidechainCapture::Rejection::timelineJump:
                setStatus ("Capture rejected: the timeline jumped (a seek or a loop). Play the dialogue through without seeking, then capture again.");
                return;
            case SidechainCapture::Rejection::untimed:
                setStatus ("Capture rejected: the host gave no timeline position. Capture needs a host that reports where it plays.");
                return;
            case SidechainCapture::Rejection::referenceGone:
                setStatus ("Capture rejected: the Reference sidechain went away while recording. Keep it enabled, then capture again.");
                return;
            case SidechainCapture::Rejection::none:
                break;
        }
    }

    if (capture->rejected || count < (int) (sampleRate * minimumCaptureSeconds))
    {
        setStatus ("Capture rejected: enable the reference input and play continuously without seeking.");
        return;
    }

    // A reference that carried nothing cannot be aligned to: say so now rather than after an
    // analysis that finds no timing.
    bool referenceHeard = false;
    for (int ch = 0; ch < capture->referenceAudio.getNumChannels() && ! referenceHeard; ++ch)
        referenceHeard = capture->referenceAudio.getMagnitude (ch, 0, count) > 0.0f;
    if (! referenceHeard)
    {
        setStatus ("Capture rejected: no signal on the Reference input. Route the primary microphone to the Reference sidechain, then capture again.");
        return;
    }

    auto makeClip = [&] (const char* id, const char* name, const char* label, const juce::AudioBuffer<float>& source)
    {
        auto clip = std::make_shared<Clip>();
        clip->id = id;
        clip->name = name;
        clip->trackLabel = label;
        clip->position = capture->startSeconds;
        clip->sampleRate = capture->sampleRate;
        clip->sourceOffset = 0.0;
        clip->audio.setSize (source.getNumChannels(), count);
        for (int ch = 0; ch < source.getNumChannels(); ++ch)
            clip->audio.copyFrom (ch, 0, source, ch, 0, count);
        return clip;
    };

    clips = { makeClip ("reference", "Captured reference", "Primary / Reference", capture->referenceAudio),
              makeClip ("target", "Captured target", "Target", capture->targetAudio) };
    if (primaryTrack != "Primary / Reference")
    {
        primaryTrack = "Primary / Reference";
        notifyStateChanged();
    }

    setStatus ("Captured " + juce::String (count / sampleRate, 2) + " seconds. Analyze, then replay the same timeline.");
}

void Processor::startSidechainReplay()
{
    if (playbackResults.load() != nullptr)
        return;

    publishPlaybackCopy (std::make_unique<std::vector<AlignmentResult>> (results));   // deep copy of the audio
}

void Processor::publishPlaybackCopy (std::unique_ptr<std::vector<AlignmentResult>> copy)
{
    playbackKeeper.push_back (std::move (copy));   // on failure nothing is published and the copy is freed
    playbackResults = playbackKeeper.back().get();
}

void Processor::reclaimRetiredObjects()
{
    const std::lock_guard<std::recursive_mutex> lock (sessionLock);
    auto* livePlayback = playbackResults.load();
    auto* liveCapture = activeCapture.load();

    playbackKeeper.erase (std::remove_if (playbackKeeper.begin(), playbackKeeper.end(),
                                          [&] (const auto& p) { return p.get() != livePlayback; }),
                          playbackKeeper.end());
    captureKeeper.erase (std::remove_if (captureKeeper.begin(), captureKeeper.end(),
                                         [&] (const auto& c) { return c.get() != liveCapture; }),
                         captureKeeper.end());
}

} // namespace crv
