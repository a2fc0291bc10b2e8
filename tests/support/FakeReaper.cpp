/*
 * Simulates REAPER for tests: free functions with the API's signatures act on the projects,
 * tracks, items, takes and sources held by the current FakeReaper. The constructor enters these
 * functions in a table, and a plug-in fetches them by name through HostApplication, whose
 * getReaperApi calls lookUp. Handles are the objects' own addresses cast to REAPER's opaque types,
 * so destroying a source or deleting an item only marks or unlists it, and its address stays
 * comparable. A FakeReaper must exist before the API functions run, because they reach their
 * shared state through current().
 */
#include "FakeReaper.h"

#include <cstring>

namespace crv::test
{

namespace
{
    // Set by the constructor and cleared by the destructor; the API functions are plain functions
    // without an object argument, so this is their way to the fake.
    FakeReaper* instance = nullptr;

    using P = FakeReaper::Project;
    using I = FakeReaper::Item;
    using T = FakeReaper::Take;
    using S = FakeReaper::Source;
    using Tr = FakeReaper::Track;

    FakeReaper& fake() { return FakeReaper::current(); }
    /** As in REAPER, a null project means the active one. */
    P* asProject (ReaProject* p) { return p != nullptr ? reinterpret_cast<P*> (p) : fake().active; }
    I* asItem (MediaItem* i) { return reinterpret_cast<I*> (i); }
    T* asTake (MediaItem_Take* t) { return reinterpret_cast<T*> (t); }
    /** A source the plug-in hands to REAPER; one it already destroyed is noted as misuse. */
    S* asSource (PCM_source* s)
    {
        auto* source = reinterpret_cast<S*> (s);
        // The flag can still be read after destruction because allSources keeps the object. The
        // use is counted and the pointer returned all the same, so a test sees the misuse in
        // destroyedSourceUses.
        if (source != nullptr && source->destroyed)
            ++fake().destroyedSourceUses;
        return source;
    }
    Tr* asTrack (MediaTrack* t) { return reinterpret_cast<Tr*> (t); }

    // A key that was never set reads as 0.0, and find does not add it to the map as operator[]
    // would.
    double valueOf (const std::map<std::string, double>& values, const char* key)
    {
        auto found = values.find (key);
        return found != values.end() ? found->second : 0.0;
    }

    // Cuts text that does not fit: "Drums" into a buffer of 4 gives "Dru" and the terminator. The
    // cut is by bytes, so it can fall inside a multi-byte UTF-8 character.
    void copyOut (const juce::String& text, char* buffer, int size)
    {
        if (buffer == nullptr || size <= 0)
            return;
        const auto* utf8 = text.toRawUTF8();
        std::strncpy (buffer, utf8, (size_t) size - 1);
        // strncpy writes no terminator when the text fills the space it was given, so the last
        // byte is set here in every case.
        buffer[size - 1] = 0;
    }

    // Holds the take and not its source, so a read made after a source swap goes to the new
    // source.
    struct Accessor
    {
        T* take;
    };

    //==============================================================================
    // REAPER API functions, with REAPER's signatures.
    int CountSelectedMediaItems (ReaProject* p) { return (int) fake().selectedItems (*asProject (p)).size(); }

    // Only index -1, the active project, is answered; other indexes give null. The name buffer is
    // emptied either way.
    ReaProject* EnumProjects (int index, char* name, int size)
    {
        copyOut ({}, name, size);
        return index == -1 ? handle<ReaProject> (fake().active) : nullptr;
    }

    // The selection is gathered anew on each call, so an index counts within the selection of that
    // moment. Deselecting item 0 makes the former item 1 the new item 0; a caller that changes the
    // selection should collect its handles first.
    MediaItem* GetSelectedMediaItem (ReaProject* p, int index)
    {
        const auto selected = fake().selectedItems (*asProject (p));
        return index >= 0 && index < (int) selected.size() ? handle<MediaItem> (selected[(size_t) index]) : nullptr;
    }

