#include "AraRenderer.h"
#include "SincKernel.h"

#if JucePlugin_Enable_ARA

#include <cmath>

namespace crv
{

namespace
{
    constexpr double positionSnap = 1e-6;   // samples; far above the rounding of hours of timeline
}

Renderer::Renderer (ARA::PlugIn::DocumentController* controller, Document& owner)
    : juce::ARAPlaybackRenderer (controller), document (&owner)
{
    startTimer (200);
}

Renderer::~Renderer()
{
    stopTimer();
    releaseResources();
}

void Renderer::prepareToPlay (double newSampleRate, int maximumSamplesPerBlock, int newNumChannels,
                              juce::AudioProcessor::ProcessingPrecision precision,
                              AlwaysNonRealtime alwaysNonRealtime)
{
    juce::ARAPlaybackRenderer::prepareToPlay (newSampleRate, maximumSamplesPerBlock, newNumChannels,
                                              precision, alwaysNonRealtime);
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;
    maxBlockSize = std::max (1, maximumSamplesPerBlock);
    numChannels = newNumChannels;

    const int length = std::max (4096, 64 * maxBlockSize + 8);
    if (scratch.getNumChannels() != 2 || scratch.getNumSamples() != length)
        scratch.setSize (2, length, false, false, true);

    // The kernel table is built here, not in the first corrected block.
    juce::ignoreUnused (kernelTable());
    refreshReaders();
}

void Renderer::releaseResources()
{
    ReaderMap gone;
    {
        const ScopedDocumentWrite lock (document->documentLock);
        readers.swap (gone);
    }
    // A reader leaves the read-ahead thread when it goes, which may wait for a read in progress:
    // outside the lock, so that no renderer waits with it.
}

namespace
{
    /** The source frame from which a region is next read when play reaches `seconds` (playback
        time), a little early so that the first read lands inside what the reader buffered. */
    juce::int64 parkFrame (const juce::ARAPlaybackRegion& region, double seconds) noexcept
    {
        constexpr juce::int64 margin = 64;
        const double ratio = region.getDurationInAudioModificationTime() / region.getDurationInPlaybackTime();
        const double t = (seconds - region.getStartInPlaybackTime()) * ratio + region.getStartInAudioModificationTime();
        const double sourceRate = region.getAudioModification()->getAudioSource()->getSampleRate();
        return std::max<juce::int64> (0, (juce::int64) std::floor (sourceRate * t) - margin);
    }

