/*
 * Turns the primaries and targets of a command line into a plan of outputs and jobs. Each file's
 * facts are read, its track is resolved to a channel and its position is set; a poly target then
 * grows into one job per channel under a single output. Jobs and outputs refer to each other by
 * index, so a change to the order of either list has to update the other. Input that cannot be
 * planned leaves as an InputError thrown by refuse.
 */
#include "TakePlan.h"

#include "AudioInput.h"
#include "OutputFiles.h"
#include "Platform.h"

#include <map>
#include <optional>
#include <set>

namespace crv::align
{

namespace
{
    // Being noreturn, this lets channelOf end on a refusal without a return value.
    [[noreturn]] void refuse (const juce::String& message)
    {
        throw InputError (message.toStdString());
    }

    juce::String quoted (const juce::String& s) { return "\"" + s + "\""; }

    /** The scene and take a file name gives: "12A-T3" or "12A_T03" or "12A-3". */
    void sceneAndTakeFromName (const juce::String& base, juce::String& scene, juce::String& take)
    {
        // Works backwards from the end of the name. For "12A-T03" the digits start at 5, the T
        // moves cut to 4, and the dash before it ends the scene, giving "12A" and "03". The take
        // keeps its leading zeros.
        int digits = base.length();
        while (digits > 0 && juce::CharacterFunctions::isDigit (base[digits - 1]))
            --digits;
        // A name made of digits alone has no room for a scene, so it falls through and becomes the
        // scene itself.
        if (digits < base.length() && digits > 0)
        {
            int cut = digits;
            if (base[cut - 1] == 'T' || base[cut - 1] == 't')
                --cut;
            if (cut > 0 && (base[cut - 1] == '-' || base[cut - 1] == '_' || base[cut - 1] == ' ' || base[cut - 1] == '.'))
            {
                scene = base.substring (0, cut - 1);
                take = base.substring (digits);
                if (scene.isNotEmpty())
                    return;
            }
        }
        // Also reached when the separator is the first character, as in "-3": the scene cut from
        // it was empty, so both values are set again here.
        scene = base;
        take = {};
    }