    MediaItem_Take* GetActiveTake (MediaItem* item) { return handle<MediaItem_Take> (asItem (item)->activeTake); }
    bool TakeIsMIDI (MediaItem_Take* take) { return asTake (take)->midi; }
    double GetMediaItemInfo_Value (MediaItem* item, const char* key) { return valueOf (asItem (item)->values, key); }
    double GetMediaItemTakeInfo_Value (MediaItem_Take* take, const char* key) { return valueOf (asTake (take)->values, key); }
    PCM_source* GetMediaItemTake_Source (MediaItem_Take* take) { return handle<PCM_source> (asTake (take)->source); }

    void GetMediaSourceFileName (PCM_source* source, char* buffer, int size)
    {
        // A null source gives an empty name; asSource is reached only for a real pointer, which
        // also counts a destroyed one.
        copyOut (source != nullptr ? asSource (source)->path : juce::String(), buffer, size);
    }

    PCM_source* GetMediaSourceParent (PCM_source* source) { return handle<PCM_source> (asSource (source)->parent); }
    int GetMediaSourceNumChannels (PCM_source* source) { return asSource (source)->channels; }
    int GetMediaSourceSampleRate (PCM_source* source) { return asSource (source)->rate; }
    int GetTakeNumStretchMarkers (MediaItem_Take* take) { return asTake (take)->stretchMarkers; }
    int CountTakeEnvelopes (MediaItem_Take* take) { return asTake (take)->envelopes; }
    int TakeFX_GetCount (MediaItem_Take* take) { return asTake (take)->fx; }
    MediaTrack* GetMediaItem_Track (MediaItem* item) { return handle<MediaTrack> (asItem (item)->track); }

    bool GetTrackName (MediaTrack* track, char* buffer, int size)
    {
        copyOut (asTrack (track)->name, buffer, size);
        return true;
    }

    // The track number is worked out from the track's place in its project, starting at 1: the
    // first track answers 1.0, the third 3.0. Other keys come from the value map.
    double GetMediaTrackInfo_Value (MediaTrack* track, const char* key)
    {
        auto* t = asTrack (track);
        if (std::strcmp (key, "IP_TRACKNUMBER") == 0)
            for (size_t i = 0; i < t->project->tracks.size(); ++i)
                if (t->project->tracks[i].get() == t)
                    return (double) (i + 1);
        return valueOf (t->values, key);
    }

    const char* GetTakeName (MediaItem_Take* take)
    {
        auto* t = asTake (take);
        // The pointer leads into the take's own string, so it holds only while that name is
        // unchanged. nullName lets a test produce a take whose name comes back as null.
        return t->nullName ? nullptr : t->name.toRawUTF8();
    }

    AudioAccessor* CreateTakeAudioAccessor (MediaItem_Take* take)
    {
        // A refused creation returns before the counters move, so liveAccessors counts just the
        // accessors that DestroyAudioAccessor still has to release. It is back at 0 when each one
        // made has been destroyed.
        auto& f = fake();
        if (f.failAccessorCreation)
            return nullptr;
        ++f.liveAccessors;
        ++f.accessorsMade;
        return reinterpret_cast<AudioAccessor*> (new Accessor { asTake (take) });
    }

    void DestroyAudioAccessor (AudioAccessor* accessor)
    {
        --fake().liveAccessors;
        delete reinterpret_cast<Accessor*> (accessor);
    }

