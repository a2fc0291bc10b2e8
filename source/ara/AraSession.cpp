/*
 * Copies the audio of an ARA document's playback regions into clips, puts accepted alignment
 * results back as correction segments, and switches what plays. A capture hands out the document's
 * edit generation along with its clips; applying takes that number back and refuses the results if
 * the document has moved on. Regions and segment lists are read under the document's read lock and
 * changed under its write lock, and the renderer picks up the change in a later block. Capture and
 * apply throw std::runtime_error when they cannot proceed, while the other calls do nothing or
 * return false when no document is bound.
 */
#include "AraSession.h"
#include "AraRenderer.h"

#if JucePlugin_Enable_ARA

#include <cmath>
#include <map>
#include <stdexcept>

namespace crv::ara
{

namespace
{
    Renderer* boundRenderer (const AraExtension& extension) noexcept
    {
        return extension.getPlaybackRenderer<Renderer>();
    }

    // Reaches the document through the playback renderer and its controller, so an extension
    // without a playback renderer counts as unbound. Null if a link is missing or the controller
    // is not a Document.
    Document* boundDocument (const AraExtension& extension) noexcept
    {
        if (auto* renderer = extension.getPlaybackRenderer<juce::ARAPlaybackRenderer>())
            if (auto* controller = renderer->getDocumentController())
                return dynamic_cast<Document*> (juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController (controller));
        return nullptr;
    }

    [[noreturn]] void fail (const char* message)
    {
        throw std::runtime_error (message);
    }

    constexpr double maximumRegionSeconds = 600.0;
    // Counted as 4-byte samples. Ten minutes of stereo at 48 kHz is 28,800,000 frames or
    // 230,400,000 bytes, so two such regions fit and a third does not.
    constexpr int64_t maximumCaptureBytes = 536870912;
    constexpr double stretchTolerance = 1e-7;
}

bool isDocumentBound (const AraExtension& extension) noexcept
{
    return boundDocument (extension) != nullptr;
}

std::vector<ClipPtr> captureRegions (const AraExtension& extension, uint64_t& capturedGeneration)
{
    auto* document = boundDocument (extension);
    if (document == nullptr)
        fail ("Host has not bound the ARA document.");

    // Held to the end, so the clips and the generation returned with them describe the same state
    // of the document.
    const juce::ScopedReadLock lock (document->documentLock);

    std::vector<ClipPtr> clips;
    std::map<juce::ARARegionSequence*, int> trackNumbers;
    int64_t total = 0;

    for (auto* region : document->collectPlaybackRegions())
    {
        auto* source = region->getAudioModification()->getAudioSource();
        if (! source->isSampleAccessEnabled())
            fail ("ARA source access is not ready; wait for host audio loading.");

        const double duration = region->getDurationInAudioModificationTime();
        if (std::abs (duration - region->getDurationInPlaybackTime()) > stretchTolerance)
            fail ("Render stretched ARA regions to normal-rate audio before aligning.");

        const int channels = source->getChannelCount();
        const double rate = source->getSampleRate();
        if (channels < 1 || channels > 2 || ! (rate >= 8000.0 && rate <= 384000.0)
            || ! (duration > 0.0) || duration > maximumRegionSeconds)
            fail ("ARA capture supports mono/stereo regions up to ten minutes.");

        // A partial last frame counts as a whole one: 0.50001 s at 44100 Hz is 22050.441, so 22051
        // frames. The limits above keep this within int (at most 230,400,000), and the total is
        // checked before anything is allocated for the region.
        const int frames = (int) std::ceil (rate * duration);
        total += (int64_t) channels * frames * 4;
        if (total > maximumCaptureBytes)
            fail ("ARA capture exceeds 512 MB; use a smaller document selection.");

        auto clip = std::make_shared<Clip>();
        clip->id = regionIdentifier (*region);
        clip->position = region->getStartInPlaybackTime();
        clip->sourceOffset = region->getStartInAudioModificationTime();
        clip->sampleRate = rate;
        clip->name = juce::convertOptionalARAString (source->getName());
        if (clip->name.isEmpty())
            clip->name = "Dialogue";

        auto* sequence = region->getRegionSequence();
        // Tracks are numbered from 1 in the order their first region appears: regions on sequences
        // A, A, B get 1, 1, 2.
        if (trackNumbers.count (sequence) == 0)
        {
            const int next = (int) trackNumbers.size() + 1;
            trackNumbers[sequence] = next;
        }
        const auto sequenceName = sequence != nullptr ? juce::convertOptionalARAString (sequence->getName()) : juce::String();
        clip->trackLabel = juce::String (trackNumbers[sequence]) + "  "
                         + (sequenceName.isNotEmpty() ? sequenceName : juce::String::fromUTF8 (source->getPersistentID().c_str()));

        clip->audio.setSize (channels, frames);
        // A region that runs past the end of its source is filled with silence there instead of
        // failing the capture. The start is rounded to the nearest source frame, while
        // sourceOffset keeps the exact time.
        SourceReader reader (source);
        if (! reader.read (&clip->audio, 0, frames, (juce::int64) std::llrint (rate * clip->sourceOffset), true, true))
            fail ("ARA could not read region audio.");

        clips.push_back (std::move (clip));
    }

    capturedGeneration = document->editGeneration;
    return clips;
}

// Every check that can refuse the results comes before the first change, so a refusal leaves the
// existing corrections and previews as they were.
void applyCorrections (const AraExtension& extension, uint64_t capturedGeneration,
                       const std::vector<AlignmentResult>& results, bool commit)
{
    auto* document = boundDocument (extension);
    if (document == nullptr)
        fail ("ARA document unavailable.");

    // Covers both the generation check and the changes, so no edit can slip in between. The
    // renderer only tries the lock, so its blocks are silent meanwhile.
    const juce::ScopedWriteLock lock (document->documentLock);

    if (document->editGeneration != capturedGeneration)
        fail ("ARA document changed. Capture and analyze again.");

    const auto regions = document->collectPlaybackRegions();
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

        auto* modification = match != nullptr ? dynamic_cast<Modification*> (match->getAudioModification()) : nullptr;
        if (modification == nullptr)
            fail ("ARA region was removed or moved. Capture again.");

        // Results for regions of one modification gather in a single list, because commit and
        // audition replace the whole list. Where segments overlap, the renderer takes the first
        // that holds the time, so the earlier result wins.
        auto& list = perModification[modification];
        if (list == nullptr)
            list = std::make_unique<SegmentList>();

        CorrectionSegment segment;
        // In modification time, not playback time: with a start of 2.0 s at 48 kHz, modification
        // time 2.5 s plays sample 24000. Any region of this modification that covers that time
        // plays the correction too.
        segment.start = result.target->sourceOffset;
        segment.sampleRate = result.target->sampleRate;
        segment.audio.makeCopyOf (result.rendered);
        list->push_back (std::move (segment));
    }

