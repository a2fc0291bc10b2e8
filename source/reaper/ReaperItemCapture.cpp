/*
 * Turns the selected REAPER items into clips of 32-bit samples and records beside each one the
 * values that identify its state: position, length, offset, source path, item and take settings,
 * file stamp. Capture rejects what it does not support before reading a clip's samples. Later
 * checks read the same values again and throw on the first difference, and the detection of a host
 * Undo is built on that check. The project itself is only read.
 */
#include "ReaperItemCapture.h"
#include "ReaperCalls.h"

#include <algorithm>
#include <cmath>

namespace crv
{

using namespace reaper;

namespace
{
    constexpr int trackNameBufferSize = 1024;
    constexpr int readBlockFrames = 32768;
    constexpr juce::int64 captureLimitBytes = 536870912;   // 512 MiB of 32-bit samples
    // An absolute margin, applied alike to times in seconds and to gains and other settings.
    constexpr double snapshotTolerance = 1e-8;

    // Capture stores these keys with their values and validateItem walks the stored pairs, so a
    // key added to either list is compared without further code.
    constexpr const char* itemPropertyKeys[] { "D_VOL", "D_FADEINLEN", "D_FADEOUTLEN", "D_FADEINLEN_AUTO",
                                               "D_FADEOUTLEN_AUTO", "B_MUTE", "B_LOOPSRC" };
    constexpr const char* takePropertyKeys[] { "D_VOL", "D_PAN", "D_PLAYRATE", "D_PITCH", "I_CHANMODE" };

    const char* const unsupportedTake = "Use ungrouped, unlocked, non-looped mono/stereo takes at normal rate, "
                                        "without take FX, envelopes or stretch markers.";
    const char* const editedExternally = "A captured item was edited externally. Capture again or use REAPER Undo.";

    /** A NaN is never "exactly 0". */
    bool isNonZero (double value) noexcept { return ! (value == 0.0); }

    /** Snapshot comparison; a NaN differs from everything but another NaN. */
    bool differs (double live, double captured) noexcept
    {
        if (std::isnan (live) && std::isnan (captured))
            return false;
        // Written as a negated "within tolerance" because comparisons with NaN are false: live 1.0
        // against a captured NaN then counts as different.
        return ! (std::abs (live - captured) <= snapshotTolerance);
    }

