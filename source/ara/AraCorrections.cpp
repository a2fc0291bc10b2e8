/*
 * Puts analysis results into the modifications of the ARA document an extension is bound to, takes
 * them out again and switches them on or off. Applying checks every result and builds the new
 * segment lists first, and only then touches a modification, so a refused Apply, reported as
 * std::runtime_error, leaves what plays as it was. Apply and revert hold the document's write lock
 * while they work, which keeps host edits and renderers out until the new state is complete.
 */
#include "AraBinding.h"
#include "AraDocument.h"

#if JucePlugin_Enable_ARA

#include <algorithm>
#include <map>
#include <stdexcept>

namespace crv::ara
{

namespace
{
    [[noreturn]] void fail (const juce::String& message)
    {
        throw std::runtime_error (message.toStdString());
    }

    /** A modification plays its corrections in every one of its regions, so a correction made for
        one region would also play in any other region over the same part of the take (a copy, a
        trimmed copy), where it is wrong. Such an Apply is refused before anything changes. */
    void refuseSharedStretches (juce::ARAPlaybackRegion& correctedRegion, const CorrectionSegment& segment)
    {
        // Half a sample, about 10 microseconds at 48 kHz, so that regions which merely touch pass
        // despite rounding. For a segment from 2 s to 5 s, a region reading 5 s to 9 s overlaps by
        // 0 and passes; one reading 4 s to 9 s overlaps by 1 s and is refused.
        const double tolerance = 0.5 / segment.sampleRate;
        for (auto* other : correctedRegion.getAudioModification()->getPlaybackRegions())
        {
            if (other == &correctedRegion)
                continue;
            const double from = std::max (segment.start, other->getStartInAudioModificationTime());
            const double to = std::min (segment.end(), other->getEndInAudioModificationTime());
            if (to - from <= tolerance)
                continue;

            const double a = correctedRegion.getStartInPlaybackTime(), b = other->getStartInPlaybackTime();
            fail ("Regions at " + juce::String (std::min (a, b), 3) + " s and " + juce::String (std::max (a, b), 3)
                  + " s play the same part of one take. Make one unique in the host and capture again.");
        }
    }
}

void applyCorrections (const AraExtension& extension, uint64_t capturedGeneration,
                       const std::vector<AlignmentResult>& results, bool commit)
{
    auto* document = documentOf (extension);
    if (document == nullptr)
        fail ("ARA document unavailable.");

    const ScopedDocumentWrite lock (document->documentLock);

    // The generation rises with each host edit cycle and each successful restore, so results
    // captured at 7 are refused once it reads 8. An audition leaves it alone, so one capture can
    // be auditioned and then committed.
    if (document->editGeneration != capturedGeneration)
        fail ("ARA document changed. Capture and analyze again.");

    const auto regions = document->collectPlaybackRegions();
    // One list per modification: several results may target regions of the same one, and commit
    // replaces the whole list.
    std::map<Modification*, std::unique_ptr<SegmentList>> perModification;

    for (const auto& result : results)
    {
        if (! result.isAccepted() || result.target == nullptr)
            continue;

        juce::ARAPlaybackRegion* match = nullptr;
        for (auto* region : regions)
            if (regionIdentifier (*region) == result.target->id)
            {
                match = region;
                break;
            }

        // Null both when no region has the identifier and when the modification is not of our
        // type.
        auto* modification = match != nullptr ? dynamic_cast<Modification*> (match->getAudioModification()) : nullptr;
        if (modification == nullptr)
            fail ("ARA region was removed or moved. Capture again.");

        auto& list = perModification[modification];
        if (list == nullptr)
            list = std::make_unique<SegmentList>();

        CorrectionSegment segment;
        segment.start = result.target->sourceOffset;
        segment.sampleRate = result.target->sampleRate;
        segment.audio.makeCopyOf (result.rendered);
        refuseSharedStretches (*match, segment);
        list->push_back (std::move (segment));
    }

    if (perModification.empty())
        fail ("No accepted corrections.");

    // Corrections are switched on for the whole document below: a preview from an earlier
    // audition of other results (another primary, a target refused since) must not play again.
    document->dropPreviews();

    // Modifications without an accepted result keep their committed list and lose only their
    // preview.
    for (auto& [modification, segments] : perModification)
    {
        if (commit)
        {
            modification->commit (std::move (segments));
            modification->notifySamplesChanged (true);
        }
        else
        {
            // Nothing is announced here: the renderer picks the list anew for each block it plays.
            modification->audition (std::move (segments));
        }
    }

    document->correctionsEnabled = true;
}

void revertCorrections (const AraExtension& extension)
{
    auto* document = documentOf (extension);
    if (document == nullptr)
        return;

    const ScopedDocumentWrite lock (document->documentLock);
    document->dropPreviews();   // also in modifications no region plays now

    // Several regions can play one modification, which is emptied and announced once.
    std::vector<Modification*> done;
    for (auto* region : document->collectPlaybackRegions())
    {
        auto* modification = dynamic_cast<Modification*> (region->getAudioModification());
        if (modification == nullptr || std::find (done.begin(), done.end(), modification) != done.end())
            continue;
        done.push_back (modification);
        modification->commit (nullptr);
        modification->notifySamplesChanged (true);
    }

    document->correctionsEnabled = true;
}

bool hasStoredCorrections (const AraExtension& extension)
{
    auto* document = documentOf (extension);
    if (document == nullptr)
        return false;

    const ScopedDocumentRead lock (document->documentLock);
    for (auto* region : document->collectPlaybackRegions())
        if (auto* modification = dynamic_cast<Modification*> (region->getAudioModification()))
            if (modification->hasCommittedSegments())
                return true;
    return false;
}

void setCorrectionsEnabled (const AraExtension& extension, bool enabled) noexcept
{
    if (auto* document = documentOf (extension))
    {
        if (! enabled)
        {
            // The lock is for the previews, which renderers may be reading; the switch itself is
            // atomic.
            const ScopedDocumentWrite lock (document->documentLock);
            document->dropPreviews();
        }
        document->correctionsEnabled = enabled;
    }
}

} // namespace crv::ara

#endif