    /** The take's source from its start offset, at the source's own rate (the plug-in asks for
        that rate); 0 when the whole block lies outside the source. Like REAPER's, whose samples
        come "immediately pre-FX", it applies no take volume or pan and no item volume or fades:
        those come after the take's FX, and the take still applies them to a corrected file. */
    int GetAudioAccessorSamples (AudioAccessor* accessor, int rate, int channels, double start, int frames, double* out)
    {
        auto& f = fake();
        // accessorReads counts each call, including forced ones, while accessorCalls advances only
        // when an override is installed. An override set after five normal reads therefore still
        // sees call 0 first.
        ++f.accessorReads;
        if (f.accessorOverride)
        {
            const int forced = f.accessorOverride (f.accessorCalls++);
            // -100 lets the read go on; another value is returned at once and leaves the out
            // buffer untouched.
            if (forced != -100)
                return forced;
        }

        auto* take = reinterpret_cast<Accessor*> (accessor)->take;
        auto* source = take->source;
        // No resampling or channel mapping is done: a request at another rate or channel count
        // than the source's gets 0, just like a source without a reader.
        if (source == nullptr || source->reader == nullptr || rate != source->rate || channels != source->channels)
            return 0;

        // Start is in seconds from the take's beginning, so the take's offset is added before
        // converting to frames: start 0.5 and offset 0.25 at 48000 give frame 36000. Rounding
        // keeps a product that falls just short of a whole number from landing one frame early.
        const auto first = (juce::int64) std::llround ((start + valueOf (take->values, "D_STARTOFFS")) * rate);
        const auto length = source->reader->lengthInSamples;
        // Only a block wholly outside the source is refused. One that straddles an end is read
        // with silence for the missing part: from frame 47900 of 48000, a block of 512 has 100
        // real frames and 412 silent ones.
        if (first >= length || first + frames <= 0)
            return 0;

        juce::AudioBuffer<float> block (channels, frames);
        block.clear();
        source->reader->read (&block, 0, frames, first, true, channels > 1);
        // The output is interleaved, frame by frame: in stereo, channel 1 of frame 2 goes to
        // out[5].
        for (int j = 0; j < frames; ++j)
            for (int c = 0; c < channels; ++c)
                out[j * channels + c] = block.getSample (c, j);
        return 1;
    }

    // The key is noted before it is looked up, so keys without a colour appear in themeKeysAsked
    // too. Those answer -1.
    int GetThemeColor (const char* key, int)
    {
        fake().noteThemeKey (key);
        auto found = fake().themeColours.find (key);
        return found != fake().themeColours.end() ? found->second : -1;
    }

    // Red sits in the lowest byte: 0x00112233 splits into r 0x33, g 0x22 and b 0x11.
    void ColorFromNative (int colour, int* r, int* g, int* b)
    {
        *r = colour & 0xff;
        *g = (colour >> 8) & 0xff;
        *b = (colour >> 16) & 0xff;
    }

    void SelectAllMediaItems (ReaProject* p, bool selected)
    {
        for (auto* item : asProject (p)->items)
            item->values["B_UISEL"] = selected ? 1.0 : 0.0;
    }

    void SetMediaItemSelected (MediaItem* item, bool selected) { asItem (item)->values["B_UISEL"] = selected ? 1.0 : 0.0; }
    void SetEditCurPos2 (ReaProject* p, double time, bool, bool) { asProject (p)->editCursor = time; }

    // The one command handled flips the playing flag, so sending it twice restores the former
    // state; other commands are ignored.
    void Main_OnCommand (int command, int)
    {
        if (command == 40044)
            fake().playing = ! fake().playing;
    }

    // Only a set call for the time selection has an effect. Calls that get, or that address the
    // loop range, leave both the project and the two doubles as they were.
    void GetSet_LoopTimeRange2 (ReaProject* p, bool isSet, bool isLoop, double* start, double* end, bool)
    {
        auto* project = asProject (p);
        if (isSet && ! isLoop)
        {
            project->selectionStart = *start;
            project->selectionEnd = *end;
        }
    }

    void GetProjectPathEx (ReaProject* p, char* buffer, int size)
    {
        auto* project = asProject (p);
        // With neither a project given nor one active, the path comes back empty.
        copyOut (project != nullptr ? project->mediaFolder : juce::String(), buffer, size);
    }

    // Snapshots the active take of each item in the project, leaving out items that have none.
    // Undo_BeginBlock2 stores the result, and undo later compares it with the takes' state then.
    std::vector<FakeReaper::TakeState> takeStates (P& project)
    {
        std::vector<FakeReaper::TakeState> states;
        for (auto* item : project.items)
            if (item->activeTake != nullptr)
                states.push_back ({ item->activeTake, fake().takeFile (*item->activeTake),
                                    valueOf (item->activeTake->values, "D_STARTOFFS") });
        return states;
    }

    void Undo_BeginBlock2 (ReaProject* p)
    {
        auto* project = asProject (p);
        // Only the outermost block takes the snapshot, so a nested begin cannot replace the
        // starting state with one that is already partly changed.
        if (project->openBlocks++ == 0)
            project->blockStart = takeStates (*project);
    }

