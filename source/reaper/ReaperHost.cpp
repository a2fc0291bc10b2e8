/*
 * Reaches REAPER through a single interface pointer, taken from the VST3 host context and held
 * until destruction. Functions are looked up by name at each use, so that pointer is the only
 * state. The calls that move the cursor, playback or selection do nothing unless the plug-in's
 * project is in front, but throw when a function they need is missing.
 */
#include "ReaperHost.h"
#include "ReaperCalls.h"

namespace crv
{

ReaperHost::~ReaperHost()
{
    if (api != nullptr)
        api->release();
}

void ReaperHost::bind (Steinberg::FUnknown* hostContext)
{
    if (hostContext == nullptr || api != nullptr)
        return;

    void* obtained = nullptr;
    // The query hands over a counted reference, kept as it is and balanced by the one release in
    // the destructor.
    if (hostContext->queryInterface (reaper::hostApplicationIID, &obtained) == Steinberg::kResultOk && obtained != nullptr)
        api = static_cast<reaper::IReaperHostApplication*> (obtained);
}

ReaProject* ReaperHost::project() const noexcept
{
    return api != nullptr ? static_cast<ReaProject*> (api->getReaperParent (reaper::parentProject)) : nullptr;
}

bool ReaperHost::isAvailable() const noexcept
{
    // One look-up serves as the probe that the interface really answers with functions.
    if (api == nullptr || api->getReaperApi ("CountSelectedMediaItems") == nullptr)
        return false;

    auto* own = project();
    if (own == nullptr)
        return false;

    // Index -1 asks for the active project tab. The soft look-up returns null instead of throwing,
    // which would end the process in a noexcept method.
    auto enumProjects = CRV_REAPER_SOFT_FUNCTION (*this, EnumProjects);
    return enumProjects != nullptr && enumProjects (-1, nullptr, 0) == own;
}

void* ReaperHost::apiFunction (const char* name) const
{
    void* found = api != nullptr ? api->getReaperApi (name) : nullptr;
    if (found == nullptr)
        throw reaper::Failure ((juce::String ("Host API unavailable: ") + name).toStdString());
    return found;
}

juce::Colour ReaperHost::themeColour (const char* key, juce::Colour fallback) const
{
    auto getThemeColor = CRV_REAPER_SOFT_FUNCTION (*this, GetThemeColor);
    auto colorFromNative = CRV_REAPER_SOFT_FUNCTION (*this, ColorFromNative);
    if (getThemeColor == nullptr || colorFromNative == nullptr || key == nullptr)
        return fallback;

    const int native = getThemeColor (key, 0);
    if (native == -1)
        return fallback;

    int r = 0, g = 0, b = 0;
    colorFromNative (native, &r, &g, &b);
    // Clamped before narrowing: 300 becomes 255, where a bare cast would wrap to 44.
    auto component = [] (int v) { return (juce::uint8) juce::jlimit (0, 255, v); };
    return juce::Colour (component (r), component (g), component (b));
}

//==============================================================================
void ReaperHost::locate (double seconds, MediaItem* item, bool addToSelection)
{
    if (! isAvailable())
        return;

    auto* proj = project();

    // A handle REAPER no longer knows must not reach it.
    if (item != nullptr)
        if (auto validate = CRV_REAPER_SOFT_FUNCTION (*this, ValidatePtr2); validate == nullptr || ! validate (proj, item, "MediaItem*"))
            item = nullptr;

    if (item != nullptr)
    {
        if (! addToSelection)
            CRV_REAPER_FUNCTION (*this, SelectAllMediaItems) (proj, false);
        CRV_REAPER_FUNCTION (*this, SetMediaItemSelected) (item, true);
    }

    // The two flags scroll the view to the cursor but leave running playback where it is.
    CRV_REAPER_FUNCTION (*this, SetEditCurPos2) (proj, seconds, true, false);
}

void ReaperHost::togglePlayback()
{
    if (isAvailable())
        CRV_REAPER_FUNCTION (*this, Main_OnCommand) (reaper::actionTransportPlayStop, 0);
}

void ReaperHost::setTimeSelection (double start, double end)
{
    // Sets the time selection rather than the loop points, without seeking; REAPER gets pointers
    // to this call's own copies of start and end.
    if (isAvailable())
        CRV_REAPER_FUNCTION (*this, GetSet_LoopTimeRange2) (project(), true, false, &start, &end, false);
}

//==============================================================================

} // namespace crv
