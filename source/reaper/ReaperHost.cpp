/*
 * Reaches REAPER's functions by name through the VST3 host context and uses them to copy selected
 * items into clips and to swap take sources later. Capture stores a snapshot next to each clip;
 * validateItem compares the live item with it before a correction is applied or reverted, and
 * replaceTakeSource makes the swap. The undo blocks and roll-backs around the swaps are run by
 * ReaperCorrection, which calls back into this class. bind has to come first, because every lookup
 * goes through the interface it obtains. Swapped sources still lacking peaks wait in pendingPeaks
 * until repeated buildPendingPeaks calls finish them.
 */
#include "ReaperHost.h"
#include "ReaperCorrection.h"

#include <algorithm>
#include <cmath>

// Looks a REAPER function up by its own name, typed by the declaration of the same name.
#define CRV_REAPER_FUNCTION(name) function<reaper::api::name> (#name)
// For functions the caller can do without: the result is tested for null and the work skipped or a
// fallback used, instead of ending in an exception.
#define CRV_REAPER_SOFT_FUNCTION(name) softFunction<reaper::api::name> (#name)

namespace crv
{

namespace
{
    using Failure = std::runtime_error;

    [[noreturn]] void fail (const char* message) { throw Failure (message); }

    constexpr int fileNameBufferSize = 32768;
    constexpr int trackNameBufferSize = 1024;
    constexpr int readBlockFrames = 32768;
    // The sum over the whole selection, not per clip. Stereo at 48000 Hz takes 384000 bytes a
    // second, so the limit is reached after about 1398 seconds of material.
    constexpr juce::int64 captureLimitBytes = 536870912;   // 512 MiB of 32-bit samples
    // Absorbs rounding in values read back from the host, yet stays far below one sample: at
    // 384000 Hz a sample lasts about 2.6e-6 seconds.
    constexpr double snapshotTolerance = 1e-8;

    // captureSelectedItems records these keys and validateItem compares whatever was recorded, so
    // a key added here is covered by both. The same holds for the take keys below.
    constexpr const char* itemPropertyKeys[] { "D_VOL", "D_FADEINLEN", "D_FADEOUTLEN", "D_FADEINLEN_AUTO",
                                               "D_FADEOUTLEN_AUTO", "B_MUTE", "B_LOOPSRC" };
    constexpr const char* takePropertyKeys[] { "D_VOL", "D_PAN", "D_PLAYRATE", "D_PITCH", "I_CHANMODE" };

    const char* const unsupportedTake = "Use ungrouped, unlocked, non-looped mono/stereo takes at normal rate, "
                                        "without take FX, envelopes or stretch markers.";
    const char* const itemChanged = "The captured project or item changed. Capture again.";
    const char* const editedExternally = "A captured item was edited externally. Capture again or use REAPER Undo.";

    /** A NaN is never "exactly 0". */
    bool isNonZero (double value) noexcept { return ! (value == 0.0); }

    /** Snapshot comparison; a NaN differs from everything but another NaN. */
    bool differs (double live, double captured) noexcept
    {
        if (std::isnan (live) && std::isnan (captured))
            return false;
        // Written as a negated "within tolerance" because comparisons with NaN are false: live 1.0
        // against captured NaN gives NaN <= 1e-8, which is false, so the values count as
        // different.
        return ! (std::abs (live - captured) <= snapshotTolerance);
    }

    juce::String readUtf8 (const std::vector<char>& buffer)
    {
        // The scan is bounded by the buffer size, so a name that fills the buffer without a
        // terminator is not read past its end.
        const auto length = strnlen (buffer.data(), buffer.size());
        return juce::String::fromUTF8 (buffer.data(), (int) length);
    }

