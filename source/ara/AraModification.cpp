/*
 * Holds a modification's committed and preview lists and decides which one plays. Each change
 * swaps a whole list, so a pointer handed out earlier is valid only while the document's lock is
 * held.
 */
#include "AraModification.h"

#if JucePlugin_Enable_ARA

namespace crv
{

Modification::Modification (juce::ARAAudioSource* source, ARA::ARAAudioModificationHostRef hostRef,
                            const juce::ARAAudioModification* modificationToClone)
    : juce::ARAAudioModification (source, hostRef, modificationToClone)
{
    // A clone plays what its original has committed, in a list of its own.
    if (auto* original = dynamic_cast<const Modification*> (modificationToClone))
        if (auto* segments = original->committedSegments())
        {
            // A deep copy, audio included, so a later commit to either modification leaves the
            // other alone. The original's preview is not taken over.
            auto copy = std::make_unique<SegmentList>();
            for (const auto& segment : *segments)
            {
                CorrectionSegment same;
                same.start = segment.start;
                same.sampleRate = segment.sampleRate;
                same.audio.makeCopyOf (segment.audio);
                copy->push_back (std::move (same));
            }
            committed = std::move (copy);
        }
}

void Modification::commit (std::unique_ptr<SegmentList> segments)
{
    // Null is stored as an empty list, so committed never returns to null after the first commit.
    committed = segments != nullptr ? std::move (segments) : std::make_unique<SegmentList>();
    preview.reset();
}

void Modification::audition (std::unique_ptr<SegmentList> segments)
{
    preview = std::move (segments);
}

const SegmentList* Modification::playedSegments (bool correctionsOn) const noexcept
{
    if (! correctionsOn)
        return nullptr;
    // An empty preview still hides the committed list, and the source plays.
    if (preview != nullptr)
        return preview.get();
    return committed.get();
}

void Modification::notifySamplesChanged (bool notifyHost)
{
    notifyContentChanged (juce::ARAContentUpdateScopes::samplesAreAffected(), notifyHost);
    // Each region is announced as well, as its content comes from this modification.
    for (auto* region : getPlaybackRegions())
        region->notifyContentChanged (juce::ARAContentUpdateScopes::samplesAreAffected(), notifyHost);
}

} // namespace crv

#endif
