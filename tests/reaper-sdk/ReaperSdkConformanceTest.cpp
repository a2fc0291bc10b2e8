// The plug-in declares REAPER's handles, function pointer types and host interface itself. This
// test compiles those declarations next to REAPER's published SDK headers and proves they agree:
// a wrong return type compiles and links anyway and only misbehaves inside REAPER.
#include "ReaperApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// The list is expanded once below, with CRV_SAME_TYPE as X. A name added here also needs its
// REAPERAPI_WANT_ define: REAPERAPI_MINIMAL limits the SDK header to the functions asked for, so
// without the define there is no global of that name to compare with and the build stops.
#define CRV_REAPER_FUNCTIONS(X)                                                                        \
    X (CountSelectedMediaItems) X (EnumProjects) X (GetSelectedMediaItem) X (GetActiveTake)          \
    X (TakeIsMIDI) X (GetMediaItemInfo_Value) X (GetMediaItemTakeInfo_Value)                          \
    X (GetMediaItemTake_Source) X (GetMediaSourceFileName) X (GetMediaSourceParent)                   \
    X (GetMediaSourceNumChannels) X (GetMediaSourceSampleRate) X (GetTakeNumStretchMarkers)           \
    X (CountTakeEnvelopes) X (TakeFX_GetCount) X (GetMediaItem_Track) X (GetTrackName)                \
    X (GetMediaTrackInfo_Value) X (GetTakeName) X (CreateTakeAudioAccessor)                           \
    X (GetAudioAccessorSamples) X (DestroyAudioAccessor) X (GetThemeColor) X (ColorFromNative)        \
    X (SelectAllMediaItems) X (SetMediaItemSelected) X (SetEditCurPos2) X (Main_OnCommand)            \
    X (GetSet_LoopTimeRange2) X (GetProjectPathEx) X (Undo_BeginBlock2) X (Undo_EndBlock2)            \
    X (UpdateArrange) X (PCM_Source_CreateFromFile) X (SetMediaItemTake_Source)                       \
    X (SetMediaItemTakeInfo_Value) X (SetMediaItemInfo_Value) X (UpdateItemInProject)                 \
    X (PCM_Source_Destroy) X (PCM_Source_BuildPeaks) X (ValidatePtr2)

#define REAPERAPI_MINIMAL
#define REAPERAPI_WANT_CountSelectedMediaItems
#define REAPERAPI_WANT_EnumProjects
#define REAPERAPI_WANT_GetSelectedMediaItem
#define REAPERAPI_WANT_GetActiveTake
#define REAPERAPI_WANT_TakeIsMIDI
#define REAPERAPI_WANT_GetMediaItemInfo_Value
#define REAPERAPI_WANT_GetMediaItemTakeInfo_Value
#define REAPERAPI_WANT_GetMediaItemTake_Source
#define REAPERAPI_WANT_GetMediaSourceFileName
#define REAPERAPI_WANT_GetMediaSourceParent
#define REAPERAPI_WANT_GetMediaSourceNumChannels
#define REAPERAPI_WANT_GetMediaSourceSampleRate
#define REAPERAPI_WANT_GetTakeNumStretchMarkers
#define REAPERAPI_WANT_CountTakeEnvelopes
#define REAPERAPI_WANT_TakeFX_GetCount
#define REAPERAPI_WANT_GetMediaItem_Track
#define REAPERAPI_WANT_GetTrackName
#define REAPERAPI_WANT_GetMediaTrackInfo_Value
#define REAPERAPI_WANT_GetTakeName
#define REAPERAPI_WANT_CreateTakeAudioAccessor
#define REAPERAPI_WANT_GetAudioAccessorSamples
#define REAPERAPI_WANT_DestroyAudioAccessor
#define REAPERAPI_WANT_GetThemeColor
#define REAPERAPI_WANT_ColorFromNative
#define REAPERAPI_WANT_SelectAllMediaItems
#define REAPERAPI_WANT_SetMediaItemSelected
#define REAPERAPI_WANT_SetEditCurPos2
#define REAPERAPI_WANT_Main_OnCommand
#define REAPERAPI_WANT_GetSet_LoopTimeRange2
#define REAPERAPI_WANT_GetProjectPathEx
#define REAPERAPI_WANT_Undo_BeginBlock2
#define REAPERAPI_WANT_Undo_EndBlock2
#define REAPERAPI_WANT_UpdateArrange
#define REAPERAPI_WANT_PCM_Source_CreateFromFile
#define REAPERAPI_WANT_SetMediaItemTake_Source
#define REAPERAPI_WANT_SetMediaItemTakeInfo_Value
#define REAPERAPI_WANT_SetMediaItemInfo_Value
#define REAPERAPI_WANT_UpdateItemInProject
#define REAPERAPI_WANT_PCM_Source_Destroy
#define REAPERAPI_WANT_PCM_Source_BuildPeaks
#define REAPERAPI_WANT_ValidatePtr2
#include "sdk/reaper_plugin.h"
#include "sdk/reaper_plugin_functions.h"