    /** The file's size and modification time, or zeros when REAPER's name is not a readable file. */
    std::pair<juce::int64, juce::int64> fileStamp (const juce::String& path)
    {
        // juce::File expects an absolute path; a relative one would be resolved against the
        // process's working folder and could stamp an unrelated file.
        if (! juce::File::isAbsolutePath (path))
            return { 0, 0 };
        const juce::File file (path);
        if (! file.existsAsFile())
            return { 0, 0 };
        return { file.getSize(), file.getLastModificationTime().toMilliseconds() };
    }
}

// Gives back the reference that queryInterface added in bind.
ReaperHost::~ReaperHost()
{
    if (api != nullptr)
        api->release();
}

void ReaperHost::bind (Steinberg::FUnknown* hostContext)
{
    // The first successful bind wins. Binding again would overwrite the pointer and lose the
    // reference it holds; after a failed attempt api is still null, so a later call can try again.
    if (hostContext == nullptr || api != nullptr)
        return;

    void* obtained = nullptr;
    if (hostContext->queryInterface (reaper::hostApplicationIID, &obtained) == Steinberg::kResultOk && obtained != nullptr)
        api = static_cast<reaper::IReaperHostApplication*> (obtained);
}

ReaProject* ReaperHost::project() const noexcept
{
    // Null before bind has succeeded. Callers have to check, since REAPER takes a null project to
    // mean the active one.
    return api != nullptr ? static_cast<ReaProject*> (api->getReaperParent (reaper::parentProject)) : nullptr;
}

bool ReaperHost::isAvailable() const noexcept
{
    if (api == nullptr || api->getReaperApi ("CountSelectedMediaItems") == nullptr)
        return false;

    auto* own = project();
    if (own == nullptr)
        return false;

    auto enumProjects = CRV_REAPER_SOFT_FUNCTION (EnumProjects);
    // Index -1 asks for the project in the active tab. The host therefore counts as available only
    // while the plug-in's own project is in front, and switching tabs makes capture, apply and
    // validation refuse.
    return enumProjects != nullptr && enumProjects (-1, nullptr, 0) == own;
}

void* ReaperHost::apiFunction (const char* name) const
{
    void* found = api != nullptr ? api->getReaperApi (name) : nullptr;
    // Turns a missing function into an exception here, so that code using a strict lookup need not
    // test the pointer.
    if (found == nullptr)
        throw Failure ((juce::String ("Host API unavailable: ") + name).toStdString());
    return found;
}

juce::Colour ReaperHost::themeColour (const char* key, juce::Colour fallback) const
{
    auto getThemeColor = CRV_REAPER_SOFT_FUNCTION (GetThemeColor);
    auto colorFromNative = CRV_REAPER_SOFT_FUNCTION (ColorFromNative);
    if (getThemeColor == nullptr || colorFromNative == nullptr || key == nullptr)
        return fallback;

    // REAPER returns -1 for a colour it cannot supply.
    const int native = getThemeColor (key, 0);
    if (native == -1)
        return fallback;

    // Native colours have a platform-dependent channel order, so REAPER splits them rather than
    // bit shifts here.
    int r = 0, g = 0, b = 0;
    colorFromNative (native, &r, &g, &b);
    auto component = [] (int v) { return (juce::uint8) juce::jlimit (0, 255, v); };
    return juce::Colour (component (r), component (g), component (b));
}

juce::String ReaperHost::sourceFileName (MediaItem_Take* take) const
{
    auto getSource = CRV_REAPER_FUNCTION (GetMediaItemTake_Source);
    auto getFileName = CRV_REAPER_FUNCTION (GetMediaSourceFileName);

    // Zero-filled so that a call that writes nothing reads back as an empty name, which
    // captureSelectedItems rejects.
    std::vector<char> buffer (fileNameBufferSize, 0);
    getFileName (getSource (take), buffer.data(), fileNameBufferSize);
    return readUtf8 (buffer);
}

//==============================================================================
std::vector<CapturedItem> ReaperHost::captureSelectedItems()
{
    // Capture is all or nothing: each failure below throws, which discards the items already read,
    // and REAPER's project is only read, not changed.
    if (! isAvailable())
        fail ("REAPER item capture is unavailable. Use ARA or the reference sidechain.");

    auto* const proj = project();
    const int count = CRV_REAPER_FUNCTION (CountSelectedMediaItems) (proj);
    if (count < 2)
        fail ("Select overlapping dialogue items on at least two microphone tracks.");

    auto getSelectedItem = CRV_REAPER_FUNCTION (GetSelectedMediaItem);
    auto getActiveTake = CRV_REAPER_FUNCTION (GetActiveTake);
    auto itemValue = CRV_REAPER_FUNCTION (GetMediaItemInfo_Value);
    auto takeValue = CRV_REAPER_FUNCTION (GetMediaItemTakeInfo_Value);
    auto takeSource = CRV_REAPER_FUNCTION (GetMediaItemTake_Source);

    std::vector<CapturedItem> captured;
    juce::int64 totalBytes = 0;

    for (int index = 0; index < count; ++index)
    {
        auto* item = getSelectedItem (proj, index);
        auto* take = item != nullptr ? getActiveTake (item) : nullptr;
        if (take == nullptr || CRV_REAPER_FUNCTION (TakeIsMIDI) (take))
            fail ("Select audio items with active file-backed takes.");

        // The snapshot is filled before the checks below. These are the values validateItem later
        // expects to find unchanged.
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
        std::tie (entry.sourceSize, entry.sourceModified) = fileStamp (entry.sourcePath);

        // The checks are phrased so that NaN fails them: a NaN pitch makes "<= 1e-9" false and the
        // take is refused. A take volume of zero or below is refused too; REAPER stores flipped
        // take polarity as a negative volume.
        if (entry.sourcePath.isEmpty()
            || isNonZero (itemValue (item, "C_LOCK"))
            || isNonZero (itemValue (item, "I_GROUPID"))
            || isNonZero (itemValue (item, "B_LOOPSRC"))
            || ! (std::abs (takeValue (take, "D_PLAYRATE") - 1.0) <= 1e-9)
            || ! (std::abs (takeValue (take, "D_PITCH")) <= 1e-9)
            || isNonZero (takeValue (take, "I_CHANMODE"))
            || ! (entry.takeVolume > 0.0)
            || CRV_REAPER_FUNCTION (GetTakeNumStretchMarkers) (take) != 0
            || CRV_REAPER_FUNCTION (CountTakeEnvelopes) (take) != 0
            || CRV_REAPER_FUNCTION (TakeFX_GetCount) (take) != 0)
            fail (unsupportedTake);

        auto* source = takeSource (take);
        if (source == nullptr)
            fail ("Select audio items with active file-backed takes.");
        // A source with a parent is a section or reversed view of another source, so its file name
        // alone would not describe what the take plays.
        if (CRV_REAPER_FUNCTION (GetMediaSourceParent) (source) != nullptr)
            fail ("Render reversed or section-based sources to a normal take before alignment.");

        const int channels = CRV_REAPER_FUNCTION (GetMediaSourceNumChannels) (source);
        const int rate = CRV_REAPER_FUNCTION (GetMediaSourceSampleRate) (source);
        // These bounds also protect the conversion to int below: at most 384000 * 600 = 230400000
        // frames, which fits.
        if (rate < 8000 || rate > 384000 || (channels != 1 && channels != 2)
            || ! (entry.length > 0.0 && entry.length <= 600.0))
            fail ("Unsupported channel count, sample rate or clip duration (maximum ten minutes per clip).");

        // Rounded up so that a partial last frame is kept: 1.00001 s at 48000 Hz is 48000.48
        // frames and becomes 48001.
        const auto frames = (int) std::ceil ((double) rate * entry.length);
        // Counted before the clip's buffer is allocated, in 64 bits. A ten-minute stereo clip at
        // 48000 Hz adds 230400000 bytes, so two fit and the third brings the total to 691200000
        // and is refused.
        totalBytes += (juce::int64) channels * frames * 4;
        if (totalBytes > captureLimitBytes)
            fail ("Selection exceeds the 512 MB native capture limit. Work in smaller batches.");

        auto clip = std::make_shared<Clip>();
        // The take's handle in hexadecimal serves as the clip's id. ReaperCorrection::apply finds
        // the captured item for a result by comparing this id with the target's.
        clip->id = juce::String::toHexString ((juce::int64) reinterpret_cast<juce::pointer_sized_uint> (take));
        clip->position = entry.position;
        clip->sampleRate = (double) rate;
        clip->sourceOffset = entry.startOffset;

        auto* track = CRV_REAPER_FUNCTION (GetMediaItem_Track) (item);
        auto trackValue = CRV_REAPER_FUNCTION (GetMediaTrackInfo_Value);
        std::vector<char> trackName (trackNameBufferSize, 0);
        CRV_REAPER_FUNCTION (GetTrackName) (track, trackName.data(), trackNameBufferSize);
        const auto trackNumber = trackValue (track, "IP_TRACKNUMBER");
        // Converting NaN or an out-of-range double to int is undefined, so the value is checked
        // and limited first.
        const int number = std::isfinite (trackNumber) ? (int) juce::jlimit (-1.0e9, 1.0e9, trackNumber) : 0;
        clip->trackLabel = juce::String (number) + "  " + readUtf8 (trackName);

        // Track polarity is applied after the take, so the captured samples would not show an
        // inversion that is heard in the mix.
        if (isNonZero (trackValue (track, "B_PHASE")))
            fail ("Normalize existing track polarity before capture.");

        const char* takeName = CRV_REAPER_FUNCTION (GetTakeName) (take);
        clip->name = takeName != nullptr ? juce::String::fromUTF8 (takeName) : juce::String ("Dialogue");

        clip->audio.setSize (channels, frames);
        // setSize does not clear by default, and blocks without audio are skipped below, so the
        // silence has to be in place beforehand.
        clip->audio.clear();

        // REAPER's take accessor returns the samples "immediately pre-FX": before take volume and
        // pan and before the item's volume and fades, which the take applies after its FX. The
        // corrected file therefore carries none of them and the take applies them once, as before.
        // Resolved before the accessor exists, so that an accessor is never left undestroyed.
        auto destroyAccessor = CRV_REAPER_FUNCTION (DestroyAudioAccessor);
        auto* accessor = CRV_REAPER_FUNCTION (CreateTakeAudioAccessor) (take);
        if (accessor == nullptr)
            fail ("Could not open item audio accessor.");

        struct AccessorGuard
        {
            // Runs on every way out of this pass through the loop, including the exceptions thrown
            // while samples are read or a function is looked up.
            ~AccessorGuard() { destroy (accessor); }
            reaper::api::DestroyAudioAccessor destroy;
            AudioAccessor* accessor;
        } guard { destroyAccessor, accessor };

        auto readSamples = CRV_REAPER_FUNCTION (GetAudioAccessorSamples);
        std::vector<double> block ((size_t) channels * readBlockFrames);

        // Reads in blocks to keep the temporary buffer small. With 70000 frames the blocks start
        // at 0, 32768 and 65536, and the last holds 4464 frames.
        for (int start = 0; start < frames; start += readBlockFrames)
        {
            const int n = std::min (frames - start, readBlockFrames);
            // Cleared for each block so that samples from the previous one cannot reach the clip
            // if the accessor fills less than it was asked for.
            std::fill (block.begin(), block.end(), 0.0);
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
                    // The accessor's samples are interleaved: in stereo, frame 3 of channel 1 is
                    // at 3 * 2 + 1 = 7. The finite test follows the narrowing to float, so a
                    // double too large for a float is refused as well.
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

//==============================================================================
void ReaperHost::locate (double seconds, MediaItem* item, bool addToSelection)
{
    if (! isAvailable())
        return;

    auto* proj = project();

    // A handle REAPER no longer knows must not reach it.
    if (item != nullptr)
        if (auto validate = CRV_REAPER_SOFT_FUNCTION (ValidatePtr2); validate == nullptr || ! validate (proj, item, "MediaItem*"))
            item = nullptr;

    // Without a valid item the selection stays as it is and just the edit cursor moves.
    if (item != nullptr)
    {
        if (! addToSelection)
            CRV_REAPER_FUNCTION (SelectAllMediaItems) (proj, false);
        CRV_REAPER_FUNCTION (SetMediaItemSelected) (item, true);
    }

    // The flags scroll the arrange view to the cursor but leave running playback where it is.
    CRV_REAPER_FUNCTION (SetEditCurPos2) (proj, seconds, true, false);
}

void ReaperHost::togglePlayback()
{
    if (isAvailable())
        CRV_REAPER_FUNCTION (Main_OnCommand) (reaper::actionTransportPlayStop, 0);
}

void ReaperHost::setTimeSelection (double start, double end)
{
    // The first flag sets the range rather than reading it, the second picks the time selection
    // rather than the loop points. REAPER takes the times by pointer, hence the addresses of the
    // local copies.
    if (isAvailable())
        CRV_REAPER_FUNCTION (GetSet_LoopTimeRange2) (project(), true, false, &start, &end, false);
}

//==============================================================================
void ReaperHost::validateItem (CapturedItem& item, bool expectApplied)
{
    // Returns normally when the item matches and throws otherwise. expectApplied chooses the state
    // to compare with: the corrected file in place, or the item as captured.
    // ReaperCorrection::revert tries the first and then the second.
    auto validate = CRV_REAPER_FUNCTION (ValidatePtr2);

    // The handles are checked before anything is read through them, because the item or take may
    // have been deleted since capture.
    if (! isAvailable() || project() != item.project
        || ! validate (item.project, item.item, "MediaItem*")
        || ! validate (item.project, item.take, "MediaItem_Take*"))
        fail (itemChanged);

    auto itemValue = CRV_REAPER_FUNCTION (GetMediaItemInfo_Value);
    auto takeValue = CRV_REAPER_FUNCTION (GetMediaItemTakeInfo_Value);

    // Apply keeps position and length but resets the start offset, since the corrected file begins
    // at the clip's first sample. An item captured with offset 2.5 must read 0.0 while corrected
    // and 2.5 again once put back.
    if (differs (itemValue (item.item, "D_POSITION"), item.position)
        || differs (itemValue (item.item, "D_LENGTH"), item.length)
        || differs (takeValue (item.take, "D_STARTOFFS"), expectApplied ? 0.0 : item.startOffset)
        || sourceFileName (item.take) != (expectApplied ? item.appliedPath : item.sourcePath))
        fail (editedExternally);

    // Volume, fades and the other recorded settings are not compared in the corrected state. A
    // swap does not write them, so changing a fade after Apply does not block a revert.
    if (expectApplied)
        return;

    for (const auto& [key, value] : item.itemProperties)
        if (differs (itemValue (item.item, key.toRawUTF8()), value))
            fail ("Item audio settings changed after capture. Capture again.");

    for (const auto& [key, value] : item.takeProperties)
        if (differs (takeValue (item.take, key.toRawUTF8()), value))
            fail ("Take audio settings changed after capture. Capture again.");

    // Catches a file rewritten under the same name, which the path comparison above cannot see. A
    // source that was unreadable at capture and still is has zero stamps both times and counts as
    // unchanged.
    if (fileStamp (item.sourcePath) != std::make_pair (item.sourceSize, item.sourceModified))
        fail ("Source file changed after capture. Capture again.");
}

// Called before an undo block is opened. The list has to match the strict lookups in
// replaceTakeSource; a function added there belongs here too. The peak builder is left out because
// the swap works without it.
void ReaperHost::requireSwapFunctions() const
{
    for (auto* name : { "PCM_Source_CreateFromFile", "GetMediaItemInfo_Value", "GetMediaItemTakeInfo_Value",
                        "SetMediaItemTake_Source", "SetMediaItemTakeInfo_Value", "SetMediaItemInfo_Value",
                        "UpdateItemInProject", "GetMediaItemTake_Source", "PCM_Source_Destroy" })
        apiFunction (name);
}

// Serves apply, revert and both roll-backs; path and startOffset decide the direction. The caller
// validates the item, opens the undo block and keeps appliedPath up to date.
void ReaperHost::replaceTakeSource (CapturedItem& item, const juce::String& path, double startOffset)
{
    // Everything is resolved first: a function missing half-way would leave a half-made swap.
    auto createSource = CRV_REAPER_FUNCTION (PCM_Source_CreateFromFile);
    auto itemValue = CRV_REAPER_FUNCTION (GetMediaItemInfo_Value);
    auto takeValue = CRV_REAPER_FUNCTION (GetMediaItemTakeInfo_Value);
    auto setSource = CRV_REAPER_FUNCTION (SetMediaItemTake_Source);
    auto setTakeValue = CRV_REAPER_FUNCTION (SetMediaItemTakeInfo_Value);
    auto setItemValue = CRV_REAPER_FUNCTION (SetMediaItemInfo_Value);
    auto updateItem = CRV_REAPER_FUNCTION (UpdateItemInProject);
    auto takeSource = CRV_REAPER_FUNCTION (GetMediaItemTake_Source);
    auto destroySource = CRV_REAPER_FUNCTION (PCM_Source_Destroy);

    // Opened before the take is touched, so a missing or unreadable file leaves the item as it
    // was.
    auto* source = createSource (path.toRawUTF8());
    if (source == nullptr)
        fail ("Could not open replacement source.");

    // REAPER leaves the source it replaces to us, and a source it refuses too.
    auto* replaced = takeSource (item.take);

    // Read before the swap and written back after it, so that colours and selection survive the
    // change of source.
    const auto itemColour = itemValue (item.item, "I_CUSTOMCOLOR");
    const auto itemSelected = itemValue (item.item, "B_UISEL");
    const auto takeColour = takeValue (item.take, "I_CUSTOMCOLOR");

    if (! setSource (item.take, source))
    {
        // The take did not accept the new source, so it still belongs to this method and would
        // otherwise leak.
        destroySource (source);
        fail ("Host rejected replacement source.");
    }

    // Set after the source, because the offset counts from the start of the new file: 0.0 for a
    // corrected file, the captured offset for the original.
    setTakeValue (item.take, "D_STARTOFFS", startOffset);
    setTakeValue (item.take, "I_CUSTOMCOLOR", takeColour);
    setItemValue (item.item, "I_CUSTOMCOLOR", itemColour);
    setItemValue (item.item, "B_UISEL", itemSelected);
    updateItem (item.item);

    if (replaced != nullptr && replaced != source)
    {
        // Peaks may still be queued for the old source from an earlier swap; the entry has to go
        // first, or pendingPeaks would keep a pointer to a destroyed source.
        forgetPeaks (replaced);
        destroySource (replaced);
    }

    // Mode 0 starts the peak build, and a result of at least 1 means work remains. The take is
    // queued along with the source so that buildPendingPeaks can check that the source is still in
    // use.
    if (auto buildPeaks = CRV_REAPER_SOFT_FUNCTION (PCM_Source_BuildPeaks); buildPeaks != nullptr && buildPeaks (source, 0) >= 1)
        pendingPeaks.emplace_back (item.take, source);
}

void ReaperHost::forgetPeaks (PCM_source* source) noexcept
{
    pendingPeaks.erase (std::remove_if (pendingPeaks.begin(), pendingPeaks.end(),
                                        [source] (const auto& entry) { return entry.second == source; }),
                        pendingPeaks.end());
}

//==============================================================================
void ReaperHost::applyNativeCorrection (std::vector<CapturedItem>& items, const std::vector<AlignmentResult>& results)
{
    ReaperCorrection (*this).apply (items, results);
}

// The kept pointers in the outcome point into items, so the vector must not be resized or
// reordered while the outcome is in use.
RevertOutcome ReaperHost::revertNativeCorrection (std::vector<CapturedItem>& items)
{
    return ReaperCorrection (*this).revert (items);
}

// True only when every corrected item is back in its captured state. If two of three were undone,
// the third fails validation, the result is false and no appliedPath changes; revert sorts out
// such a mixed state.
bool ReaperHost::detectHostUndo (std::vector<CapturedItem>& items)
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

    if (! anyApplied)
        return false;

    // Done after the whole check has passed, so the items are marked as uncorrected together or
    // not at all.
    for (auto& item : items)
        item.appliedPath.clear();
    return true;
}

// Meant to be called repeatedly: each call advances every queued source by one step and keeps
// those that are unfinished.
void ReaperHost::buildPendingPeaks()
{
    if (api == nullptr)
        return;
    auto buildPeaks = CRV_REAPER_SOFT_FUNCTION (PCM_Source_BuildPeaks);
    if (buildPeaks == nullptr)
        return;

    auto validate = CRV_REAPER_SOFT_FUNCTION (ValidatePtr2);
    auto takeSource = CRV_REAPER_SOFT_FUNCTION (GetMediaItemTake_Source);

    std::vector<std::pair<MediaItem_Take*, PCM_source*>> stillBuilding;

    for (auto [take, source] : pendingPeaks)
    {
        // The stored source pointer is compared before it is used. If the take is gone, has
        // another source, or the project is not in front, the entry is dropped from the queue, not
        // retried.
        if (validate == nullptr || takeSource == nullptr || ! isAvailable()
            || ! validate (project(), take, "MediaItem_Take*") || takeSource (take) != source)
            continue;

        // Mode 1 does a slice of work and returns how much is left; mode 2 closes the build.
        // Results of 40, 15 and 0 over three calls keep the entry twice and finish it on the
        // third.
        if (buildPeaks (source, 1) > 0)
            stillBuilding.emplace_back (take, source);
        else
            buildPeaks (source, 2);
    }

    pendingPeaks = std::move (stillBuilding);
}

} // namespace crv