    void Undo_EndBlock2 (ReaProject* p, const char* label, int)
    {
        auto* project = asProject (p);
        // A history entry is made when the depth returns to 0: begin, begin, end, end gives one
        // undo point, labelled by the last end. The depth is tested first so that an end without a
        // begin neither makes a point nor drives the depth below 0.
        if (project->openBlocks > 0 && --project->openBlocks == 0)
            project->undoHistory.push_back ({ juce::String::fromUTF8 (label), std::move (project->blockStart) });
    }

    void UpdateArrange() { ++fake().updateArrangeCalls; }

    // Fails with null when the test's acceptSource refuses the path or createSource finds no such
    // file. A source that is made counts as the caller's until it is put in a take or destroyed,
    // which is what leakedSources checks.
    PCM_source* PCM_Source_CreateFromFile (const char* path)
    {
        auto& f = fake();
        const auto name = juce::String::fromUTF8 (path);
        if (f.acceptSource && ! f.acceptSource (name))
            return nullptr;
        auto* source = f.createSource (name);
        if (source != nullptr)
            source->callerOwned = true;
        return handle<PCM_source> (source);
    }

    // The source must not be null. A veto by acceptSwap comes before anything is changed, so after
    // a failure the take keeps its old source and the new one still belongs to the caller.
    bool SetMediaItemTake_Source (MediaItem_Take* take, PCM_source* source)
    {
        auto& f = fake();
        auto* s = asSource (source);
        if (f.acceptSwap && ! f.acceptSwap (*asTake (take), *s))
            return false;
        // A new source comes in with REAPER's defaults: no custom colours, the item selected.
        // The old source is not destroyed: it is the caller's now.
        auto* t = asTake (take);
        if (t->source != nullptr)
            t->source->callerOwned = true;
        t->source = s;
        // Cleared after the old source was marked as the caller's: when the take is given the
        // source it already has, both are the same object and it must end up belonging to the
        // take.
        s->callerOwned = false;
        t->values["I_CUSTOMCOLOR"] = 0.0;
        t->item->values["I_CUSTOMCOLOR"] = 0.0;
        t->item->values["B_UISEL"] = 1.0;
        return true;
    }

    // Any key is accepted and stored, including one the take did not have before, and the call
    // reports success.
    bool SetMediaItemTakeInfo_Value (MediaItem_Take* take, const char* key, double value)
    {
        asTake (take)->values[key] = value;
        return true;
    }

    bool SetMediaItemInfo_Value (MediaItem* item, const char* key, double value)
    {
        asItem (item)->values[key] = value;
        return true;
    }

    void UpdateItemInProject (MediaItem*) {}

    void PCM_Source_Destroy (PCM_source* s)
    {
        // Destroying a source twice does no further work, but asSource has by then counted the
        // second call as misuse.
        auto* source = asSource (s);
        if (source == nullptr || source->destroyed)
            return;
        source->destroyed = true;
        source->callerOwned = false;
        source->reader.reset();   // the file is closed
    }

    // Mode 0 asks whether work is left, mode 1 does one step, and other modes finish. With the
    // default of 3 steps, mode 1 returns 1, 1 and then 0; finishing is recorded in finishedPeaks,
    // in order of the calls.
    int PCM_Source_BuildPeaks (PCM_source* s, int mode)
    {
        auto* source = asSource (s);
        switch (mode)
        {
            case 0: return source->peakStepsLeft > 0 ? 1 : 0;
            case 1: return --source->peakStepsLeft > 0 ? 1 : 0;
            default:
                source->peaksFinished = true;
                fake().finishedPeaks.push_back (source);
                return 0;
        }
    }

