/*
 * Keeps the corrected audio of each audio modification in an ARA document and decides which
 * version is heard: the committed list or a temporary audition. Edits from the host hold the
 * document's write lock from begin to end, and restoring an archive takes the same lock, while
 * storing takes the read side. An edit generation counts finished edits and restores, so that a
 * change can be noticed by comparing numbers. Documents share one read-ahead thread, which lives
 * as long as something still holds it.
 */
#include "AraDocument.h"
#include "AraRenderer.h"

#if JucePlugin_Enable_ARA

#include <cmath>
#include <cstring>

namespace crv
{

//==============================================================================
namespace
{
    // Guards the registry below. The registry holds a weak pointer so that it does not keep the
    // thread running once the last owner has gone.
    juce::SpinLock readThreadRegistryLock;
    std::weak_ptr<ReadThread> readThreadRegistry;
}

ReadThread::ReadThread() : juce::TimeSliceThread ("CRV ARA read-ahead")
{
    startThread();
}

ReadThread::~ReadThread()
{
    // Asks the thread to exit and waits up to five seconds for it.
    stopThread (5000);
}

// Returns the running thread or starts one. The registry is checked twice: if two callers both
// find it empty, each makes a thread, but the first to take the lock again registers its own and
// the other caller adopts that one.
std::shared_ptr<ReadThread> ReadThread::shared()
{
    {
        const juce::SpinLock::ScopedLockType lock (readThreadRegistryLock);
        if (auto live = readThreadRegistry.lock())
            return live;
    }

    // Started outside the spin lock; a document made meanwhile on another thread may have won.
    auto made = std::make_shared<ReadThread>();
    std::shared_ptr<ReadThread> winner;
    {
        const juce::SpinLock::ScopedLockType lock (readThreadRegistryLock);
        winner = readThreadRegistry.lock();
        if (winner == nullptr)
            readThreadRegistry = winner = made;
    }
    return winner;   // a losing `made` stops its thread here
}

// Tells whether the thread still has an owner, not whether it has finished: a weak pointer expires
// before the destructor has waited for the thread to stop.
bool ReadThread::isAlive()
{
    const juce::SpinLock::ScopedLockType lock (readThreadRegistryLock);
    return ! readThreadRegistry.expired();
}

//==============================================================================
Modification::Modification (juce::ARAAudioSource* source, ARA::ARAAudioModificationHostRef hostRef,
                            const juce::ARAAudioModification* modificationToClone)
    : juce::ARAAudioModification (source, hostRef, modificationToClone)
{
    // A clone plays what its original plays, in a list of its own.
    if (auto* original = dynamic_cast<const Modification*> (modificationToClone))
        if (original->activeSegments != nullptr)
        {
            // Each segment's samples are copied, so a later commit on either modification leaves
            // the other alone. An audition running on the original is not carried over.
            committed = std::make_unique<SegmentList>();
            for (const auto& segment : *original->activeSegments)
            {
                CorrectionSegment copy;
                copy.start = segment.start;
                copy.sampleRate = segment.sampleRate;
                copy.audio.makeCopyOf (segment.audio);
                committed->push_back (std::move (copy));
            }
            activeSegments = committed.get();
        }
}

// Null becomes an empty list, so activeSegments is never null after a commit. The old list is
// freed by the assignment, so no reader may still be using it; the restore ensures this by holding
// the write lock. Any audition ends here, otherwise it would go on hiding the new list.
void Modification::commit (std::unique_ptr<SegmentList> segments)
{
    committed = segments != nullptr ? std::move (segments) : std::make_unique<SegmentList>();
    activeSegments = committed.get();
    dropPreview();
}

// Takes ownership of the preview and leaves the committed list alone. Passing null clears the
// pointer, so playback falls back to the committed list.
void Modification::audition (std::unique_ptr<SegmentList> segments)
{
    auditionCopy = std::move (segments);
    auditionSegments.exchange (auditionCopy.get());
}

void Modification::dropPreview()
{
    // The pointer is cleared before the list is freed, so a later playedSegments call cannot
    // return a dead list.
    auditionSegments.exchange (nullptr);
    auditionCopy.reset();
}

// An audition wins over the committed list, even when it is empty, because only its pointer is
// tested. With corrections off the result is null, audition or not. The list stays owned by the
// modification, so the pointer is good only until the next commit, audition or dropPreview.
const SegmentList* Modification::playedSegments (bool correctionsOn) const noexcept
{
    if (! correctionsOn)
        return nullptr;
    if (auto* preview = auditionSegments.load())
        return preview;
    return activeSegments;
}

// Playback regions are objects of their own in the ARA model, so each one is notified besides the
// modification.
void Modification::notifySamplesChanged (bool notifyHost)
{
    notifyContentChanged (juce::ARAContentUpdateScopes::samplesAreAffected(), notifyHost);
    for (auto* region : getPlaybackRegions())
        region->notifyContentChanged (juce::ARAContentUpdateScopes::samplesAreAffected(), notifyHost);
}

//==============================================================================
Document::Document (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance)
    : juce::ARADocumentControllerSpecialisation (entry, instance),
      readThread (ReadThread::shared())
{
    // The lock's reader list shrinks its storage at the first release; doing that here keeps the
    // reallocation off the audio thread, whose renderer only tries the read side.
    documentLock.enterRead();
    documentLock.exitRead();
}

Document::~Document() = default;

// The lock stays held after this returns, until didEndEditing, so the two calls must come in pairs
// on one thread. JUCE's lock lets the writing thread enter again, so a restore inside an edit does
// not deadlock.
void Document::willBeginEditing (juce::ARADocument*)
{
    documentLock.enterWrite();
}

void Document::didEndEditing (juce::ARADocument*)
{
    // Counted while the write lock is still held, so whoever gets the lock next already sees the
    // new number.
    ++editGeneration;
    documentLock.exitWrite();
}

// Regions come grouped by region sequence, and the result is empty when there is no document. The
// pointers are borrowed, and an edit may remove what they point to.
std::vector<juce::ARAPlaybackRegion*> Document::collectPlaybackRegions() const
{
    std::vector<juce::ARAPlaybackRegion*> regions;
    auto* document = const_cast<Document*> (this)->getDocument();
    if (document == nullptr)
        return regions;

    for (auto* sequence : document->getRegionSequences())
        for (auto* region : sequence->getPlaybackRegions())
            regions.push_back (region);
    return regions;
}

// Ends every audition in the document but keeps the committed lists. The restore calls it with the
// write lock held.
void Document::dropPreviews()
{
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

// modificationToClone is null for a fresh modification. Creating our own subclass here is what
// lets the dynamic casts elsewhere find a Modification.
juce::ARAAudioModification* Document::doCreateAudioModification (juce::ARAAudioSource* audioSource,
                                                                 ARA::ARAAudioModificationHostRef hostRef,
                                                                 const juce::ARAAudioModification* modificationToClone)
{
    return new Modification (audioSource, hostRef, modificationToClone);
}

// Stores what the filter names, or the whole document when there is none. Only committed segments
// are written, so an audition is not saved. The entries borrow the segment lists, which is why the
// read lock is held until the writing is done. Exceptions become false and do not reach the
// caller.
bool Document::doStoreObjectsToStream (juce::ARAOutputStream& output, const juce::ARAStoreObjectsFilter* filter)
{
    const juce::ScopedReadLock lock (documentLock);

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

        std::vector<std::pair<std::string, const SegmentList*>> entries;
        for (auto* stored : toStore)
        {
            auto* modification = dynamic_cast<const Modification*> (stored);
            // A modification of another type still gets an entry, with no segments.
            entries.emplace_back (stored->getPersistentID(), modification != nullptr ? modification->activeSegments : nullptr);
        }
        if (! AraArchive::write (output, entries))
            return false;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Works in two stages: the archive is first read and matched to modifications, and only then is
// the document changed. A bad archive or a failed stream therefore returns false with the earlier
// corrections and auditions intact.
bool Document::doRestoreObjectsFromStream (juce::ARAInputStream& input, const juce::ARARestoreObjectsFilter* filter)
{
    const juce::ScopedWriteLock lock (documentLock);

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
            // With a filter, its own mapping from archived ID to modification decides; without
            // one, the first modification with an equal ID is taken. If two entries lead to the
            // same modification, both are committed in archive order and the later one stays.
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

        // The last exit before anything changes, so this test has to stay ahead of dropPreviews.
        if (input.failed())
            return false;

        // Corrections are switched on below: no audition may outlive the restore, including in
        // modifications the archive does not mention.
        dropPreviews();
        for (auto& [modification, segments] : restored)
        {
            modification->commit (std::move (segments));
            // False keeps the notification inside the plug-in, as the host is the one running this
            // restore.
            modification->notifySamplesChanged (false);
        }

        // Reached even when no entry matched. Modifications missing from the archive keep their
        // committed segments, which become audible again if corrections were off.
        correctionsEnabled = true;
        ++editGeneration;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

//==============================================================================
bool SourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                juce::int64 startSampleInFile, int numSamples)
{
    // Zeroes the destination where the request runs past the end and shortens numSamples to what
    // is left. With 1000 samples in the source, a request for 256 from 900 becomes 100, and one
    // from 1200 becomes -200, which the next test answers with silence and success.
    clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer,
                                       startSampleInFile, numSamples, lengthInSamples);
    if (numSamples <= 0)
        return true;
    return juce::ARAAudioSourceReader::readSamples (destSamples, numDestChannels, startOffsetInDestBuffer,
                                                    startSampleInFile, numSamples);
}

//==============================================================================
juce::String regionIdentifier (const juce::ARAPlaybackRegion& region)
{
    // Joins the persistent ID with three times in seconds, each with nine decimals, as in
    // "id:1.500000000:2.000000000:10.000000000". Moving or trimming a region therefore changes its
    // identifier, and regions that agree in all four parts share one.
    return juce::String::fromUTF8 (region.getAudioModification()->getPersistentID().c_str())
         + ":" + juce::String (region.getStartInAudioModificationTime(), 9)
         + ":" + juce::String (region.getDurationInAudioModificationTime(), 9)
         + ":" + juce::String (region.getStartInPlaybackTime(), 9);
}

} // namespace crv

#endif