    double timecodeOf (const PlacedFile& placed, const WavFacts& facts)
    {
        const auto seconds = facts.timecodeSeconds();
        if (! seconds)
            refuse (placed.text + ": no time reference (bext or iXML); --timecode needs one in every file");
        return *seconds;
    }
}

void sceneAndTakeOf (const WavFacts& facts, const juce::String& baseName, juce::String& scene, juce::String& take)
{
    scene = facts.ixml.scene;
    take = facts.ixml.take;
    // The next source is asked only when both values are empty. A file whose iXML gives a scene
    // but no take keeps the empty take, so values from two sources are not mixed.
    if (scene.isEmpty() && take.isEmpty())
        sceneAndTakeFromBext (facts.bextDescription, scene, take);
    if (scene.isEmpty() && take.isEmpty())
        sceneAndTakeFromName (baseName, scene, take);
}

std::vector<PlacedFile> TakePlan::targets() const
{
    std::vector<PlacedFile> list;
    // The list follows the order of jobs, so one index serves both.
    for (const auto& job : jobs)
        list.push_back (job.placed);
    return list;
}

int channelOf (const PlacedFile& placed, const WavFacts& facts)
{
    if (placed.track.isEmpty())
        return -1;
    if (! facts.isWav)
        refuse (placed.text + ": FILE#TRACK names a track of a WAV file; this is not one (or has no audio)");

    const int channel = facts.channelNamed (placed.track);
    if (channel >= 0)
        return channel;
    const auto name = placed.file.getFileName();
    if (facts.ixml.trackNames.isEmpty())
        refuse (name + " has no iXML track names; name its tracks by number, 1 to " + juce::String (facts.channels)
                + " (" + name + "#1)");
    refuse (name + " has no track " + quoted (placed.track) + "; its tracks are " + facts.trackNames().joinIntoString (", "));
}

bool isKeptTrack (const juce::String& name, const juce::String& patterns)
{
    // Each pattern is trimmed, so "MIX*, LR" matches both "mixL" and "lr". A dash is passed over
    // wherever it stands in the list, and the patterns beside it still count.
    for (const auto& pattern : juce::StringArray::fromTokens (patterns, ",", ""))
        if (pattern.trim() != "-" && name.matchesWildcard (pattern.trim(), true))
            return true;
    return false;
}

TakePlan planCommandLine (const Options& options)
{
    TakePlan plan;
    plan.groups.push_back ({});
    auto& primaries = plan.groups[0].primaries;

    // A file named by several arguments, such as one per track, is read once. Callers hold
    // references to the cached facts while more files are added, which a std::map allows because
    // inserting does not move its entries.
    std::map<juce::String, WavFacts> factsByKey;
    auto factsOf = [&factsByKey] (const PlacedFile& placed) -> const WavFacts&
    {
        const auto key = platform::fileKey (placed.file);
        if (auto found = factsByKey.find (key); found != factsByKey.end())
            return found->second;
        const auto facts = WavFacts::read (placed.file);
        if (facts.isWav && facts.channels > WavFacts::mostTracks)
            refuse (placed.text + ": " + juce::String (facts.channels) + " channels; at most "
                    + juce::String (WavFacts::mostTracks) + " tracks of a poly file can be aligned");
        return factsByKey.emplace (key, facts).first->second;
    };

    // Holds the keys of files already noted, so naming five tracks of one file gives one note.
    std::set<juce::String> saidUnnamed;
    auto noteUnnamed = [&] (const PlacedFile& placed, const WavFacts& facts)
    {
        if (facts.channels > 2 && facts.ixml.trackNames.isEmpty() && saidUnnamed.insert (platform::fileKey (placed.file)).second)
            plan.notes.add (placed.text + ": no iXML track names; its " + juce::String (facts.channels)
                            + " tracks are known by number, 1 to " + juce::String (facts.channels));
    };

    // Positions by time reference are relative to the first primary's.
    std::optional<double> origin;
    // The first file placed sets the origin, so the primaries have to be placed before any target.
    // With a first primary at 36000 s, a target at 36012.5 s gets position 12.5, and one that
    // started earlier gets a negative position. Without the timecode option the position passes
    // through unchanged.
    auto place = [&] (PlacedFile placed, const WavFacts& facts)
    {
        if (options.timecode)
        {
            const double seconds = timecodeOf (placed, facts);
            if (! origin)
                origin = seconds;
            placed.position = seconds - *origin;
        }
        return placed;
    };

    for (auto placed : options.primaries)
    {
        const auto& facts = factsOf (placed);
        // A WAV file of one or two channels may serve as a primary whole, with channel -1; beyond
        // two, a track has to be chosen.
        if (placed.track.isEmpty() && facts.isWav && facts.channels > 2)
            refuse (placed.text + ": " + juce::String (facts.channels) + " tracks; name the primary's track, such as "
                    + placed.file.getFileName() + "#" + facts.trackNames()[0]);
        noteUnnamed (placed, facts);
        placed.channel = channelOf (placed, facts);
        primaries.push_back (place (placed, facts));
    }

    // Channel -1 means the whole file, so it overlaps every track on either side of the
    // comparison. Two different tracks of one file do not clash, which lets one track be the
    // primary for the others.
    auto isPrimary = [&primaries] (const PlacedFile& file, int channel)
    {
        for (const auto& p : primaries)
            if (platform::fileKey (p.file) == platform::fileKey (file.file) && (p.channel == channel || p.channel < 0 || channel < 0))
                return true;
        return false;
    };

    // Targets that name one file share its output: every named track aligned, the others copied.
    std::map<juce::String, int> outputOf;   // file key -> output
    // An empty set stands for every track of the file. The keys are output indices, so the loop
    // over this map visits poly outputs in the order they were planned.
    std::map<int, std::set<int>> named;     // output -> channels named on the command line
    for (auto placed : options.targets)
    {
        const auto& facts = factsOf (placed);
        sceneAndTakeOf (facts, placed.file.getFileNameWithoutExtension(), placed.scene, placed.take);
        noteUnnamed (placed, facts);
        placed.channel = channelOf (placed, facts);
        // Naming a track makes even a stereo file poly: its output has to carry the other channel
        // too, copied. An unnamed mono or stereo file stays one job over all its channels.
        const bool poly = placed.channel >= 0 || (facts.isWav && facts.channels > 2);
        const auto key = platform::fileKey (placed.file);

        if (! poly)
        {
            // The output goes in first so that the job can take its index from the size of the
            // list; the job's own index is then added to the output.
            plan.outputs.push_back ({ placed.file, alignedFileFor (placed.file, options.outDir), facts, false, {}, false });
            plan.jobs.push_back ({ place (placed, facts), {}, (int) plan.outputs.size() - 1, 0, (int) plan.jobs.size(), false });
            plan.outputs.back().jobs.push_back ((int) plan.jobs.size() - 1);
            continue;
        }

        // When the file already has an output, emplace keeps the earlier index. Otherwise the
        // index stored is that of the slot the push below fills.
        auto [found, added] = outputOf.emplace (key, (int) plan.outputs.size());
        if (added)
            plan.outputs.push_back ({ placed.file, alignedFileFor (placed.file, options.outDir), facts, true, {}, false });
        if (placed.channel >= 0)
        {
            if (isPrimary (placed, placed.channel))
                refuse (placed.label() + " is both a primary and a target; a recording cannot be aligned to itself");
            named[found->second].insert (placed.channel);
        }
        else
        {
            // The subscript alone creates the empty set. Without that entry the loop below would
            // not visit this output, and it would have no jobs.
            named[found->second];   // every track
        }
    }

    for (auto& [output, channels] : named)
    {
        auto& planned = plan.outputs[(size_t) output];
        const auto& facts = planned.facts;
        const auto names = facts.trackNames();
        PlacedFile whole;
        // All tracks of the file start from one entry, the last target that names it; only track,
        // channel and the reason for copying differ between them.
        for (const auto& t : options.targets)
            if (platform::fileKey (t.file) == platform::fileKey (planned.source))
                whole = t;
        sceneAndTakeOf (facts, whole.file.getFileNameWithoutExtension(), whole.scene, whole.take);

        for (int ch = 0; ch < facts.channels; ++ch)
        {
            auto placed = whole;
            placed.track = names[ch];
            placed.channel = ch;
            juce::String copied;
            // The order decides the reason. In a four-track file with channel 0 as primary and
            // only channel 1 named, 0 is "primary", 1 is aligned, and 2 and 3 are "not named". The
            // keep patterns apply only when no track was named, so a mix track named outright is
            // aligned.
            if (isPrimary (placed, ch))
                copied = "primary";
            else if (! channels.empty() && channels.count (ch) == 0)
                copied = "not named";
            else if (channels.empty() && isKeptTrack (names[ch], options.keepTracks))
                copied = "mix";
            plan.jobs.push_back ({ place (placed, facts), copied, output, 0, (int) plan.jobs.size(), false });
            planned.jobs.push_back ((int) plan.jobs.size() - 1);
        }
    }

    // Jobs in the order of their outputs, so a poly file's tracks stay together.
    std::vector<TrackJob> ordered;
    // Whole-file jobs were added before any poly job. With a three-track A and then a mono B, B
    // holds job 0 and A holds 1 to 3; afterwards A holds 0 to 2 and B holds 3. Each output's entry
    // is used to fetch the job before it is overwritten with the new index.
    for (auto& output : plan.outputs)
        for (auto& job : output.jobs)
        {
            ordered.push_back (plan.jobs[(size_t) job]);
            ordered.back().index = (int) ordered.size() - 1;
            job = (int) ordered.size() - 1;
        }
    plan.jobs = std::move (ordered);
    return plan;
}

} // namespace crv::align
