/*
 * Copies every playback region of the bound document into a clip of its own, holding the
 * document's read lock from the first region to the last. Each region is checked before its audio
 * is allocated and read, and the first one that fails ends the whole capture with an exception, so
 * the caller never gets a partial list.
 */
#include "AraBinding.h"
#include "AraDocument.h"
#include "AraSourceReader.h"

#if JucePlugin_Enable_ARA

#include <cmath>
#include <map>
#include <stdexcept>

namespace crv::ara
{

namespace
{
    [[noreturn]] void fail (const char* message)
    {
        throw std::runtime_error (message);
    }

    constexpr double maximumRegionSeconds = 600.0;
    constexpr int64_t maximumCaptureBytes = 536870912;
    // In seconds, compared with the difference between a region's two durations; it absorbs
    // rounding only.
    constexpr double stretchTolerance = 1e-7;
}

std::vector<ClipPtr> captureRegions (const AraExtension& extension, uint64_t& capturedGeneration)
{
    auto* document = documentOf (extension);
    if (document == nullptr)
        fail ("Host has not bound the ARA document.");

    const ScopedDocumentRead lock (document->documentLock);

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
        // The negated comparisons also refuse NaN, which would slip through the plain form.
        if (channels < 1 || channels > 2 || ! (rate >= 8000.0 && rate <= 384000.0)
            || ! (duration > 0.0) || duration > maximumRegionSeconds)
            fail ("ARA capture supports mono/stereo regions up to ten minutes.");

        // Rounds up so that a fraction of a sample at the end is kept: 0.50001 s at 48000 Hz is
        // 24000.48, hence 24001 frames.
        const int frames = (int) std::ceil (rate * duration);
        // Summed over all regions. Ten stereo minutes at 48000 Hz take 230,400,000 bytes, so two
        // such regions fit and a third is refused.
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
        // Tracks are numbered from 1 in the order their sequences first appear, and regions of one
        // sequence share a number. Regions without a sequence share the null key, and so one
        // number.
        if (trackNumbers.count (sequence) == 0)
        {
            const int next = (int) trackNumbers.size() + 1;
            trackNumbers[sequence] = next;
        }
        const auto sequenceName = sequence != nullptr ? juce::convertOptionalARAString (sequence->getName()) : juce::String();
        clip->trackLabel = juce::String (trackNumbers[sequence]) + "  "
                         + (sequenceName.isNotEmpty() ? sequenceName : juce::String::fromUTF8 (source->getPersistentID().c_str()));

        clip->audio.setSize (channels, frames);
        SourceReader reader (source);
        // The start is rounded to the nearest source sample: an offset of 1.5 s at 44100 Hz reads
        // from sample 66150.
        if (! reader.read (&clip->audio, 0, frames, (juce::int64) std::llrint (rate * clip->sourceOffset), true, true))
            fail ("ARA could not read region audio.");

        clips.push_back (std::move (clip));
    }

    // Read under the same lock as the audio, so the number matches the state that was captured. It
    // stays untouched when the capture throws.
    capturedGeneration = document->editGeneration;
    return clips;
}

} // namespace crv::ara

#endif
