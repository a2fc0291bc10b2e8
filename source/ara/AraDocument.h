#pragma once

#include "AraArchive.h"
#include "AraDocumentLock.h"
#include "AraModification.h"
#include "AraReadThread.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

#if JucePlugin_Enable_ARA

namespace crv
{

/** The program's ARA document controller specialisation: one per document the host creates. It
    holds the document's lock (for writing through every host edit cycle), the edit generation,
    the A/B switch, and stores and restores the modifications' committed corrections. */
class Document : public juce::ARADocumentControllerSpecialisation
{
public:
    Document (const ARA::PlugIn::PlugInEntry* entry, const ARA::ARADocumentControllerHostInstance* instance);
    ~Document() override;

    DocumentLock documentLock;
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

/** The document a processor's playback renderer is bound to, when it is ours. */
Document* documentOf (const juce::AudioProcessorARAExtension& extension) noexcept;

/** "<modification persistent ID>:<start in modification time>:<duration in modification
    time>:<start in playback time>", each number with nine decimals. */
juce::String regionIdentifier (const juce::ARAPlaybackRegion& region);

} // namespace crv

#endif
