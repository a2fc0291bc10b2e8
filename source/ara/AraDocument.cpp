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
    juce::SpinLock readThreadRegistryLock;
    std::weak_ptr<ReadThread> readThreadRegistry;
}

ReadThread::ReadThread() : juce::TimeSliceThread ("CRV ARA read-ahead")
{
    startThread();
}

ReadThread::~ReadThread()
{
    stopThread (5000);
}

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

void Modification::commit (std::unique_ptr<SegmentList> segments)
{
    committed = segments != nullptr ? std::move (segments) : std::make_unique<SegmentList>();
    activeSegments = committed.get();
    dropPreview();
}

void Modification::audition (std::unique_ptr<SegmentList> segments)
{
    auditionCopy = std::move (segments);
    auditionSegments.exchange (auditionCopy.get());
}

void Modification::dropPreview()
{
    auditionSegments.exchange (nullptr);
    auditionCopy.reset();
}

const SegmentList* Modification::playedSegments (bool correctionsOn) const noexcept
{
    if (! correctionsOn)
        return nullptr;
    if (auto* preview = auditionSegments.load())
        return preview;
    return activeSegments;
}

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

void Document::willBeginEditing (juce::ARADocument*)
{
    documentLock.enterWrite();
}

void Document::didEndEditing (juce::ARADocument*)
{
    ++editGeneration;
    documentLock.exitWrite();
}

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

juce::ARAAudioModification* Document::doCreateAudioModification (juce::ARAAudioSource* audioSource,
                                                                 ARA::ARAAudioModificationHostRef hostRef,
                                                                 const juce::ARAAudioModification* modificationToClone)
{
    return new Modification (audioSource, hostRef, modificationToClone);
}

//==============================================================================
// The archive: little-endian throughout; strings as UTF-8 with a closing zero byte.
namespace
{
    bool writeString (juce::OutputStream& out, const char* text)
    {
        const auto* bytes = text != nullptr ? text : "";
        return out.write (bytes, std::strlen (bytes) + 1);
    }