    /** The file's size and modification time, or zeros when REAPER's name is not a readable file. */
    std::pair<juce::int64, juce::int64> fileStamp (const juce::String& path)
    {
        if (! juce::File::isAbsolutePath (path))
            return { 0, 0 };
        const juce::File file (path);
        if (! file.existsAsFile())
            return { 0, 0 };
        return { file.getSize(), file.getLastModificationTime().toMilliseconds() };
    }
}

juce::String ReaperItemCapture::sourceFileName (MediaItem_Take* take) const
{
    auto getSource = CRV_REAPER_FUNCTION (host, GetMediaItemTake_Source);
    auto getFileName = CRV_REAPER_FUNCTION (host, GetMediaSourceFileName);

    // Zero-filled, so a call that writes nothing reads back as an empty name, which capture
    // rejects.
    std::vector<char> buffer (fileNameBufferSize, 0);
    getFileName (getSource (take), buffer.data(), fileNameBufferSize);
    return readUtf8 (buffer);
}

// Each item is checked and read in turn. A failure throws out of the loop and discards the entries
// gathered so far, so the caller never sees a partial capture.
std::vector<CapturedItem> ReaperItemCapture::captureSelectedItems() const
{
    if (! host.isAvailable())
        fail ("REAPER item capture is unavailable. Use ARA or the reference sidechain.");

    auto* const proj = host.project();
    const int count = CRV_REAPER_FUNCTION (host, CountSelectedMediaItems) (proj);
    if (count < 2)
        fail ("Select overlapping dialogue items on at least two microphone tracks.");

    auto getSelectedItem = CRV_REAPER_FUNCTION (host, GetSelectedMediaItem);
    auto getActiveTake = CRV_REAPER_FUNCTION (host, GetActiveTake);
    auto itemValue = CRV_REAPER_FUNCTION (host, GetMediaItemInfo_Value);
    auto takeValue = CRV_REAPER_FUNCTION (host, GetMediaItemTakeInfo_Value);
    auto takeSource = CRV_REAPER_FUNCTION (host, GetMediaItemTake_Source);

    std::vector<CapturedItem> captured;
    juce::int64 totalBytes = 0;

    for (int index = 0; index < count; ++index)
    {
        auto* item = getSelectedItem (proj, index);
        auto* take = item != nullptr ? getActiveTake (item) : nullptr;
        if (take == nullptr || CRV_REAPER_FUNCTION (host, TakeIsMIDI) (take))
            fail ("Select audio items with active file-backed takes.");

        CapturedItem entry;
        entry.project = proj;
        entry.item = item;
        entry.take = take;
        entry.position = itemValue (item, "D_POSITION");
        entry.length = itemValue (item, "D_LENGTH");
        entry.startOffset = takeValue (take, "D_STARTOFFS");
        entry.takeVolume = takeValue (take, "D_VOL");
        entry.sourcePath = sourceFileName (take);
        for (auto* key : itemPropertyKeys)
            entry.itemProperties.emplace_back (key, itemValue (item, key));
        for (auto* key : takePropertyKeys)
            entry.takeProperties.emplace_back (key, takeValue (take, key));
        // Stamped before the samples are read, so a file rewritten during or after the reading no
        // longer matches in validateItem.
        std::tie (entry.sourceSize, entry.sourceModified) = fileStamp (entry.sourcePath);

        // The negated comparisons also reject NaN. A rate of 1.0000000001 passes, 1.001 does not.
        // Take volume must be above zero because REAPER stores a flipped take polarity as a
        // negative volume.
        if (entry.sourcePath.isEmpty()
            || isNonZero (itemValue (item, "C_LOCK"))
            || isNonZero (itemValue (item, "I_GROUPID"))
            || isNonZero (itemValue (item, "B_LOOPSRC"))
            || ! (std::abs (takeValue (take, "D_PLAYRATE") - 1.0) <= 1e-9)
            || ! (std::abs (takeValue (take, "D_PITCH")) <= 1e-9)
            || isNonZero (takeValue (take, "I_CHANMODE"))
            || ! (entry.takeVolume > 0.0)
            || CRV_REAPER_FUNCTION (host, GetTakeNumStretchMarkers) (take) != 0
            || CRV_REAPER_FUNCTION (host, CountTakeEnvelopes) (take) != 0
            || CRV_REAPER_FUNCTION (host, TakeFX_GetCount) (take) != 0)
            fail (unsupportedTake);

        auto* source = takeSource (take);
        if (source == nullptr)
            fail ("Select audio items with active file-backed takes.");
        // Section and reversed sources wrap a parent source, so a parent means the take does not
        // play its file directly.
        if (CRV_REAPER_FUNCTION (host, GetMediaSourceParent) (source) != nullptr)
            fail ("Render reversed or section-based sources to a normal take before alignment.");

        const int channels = CRV_REAPER_FUNCTION (host, GetMediaSourceNumChannels) (source);
        const int rate = CRV_REAPER_FUNCTION (host, GetMediaSourceSampleRate) (source);
        // These limits also keep the frame count within an int: 384000 Hz for 600 seconds is
        // 230,400,000 frames.
        if (rate < 8000 || rate > 384000 || (channels != 1 && channels != 2)
            || ! (entry.length > 0.0 && entry.length <= 600.0))
            fail ("Unsupported channel count, sample rate or clip duration (maximum ten minutes per clip).");

        // Rounded up so that the last partial frame is kept: 1.00001 s at 48000 Hz is 48000.48,
        // hence 48001 frames.
        const auto frames = (int) std::ceil ((double) rate * entry.length);
        // The total runs over the whole selection and is checked before this clip's buffer is
        // allocated. Ten stereo minutes at 48000 Hz take 230,400,000 bytes, so two such clips fit
        // and a third is refused.
        totalBytes += (juce::int64) channels * frames * 4;
        if (totalBytes > captureLimitBytes)
            fail ("Selection exceeds the 512 MB native capture limit. Work in smaller batches.");

        auto clip = std::make_shared<Clip>();
        // The take's address in hex serves as the id; apply in ReaperCorrection matches a result
        // to its item by comparing ids.
        clip->id = juce::String::toHexString ((juce::int64) reinterpret_cast<juce::pointer_sized_uint> (take));
        clip->position = entry.position;
        clip->sampleRate = (double) rate;
        clip->sourceOffset = entry.startOffset;

        auto* track = CRV_REAPER_FUNCTION (host, GetMediaItem_Track) (item);
        auto trackValue = CRV_REAPER_FUNCTION (host, GetMediaTrackInfo_Value);
        std::vector<char> trackName (trackNameBufferSize, 0);
        CRV_REAPER_FUNCTION (host, GetTrackName) (track, trackName.data(), trackNameBufferSize);
        const auto trackNumber = trackValue (track, "IP_TRACKNUMBER");
        // Converting a double outside the int range is undefined, so the value is clamped first,
        // and a non-finite one becomes 0.
        const int number = std::isfinite (trackNumber) ? (int) juce::jlimit (-1.0e9, 1.0e9, trackNumber) : 0;
        clip->trackLabel = juce::String (number) + "  " + readUtf8 (trackName);

        if (isNonZero (trackValue (track, "B_PHASE")))
            fail ("Normalize existing track polarity before capture.");

        const char* takeName = CRV_REAPER_FUNCTION (host, GetTakeName) (take);
        clip->name = takeName != nullptr ? juce::String::fromUTF8 (takeName) : juce::String ("Dialogue");

        clip->audio.setSize (channels, frames);
        // setSize leaves the contents undefined, and blocks without audio are skipped below, so
        // the silence has to be written here.
        clip->audio.clear();

        // REAPER's take accessor returns the samples "immediately pre-FX": before take volume and
        // pan and before the item's volume and fades, which the take applies after its FX. The
        // corrected file therefore carries none of them and the take applies them once, as before.
        // Resolved before the accessor exists, so that an accessor is never left undestroyed.
        auto destroyAccessor = CRV_REAPER_FUNCTION (host, DestroyAudioAccessor);
        auto* accessor = CRV_REAPER_FUNCTION (host, CreateTakeAudioAccessor) (take);
        if (accessor == nullptr)
            fail ("Could not open item audio accessor.");

        // Destroys the accessor on every way out of this iteration, including the throws in the
        // read loop. The initialiser follows the member order: function first, then accessor.
        struct AccessorGuard
        {
            ~AccessorGuard() { destroy (accessor); }
            reaper::api::DestroyAudioAccessor destroy;
            AudioAccessor* accessor;
        } guard { destroyAccessor, accessor };

        auto readSamples = CRV_REAPER_FUNCTION (host, GetAudioAccessorSamples);
        std::vector<double> block ((size_t) channels * readBlockFrames);

        for (int start = 0; start < frames; start += readBlockFrames)
        {
            const int n = std::min (frames - start, readBlockFrames);
            // The block is reused, so samples of the previous round must not remain where the
            // accessor writes nothing.
            std::fill (block.begin(), block.end(), 0.0);
            // The time is worked out from the frame index each round, not summed up, so rounding
            // does not accumulate: the second block at 48000 Hz starts at 32768 / 48000, about
            // 0.683 s.
            const int r = readSamples (accessor, rate, channels, (double) start / rate, n, block.data());
            if (r != 0 && r != 1)
                fail ("Could not read source audio.");
            if (r == 0)
                continue;   // no audio at that time: the cleared clip is already silent there

            for (int c = 0; c < channels; ++c)
            {
                auto* out = clip->audio.getWritePointer (c, start);
                for (int j = 0; j < n; ++j)
                {
                    // The block is interleaved: in stereo, frame 3 of the second channel is at 3 *
                    // 2 + 1 = 7. The finite check follows the narrowing, so it also catches a
                    // double too large for a float.
                    const auto value = (float) block[(size_t) (j * channels + c)];
                    if (! std::isfinite (value))
                        fail ("Source audio contains non-finite samples.");
                    out[j] = value;
                }
            }
        }

        entry.clip = std::move (clip);
        captured.push_back (std::move (entry));
    }

    return captured;
}

// Compares the live item with its snapshot in order of dependence: project and handles first, then
// placement and source, then settings and file stamp.
void ReaperItemCapture::validateItem (const CapturedItem& item, bool expectApplied) const
{
    auto validate = CRV_REAPER_FUNCTION (host, ValidatePtr2);

    // The order matters: the handles are looked at only once the project is known to be the
    // captured one, and nothing is read through them before REAPER has confirmed both.
    if (! host.isAvailable() || host.project() != item.project
        || ! validate (item.project, item.item, "MediaItem*")
        || ! validate (item.project, item.take, "MediaItem_Take*"))
        fail (itemChangedMessage);

    auto itemValue = CRV_REAPER_FUNCTION (host, GetMediaItemInfo_Value);
    auto takeValue = CRV_REAPER_FUNCTION (host, GetMediaItemTakeInfo_Value);

    // A corrected file starts at the item's start, so an applied take must have offset 0.0 and the
    // applied path; a take captured at offset 2.5 must otherwise still show 2.5 and its source
    // path.
    if (differs (itemValue (item.item, "D_POSITION"), item.position)
        || differs (itemValue (item.item, "D_LENGTH"), item.length)
        || differs (takeValue (item.take, "D_STARTOFFS"), expectApplied ? 0.0 : item.startOffset)
        || sourceFileName (item.take) != (expectApplied ? item.appliedPath : item.sourcePath))
        fail (editedExternally);

    // Settings and the source file's stamp are not compared for an applied item, so a fade or
    // volume changed since Apply does not stop a revert.
    if (expectApplied)
        return;

    for (const auto& [key, value] : item.itemProperties)
        if (differs (itemValue (item.item, key.toRawUTF8()), value))
            fail ("Item audio settings changed after capture. Capture again.");

    for (const auto& [key, value] : item.takeProperties)
        if (differs (takeValue (item.take, key.toRawUTF8()), value))
            fail ("Take audio settings changed after capture. Capture again.");

    if (fileStamp (item.sourcePath) != std::make_pair (item.sourceSize, item.sourceModified))
        fail ("Source file changed after capture. Capture again.");
}

// Expects every applied item in its captured state. One that still plays its corrected file makes
// validateItem throw, and the answer is false with no path cleared; the same happens while another
// project tab is in front.
bool ReaperItemCapture::detectHostUndo (std::vector<CapturedItem>& items) const
{
    bool anyApplied = false;

    try
    {
        for (auto& item : items)
        {
            if (item.appliedPath.isEmpty())
                continue;
            anyApplied = true;
            validateItem (item, false);
        }
    }
    catch (const std::exception&)
    {
        return false;
    }

    // With nothing applied the loop has checked nothing, which must not pass for an Undo.
    if (! anyApplied)
        return false;

    // Cleared only after the whole loop has passed, so a partial Undo leaves every path in place
    // for revert to sort out.
    for (auto& item : items)
        item.appliedPath.clear();
    return true;
}

} // namespace crv
