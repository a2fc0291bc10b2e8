/*
 * Swaps the file a REAPER take plays and afterwards drives peak building for the new source. A
 * swap queues its source in pendingPeaks when the first BuildPeaks call reports work, and
 * buildPendingPeaks later advances each queued source by one step per call. The queue holds bare
 * pointers it does not own, so an entry goes before its source is destroyed here, and is checked
 * against the host before use.
 */
#include "TakeSources.h"
#include "ReaperCalls.h"

#include <algorithm>

namespace crv
{

using namespace reaper;

// The names must match the CRV_REAPER_FUNCTION lookups in replaceTakeSource. PCM_Source_BuildPeaks
// stays out because a swap works without it.
void TakeSources::requireSwapFunctions() const
{
    for (auto* name : { "PCM_Source_CreateFromFile", "GetMediaItemInfo_Value", "GetMediaItemTakeInfo_Value",
                        "SetMediaItemTake_Source", "SetMediaItemTakeInfo_Value", "SetMediaItemInfo_Value",
                        "UpdateItemInProject", "GetMediaItemTake_Source", "PCM_Source_Destroy" })
        host.apiFunction (name);
}

void TakeSources::replaceTakeSource (CapturedItem& item, const juce::String& path, double startOffset)
{
    // Everything is resolved first: a function missing half-way would leave a half-made swap.
    auto createSource = CRV_REAPER_FUNCTION (host, PCM_Source_CreateFromFile);
    auto itemValue = CRV_REAPER_FUNCTION (host, GetMediaItemInfo_Value);
    auto takeValue = CRV_REAPER_FUNCTION (host, GetMediaItemTakeInfo_Value);
    auto setSource = CRV_REAPER_FUNCTION (host, SetMediaItemTake_Source);
    auto setTakeValue = CRV_REAPER_FUNCTION (host, SetMediaItemTakeInfo_Value);
    auto setItemValue = CRV_REAPER_FUNCTION (host, SetMediaItemInfo_Value);
    auto updateItem = CRV_REAPER_FUNCTION (host, UpdateItemInProject);
    auto takeSource = CRV_REAPER_FUNCTION (host, GetMediaItemTake_Source);
    auto destroySource = CRV_REAPER_FUNCTION (host, PCM_Source_Destroy);

    auto* source = createSource (path.toRawUTF8());
    if (source == nullptr)
        fail ("Could not open replacement source.");

    // REAPER leaves the source it replaces to us, and a source it refuses too.
    auto* replaced = takeSource (item.take);

    const auto itemColour = itemValue (item.item, "I_CUSTOMCOLOR");
    const auto itemSelected = itemValue (item.item, "B_UISEL");
    const auto takeColour = takeValue (item.take, "I_CUSTOMCOLOR");

    if (! setSource (item.take, source))
    {
        destroySource (source);
        fail ("Host rejected replacement source.");
    }

    setTakeValue (item.take, "D_STARTOFFS", startOffset);
    setTakeValue (item.take, "I_CUSTOMCOLOR", takeColour);
    setItemValue (item.item, "I_CUSTOMCOLOR", itemColour);
    setItemValue (item.item, "B_UISEL", itemSelected);
    updateItem (item.item);

    if (replaced != nullptr && replaced != source)
    {
        // Forget first, destroy second: if a take is swapped twice quickly, the first replacement
        // may still be queued, and the next tick would use a freed pointer.
        forgetPeaks (replaced);
        destroySource (replaced);
    }

    if (auto buildPeaks = CRV_REAPER_SOFT_FUNCTION (host, PCM_Source_BuildPeaks); buildPeaks != nullptr && buildPeaks (source, 0) >= 1)
        pendingPeaks.emplace_back (item.take, source);
}

void TakeSources::forgetPeaks (PCM_source* source) noexcept
{
    pendingPeaks.erase (std::remove_if (pendingPeaks.begin(), pendingPeaks.end(),
                                        [source] (const auto& entry) { return entry.second == source; }),
                        pendingPeaks.end());
}

void TakeSources::buildPendingPeaks()
{
    // Returning here keeps the queue for a later tick, whereas an entry that fails the checks in
    // the loop is dropped.
    if (! host.isBound())
        return;
    auto buildPeaks = CRV_REAPER_SOFT_FUNCTION (host, PCM_Source_BuildPeaks);
    if (buildPeaks == nullptr)
        return;

    auto validate = CRV_REAPER_SOFT_FUNCTION (host, ValidatePtr2);
    auto takeSource = CRV_REAPER_SOFT_FUNCTION (host, GetMediaItemTake_Source);

    std::vector<std::pair<MediaItem_Take*, PCM_source*>> stillBuilding;

    for (auto [take, source] : pendingPeaks)
    {
        // The order matters: the take is validated before it is asked for its source. The queued
        // source is only compared, not used, until the take is known to play it still.
        if (validate == nullptr || takeSource == nullptr || ! host.isAvailable()
            || ! validate (host.project(), take, "MediaItem_Take*") || takeSource (take) != source)
            continue;

        // A result of 40 keeps the entry for the next tick; 0 leads to the closing call with mode
        // 2, and the entry leaves the queue.
        if (buildPeaks (source, 1) > 0)
            stillBuilding.emplace_back (take, source);
        else
            buildPeaks (source, 2);
    }

    pendingPeaks = std::move (stillBuilding);
}

} // namespace crv
