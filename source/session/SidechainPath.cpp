#include "SidechainPath.h"
#include "SessionError.h"
#include "SincKernel.h"
#include "StateBlob.h"

#include <algorithm>
#include <cmath>

namespace crv
{

namespace
{
    constexpr double maximumCaptureGap = 0.02;   // seconds a block may stray from the continuation
    constexpr double minimumCaptureSeconds = 0.2;

    // A host settles its timeline in the first blocks of a roll (Ardour reports the second block
    // of a roll one block further on); a discontinuity there starts the recording again at the
    // new position instead of rejecting it. Later, a discontinuity is a seek or a loop.
    constexpr int settlingBlocks = 4;
    constexpr double settlingSeconds = 0.1;
    constexpr double positionSnap = 1e-6;        // samples; far above the rounding of hours of timeline

    /** A correction of the Reference itself (saved when it could be analysed as a target) would
        put the other microphone on the track: it is never replayed. */
    bool replaysSomething (const AlignmentResult& result) noexcept
    {
        return result.isAccepted() && result.target != nullptr
               && result.target->trackLabel != SidechainPath::referenceLabel;
    }
}

SidechainPath::SidechainPath (SharedSession& sessionToUse, juce::AudioProcessor& busesToUse) noexcept
    : CorrectionPath (sessionToUse), buses (busesToUse)
{
}

bool SidechainPath::hasReference() const noexcept
{
    return buses.getBusCount (true) > 1 && buses.getBus (true, 1)->isEnabled()
           && buses.getChannelCountOfBus (true, 1) > 0;
}

//==============================================================================
bool SidechainPath::capture()
{
    if (! hasReference())
        throw SessionError ("Enable the Reference sidechain and route your primary microphone to it first.");

    // The clips of a capture must be storable with the project and readable by the analysis.
    const double rate = session.hostSampleRate();
    if (! StateBlob::isStorableRate (rate))
        throw SessionError ("Capture needs a host sample rate of 8000 to 384000 Hz.");

    const int channels = juce::jlimit (1, 2, buses.getMainBusNumInputChannels());
    captureKeeper.push_back (std::make_unique<SidechainCapture> (channels, rate));
    activeCapture = captureKeeper.back().get();
    // A Stop pressed for the previous capture, not yet finished by the timer, must not end this
    // one while the audio thread records into it.
    stopRequested = false;
    session.setStatus ("Capturing up to 30 seconds. Play dialogue, then press Stop capture.");
    return false;
}

bool SidechainPath::stopCapture()
{
    auto* running = activeCapture.load();
    if (running == nullptr || ! running->active)
        return false;

    running->active = false;
    stopRequested = true;
    session.setStatus ("Finishing sidechain capture...");
    return true;
}

void SidechainPath::checkPrimary (const juce::String& label) const
{
    // The track's own input is what the replay corrects: with it as the primary the track
    // would play the Reference microphone in its place.
    if (label == targetLabel)
        throw SessionError ("The Reference is the primary of a sidechain capture: the track's own input is the target.");
}

void SidechainPath::finishCapture()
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
                session.setStatus ("Capture rejected: the timeline jumped (a seek or a loop). Play the dialogue through without seeking, then capture again.");
                return;
            case SidechainCapture::Rejection::untimed:
                session.setStatus ("Capture rejected: the host gave no timeline position. Capture needs a host that reports where it plays.");
                return;
            case SidechainCapture::Rejection::referenceGone:
                session.setStatus ("Capture rejected: the Reference sidechain went away while recording. Keep it enabled, then capture again.");
                return;
            case SidechainCapture::Rejection::none:
                break;
        }
    }

    const double sampleRate = session.hostSampleRate();
    if (capture->rejected || count < (int) (sampleRate * minimumCaptureSeconds))
    {
        session.setStatus ("Capture rejected: enable the reference input and play continuously without seeking.");
        return;
    }

    // A reference that carried nothing cannot be aligned to: say so now rather than after an
    // analysis that finds no timing.
    bool referenceHeard = false;
    for (int ch = 0; ch < capture->referenceAudio.getNumChannels() && ! referenceHeard; ++ch)
        referenceHeard = capture->referenceAudio.getMagnitude (ch, 0, count) > 0.0f;
    if (! referenceHeard)
    {
        session.setStatus ("Capture rejected: no signal on the Reference input. Route the primary microphone to the Reference sidechain, then capture again.");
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

    session.capturedClips() = { makeClip ("reference", "Captured reference", referenceLabel, capture->referenceAudio),
                                makeClip ("target", "Captured target", targetLabel, capture->targetAudio) };
    session.choosePrimary (referenceLabel);

    session.setStatus ("Captured " + juce::String (count / sampleRate, 2) + " seconds. Analyze, then replay the same timeline.");
}

bool SidechainPath::isCapturing() const noexcept
{
    auto* capture = activeCapture.load();
    return capture != nullptr && capture->active.load();
}

CaptureLevels SidechainPath::takeCaptureLevels() noexcept
{
    CaptureLevels levels;
    auto* capture = activeCapture.load();
    if (capture == nullptr || ! capture->active.load())
        return levels;
    levels.capturing = true;
    levels.seconds = capture->written.load() / capture->sampleRate;
    levels.target = capture->targetPeak.exchange (0.0f, std::memory_order_relaxed);
    levels.reference = capture->referencePeak.exchange (0.0f, std::memory_order_relaxed);
    return levels;
}

int SidechainPath::recordedSamples() const noexcept
{
    auto* capture = activeCapture.load();
    return capture != nullptr ? capture->written.load() : -1;
}