    /** Moves a reader's read-ahead to `frame` without waiting for it. */
    void park (juce::BufferingAudioReader& reader, juce::AudioBuffer<float>& oneFrame, juce::int64 frame) noexcept
    {
        reader.setReadTimeout (0);
        reader.read (&oneFrame, 0, 1, frame, true, true);
    }
}

bool Renderer::readersNeedChange() const
{
    size_t current = 0;
    for (auto* region : getPlaybackRegions())
    {
        auto* source = region->getAudioModification()->getAudioSource();
        const auto found = readers.find (region);
        if (found == readers.end())
        {
            if (source->isSampleAccessEnabled())
                return true;
        }
        else if (found->second->source != source)
        {
            return true;   // a new region where a removed one was
        }
        else
        {
            ++current;
        }
    }
    return current != readers.size();   // some reader's region is gone
}

void Renderer::refreshReaders()
{
    // Nearly every refresh changes nothing. Making readers asks the host for its own readers and
    // allocates their buffers, so it happens on the read side, where renderers still play.
    ReaderMap next;
    juce::AudioBuffer<float> oneFrame (2, 1);   // parkScratch is the audio thread's
    {
        const ScopedDocumentRead lock (document->documentLock);
        if (! readersNeedChange())
            return;

        for (auto* region : getPlaybackRegions())
        {
            auto* source = region->getAudioModification()->getAudioSource();
            if (auto found = readers.find (region); found != readers.end() && found->second->source == source)
            {
                next.emplace (region, found->second);
                continue;
            }
            if (! source->isSampleAccessEnabled())
                continue;

            auto made = std::make_shared<RegionReader>();
            made->source = source;
            const int ahead = (int) std::max (2.0 * source->getSampleRate(), 32768.0);
            made->reader = std::make_unique<juce::BufferingAudioReader> (new SourceReader (source), *document->readThread, ahead);

            // Its read-ahead starts at the region's start, ready before the region is first heard.
            if (region->getDurationInPlaybackTime() > 0.0)
            {
                made->lastReadStart = parkFrame (*region, region->getStartInPlaybackTime());
                park (*made->reader, oneFrame, made->lastReadStart);
            }
            next.emplace (region, std::move (made));
        }
    }

    {
        const ScopedDocumentWrite lock (document->documentLock);
        readers.swap (next);
    }
    // `next` now holds the readers no region uses; they go here, with the lock free.
}

bool Renderer::processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                             const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept
{
    auto& lock = document->documentLock;
    if (! lock.tryEnterRender())
    {
        // A writer (edit cycle, restore, apply, revert, reader change) holds the document. The
        // caller plays whatever is left in the buffer, which is the host's input: silence instead.
        buffer.clear();
        return false;
    }

    if (! buffer.hasBeenCleared())
        buffer.clear();

    double blockStart = 0.0;
    if (auto seconds = positionInfo.getTimeInSeconds())
        blockStart = *seconds;
    else if (auto samples = positionInfo.getTimeInSamples())
        blockStart = (double) *samples / sampleRate;

    const double blockEnd = blockStart + buffer.getNumSamples() / sampleRate;
    const bool playing = positionInfo.getIsPlaying();

    for (auto* region : getPlaybackRegions())
        renderRegion (*region, buffer, blockStart, blockEnd, playing, realtime == juce::AudioProcessor::Realtime::yes);

    lock.exitRender();
    return true;
}

void Renderer::renderRegion (juce::ARAPlaybackRegion& region, juce::AudioBuffer<float>& buffer,
                             double blockStart, double blockEnd, bool playing, bool realtime) noexcept
{
    const double durationPlay = region.getDurationInPlaybackTime();
    const double startPlay = region.getStartInPlaybackTime();
    const double endPlay = startPlay + durationPlay;
    if (! (durationPlay > 0.0))
        return;

    auto* modification = region.getAudioModification();
    auto* source = modification->getAudioSource();
    if (! source->isSampleAccessEnabled())
        return;
    const auto found = readers.find (&region);
    if (found == readers.end())
        return;
    auto& entry = *found->second;
    auto& reader = *entry.reader;

    if (! playing || startPlay >= blockEnd || endPlay <= blockStart)
    {
        // Silent in this block: keep the reader where the region will next be heard, its start,
        // or the play position inside it while stopped there.
        const auto frame = parkFrame (region, blockStart > startPlay && blockStart < endPlay ? blockStart : startPlay);
        if (entry.lastReadStart != frame)
        {
            park (reader, parkScratch, frame);
            entry.lastReadStart = frame;
        }
        return;
    }

    const int blockSamples = buffer.getNumSamples();
    const double ratio = region.getDurationInAudioModificationTime() / durationPlay;
    const int first = juce::jlimit (0, blockSamples, (int) std::ceil ((startPlay - blockStart) * sampleRate));
    const int last = juce::jlimit (first, blockSamples, (int) std::ceil ((endPlay - blockStart) * sampleRate));
    const int n = last - first;

    const double t0 = (first / sampleRate + blockStart - startPlay) * ratio + region.getStartInAudioModificationTime();
    const double sourceRate = source->getSampleRate();
    const auto readStart = (juce::int64) std::floor (sourceRate * t0);
    const double needed = std::ceil (sourceRate / sampleRate * ratio * n) + 3.0;
    if (needed <= 0.0 || needed > scratch.getNumSamples())
        return;
    const int need = (int) needed;

    const auto* segments = static_cast<const Modification*> (modification)->playedSegments (document->correctionsEnabled && ! bypassed);

    bool covered = false;
    if (segments != nullptr)
        for (const auto& s : *segments)
            if (t0 >= s.start && s.end() + 1e-8 >= t0 + n / sampleRate * ratio)
            {
                covered = true;
                break;
            }

    entry.lastReadStart = readStart;
    scratch.clear();
    if (covered)
    {
        // Nothing to read, but the read-ahead follows the play position, so the source is ready
        // where the correction ends.
        park (reader, parkScratch, readStart);
    }
    else
    {
        reader.setReadTimeout (realtime ? 0 : -1);
        if (! reader.read (&scratch, 0, need, readStart, true, true))
            return;   // not buffered in time: this region is silent for this block
    }

    const int sourceChannels = std::max (1, (int) reader.numChannels);
    const int outputChannels = buffer.getNumChannels();

    for (int k = 0; k < n; ++k)
    {
        const int i = first + k;
        const double t = t0 + k / sampleRate * ratio;

        // The first segment holding t. Block times carry rounding: a time meant to fall on a
        // segment's sample can land just beside it, which at the segment's end would read past
        // its last sample (a one-sample dropout), so positions within 1e-6 samples snap.
        const CorrectionSegment* segment = nullptr;
        double position = 0.0;
        if (segments != nullptr)
            for (const auto& s : *segments)
            {
                double p = (t - s.start) * s.sampleRate;
                if (const double whole = std::round (p); std::abs (p - whole) < positionSnap)
                    p = whole;
                if (p >= 0.0 && p < s.audio.getNumSamples())
                {
                    segment = &s;
                    position = p;
                    break;
                }
            }

        if (segment != nullptr)
        {
            const int segmentChannels = segment->audio.getNumChannels();
            for (int j = 0; j < outputChannels; ++j)
                buffer.addSample (j, i, (float) sincRead (segment->audio, std::min (j, segmentChannels - 1), position));
        }
        else
        {
            const double p = t * sourceRate - (double) readStart;
            const double e = std::floor (p);
            const double f = p - e;
            const int index = (int) e;
            if (index < 0 || index + 1 >= need)
                continue;

            for (int j = 0; j < outputChannels; ++j)
            {
                const int c = std::min (j, std::min (sourceChannels, 2) - 1);
                const float* from = scratch.getReadPointer (c);
                buffer.addSample (j, i, (float) ((1.0 - f) * from[index] + f * from[index + 1]));
            }
        }
    }
}

} // namespace crv

#endif
