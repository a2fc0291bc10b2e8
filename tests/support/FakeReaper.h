#pragma once

#include "ReaperApi.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace crv::test
{

/** A simulated REAPER behind IReaperHostApplication: projects (one active tab), tracks, items,
    takes whose sources are real audio files on disk, audio accessors reading those files,
    ValidatePtr2, undo blocks whose Undo puts back the takes' sources and offsets, peak building
    in steps, theme colours and a transport.

    Its API functions are plain functions of REAPER's own signatures, handed out by name from
    one table; they work on the one FakeReaper that exists (the most recently made). Tests can
    remove a function from the table, or make a source, swap or accessor read fail.
    Not thread-safe except for the lookup log, which the plug-in's own message thread may fill. */
class FakeReaper
{
public:
    struct Project;
    struct Track;
    struct Item;
    struct Take;

    struct Source
    {
        juce::String path;                               // empty for a source without a file
        std::unique_ptr<juce::AudioFormatReader> reader; // null when the file is not audio
        Source* parent = nullptr;                        // set for section / reversed sources
        int channels = 0;
        int rate = 0;
        int peakStepsLeft = 3;                           // PCM_Source_BuildPeaks steps until done
        bool peaksFinished = false;
        /** The plug-in's to destroy: made by PCM_Source_CreateFromFile, or taken out of a take by
            SetMediaItemTake_Source, and not (again) handed to a take. */
        bool callerOwned = false;
        bool destroyed = false;                          // by PCM_Source_Destroy; the object stays for comparisons
    };

    struct Track
    {
        Project* project = nullptr;
        juce::String name;
        std::map<std::string, double> values { { "B_PHASE", 0.0 } };
    };

    struct Take
    {
        Item* item = nullptr;
        Source* source = nullptr;
        juce::String name;
        bool nullName = false, midi = false;
        int stretchMarkers = 0, envelopes = 0, fx = 0;
        std::map<std::string, double> values { { "D_STARTOFFS", 0.0 }, { "D_VOL", 1.0 }, { "D_PAN", 0.0 },
                                               { "D_PLAYRATE", 1.0 }, { "D_PITCH", 0.0 }, { "I_CHANMODE", 0.0 },
                                               { "I_CUSTOMCOLOR", 0.0 } };
    };

    struct Item
    {
        Track* track = nullptr;
        Take* activeTake = nullptr;
        std::map<std::string, double> values { { "D_POSITION", 0.0 }, { "D_LENGTH", 0.0 }, { "D_VOL", 1.0 },
                                               { "D_FADEINLEN", 0.0 }, { "D_FADEOUTLEN", 0.0 },
                                               { "D_FADEINLEN_AUTO", 0.0 }, { "D_FADEOUTLEN_AUTO", 0.0 },
                                               { "B_MUTE", 0.0 }, { "B_LOOPSRC", 0.0 }, { "C_LOCK", 0.0 },
                                               { "I_GROUPID", 0.0 }, { "I_CUSTOMCOLOR", 0.0 }, { "B_UISEL", 0.0 } };
    };

    /** What an undo point puts back for one take. Like REAPER's own undo state it names the
        source's file, not the source object: an undone swap loads the file anew. */
    struct TakeState
    {
        Take* take;
        juce::String sourcePath;
        double startOffset;
    };

    struct UndoPoint
    {
        juce::String label;
        std::vector<TakeState> before;
    };

    struct Project
    {
        juce::String mediaFolder;
        std::vector<std::unique_ptr<Track>> tracks;
        std::vector<Item*> items;                 // live items, in timeline order of creation
        std::vector<UndoPoint> undoHistory;
        int openBlocks = 0;
        std::vector<TakeState> blockStart;
        bool open = true;
        double editCursor = 0.0, selectionStart = 0.0, selectionEnd = 0.0;
    };

    FakeReaper();
    ~FakeReaper();

    static FakeReaper& current();

    //==============================================================================
    // Building the simulated session
    Project& addProject (const juce::File& mediaFolder);
    void setActiveProject (Project& project) { active = &project; }
    void closeProject (Project& project);
    Track& addTrack (Project& project, const juce::String& name);
    /** An audio item on track playing file from startOffset, selected, its take named after the
        file. Length defaults to the file's length minus the offset. */
    Item& addItem (Track& track, const juce::File& file, double position, double length = -1.0, double startOffset = 0.0);
    void deleteItem (Item& item);
    Source* createSource (const juce::String& path);

    /** The interface the plug-in instance in project receives (owned here, reference-counted). */
    reaper::IReaperHostApplication* hostFor (Project& project);
    int referenceCount (Project& project);

    //==============================================================================
    // Failures and removals
    void removeFunction (const std::string& name) { functions.erase (name); }
    /** Called by PCM_Source_CreateFromFile; return false to make it fail. */
    std::function<bool (const juce::String& path)> acceptSource;
    /** Called by SetMediaItemTake_Source; return false to make REAPER reject the source. */
    std::function<bool (Take&, Source&)> acceptSwap;
    /** Called per GetAudioAccessorSamples call (0-based); returns the result to give instead of
        reading, or 2 (anything but 0 / 1) for a read error, or -100 to read normally. */
    std::function<int (int call)> accessorOverride;
    bool failAccessorCreation = false;

    //==============================================================================
    // REAPER's own actions and what a test inspects
    /** REAPER's Undo: puts back the takes of the last undo point. */
    bool undo (Project& project);
    std::vector<juce::String> undoLabels (const Project& project) const;
    std::vector<Item*> selectedItems (const Project& project) const;
    juce::String takeFile (const Take& take) const { return take.source != nullptr ? take.source->path : juce::String(); }

    std::map<std::string, int> themeColours;   // key -> native colour 0x00BBGGRR
    bool playing = false;
    int liveAccessors = 0, accessorsMade = 0, accessorReads = 0;
    int updateArrangeCalls = 0;
    std::vector<Source*> finishedPeaks;
    /** Calls that handed REAPER a source already destroyed, or destroyed one twice. */
    int destroyedSourceUses = 0;

    /** The files of sources the plug-in owns and has not destroyed (made or swapped out by it). */
    std::vector<juce::String> leakedSources() const;
    /** REAPER's own replacement of a take's source (an edit by the user): REAPER frees the old one. */
    void replaceSourceAsUser (Take& take, const juce::String& path);

    /** Every name the plug-in looked up, and every theme key it asked for, in order. */
    std::vector<std::string> lookups() const;
    std::vector<std::string> themeKeysAsked() const;

    //==============================================================================
    // Internals the API functions use
    Project* active = nullptr;
    std::vector<std::unique_ptr<Project>> projects;
    std::vector<std::unique_ptr<Item>> allItems;   // never freed before the FakeReaper: stale handles stay comparable
    std::vector<std::unique_ptr<Take>> allTakes;
    std::vector<std::unique_ptr<Source>> allSources;
    std::map<std::string, void*> functions;
    int accessorCalls = 0;

    bool isLive (const Project* project) const;
    Project* projectOf (const Item* item) const;
    void* lookUp (const char* name);
    void noteThemeKey (const char* key);

private:
    struct HostApplication;
    std::vector<std::unique_ptr<HostApplication>> hosts;
    mutable std::mutex logLock;
    std::vector<std::string> lookupLog, themeLog;
    juce::AudioFormatManager formats;
};

/** Handle conversions between the simulated objects and REAPER's opaque types. */
template <typename Handle, typename Object>
Handle* handle (Object* object) { return reinterpret_cast<Handle*> (object); }

} // namespace crv::test
