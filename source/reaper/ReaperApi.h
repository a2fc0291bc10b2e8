#pragma once

// The parts of REAPER's extension interface the plug-in calls, declared here so that the plug-in
// builds without REAPER's SDK. The handle types are opaque and live at global scope under
// REAPER's own names, so the function pointer types below are the very types REAPER declares
// (tests/reaper/ReaperSdkConformanceTest.cpp compares them when the SDK is at hand).

#include <pluginterfaces/base/funknown.h>

class ReaProject;
class MediaTrack;
class MediaItem;
class MediaItem_Take;
class PCM_source;
class AudioAccessor;

namespace crv::reaper
{

/** REAPER's host-application interface, reached through the VST3 host context. Declared at
    namespace scope: GCC miscompiles calls through interfaces declared in anonymous namespaces. */
class IReaperHostApplication : public Steinberg::FUnknown
{
public:
    /** A REAPER API function by name, or null. */
    virtual void* PLUGIN_API getReaperApi (Steinberg::CStringA name) = 0;
    /** The plug-in's parent object: 1 track, 2 take, 3 project, 4 fx dsp, 5 track channel. */
    virtual void* PLUGIN_API getReaperParent (Steinberg::uint32 kind) = 0;
    /** Not used; declared because it is part of the interface's layout. */
    virtual void* PLUGIN_API reaperExtended (Steinberg::uint32 call, void* parm1, void* parm2, void* parm3) = 0;
};

/** {79655E36-77EE-4267-A573-FEF74912C27C}, laid out in memory the way the VST3 SDK lays out
    every interface ID on this platform (COM order on Windows). */
inline const Steinberg::TUID hostApplicationIID = INLINE_UID (0x79655E36, 0x77EE4267, 0xA573FEF7, 0x4912C27C);

constexpr Steinberg::uint32 parentProject = 3;
constexpr int actionTransportPlayStop = 40044;

/** Function pointer types of the REAPER functions the plug-in calls, named after them. */
namespace api
{
    using CountSelectedMediaItems = int (*) (ReaProject*);
    using EnumProjects = ReaProject* (*) (int, char*, int);
    using GetSelectedMediaItem = MediaItem* (*) (ReaProject*, int);
    using GetActiveTake = MediaItem_Take* (*) (MediaItem*);
    using TakeIsMIDI = bool (*) (MediaItem_Take*);
    using GetMediaItemInfo_Value = double (*) (MediaItem*, const char*);
    using GetMediaItemTakeInfo_Value = double (*) (MediaItem_Take*, const char*);
    using GetMediaItemTake_Source = PCM_source* (*) (MediaItem_Take*);
    using GetMediaSourceFileName = void (*) (PCM_source*, char*, int);
    using GetMediaSourceParent = PCM_source* (*) (PCM_source*);
    using GetMediaSourceNumChannels = int (*) (PCM_source*);
    using GetMediaSourceSampleRate = int (*) (PCM_source*);   // int in REAPER, not double
    using GetTakeNumStretchMarkers = int (*) (MediaItem_Take*);
    using CountTakeEnvelopes = int (*) (MediaItem_Take*);
    using TakeFX_GetCount = int (*) (MediaItem_Take*);
    using GetMediaItem_Track = MediaTrack* (*) (MediaItem*);
    using GetTrackName = bool (*) (MediaTrack*, char*, int);
    using GetMediaTrackInfo_Value = double (*) (MediaTrack*, const char*);
    using GetTakeName = const char* (*) (MediaItem_Take*);
    using CreateTakeAudioAccessor = AudioAccessor* (*) (MediaItem_Take*);
    using GetAudioAccessorSamples = int (*) (AudioAccessor*, int, int, double, int, double*);
    using DestroyAudioAccessor = void (*) (AudioAccessor*);
    using GetThemeColor = int (*) (const char*, int);
    using ColorFromNative = void (*) (int, int*, int*, int*);
    using SelectAllMediaItems = void (*) (ReaProject*, bool);
    using SetMediaItemSelected = void (*) (MediaItem*, bool);
    using SetEditCurPos2 = void (*) (ReaProject*, double, bool, bool);
    using Main_OnCommand = void (*) (int, int);
    using GetSet_LoopTimeRange2 = void (*) (ReaProject*, bool, bool, double*, double*, bool);
    using GetProjectPathEx = void (*) (ReaProject*, char*, int);
    using Undo_BeginBlock2 = void (*) (ReaProject*);
    using Undo_EndBlock2 = void (*) (ReaProject*, const char*, int);
    using UpdateArrange = void (*)();
    using PCM_Source_CreateFromFile = PCM_source* (*) (const char*);
    using SetMediaItemTake_Source = bool (*) (MediaItem_Take*, PCM_source*);
    using SetMediaItemTakeInfo_Value = bool (*) (MediaItem_Take*, const char*, double);
    using SetMediaItemInfo_Value = bool (*) (MediaItem*, const char*, double);
    using UpdateItemInProject = void (*) (MediaItem*);
    using PCM_Source_Destroy = void (*) (PCM_source*);
    using PCM_Source_BuildPeaks = int (*) (PCM_source*, int);
    using ValidatePtr2 = bool (*) (ReaProject*, void*, const char*);
} // namespace api

} // namespace crv::reaper