    if (perModification.empty())
        fail ("No accepted corrections.");

    // Corrections are switched on for the whole document below: a preview from an earlier
    // audition of other results (another primary, a target refused since) must not play again.
    document->dropPreviews();

    for (auto& [modification, segments] : perModification)
    {
        if (commit)
        {
            modification->commit (std::move (segments));
            modification->notifySamplesChanged (true);
        }
        else
        {
            modification->audition (std::move (segments));
        }
    }

    document->correctionsEnabled = true;
}

void revertCorrections (const AraExtension& extension)
{
    auto* document = boundDocument (extension);
    if (document == nullptr)
        return;

    const juce::ScopedWriteLock lock (document->documentLock);
    document->dropPreviews();   // also in modifications no region plays now

    // Several regions can share a modification; each one is emptied and announced to the host
    // once.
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

// Looks at the committed list only, so an audition does not count, nor does the empty list a
// revert leaves behind.
bool hasStoredCorrections (const AraExtension& extension)
{
    auto* document = boundDocument (extension);
    if (document == nullptr)
        return false;

    const juce::ScopedReadLock lock (document->documentLock);
    for (auto* region : document->collectPlaybackRegions())
        if (auto* modification = dynamic_cast<Modification*> (region->getAudioModification()))
            if (modification->activeSegments != nullptr && ! modification->activeSegments->empty())
                return true;
    return false;
}

void setCorrectionsEnabled (const AraExtension& extension, bool enabled) noexcept
{
    if (auto* document = boundDocument (extension))
    {
        // Switching off also ends auditions, whereas committed lists stay and play again once
        // switched on. Switching on needs no lock, since the flag is atomic.
        if (! enabled)
        {
            const juce::ScopedWriteLock lock (document->documentLock);
            document->dropPreviews();
        }
        document->correctionsEnabled = enabled;
    }
}

// Affects this extension's renderer alone, unlike correctionsEnabled, which the whole document
// shares. Corrections play only when enabled there and not bypassed here.
void setRendererBypassed (const AraExtension& extension, bool bypassed) noexcept
{
    if (auto* renderer = boundRenderer (extension))
        renderer->bypassed = bypassed;
}

// Only a request to the host: the renderer keeps following the position the host reports with each
// block. Without a host playback controller nothing happens.
void requestPlaybackPosition (const AraExtension& extension, double seconds)
{
    if (auto* document = boundDocument (extension))
        if (auto* controller = document->getDocumentController()->getHostPlaybackController())
            controller->requestSetPlaybackPosition (seconds);
}

void requestStartOrStopPlayback (const AraExtension& extension, bool start)
{
    if (auto* document = boundDocument (extension))
        if (auto* controller = document->getDocumentController()->getHostPlaybackController())
        {
            if (start)
                controller->requestStartPlayback();
            else
                controller->requestStopPlayback();
        }
}

} // namespace crv::ara

#endif
