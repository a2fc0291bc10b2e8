#pragma once

#include "AraArchive.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#if JucePlugin_Enable_ARA

namespace crv
{

/** An audio modification that carries corrections: the committed list (stored in the archive)
    and, while an audition is in force, a preview list (never stored). Both change only under the
    document's write lock; the renderer reads them under its read lock. */
class Modification : public juce::ARAAudioModification
{
public:
    Modification (juce::ARAAudioSource* source, ARA::ARAAudioModificationHostRef hostRef,
                  const juce::ARAAudioModification* modificationToClone);

    /** The committed corrections: null until the first commit, empty after a revert. */
    const SegmentList* committedSegments() const noexcept { return committed.get(); }
    bool hasCommittedSegments() const noexcept { return committed != nullptr && ! committed->empty(); }

    /** The committed corrections become these (null: none); any audition ends. */
    void commit (std::unique_ptr<SegmentList> segments);
    /** An audition of these segments, in place of any earlier one. */
    void audition (std::unique_ptr<SegmentList> segments);
    /** Ends this modification's audition: its preview goes. */
    void dropPreview() noexcept { preview.reset(); }

    /** What plays: nothing while corrections are off; else the preview while an audition is in
        force, else the committed list (null or empty: the source). Audio thread, under the
        document's read lock. */
    const SegmentList* playedSegments (bool correctionsOn) const noexcept;
    /** Tells the framework (and, when asked, the host) that the samples of this modification
        and of each of its playback regions changed. */
    void notifySamplesChanged (bool notifyHost);

private:
    std::unique_ptr<const SegmentList> committed, preview;
};

} // namespace crv

#endif