    bool ValidatePtr2 (ReaProject* p, void* pointer, const char* type)
    {
        auto& f = fake();
        auto* project = asProject (p);
        // A closed or unknown project validates nothing, even if the item itself still exists.
        if (! f.isLive (project))
            return false;

        // The pointer is only compared and never read, so a stale handle can be asked about.
        // Deleted items are no longer in this list and fail; a take passes only as the active take
        // of a listed item, and other type names are not recognised.
        for (auto* item : project->items)
        {
            if (std::strcmp (type, "MediaItem*") == 0 && pointer == item)
                return true;
            if (std::strcmp (type, "MediaItem_Take*") == 0 && pointer == item->activeTake)
                return true;
        }
        return false;
    }
}

//==============================================================================
struct FakeReaper::HostApplication : public reaper::IReaperHostApplication
{
    HostApplication (FakeReaper& r, Project& p) : owner (r), project (p) {}
    virtual ~HostApplication() = default;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::FUnknown_iid)
            || Steinberg::FUnknownPrivate::iidEqual (iid, reaper::hostApplicationIID))
        {
            // The caller receives a counted reference and has to release it; for an unknown
            // interface the count is untouched and obj becomes null.
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }

    Steinberg::uint32 PLUGIN_API addRef() override { return (Steinberg::uint32) ++references; }
    // Only counts and does not delete at 0, since hosts owns the object. A test can thus read the
    // count after the plug-in has let go: 1 means that only the host's own reference remains.
    Steinberg::uint32 PLUGIN_API release() override { return (Steinberg::uint32) --references; }

    void* PLUGIN_API getReaperApi (Steinberg::CStringA name) override { return owner.lookUp (name); }
    void* PLUGIN_API getReaperParent (Steinberg::uint32 kind) override
    {
        // A closed project is reported as null, so the plug-in loses its parent although the
        // Project object still exists.
        return kind == reaper::parentProject && project.open ? &project : nullptr;
    }
    void* PLUGIN_API reaperExtended (Steinberg::uint32, void*, void*, void*) override { return nullptr; }

    FakeReaper& owner;
    Project& project;
    std::atomic<int> references { 1 };   // the host's own
};

FakeReaper::FakeReaper()
{
    // createSource depends on these formats: without them no file would get a reader.
    formats.registerBasicFormats();
    instance = this;

// The static_cast makes the compiler reject a fake whose signature differs from the API type of
// that name, which the cast to void* alone would hide. A function missing from the list below is
// answered with null by lookUp.
#define CRV_FAKE_FUNCTION(name) functions[#name] = reinterpret_cast<void*> (static_cast<reaper::api::name> (&name));
    CRV_FAKE_FUNCTION (CountSelectedMediaItems)
    CRV_FAKE_FUNCTION (EnumProjects)
    CRV_FAKE_FUNCTION (GetSelectedMediaItem)
    CRV_FAKE_FUNCTION (GetActiveTake)
    CRV_FAKE_FUNCTION (TakeIsMIDI)
    CRV_FAKE_FUNCTION (GetMediaItemInfo_Value)
    CRV_FAKE_FUNCTION (GetMediaItemTakeInfo_Value)
    CRV_FAKE_FUNCTION (GetMediaItemTake_Source)
    CRV_FAKE_FUNCTION (GetMediaSourceFileName)
    CRV_FAKE_FUNCTION (GetMediaSourceParent)
    CRV_FAKE_FUNCTION (GetMediaSourceNumChannels)
    CRV_FAKE_FUNCTION (GetMediaSourceSampleRate)
    CRV_FAKE_FUNCTION (GetTakeNumStretchMarkers)
    CRV_FAKE_FUNCTION (CountTakeEnvelopes)
    CRV_FAKE_FUNCTION (TakeFX_GetCount)
    CRV_FAKE_FUNCTION (GetMediaItem_Track)
    CRV_FAKE_FUNCTION (GetTrackName)
    CRV_FAKE_FUNCTION (GetMediaTrackInfo_Value)
    CRV_FAKE_FUNCTION (GetTakeName)
    CRV_FAKE_FUNCTION (CreateTakeAudioAccessor)
    CRV_FAKE_FUNCTION (GetAudioAccessorSamples)
    CRV_FAKE_FUNCTION (DestroyAudioAccessor)
    CRV_FAKE_FUNCTION (GetThemeColor)
    CRV_FAKE_FUNCTION (ColorFromNative)
    CRV_FAKE_FUNCTION (SelectAllMediaItems)
    CRV_FAKE_FUNCTION (SetMediaItemSelected)
    CRV_FAKE_FUNCTION (SetEditCurPos2)
    CRV_FAKE_FUNCTION (Main_OnCommand)
    CRV_FAKE_FUNCTION (GetSet_LoopTimeRange2)
    CRV_FAKE_FUNCTION (GetProjectPathEx)
    CRV_FAKE_FUNCTION (Undo_BeginBlock2)
    CRV_FAKE_FUNCTION (Undo_EndBlock2)
    CRV_FAKE_FUNCTION (UpdateArrange)
    CRV_FAKE_FUNCTION (PCM_Source_CreateFromFile)
    CRV_FAKE_FUNCTION (SetMediaItemTake_Source)
    CRV_FAKE_FUNCTION (SetMediaItemTakeInfo_Value)
    CRV_FAKE_FUNCTION (SetMediaItemInfo_Value)
    CRV_FAKE_FUNCTION (UpdateItemInProject)
    CRV_FAKE_FUNCTION (PCM_Source_Destroy)
    CRV_FAKE_FUNCTION (PCM_Source_BuildPeaks)
    CRV_FAKE_FUNCTION (ValidatePtr2)
#undef CRV_FAKE_FUNCTION
}

