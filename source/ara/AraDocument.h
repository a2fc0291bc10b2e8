#pragma once

#include "AlignmentResult.h"
#include "AraArchive.h"
#include "Clip.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

#if JucePlugin_Enable_ARA

namespace crv
{

/** The thread on which every renderer's buffering readers read ahead. One per process: documents
    share it through shared(), and the last one to let go stops it. */
class ReadThread : public juce::TimeSliceThread
{
public:
    ReadThread();
    ~ReadThread() override;

    /** The live instance, or a new started one when none is alive. Any thread. */
    static std::shared_ptr<ReadThread> shared();

    /** True while some document holds the process's read-ahead thread. */
    static bool isAlive();
};

/** An audio modification that carries corrections. The segment lists change only under the
    document's write lock; the renderer reads them under its read lock. */
class Modification : public juce::ARAAudioModification
{
public:
    Modification (juce::ARAAudioSource* source, ARA::ARAAudioModificationHostRef hostRef,
                  const juce::ARAAudioModification* modificationToClone);

    const SegmentList* activeSegments = nullptr;                  // committed or null
    std::atomic<const SegmentList*> auditionSegments { nullptr };  // exists only while an audition is in force
    std::unique_ptr<SegmentList> committed;                        // stored in the archive
    std::unique_ptr<SegmentList> auditionCopy;                     // never stored

    /** committed := segments (null: an empty list); active = committed; audition dropped. */
    void commit (std::unique_ptr<SegmentList> segments);
    /** An audition of these segments, in place of any earlier one. */
    void audition (std::unique_ptr<SegmentList> segments);
    /** Ends this modification's audition: its preview copy goes. */
    void dropPreview();

    /** What plays: nothing while corrections are off; else the preview while an audition is in
        force, else the committed list (null or empty: the source). Audio thread, under the
        document's read lock. */
    const SegmentList* playedSegments (bool correctionsOn) const noexcept;
    /** Tells the framework (and, when asked, the host) that the samples of this modification
        and of each of its playback regions changed. */
    void notifySamplesChanged (bool notifyHost);
};

/** The program's ARA document controller specialisation: one per document the host creates. */
class Document : public juce::ARADocumentControllerSpecialisation
{
public:
    Document (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance);
    ~Document() override;

    juce::ReadWriteLock documentLock;
    std::atomic<uint64_t> editGeneration { 1 };
    std::atomic<bool> correctionsEnabled { true };
    std::shared_ptr<ReadThread> readThread;

    /** Every region sequence in document order and, within each, its playback regions in order.
        Call with documentLock held. */
    std::vector<juce::ARAPlaybackRegion*> collectPlaybackRegions() const;

    /** Ends every audition in the document: a preview left behind would play again the next
        time corrections are switched on. Call with documentLock held for writing. */
    void dropPreviews();

    // Archive limits
    static constexpr int32_t archiveTag = AraArchive::tag;
    static constexpr uint32_t maximumEntries = AraArchive::maximumEntries;
    static constexpr int64_t maximumArchiveAudioBytes = AraArchive::maximumAudioBytes;

protected:
    void willBeginEditing (juce::ARADocument*) override;
    void didEndEditing (juce::ARADocument*) override;
    bool doRestoreObjectsFromStream (juce::ARAInputStream& input, const juce::ARARestoreObjectsFilter* filter) override;
    bool doStoreObjectsToStream (juce::ARAOutputStream& output, const juce::ARAStoreObjectsFilter* filter) override;
    juce::ARAPlaybackRenderer* doCreatePlaybackRenderer() override;
    juce::ARAAudioModification* doCreateAudioModification (juce::ARAAudioSource* audioSource,
                                                           ARA::ARAAudioModificationHostRef hostRef,
                                                           const juce::ARAAudioModification* modificationToClone) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Document)
};

/** The framework's reader of an ARA audio source, kept inside the source: the framework's reader
    passes any range to the host, and a host refuses reads past the source's end (the read-ahead
    reader reads whole blocks, so the last block of every source would fail). Past the end it
    gives silence instead. */
class SourceReader : public juce::ARAAudioSourceReader
{
public:
    using juce::ARAAudioSourceReader::ARAAudioSourceReader;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;
};

/** "<modification persistent ID>:<start in modification time>:<duration in modification
    time>:<start in playback time>", each number with nine decimals. */
juce::String regionIdentifier (const juce::ARAPlaybackRegion& region);

} // namespace crv

#endif