//==============================================================================
void SidechainPath::audition (bool aligned)
{
    if (aligned)
        startReplay();
    replaying = aligned;
}

juce::String SidechainPath::apply()
{
    const auto& results = session.analysisResults();
    if (std::none_of (results.begin(), results.end(), replaysSomething))
        throw SessionError ("No accepted target corrections.");

    startReplay();
    replaying = true;
    return "Alignment applied. Revert restores the original.";
}

juce::String SidechainPath::revert()
{
    replaying = false;
    return "Original audio restored.";
}

void SidechainPath::dropResults() noexcept
{
    playbackResults = nullptr;   // retired; freed by the timer
    replaying = false;
}

void SidechainPath::startReplay()
{
    if (playbackResults.load() != nullptr)
        return;

    publishReplay (std::make_unique<std::vector<AlignmentResult>> (session.analysisResults()));   // deep copy of the audio
}

void SidechainPath::publishReplay (std::unique_ptr<std::vector<AlignmentResult>> copy)
{
    playbackKeeper.push_back (std::move (copy));   // on failure nothing is published and the copy is freed
    playbackResults = playbackKeeper.back().get();
}

//==============================================================================
bool SidechainPath::savesCorrections() const noexcept
{
    return session.correctionApplied();
}

void SidechainPath::reserveSavedCorrections()
{
    playbackKeeper.reserve (playbackKeeper.size() + 1);
}

void SidechainPath::playSavedCorrections (std::unique_ptr<std::vector<AlignmentResult>> corrections) noexcept
{
    publishReplay (std::move (corrections));   // reserveSavedCorrections keeps this from allocating
    replaying = true;
}

bool SidechainPath::restoreArrives() noexcept
{
    dropResults();
    return false;
}

void SidechainPath::adoptRestore() noexcept
{
    forgetCapture();

    if (! session.correctionApplied())
        return;

    // A restored correction has no clips to show: say what is playing.
    const auto& results = session.analysisResults();
    const bool replays = std::any_of (results.begin(), results.end(), replaysSomething);
    if (! replays && std::any_of (results.begin(), results.end(), [] (const auto& r) { return r.isAccepted(); }))
    {
        dropResults();
        session.setCorrectionState (false, false);
    }

    try
    {
        if (replays)
            session.setStatus ("A correction saved with the project is playing. Revert removes it.");
        else if (! session.correctionApplied())
            session.setStatus ("The correction saved with the project would play the Reference in place of this track, so it is off. Capture, Analyze and Apply again.");
    }
    catch (...) {}
}

//==============================================================================
void SidechainPath::timerTick()
{
    if (auto* capture = activeCapture.load();
        capture != nullptr && (! capture->active || stopRequested) && capture->inUse == 0)
        finishCapture();
}

void SidechainPath::backgroundTick (bool audioCallbackInside) noexcept
{
    if (audioCallbackInside)
        return;
    try { reclaimRetired(); }
    catch (...) {}
}

void SidechainPath::reclaimRetired()
{
    auto* livePlayback = playbackResults.load();
    auto* liveCapture = activeCapture.load();

    playbackKeeper.erase (std::remove_if (playbackKeeper.begin(), playbackKeeper.end(),
                                          [&] (const auto& p) { return p.get() != livePlayback; }),
                          playbackKeeper.end());
    captureKeeper.erase (std::remove_if (captureKeeper.begin(), captureKeeper.end(),
                                         [&] (const auto& c) { return c.get() != liveCapture; }),
                         captureKeeper.end());
}

//==============================================================================
void SidechainPath::processBlock (juce::AudioBuffer<float>& buffer, const BlockTime& time) noexcept
{
    captureBlock (buffer, time);

    if (replaying && time.timed && time.playing)
        replayBlock (buffer, time.seconds);
}

void SidechainPath::captureBlock (juce::AudioBuffer<float>& buffer, const BlockTime& time) noexcept
{
    auto* capture = activeCapture.load();
    if (capture == nullptr)
        return;

    ++capture->inUse;

    if (capture->active && time.playing)
    {
        const int already = capture->written;
        const auto input = buses.getBusBuffer (buffer, true, 0);

        auto reject = [capture] (SidechainCapture::Rejection why)
        {
            capture->rejection = why;
            capture->rejected = true;
            capture->active = false;
        };

        int at = already;
        bool keep = true;

        if (! hasReference() || ! time.timed)
        {
            reject (time.timed ? SidechainCapture::Rejection::referenceGone : SidechainCapture::Rejection::untimed);
            keep = false;
        }
        else if (capture->started)
        {
            const double stray = std::abs (time.seconds - (already / capture->sampleRate + capture->startSeconds));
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
                capture->startSeconds = time.seconds;
                capture->started = true;
                capture->blocksRecorded = 0;
            }

            const int count = std::min (capture->capacity() - at, buffer.getNumSamples());
            const auto reference = buses.getBusBuffer (buffer, true, 1);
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

void SidechainPath::replayBlock (juce::AudioBuffer<float>& buffer, double seconds) noexcept
{
    const auto* copies = playbackResults.load();
    if (copies == nullptr || copies->empty())
        return;

    auto output = buses.getBusBuffer (buffer, false, 0);
    const int outputChannels = output.getNumChannels();
    const int samples = output.getNumSamples();
    const double sampleRate = session.hostSampleRate();

    for (const auto& result : *copies)
    {
        if (! replaysSomething (result))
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

} // namespace crv
