#include "AraRenderer.h"
#include "SincKernel.h"

#if JucePlugin_Enable_ARA

#include <cmath>
#include <set>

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
    const juce::ScopedWriteLock lock (document->documentLock);
    readers.clear();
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
    const juce::ScopedWriteLock lock (document->documentLock);
    readers.clear();
}

void Renderer::refreshReaders()
{
    const juce::ScopedWriteLock lock (document->documentLock);

    std::set<juce::ARAAudioSource*> used;
    for (auto* region : getPlaybackRegions())
    {
        auto* source = region->getAudioModification()->getAudioSource();
        used.insert (source);

        if (source->isSampleAccessEnabled() && readers.count (source) == 0)
        {
            const int ahead = (int) std::max (2.0 * source->getSampleRate(), 32768.0);
            readers.emplace (source, std::make_unique<juce::BufferingAudioReader> (new SourceReader (source),
                                                                                   *document->readThread, ahead));
        }
    }

    for (auto it = readers.begin(); it != readers.end();)
        it = used.count (it->first) == 0 ? readers.erase (it) : std::next (it);
}

bool Renderer::processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                             const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept
{
    auto& lock = document->documentLock;
    if (! lock.tryEnterRead())
        return false;   // a writer (edit cycle, restore, apply, revert, reader refresh) holds it

    if (! buffer.hasBeenCleared())
        buffer.clear();

    if (positionInfo.getIsPlaying())
    {
        double blockStart = 0.0;
        if (auto seconds = positionInfo.getTimeInSeconds())
            blockStart = *seconds;
        else if (auto samples = positionInfo.getTimeInSamples())
            blockStart = (double) *samples / sampleRate;

        const double blockEnd = blockStart + buffer.getNumSamples() / sampleRate;

        for (auto* region : getPlaybackRegions())
            renderRegion (*region, buffer, blockStart, blockEnd, realtime == juce::AudioProcessor::Realtime::yes);
    }

    lock.exitRead();
    return true;
}

void Renderer::renderRegion (juce::ARAPlaybackRegion& region, juce::AudioBuffer<float>& buffer,
                             double blockStart, double blockEnd, bool realtime) noexcept
{
    const double durationPlay = region.getDurationInPlaybackTime();
    const double startPlay = region.getStartInPlaybackTime();
    const double endPlay = startPlay + durationPlay;
    if (! (durationPlay > 0.0) || startPlay >= blockEnd || endPlay <= blockStart)
        return;

    auto* modification = region.getAudioModification();
    auto* source = modification->getAudioSource();
    if (! source->isSampleAccessEnabled())
        return;
    const auto found = readers.find (source);
    if (found == readers.end())
        return;
    auto& reader = *found->second;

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

    const SegmentList* segments = nullptr;
    if (document->correctionsEnabled && ! bypassed)
        if (auto* played = static_cast<const Modification*> (modification)->playedSegments())
            segments = played;

    bool covered = false;
    if (segments != nullptr)
        for (const auto& s : *segments)
            if (t0 >= s.start && s.end() + 1e-8 >= t0 + n / sampleRate * ratio)
            {
                covered = true;
                break;
            }

    reader.setReadTimeout (realtime ? 0 : -1);
    scratch.clear();
    if (! covered && ! reader.read (&scratch, 0, need, readStart, true, true))
        return;   // not buffered in time: this region is silent for this block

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