    /** Samples as little-endian float32, in large writes: every write is a call into the host. */
    bool writeFloats (juce::OutputStream& out, const float* samples, int count)
    {
        constexpr int chunk = 1 << 18;   // samples per write: 1 MiB
       #if JUCE_LITTLE_ENDIAN
        for (int done = 0; done < count; done += chunk)
            if (! out.write (samples + done, (size_t) std::min (chunk, count - done) * sizeof (float)))
                return false;
       #else
        std::vector<uint32_t> swapped ((size_t) std::min (chunk, count));
        for (int done = 0; done < count; done += chunk)
        {
            const int n = std::min (chunk, count - done);
            for (int i = 0; i < n; ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, samples + done + i, 4);
                swapped[(size_t) i] = juce::ByteOrder::swap (bits);
            }
            if (! out.write (swapped.data(), (size_t) n * 4))
                return false;
        }
       #endif
        return true;
    }

    /** Reads exactly size bytes; false on a short read. */
    bool readExactly (juce::InputStream& in, void* destination, size_t size)
    {
        auto* bytes = static_cast<char*> (destination);
        while (size > 0)
        {
            const int chunk = (int) std::min<size_t> (size, 1 << 30);
            const int got = in.read (bytes, chunk);
            if (got != chunk)
                return false;
            bytes += got;
            size -= (size_t) got;
        }
        return true;
    }

    bool readInt32 (juce::InputStream& in, int32_t& value)
    {
        char bytes[4];
        if (! readExactly (in, bytes, 4))
            return false;
        value = (int32_t) juce::ByteOrder::littleEndianInt (bytes);
        return true;
    }

    bool readFloat64 (juce::InputStream& in, double& value)
    {
        char bytes[8];
        if (! readExactly (in, bytes, 8))
            return false;
        const auto bits = juce::ByteOrder::littleEndianInt64 (bytes);
        std::memcpy (&value, &bits, 8);
        return true;
    }

    /** A zero-terminated string; a string without its zero before the end is a short read. */
    bool readString (juce::InputStream& in, std::string& text)
    {
        text.clear();
        for (;;)
        {
            char c;
            if (in.read (&c, 1) != 1)
                return false;
            if (c == 0)
                return true;
            text.push_back (c);
        }
    }

    /** One segment by the archive's rules; false on any violation or short read. */
    bool readSegment (juce::InputStream& in, CorrectionSegment& segment, int64_t& audioBytes)
    {
        double start = 0.0, rate = 0.0;
        int32_t channels = 0, samples = 0;

        if (! readFloat64 (in, start) || ! std::isfinite (start))
            return false;
        if (! readFloat64 (in, rate) || ! std::isfinite (rate) || rate < 8000.0 || rate > 384000.0)
            return false;
        if (! readInt32 (in, channels) || (channels != 1 && channels != 2))
            return false;
        if (! readInt32 (in, samples) || samples < 0 || samples > (int) (rate * 600.0))
            return false;

        const auto bytes = (int64_t) channels * samples * 4;
        audioBytes += bytes;
        if (audioBytes > Document::maximumArchiveAudioBytes)
            return false;
        // A stream that cannot hold the samples is truncated: refuse it before allocating.
        if (const auto remaining = in.getNumBytesRemaining(); remaining >= 0 && remaining < bytes)
            return false;

        segment.start = start;
        segment.sampleRate = rate;
        segment.audio.setSize (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* data = segment.audio.getWritePointer (ch);
            if (! readExactly (in, data, (size_t) samples * 4))
                return false;

            for (int i = 0; i < samples; ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, data + i, 4);
                bits = juce::ByteOrder::swapIfBigEndian (bits);
                std::memcpy (data + i, &bits, 4);
                if (! std::isfinite (data[i]))
                    return false;
            }
        }
        return true;
    }
}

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

        if (! output.writeInt (archiveTag) || ! output.writeInt ((int) toStore.size()))
            return false;

        for (auto* stored : toStore)
        {
            auto* modification = dynamic_cast<const Modification*> (stored);
            const auto* segments = modification != nullptr ? modification->activeSegments : nullptr;

            if (! writeString (output, stored->getPersistentID().c_str()))
                return false;
            if (! output.writeInt (segments != nullptr ? (int) segments->size() : 0))
                return false;
            if (segments == nullptr)
                continue;

            for (const auto& segment : *segments)
            {
                if (! output.writeDouble (segment.start) || ! output.writeDouble (segment.sampleRate)
                    || ! output.writeInt (segment.audio.getNumChannels())
                    || ! output.writeInt (segment.audio.getNumSamples()))
                    return false;

                for (int ch = 0; ch < segment.audio.getNumChannels(); ++ch)
                    if (! writeFloats (output, segment.audio.getReadPointer (ch), segment.audio.getNumSamples()))
                        return false;
            }
        }
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool Document::doRestoreObjectsFromStream (juce::ARAInputStream& input, const juce::ARARestoreObjectsFilter* filter)
{
    const juce::ScopedWriteLock lock (documentLock);

    try
    {
        int32_t tag = 0, count = 0;
        if (! readInt32 (input, tag) || tag != archiveTag)
            return false;
        if (! readInt32 (input, count) || (uint32_t) count > maximumEntries)
            return false;

        std::vector<std::pair<Modification*, std::unique_ptr<SegmentList>>> restored;
        int64_t audioBytes = 0;

        for (int32_t entry = 0; entry < count; ++entry)
        {
            std::string persistentID;
            int32_t segmentCount = 0;
            if (! readString (input, persistentID))
                return false;
            if (! readInt32 (input, segmentCount) || (uint32_t) segmentCount > maximumEntries)
                return false;

            auto segments = std::make_unique<SegmentList>();
            segments->reserve ((size_t) segmentCount);
            for (int32_t k = 0; k < segmentCount; ++k)
            {
                CorrectionSegment segment;
                if (! readSegment (input, segment, audioBytes))
                    return false;
                segments->push_back (std::move (segment));
            }

            Modification* target = nullptr;
            if (filter != nullptr)
                target = dynamic_cast<Modification*> (filter->getAudioModificationToRestoreStateWithID<juce::ARAAudioModification> (persistentID.c_str()));
            else if (auto* document = getDocument())
                for (auto* source : document->getAudioSources())
                    for (auto* modification : source->getAudioModifications())
                        if (target == nullptr && modification->getPersistentID() == persistentID)
                            target = dynamic_cast<Modification*> (modification);

            if (target != nullptr)
                restored.emplace_back (target, std::move (segments));
        }

        if (input.failed())
            return false;

        // Corrections are switched on below: no audition may outlive the restore, including in
        // modifications the archive does not mention.
        dropPreviews();
        for (auto& [modification, segments] : restored)
        {
            modification->commit (std::move (segments));
            modification->notifySamplesChanged (false);
        }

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
    return juce::String::fromUTF8 (region.getAudioModification()->getPersistentID().c_str())
         + ":" + juce::String (region.getStartInAudioModificationTime(), 9)
         + ":" + juce::String (region.getDurationInAudioModificationTime(), 9)
         + ":" + juce::String (region.getStartInPlaybackTime(), 9);
}

} // namespace crv

#endif
