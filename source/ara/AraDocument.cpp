/*
 * Ties the host's view of the document to the lock, the edit generation and the correction lists.
 * Host edit cycles hold the write lock from beginning to end and raise the generation, by which an
 * older capture is recognised. Storing writes the committed lists under the read lock; restoring
 * reads and matches the whole archive before it replaces a list. The free functions at the end
 * find the document behind a processor and name a region, which is how results find their region
 * again.
 */
#include "AraDocument.h"
#include "AraRenderer.h"

#if JucePlugin_Enable_ARA

namespace crv
{

//==============================================================================
Document::Document (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance)
    : juce::ARADocumentControllerSpecialisation (entry, instance),
      readThread (ReadThread::shared())
{
}

Document::~Document() = default;

void Document::willBeginEditing (juce::ARADocument*)
{
    // Held until didEndEditing, so the two calls must come in pairs on one thread. Write locking
    // is recursive, so a restore inside the cycle on that thread does not block itself.
    documentLock.enterWrite();
}

void Document::didEndEditing (juce::ARADocument*)
{
    // Raised before the lock goes, so whoever enters next already sees the new number.
    ++editGeneration;
    documentLock.exitWrite();
}

std::vector<juce::ARAPlaybackRegion*> Document::collectPlaybackRegions() const
{
    // The pointers belong to the framework and hold only while the lock is held, since a host edit
    // may remove regions.
    std::vector<juce::ARAPlaybackRegion*> regions;
    auto* document = const_cast<Document*> (this)->getDocument();
    if (document == nullptr)
        return regions;

    for (auto* sequence : document->getRegionSequences())
        for (auto* region : sequence->getPlaybackRegions())
            regions.push_back (region);
    return regions;
}

void Document::dropPreviews()
{
    // Walks the audio sources, not the regions, so that modifications no region plays are reached
    // too.
    if (auto* document = getDocument())
        for (auto* source : document->getAudioSources())
            for (auto* modification : source->getAudioModifications())
                if (auto* ours = dynamic_cast<Modification*> (modification))
                    ours->dropPreview();
}

juce::ARAPlaybackRenderer* Document::doCreatePlaybackRenderer()
{
    return new Renderer (getDocumentController(), *this);
}

juce::ARAAudioModification* Document::doCreateAudioModification (juce::ARAAudioSource* audioSource,
                                                                 ARA::ARAAudioModificationHostRef hostRef,
                                                                 const juce::ARAAudioModification* modificationToClone)
{
    return new Modification (audioSource, hostRef, modificationToClone);
}

bool Document::doStoreObjectsToStream (juce::ARAOutputStream& output, const juce::ARAStoreObjectsFilter* filter)
{
    const ScopedDocumentRead lock (documentLock);

    try
    {
        std::vector<const juce::ARAAudioModification*> toStore;
        if (filter != nullptr)
        {
            for (auto* modification : filter->getAudioModificationsToStore<juce::ARAAudioModification>())
                toStore.push_back (modification);
        }
        else if (auto* document = getDocument())
        {
            for (auto* source : document->getAudioSources())
                for (auto* modification : source->getAudioModifications())
                    toStore.push_back (modification);
        }

        // The entries point into the committed lists, so the read lock must last until the archive
        // is written. Previews are not stored, and a modification of another type gets a null
        // list.
        std::vector<std::pair<std::string, const SegmentList*>> entries;
        for (auto* stored : toStore)
        {
            auto* modification = dynamic_cast<const Modification*> (stored);
            entries.emplace_back (stored->getPersistentID(), modification != nullptr ? modification->committedSegments() : nullptr);
        }
        if (! AraArchive::write (output, entries))
            return false;
        return true;
    }
    catch (const std::exception&)
    {
        // A failure is reported as false; no standard exception may pass into the framework's
        // calling code.
        return false;
    }
}

bool Document::doRestoreObjectsFromStream (juce::ARAInputStream& input, const juce::ARARestoreObjectsFilter* filter)
{
    const ScopedDocumentWrite lock (documentLock);

    try
    {
        auto entries = AraArchive::read (input);
        if (! entries)
            return false;

        // Entries for modifications the document does not have (any more) are left out.
        std::vector<std::pair<Modification*, std::unique_ptr<SegmentList>>> restored;
        for (auto& entry : *entries)
        {
            const auto& persistentID = entry.persistentID;
            Modification* target = nullptr;
            // With a filter, the framework maps the archived ID to a modification. Without one,
            // the first modification with that ID is taken, as the null check skips later matches.
            if (filter != nullptr)
                target = dynamic_cast<Modification*> (filter->getAudioModificationToRestoreStateWithID<juce::ARAAudioModification> (persistentID.c_str()));
            else if (auto* document = getDocument())
                for (auto* source : document->getAudioSources())
                    for (auto* modification : source->getAudioModifications())
                        if (target == nullptr && modification->getPersistentID() == persistentID)
                            target = dynamic_cast<Modification*> (modification);

            if (target != nullptr)
                restored.emplace_back (target, std::make_unique<SegmentList> (std::move (entry.segments)));
        }

        // The last point of refusal: up to here no modification has changed, so a broken stream
        // leaves the document as it was.
        if (input.failed())
            return false;

        // Corrections are switched on below: no audition may outlive the restore, including in
        // modifications the archive does not mention.
        dropPreviews();
        for (auto& [modification, segments] : restored)
        {
            // If the archive names a modification twice, the later entry replaces the earlier one.
            modification->commit (std::move (segments));
            modification->notifySamplesChanged (false);
        }

        correctionsEnabled = true;
        // Refuses results captured before the restore, even when no edit cycle surrounds it.
        ++editGeneration;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

//==============================================================================
Document* documentOf (const juce::AudioProcessorARAExtension& extension) noexcept
{
    // An extension without a playback renderer, or with another kind of controller, gives null,
    // which callers must check.
    if (auto* renderer = extension.getPlaybackRenderer<juce::ARAPlaybackRenderer>())
        if (auto* controller = renderer->getDocumentController())
            return dynamic_cast<Document*> (juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController (controller));
    return nullptr;
}

juce::String regionIdentifier (const juce::ARAPlaybackRegion& region)
{
    // Start 1.5 s, duration 2 s, played at 10 s under the ID "m1" gives
    // "m1:1.500000000:2.000000000:10.000000000". The playback start tells copies of the same
    // stretch apart; moving or trimming a region changes its identifier.
    return juce::String::fromUTF8 (region.getAudioModification()->getPersistentID().c_str())
         + ":" + juce::String (region.getStartInAudioModificationTime(), 9)
         + ":" + juce::String (region.getDurationInAudioModificationTime(), 9)
         + ":" + juce::String (region.getStartInPlaybackTime(), 9);
}

} // namespace crv

#endif
