#pragma once

#include "CommandLine.h"
#include "PolyWav.h"

#include <vector>

namespace crv::align
{

/** One track to align, or to copy unchanged into its file's output. */
struct TrackJob
{
    PlacedFile placed;      // the file, its place on the timeline, the track (channel -1: the whole file)
    juce::String copied;    // why it is copied unchanged ("primary", "mix", "silent"...); empty: aligned
    int output = -1;        // index into TakePlan::outputs
    int group = 0;          // index into TakePlan::groups: the primaries it is aligned to
    int index = 0;          // its place in the whole day's list (shards keep the day's numbers)
    bool doneBefore = false;   // its output was complete before this run
};

/** One file the run writes: a poly target's output carries every track of its source. */
struct PlannedOutput
{
    juce::File source, file;
    WavFacts facts;          // the source's, for a poly output
    bool poly = false;       // channels assembled track by track; otherwise the one job's rendering
    std::vector<int> jobs;
    bool doneBefore = false;
};

struct PrimaryGroup
{
    std::vector<PlacedFile> primaries;
    juce::String name;       // the take it belongs to, for messages
};

/** A take of a day that is not aligned, and why. */
struct SkippedTake
{
    juce::String name, scene, take, reason;
    int index = 0;
};

/** Everything a run does, decided before any work: which tracks are aligned to which primaries,
    which are copied, and where each output goes. */
struct TakePlan
{
    std::vector<PrimaryGroup> groups;
    std::vector<TrackJob> jobs;
    std::vector<PlannedOutput> outputs;
    std::vector<SkippedTake> skipped;
    juce::StringArray notes;   // said once on standard error before the work

    /** The plan's jobs as the targets of the report, the images and the page. */
    std::vector<PlacedFile> targets() const;
};

/** The channel of the file that placed's track names (the whole file, -1, when it names none).
    Throws InputError naming the tracks there are. */
int channelOf (const PlacedFile& placed, const WavFacts& facts);

/** The scene and take of a file: from iXML, else the bext description's sSCENE and sTAKE, else
    its name ("12A-T3", "12A_03"; a name of no such form is the scene). */
void sceneAndTakeOf (const WavFacts& facts, const juce::String& baseName, juce::String& scene, juce::String& take);

/** Whether a track name is one to copy unchanged (a glob such as "MIX*", letter case aside;
    several patterns separated by commas; "-" for none). */
bool isKeptTrack (const juce::String& name, const juce::String& patterns);

/** The plan of a run given by --primary and --target: a poly target becomes one job per track,
    one output per file. Throws InputError for a track that names none, a poly primary without a
    track, a time reference missing with --timecode. */
TakePlan planCommandLine (const Options& options);

} // namespace crv::align