using namespace Steinberg;
#include "sdk/reaper_vst3_interfaces.h"

// The SDK's Linux layer defines these as macros.
#undef min
#undef max

// Compares the plug-in's type with the type of the SDK's global function pointer. decltype does
// not evaluate its operand, so the pointer needs no value here. is_same_v is exact: a differing
// return type, parameter type or const is enough to fail, and #name puts the function's name in
// the message.
#define CRV_SAME_TYPE(name)                                                                        \
    static_assert (std::is_same_v<crv::reaper::api::name, decltype (::name)>,                       \
                   #name " is declared differently from REAPER's SDK");
// Checked while compiling, so a mismatch stops the build before a test can run. No semicolon
// follows, because the macro brings its own.
CRV_REAPER_FUNCTIONS (CRV_SAME_TYPE)

namespace
{
    /** Records which of its methods was reached. */
    struct Calls
    {
        // One text per call, in call order. Names and numbers passed in become part of the text,
        // so an argument that arrives changed shows up as well as a wrong method.
        std::vector<std::string> log;
    };

    /** An implementation of the SDK's interface, to be called through the plug-in's declaration. */
    class SdkSide : public ::IReaperHostApplication
    {
    public:
        // Only a reference is kept, so the Calls object must outlive this one. The test declares
        // it first for that reason.
        explicit SdkSide (Calls& c) : calls (c) {}
        virtual ~SdkSide() = default;
        tresult PLUGIN_API queryInterface (const TUID, void** obj) override { calls.log.push_back ("query"); *obj = nullptr; return kNoInterface; }
        // The counts are fixed answers. The object lives on the test's stack, and release() only
        // logs, it deletes nothing.
        uint32 PLUGIN_API addRef() override { calls.log.push_back ("addRef"); return 2; }
        uint32 PLUGIN_API release() override { calls.log.push_back ("release"); return 1; }
        // Builds a std::string from the name, so the name must not be null.
        void* PLUGIN_API getReaperApi (CStringA name) override { calls.log.push_back (std::string ("api ") + name); return nullptr; }
        void* PLUGIN_API getReaperParent (uint32 kind) override { calls.log.push_back ("parent " + std::to_string (kind)); return nullptr; }
        // Only the call number is logged; the three pointers are ignored.
        void* PLUGIN_API reaperExtended (uint32 call, void*, void*, void*) override { calls.log.push_back ("extended " + std::to_string (call)); return nullptr; }
        Calls& calls;
    };

    /** The plug-in's declaration implemented, to be called through the SDK's. */
    class OwnSide : public crv::reaper::IReaperHostApplication
    {
    public:
        // Logs the same texts as SdkSide, word for word, so one list of expected calls serves both
        // directions.
        explicit OwnSide (Calls& c) : calls (c) {}
        virtual ~OwnSide() = default;
        tresult PLUGIN_API queryInterface (const TUID, void** obj) override { calls.log.push_back ("query"); *obj = nullptr; return kNoInterface; }
        uint32 PLUGIN_API addRef() override { calls.log.push_back ("addRef"); return 2; }
        uint32 PLUGIN_API release() override { calls.log.push_back ("release"); return 1; }
        void* PLUGIN_API getReaperApi (CStringA name) override { calls.log.push_back (std::string ("api ") + name); return nullptr; }
        void* PLUGIN_API getReaperParent (uint32 kind) override { calls.log.push_back ("parent " + std::to_string (kind)); return nullptr; }
        void* PLUGIN_API reaperExtended (uint32 call, void*, void*, void*) override { calls.log.push_back ("extended " + std::to_string (call)); return nullptr; }
        Calls& calls;
    };

    // Calls each method of the interface once. As a template it is compiled separately for each
    // declaration, so the position of each call in the vtable comes from the declaration under
    // test and not from the object behind it.
    template <typename Interface>
    void callEveryMethod (Interface& host)
    {
        void* obj = nullptr;
        // Both implementations write through the out pointer without checking it, so a real
        // address has to be passed.
        host.queryInterface (FUnknown_iid, &obj);
        host.addRef();
        host.release();
        host.getReaperApi ("GetTakeName");
        // 3 and 7 are only there to come back in the log.
        host.getReaperParent (3);
        host.reaperExtended (7, nullptr, nullptr, nullptr);
    }

    /** The pointer as the other side receives it: through a void* (queryInterface's out value). */
    template <typename To, typename From>
    To* acrossTheBoundary (From* object)
    {
        // The volatile pointer hides the object's real class from the optimiser. Without it the
        // compiler could resolve the calls directly and skip the vtable whose order is being
        // tested.
        void* volatile passed = object;
        // A cast from void* adjusts no address, so the pointer must already point at the interface
        // part of the object. The callers cast to the interface first to make sure of that.
        return static_cast<To*> (passed);
    }

    // Has to follow the order and arguments in callEveryMethod and the texts logged by SdkSide and
    // OwnSide; a change to one needs a change here.
    const std::vector<std::string> expectedCalls { "query", "addRef", "release", "api GetTakeName", "parent 3", "extended 7" };
}

TEST (ReaperSdkConformance, InterfaceIdMatchesTheSdkOnThisPlatform)
{
    // TUID is an array, so == would compare addresses; memcmp compares the contents.
    EXPECT_EQ (std::memcmp (crv::reaper::hostApplicationIID, IReaperHostApplication_iid, sizeof (TUID)), 0);

    // The two layouts the IID can have; the VST3 headers pick the one REAPER uses here.
    const unsigned char com[] { 0x36, 0x5E, 0x65, 0x79, 0xEE, 0x77, 0x67, 0x42, 0xA5, 0x73, 0xFE, 0xF7, 0x49, 0x12, 0xC2, 0x7C };
    const unsigned char plain[] { 0x79, 0x65, 0x5E, 0x36, 0x77, 0xEE, 0x42, 0x67, 0xA5, 0x73, 0xFE, 0xF7, 0x49, 0x12, 0xC2, 0x7C };
   #if COM_COMPATIBLE
    EXPECT_EQ (std::memcmp (crv::reaper::hostApplicationIID, com, 16), 0);
   #else
    EXPECT_EQ (std::memcmp (crv::reaper::hostApplicationIID, plain, 16), 0);
    // Shows that the two layouts really differ, so the check before it cannot pass for both.
    EXPECT_NE (std::memcmp (crv::reaper::hostApplicationIID, com, 16), 0);
   #endif
}

// Puts an implementation of one declaration behind a pointer to the other, in both directions. If
// addRef and release were swapped in one of them, the log would read "query", "release", "addRef"
// and the comparison would fail.
TEST (ReaperSdkConformance, MethodsSitInTheSdksOrderBothWays)
{
    // The same object is viewed as both types, so neither declaration may add data the other
    // lacks.
    static_assert (sizeof (crv::reaper::IReaperHostApplication) == sizeof (::IReaperHostApplication));

    Calls throughOwn;
    SdkSide sdkObject (throughOwn);
    // The inner cast picks the interface part of the object, and its address is what crosses as
    // void*, just as a host hands it over.
    callEveryMethod (*acrossTheBoundary<crv::reaper::IReaperHostApplication> (static_cast<::IReaperHostApplication*> (&sdkObject)));
    EXPECT_EQ (throughOwn.log, expectedCalls);

    // A separate log, so the calls of the first direction do not mix with these.
    Calls throughSdk;
    OwnSide ownObject (throughSdk);
    callEveryMethod (*acrossTheBoundary<::IReaperHostApplication> (static_cast<crv::reaper::IReaperHostApplication*> (&ownObject)));
    EXPECT_EQ (throughSdk.log, expectedCalls);
}