FakeReaper::~FakeReaper()
{
    // The test matters when a newer fake has taken over: destroying the older one must not detach
    // the newer.
    if (instance == this)
        instance = nullptr;
}

FakeReaper& FakeReaper::current()
{
    jassert (instance != nullptr);
    return *instance;
}

FakeReaper::Project& FakeReaper::addProject (const juce::File& mediaFolder)
{
    // Held by pointer, so the returned reference stays good when the vector grows. The first
    // project added becomes the active one.
    projects.push_back (std::make_unique<Project>());
    auto& project = *projects.back();
    project.mediaFolder = mediaFolder.getFullPathName();
    if (active == nullptr)
        active = &project;
    return project;
}

void FakeReaper::closeProject (Project& project)
{
    // The object stays in projects, so isLive can still recognise its address and answer false. If
    // it was the active one, no project is active until a test chooses another.
    project.open = false;
    if (active == &project)
        active = nullptr;
}

FakeReaper::Track& FakeReaper::addTrack (Project& project, const juce::String& name)
{
    project.tracks.push_back (std::make_unique<Track>());
    auto& track = *project.tracks.back();
    track.project = &project;
    track.name = name;
    return track;
}

// Returns null unless path is absolute and names an existing file. A file that is not audio still
// gives a source, with a null reader and channels and rate at 0. The new source belongs to nobody
// at first; callers that hand it out set callerOwned.
FakeReaper::Source* FakeReaper::createSource (const juce::String& path)
{
    if (! juce::File::isAbsolutePath (path) || ! juce::File (path).existsAsFile())
        return nullptr;

    auto source = std::make_unique<Source>();
    source->path = path;
    source->reader.reset (formats.createReaderFor (juce::File (path)));
    if (source->reader != nullptr)
    {
        source->channels = (int) source->reader->numChannels;
        source->rate = (int) source->reader->sampleRate;
    }
    allSources.push_back (std::move (source));
    return allSources.back().get();
}

// The file must exist, as the assertion below requires. The item and its one take point at each
// other, and the item joins its track's project as the last in order.
FakeReaper::Item& FakeReaper::addItem (Track& track, const juce::File& file, double position, double length, double startOffset)
{
    auto* source = createSource (file.getFullPathName());
    jassert (source != nullptr);

    allItems.push_back (std::make_unique<Item>());
    auto& item = *allItems.back();
    allTakes.push_back (std::make_unique<Take>());
    auto& take = *allTakes.back();

    take.item = &item;
    take.source = source;
    take.name = file.getFileNameWithoutExtension();
    take.values["D_STARTOFFS"] = startOffset;

    // A negative length asks for the rest of the file: 96000 samples at 48000 with an offset of
    // 0.5 give 2.0 - 0.5 = 1.5 seconds. Without a reader the length is unknown and 1.0 is used.
    if (length < 0.0)
        length = source->reader != nullptr
                     ? (double) source->reader->lengthInSamples / source->reader->sampleRate - startOffset
                     : 1.0;

    item.track = &track;
    item.activeTake = &take;
    item.values["D_POSITION"] = position;
    item.values["D_LENGTH"] = length;
    item.values["B_UISEL"] = 1.0;
    track.project->items.push_back (&item);
    return item;
}

// Takes the item out of the project's list only; allItems and allTakes keep the objects, so old
// handles still compare but ValidatePtr2 turns them down.
void FakeReaper::deleteItem (Item& item)
{
    auto& items = item.track->project->items;
    items.erase (std::remove (items.begin(), items.end(), &item), items.end());
}

// Searches by address before reading open, so a null or unknown pointer gives false without being
// dereferenced.
bool FakeReaper::isLive (const Project* project) const
{
    for (auto& p : projects)
        if (p.get() == project)
            return p->open;
    return false;
}

FakeReaper::Project* FakeReaper::projectOf (const Item* item) const
{
    return item != nullptr && item->track != nullptr ? item->track->project : nullptr;
}

// Each project has one host, made on first request and reused, so that all references taken for a
// project are counted on the same object.
reaper::IReaperHostApplication* FakeReaper::hostFor (Project& project)
{
    for (auto& host : hosts)
        if (&host->project == &project)
            return host.get();
    hosts.push_back (std::make_unique<HostApplication> (*this, project));
    return hosts.back().get();
}

int FakeReaper::referenceCount (Project& project)
{
    return static_cast<HostApplication*> (hostFor (project))->references;
}

// Restores only the takes' files and offsets; colours, selection and cursor stay as they are.
// There is no redo, as the point is dropped.
bool FakeReaper::undo (Project& project)
{
    if (project.undoHistory.empty())
        return false;

    for (const auto& state : project.undoHistory.back().before)
    {
        // Files are compared by path so that an unchanged take keeps its source object and any
        // handles to it. After a swap from a.wav to b.wav, a.wav is loaded as a new source and the
        // one for b.wav is destroyed.
        if (takeFile (*state.take) != state.sourcePath)
            replaceSourceAsUser (*state.take, state.sourcePath);
        state.take->values["D_STARTOFFS"] = state.startOffset;
    }
    // Removed last, because the loop reads the states inside this entry.
    project.undoHistory.pop_back();
    return true;
}

// Unlike SetMediaItemTake_Source, this does not hand the old source to the caller but destroys it,
// so a plug-in that still uses its handle is counted as misusing it. If path names no existing
// file, the take is left without a source.
void FakeReaper::replaceSourceAsUser (Take& take, const juce::String& path)
{
    auto* old = take.source;
    take.source = createSource (path);
    if (old != nullptr && old != take.source)
    {
        old->destroyed = true;
        old->reader.reset();
    }
}

std::vector<juce::String> FakeReaper::leakedSources() const
{
    std::vector<juce::String> leaked;
    for (const auto& source : allSources)
        if (source->callerOwned && ! source->destroyed)
            leaked.push_back (source->path);
    return leaked;
}

std::vector<juce::String> FakeReaper::undoLabels (const Project& project) const
{
    std::vector<juce::String> labels;
    for (const auto& point : project.undoHistory)
        labels.push_back (point.label);
    return labels;
}

std::vector<FakeReaper::Item*> FakeReaper::selectedItems (const Project& project) const
{
    std::vector<Item*> selected;
    // Every Item starts with a B_UISEL entry, which at() relies on: it would throw for a missing
    // key. The result follows the order in which the items were added.
    for (auto* item : project.items)
        if (item->values.at ("B_UISEL") != 0.0)
            selected.push_back (item);
    return selected;
}

void* FakeReaper::lookUp (const char* name)
{
    {
        // The lock covers the log alone and is released before the table is searched. Logging
        // comes first, so names that were removed or never existed are recorded as well.
        const std::lock_guard<std::mutex> lock (logLock);
        lookupLog.emplace_back (name);
    }
    auto found = functions.find (name);
    return found != functions.end() ? found->second : nullptr;
}

void FakeReaper::noteThemeKey (const char* key)
{
    const std::lock_guard<std::mutex> lock (logLock);
    themeLog.emplace_back (key);
}

// Returns a copy made under the lock, so the caller can walk through it while lookUp adds more
// names.
std::vector<std::string> FakeReaper::lookups() const
{
    const std::lock_guard<std::mutex> lock (logLock);
    return lookupLog;
}

std::vector<std::string> FakeReaper::themeKeysAsked() const
{
    const std::lock_guard<std::mutex> lock (logLock);
    return themeLog;
}

} // namespace crv::test
