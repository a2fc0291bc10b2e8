/*
 * Plans the work for a folder of takes and writes and joins the results of such runs. planDay
 * finds the files, groups them into takes, picks each take's primary track and lists one job per
 * track to handle, numbering all tracks across the whole day even when only one shard is kept.
 * dayReportJson stores those numbers beside the outcomes, and mergeDayReports uses them to put the
 * shards' results back in the day's order. mergeDayPages then builds one page from the shards'
 * pages and the merged report. Input that cannot be used ends in an InputError.
 */
#include "DayFolder.h"

#include "AudioInput.h"
#include "HtmlReport.h"
#include "OutputFiles.h"
#include "Platform.h"

#include <algorithm>
#include <map>
#include <set>

namespace crv::align
{

namespace
{
    // Declared noreturn so that callers can go on after it without an else or a dummy return
    // value.
    [[noreturn]] void refuse (const juce::String& message)
    {
        throw InputError (message.toStdString());
    }

    // One file of the day with what its header says. findTakes fills it by aggregate
    // initialisation, so the order of the members matters.
    struct DayFile
    {
        juce::File file;
        juce::String relative;      // to the day folder, with '/'
        WavFacts facts;
        // findTakes replaces the name of a mono file that has none in its iXML with the file's
        // track number or base name.
        juce::StringArray tracks;   // by channel
        std::optional<double> timecode;

        // A sample rate of 0 gives a length of 0 instead of a division by zero.
        double seconds() const { return facts.sampleRate > 0.0 ? (double) facts.frames / facts.sampleRate : 0.0; }
    };

    // primaryFile and primaryChannel index files and that file's tracks, and are -1 until a
    // primary is found, so files must not be reordered or replaced afterwards. A skip text that is
    // not empty keeps the take from being processed and is the reason reported.
    struct Take
    {
        juce::String name, scene, take;
        std::vector<DayFile> files, attached;   // attached: another recorder's, placed by timecode
        int primaryFile = -1, primaryChannel = -1;
        juce::String skip;
    };

    // Names ending in ".aligned.wav" are this tool's own outputs; without the test, a second run
    // would align them again when they lie among the takes.
    bool isTakeFile (const juce::File& file)
    {
        const auto name = file.getFileName();
        return ! name.startsWithChar ('.') && ! name.endsWithIgnoreCase (".aligned.wav")
            && (file.hasFileExtension ("wav") || file.hasFileExtension ("bwf"));
    }

    /** "T003_2" -> "T003" and "2": a split take's base name and track number, as recorders write them. */
    juce::String splitBase (const juce::String& base, juce::String& number)
    {
        // "T003_2024" stays whole because four digits are too many, and "_1" because nothing would
        // be left of the name. The length is tested against 1 because containsOnly is true for the
        // empty text after "T003_". number is untouched when nothing is split, so the caller
        // passes it in empty.
        const int cut = base.lastIndexOfChar ('_');
        if (cut > 0 && base.substring (cut + 1).containsOnly ("0123456789") && base.length() - cut - 1 >= 1
            && base.length() - cut - 1 <= 3)
        {
            number = base.substring (cut + 1);
            return base.substring (0, cut);
        }
        return base;
    }

    // The seconds both files cover: a from 100 to 160 and b from 130 to 190 give 160 - 130 = 30. A
    // gap comes out negative, and so does a missing timecode; callers accept only values above 0.
    double overlap (const DayFile& a, const DayFile& b)
    {
        if (! a.timecode || ! b.timecode)
            return -1.0;
        return std::min (*a.timecode + a.seconds(), *b.timecode + b.seconds()) - std::max (*a.timecode, *b.timecode);
    }

    /** "A/B/T01.wav" -> "A/B/"; "T01.wav" -> "". */
    juce::String folderOf (const juce::String& relative)
    {
        // The slash is kept so that a file name can be appended directly, also when there is no
        // folder.
        return relative.containsChar ('/') ? relative.upToLastOccurrenceOf ("/", true, false) : juce::String();
    }

    // Uses '/' on every platform, which folderOf relies on to find the folder.
    juce::String relativeTo (const juce::File& file, const juce::File& folder)
    {
        return file.getRelativePathFrom (folder).replaceCharacter ('\\', '/');
    }

    // Reads the header of every candidate file, then groups the files and returns the takes sorted
    // by name. A folder without any take file is refused here, before planning starts.
    std::vector<Take> findTakes (const Options& options)
    {
        const auto& day = options.day;
        if (! day.isDirectory())
            refuse (day.getFullPathName() + ": --day names no folder");

        const auto outKey = platform::fileKey (options.outDir);
        std::vector<DayFile> files;
        for (const auto& entry : juce::RangedDirectoryIterator (day, true, "*", juce::File::findFiles))
        {
            const auto file = entry.getFile();
            if (! isTakeFile (file))
                continue;
            // A day's own --out folder inside it holds outputs, not takes.
            bool insideOut = false;
            // Walks up from the file's folder to the day folder without testing the day folder
            // itself, so --out may be the day folder and its takes are still found. The second
            // condition ends the walk at the root, which is its own parent.
            for (auto f = file.getParentDirectory(); f != day && f != f.getParentDirectory(); f = f.getParentDirectory())
                insideOut = insideOut || platform::fileKey (f) == outKey;
            if (insideOut)
                continue;
            DayFile found { file, relativeTo (file, day), WavFacts::read (file), {}, {} };
            found.tracks = found.facts.trackNames();
            found.timecode = found.facts.timecodeSeconds();
            files.push_back (std::move (found));
        }
        // A directory is listed in no fixed order. Sorting makes each take's first file and the
        // numbering the same in every run, which shards planned by separate runs depend on.
        std::sort (files.begin(), files.end(), [] (auto& a, auto& b) { return a.relative < b.relative; });
        if (files.empty())
            refuse (day.getFullPathName() + ": no takes here (no WAV files in the folder or below it)");

        std::map<juce::String, Take> takes;
        for (auto& file : files)
        {
            const auto base = juce::File (file.relative).getFileNameWithoutExtension();
            const auto folder = folderOf (file.relative);
            juce::String key, name, number;
            // A poly file, or one that is no WAV file, is a take by itself. Only mono WAV files
            // can be joined with others.
            if (! file.facts.isWav || file.facts.channels != 1)
            {
                key = "file:" + file.relative;
                name = folder + base;
            }
            else
            {
                const auto stem = splitBase (base, number);
                // A file set named in the iXML joins files whatever their names or folders.
                // Otherwise "A/T003_1.wav" and "A/T003_2.wav" share the key "name:A/T003". The
                // prefixes keep the three kinds of key from meeting by chance.
                key = file.facts.ixml.fileSet.isNotEmpty() ? "set:" + file.facts.ixml.fileSet : "name:" + folder + stem;
                name = folder + stem;
                // Without an iXML name, "T003_2.wav" gets the track name "2", and "BOOM.wav" gets
                // "BOOM", so that --primary-track has something to match.
                if (file.facts.ixml.trackNames.isEmpty() || file.facts.ixml.trackNames[0].isEmpty())
                    file.tracks.set (0, number.isNotEmpty() ? number : base);
            }

            auto& take = takes[key];
            // takes[key] has just created an empty take if the key is new. The first file in path
            // order then names it and supplies scene and take, before the file is moved away
            // below.
            if (take.files.empty())
            {
                take.name = name;
                sceneAndTakeOf (file.facts, juce::File (name).getFileName(), take.scene, take.take);
            }
            take.files.push_back (std::move (file));
        }

        std::vector<Take> list;
        for (auto& [key, take] : takes)
            list.push_back (std::move (take));
        // The map is ordered by key, prefix first, which would list all poly files before the
        // split takes; sorting by name mixes them as a reader expects.
        std::sort (list.begin(), list.end(), [] (auto& a, auto& b) { return a.name < b.name; });
        return list;
    }

    // Refuses the whole day, not only this take, when files that should belong together do not
    // fit. Comparing each file with the first is enough for all of them to agree. Files that are
    // not WAV are passed over here; planDay skips their take with a reason.
    void checkTake (const Take& take, bool timecode)
    {
        const auto& first = take.files.front();
        for (const auto& file : take.files)
        {
            if (timecode && file.facts.isWav && ! file.timecode)
                refuse (file.relative + ": no time reference (bext or iXML); --timecode needs one in every file");
            if (&file == &first || ! file.facts.isWav || ! first.facts.isWav)
                continue;
            if (file.facts.sampleRate != first.facts.sampleRate)
                refuse ("take " + take.name + ": " + first.relative + " is at " + juce::String (first.facts.sampleRate, 0) + " Hz and "
                        + file.relative + " at " + juce::String (file.facts.sampleRate, 0) + " Hz; the files of one take share one rate");
            if (file.facts.frames != first.facts.frames)
                refuse ("take " + take.name + ": " + first.relative + " holds " + juce::String (first.facts.frames) + " samples and "
                        + file.relative + " " + juce::String (file.facts.frames) + "; the files of one take have one length");
            if (timecode && overlap (first, file) <= 0.0)
                refuse ("take " + take.name + ": " + first.relative + " and " + file.relative + " overlap on no timecode");
        }
    }

    // Positions count from origin, the primary's timecode, so the primary sits at 0 and a file
    // that started 1.5 seconds earlier at -1.5. The text is the path within the day, which tells
    // apart files of the same name in different folders.
    PlacedFile placedTrack (const DayFile& file, int channel, const Take& take, double origin)
    {
        PlacedFile placed;
        placed.text = file.relative;
        placed.file = file.file;
        placed.channel = channel;
        placed.track = file.tracks[channel];
        placed.scene = take.scene;
        placed.take = take.take;
        placed.position = file.timecode ? *file.timecode - origin : 0.0;
        return placed;
    }

    /** Takes away what a run that was killed left of an output: its hidden temporaries
        (".NAME.PID-N.part", the scratch ".NAME.PID-N.render" of its rendering and
        ".NAME.PID-N.signal" of its analysis) whose process is gone. */
    void removeStaleTemporaries (const juce::File& output)
    {
        const auto folder = output.getParentDirectory();
        if (! folder.isDirectory())
            return;
        // The prefix ends with a dot and the whole output name, so temporaries of other outputs in
        // the folder do not match.
        const auto prefix = "." + output.getFileName() + ".";
        for (const auto* ending : { ".part", ".render", ".signal" })
            for (const auto& entry : juce::RangedDirectoryIterator (folder, false, prefix + "*" + ending, juce::File::findFiles))
            {
                // From ".T01.aligned.wav.1234-2.part" the middle is "1234-2" and the process
                // number "1234". Anything but one to nine digits, which fit an int, leaves the
                // file alone, and so does a process that is still running.
                const auto middle = entry.getFile().getFileName().fromFirstOccurrenceOf (prefix, false, false).upToLastOccurrenceOf (ending, false, false);
                const auto pid = middle.upToFirstOccurrenceOf ("-", false, false);
                if (pid.isNotEmpty() && pid.containsOnly ("0123456789") && pid.length() < 10 && ! platform::processIsRunning (pid.getIntValue()))
                    entry.getFile().deleteFile();
            }
    }

    // Lists the tracks of the files the take holds at the time of the call, so that a misspelt
    // --primary-track is easy to see.
    juce::String reasonNoPrimary (const Take& take, const juce::String& primaryTrack)
    {
        juce::StringArray tracks;
        for (const auto& file : take.files)
            tracks.addArray (file.tracks);
        return "no track named \"" + primaryTrack + "\" (its tracks are " + tracks.joinIntoString (", ") + ")";
    }
}

// Works in three passes: find each take's primary or the reason to skip it, hand files of takes
// without one to the takes they overlap (with --timecode only), and number and list the jobs. The
// second pass needs every primary known, and the numbering needs every file at its final place.
TakePlan planDay (const Options& options)
{
    auto takes = findTakes (options);

    for (auto& take : takes)
    {
        checkTake (take, options.timecode);
        // The first matching track wins, in file order and then channel order. The break leaves
        // only the inner loop; the test on primaryFile ends the outer one.
        for (size_t f = 0; f < take.files.size() && take.primaryFile < 0; ++f)
        {
            const auto& file = take.files[f];
            if (! file.facts.isWav || file.facts.frames < 1)
                continue;
            for (int ch = 0; ch < file.tracks.size(); ++ch)
                if (file.tracks[ch].equalsIgnoreCase (options.primaryTrack))
                {
                    take.primaryFile = (int) f;
                    take.primaryChannel = ch;
                    break;
                }
        }
        // One unreadable file skips the whole take, even if its primary was found.
        for (const auto& file : take.files)
            if (! file.facts.isWav || file.facts.frames < 1 || file.facts.channels > WavFacts::mostTracks)
                take.skip = file.relative + ": cannot be read as a WAV file with audio";
        if (take.skip.isEmpty() && take.primaryFile < 0)
            take.skip = reasonNoPrimary (take, options.primaryTrack);
    }

    // Another recorder's files: with the take they overlap most.
    if (options.timecode)
        for (auto& take : takes)
        {
            if (take.primaryFile >= 0 || take.skip.startsWith (take.files.front().relative + ": cannot"))
                continue;
            std::vector<DayFile> unplaced;
            for (auto& file : take.files)
            {
                Take* best = nullptr;
                // Starting from 0 means that a file merely touching a take, or without a timecode,
                // finds no host. On equal overlap the earlier take by name keeps the file.
                double most = 0.0;
                for (auto& host : takes)
                    if (host.primaryFile >= 0)
                        if (const double o = overlap (file, host.files[(size_t) host.primaryFile]); o > most)
                        {
                            most = o;
                            best = &host;
                        }
                if (best != nullptr)
                    best->attached.push_back (file);
                else
                    unplaced.push_back (file);
            }
            // Set before the reason is made, so that the text lists only the tracks left over. If
            // every file found a host, the take ends up with no files and no reason, and the last
            // pass drops it without a number.
            take.files = unplaced;
            take.skip = unplaced.empty() ? juce::String() : reasonNoPrimary (take, options.primaryTrack)
                                                            + ", and it overlaps no take that has one on timecode";
        }

    TakePlan plan;
    int index = 0, takeNumber = 0;
    for (auto& take : takes)
    {
        if (take.files.empty())
            continue;   // every file went with another take
        // Takes are dealt out in turn: with --shard 2/3 this run keeps those numbered 1, 4, 7 and
        // so on, counting from 0. takeNumber and index advance for the other shards' takes too, so
        // each track has the same index as in a run of the whole day.
        const bool inShard = options.shards == 0 || takeNumber % options.shards == options.shard - 1;
        ++takeNumber;

        if (take.skip.isNotEmpty())
        {
            // A skipped take uses up one index, so it has its own place in the day's order when
            // reports are merged.
            if (inShard)
                plan.skipped.push_back ({ take.name, take.scene, take.take, take.skip, index });
            ++index;
            continue;
        }

        const auto& primaryFile = take.files[(size_t) take.primaryFile];
        const double origin = primaryFile.timecode.value_or (0.0);
        // The position the group gets when it is added below. For a take of another shard nothing
        // is added, and its jobs, which would carry a wrong number, are not kept either.
        const int group = (int) plan.groups.size();
        if (inShard)
            plan.groups.push_back ({ { placedTrack (primaryFile, take.primaryChannel, take, origin) }, take.name });

        // Plans one output file with a job for each of its channels. For another shard's take it
        // still runs to advance index, but adds nothing to the plan.
        auto addFile = [&] (const DayFile& file, bool isPrimaryFile)
        {
            const bool poly = file.facts.channels > 1;
            if (! poly && isPrimaryFile)
                return;   // the primary alone: nothing to write
            PlannedOutput output;
            output.source = file.file;
            output.facts = file.facts;
            output.poly = poly;
            // "A/T01.wav" becomes "A/T01.aligned.wav" under the output folder, so takes of the
            // same name in different folders do not collide.
            const auto relative = juce::File (file.relative).getFileNameWithoutExtension() + ".aligned.wav";
            output.file = options.outDir.getChildFile (folderOf (file.relative) + relative);
            output.doneBefore = output.file.existsAsFile();
            // Limited to this shard's outputs that do not exist yet.
            if (inShard && ! output.doneBefore)
                removeStaleTemporaries (output.file);

            for (int ch = 0; ch < file.facts.channels; ++ch)
            {
                TrackJob job;
                job.placed = placedTrack (file, ch, take, origin);
                // An empty text marks a track to be aligned. The primary is tested first, so it is
                // called "primary" even if its name also matches the pattern of kept tracks, and
                // the channel number counts only within the primary's own file.
                job.copied = isPrimaryFile && ch == take.primaryChannel ? "primary"
                           : isKeptTrack (file.tracks[ch], options.keepTracks) ? "mix" : juce::String();
                job.group = group;
                job.placed.dayIndex = index;
                // index moves on only here, after dayIndex has taken the same value.
                job.index = index++;
                job.doneBefore = output.doneBefore;
                // The output is added after this loop, so the current size is the position it will
                // have.
                job.output = (int) plan.outputs.size();
                if (inShard)
                {
                    // The size is taken before the job is added, which makes it that job's
                    // position in plan.jobs.
                    output.jobs.push_back ((int) plan.jobs.size());
                    plan.jobs.push_back (job);
                }
            }
            if (inShard)
                plan.outputs.push_back (output);
        };

        // The take's own files are numbered before the attached ones; changing this order changes
        // the indices, so all shards must use the same one.
        for (size_t f = 0; f < take.files.size(); ++f)
            addFile (take.files[f], (int) f == take.primaryFile);
        for (const auto& file : take.attached)
            addFile (file, false);
    }

    // A shard may well be empty, for instance when there are more shards than takes, but a whole
    // day with nothing to do is refused. That happens when the only files are mono primaries.
    if (plan.jobs.empty() && plan.skipped.empty() && options.shards == 0)
        refuse (options.day.getFullPathName() + ": no takes here");
    return plan;
}

namespace
{
    // Writes the settings under the names that the merge functions read back, with polarity as its
    // command-line word. shard is null for a whole day and text such as "2/3" otherwise.
    juce::var dayOf (const Options& options)
    {
        auto object = new juce::DynamicObject();
        object->setProperty ("mode", options.settings.phase ? "phase" : "time");
        object->setProperty ("range_ms", options.settings.range);
        object->setProperty ("polarity", options.settings.polarity == 0 ? "auto" : options.settings.polarity > 0 ? "retain" : "invert");
        object->setProperty ("day", options.day.getFullPathName());
        object->setProperty ("primary_track", options.primaryTrack);
        object->setProperty ("keep_tracks", options.keepTracks);
        object->setProperty ("timecode", options.timecode);
        object->setProperty ("out", options.outDir.getFullPathName());
        object->setProperty ("shard", options.shards == 0 ? juce::var() : juce::var (juce::String (options.shard) + "/" + juce::String (options.shards)));
        return object;
    }

    /** The text of each element of the report's top-level array key, as written: the numbers stay
        exactly as they are, where a parse and a new writing would round some of them. */
    juce::StringArray arrayElements (const juce::String& text, const juce::String& key)
    {
        juce::StringArray elements;
        // Counts on formatJson's layout: a top-level key follows a line break and two spaces. The
        // same key deeper down has more indentation, and a line break inside a string is escaped
        // in JSON, so neither can match.
        const int at = text.indexOf ("\n  \"" + key + "\": [");
        if (at < 0)
            return elements;
        // The fixed characters around the key number 8, four before it and four after, so this
        // points just past the opening bracket.
        auto p = text.getCharPointer() + (at + key.length() + 8);
        int depth = 0;
        bool inString = false;
        juce::String current;
        for (; ! p.isEmpty(); ++p)
        {
            const auto c = *p;
            if (inString)
            {
                current += c;
                // The character after a backslash is copied unseen, so an escaped quote does not
                // end the string.
                if (c == '\\' && ! (p + 1).isEmpty())
                    current += *++p;
                else if (c == '"')
                    inString = false;
                continue;
            }
            // Only a comma or bracket outside all nested objects and strings ends an element. The
            // test for blank text below makes "[]" yield no elements.
            if (depth == 0 && (c == ',' || c == ']'))
            {
                if (current.trim().isNotEmpty())
                    elements.add (current.trim());
                current.clear();
                if (c == ']')
                    break;
                continue;
            }
            if (c == '"')
                inString = true;
            else if (c == '{' || c == '[')
                ++depth;
            else if (c == '}' || c == ']')
                --depth;
            current += c;
        }
        return elements;
    }

    // What must be equal in all reports to be merged. shard is left out because it differs by
    // nature; a setting added to dayOf is compared only if it is added here too.
    const char* const settingsKeys[] = { "mode", "range_ms", "polarity", "day", "primary_track", "keep_tracks", "timecode", "out" };
}

// outcomes[i] belongs to plan.jobs[i], so the outcomes must come in the order of the jobs and must
// not outnumber them.
juce::String dayReportJson (const Options& options, const TakePlan& plan, const std::vector<TargetOutcome>& outcomes)
{
    auto root = dayOf (options);
    juce::Array<juce::var> targets, skipped;
    for (size_t i = 0; i < outcomes.size(); ++i)
    {
        auto entry = targetJson (outcomes[i]);
        const auto& job = plan.jobs[i];
        // Points into the object that entry shares, so the properties set through it appear in the
        // entry added to the list.
        auto* object = entry.getDynamicObject();
        const auto& primary = plan.groups[(size_t) job.group].primaries.front();
        object->setProperty ("primary", primary.text + "#" + primary.track);
        object->setProperty ("index", job.index);
        targets.add (entry);
    }
    for (const auto& take : plan.skipped)
    {
        auto object = new juce::DynamicObject();
        object->setProperty ("index", take.index);
        object->setProperty ("take_name", take.name);
        object->setProperty ("scene", take.scene.isEmpty() ? juce::var() : juce::var (take.scene));
        object->setProperty ("take", take.take.isEmpty() ? juce::var() : juce::var (take.take));
        object->setProperty ("reason", take.reason);
        skipped.add (object);
    }
    root.getDynamicObject()->setProperty ("targets", targets);
    root.getDynamicObject()->setProperty ("skipped", skipped);
    return formatJson (root);
}

// Checks every report before anything is built. Needs at least one report, since the first
// supplies the settings and the object the result is written from.
juce::String mergeDayReports (const std::vector<juce::File>& reports)
{
    juce::var first;
    std::set<int> shardsSeen;
    int shardCount = 0;
    std::map<int, juce::String> targets, skipped;   // by the day's index: each element as written

    for (const auto& file : reports)
    {
        const auto name = file.getFullPathName();
        if (! file.existsAsFile())
            refuse (name + ": no such report");
        juce::var report;
        // A file above the size limit is not loaded; its empty text then fails the check below.
        const auto text = file.getSize() > 256 * 1024 * 1024 ? juce::String() : file.loadFileAsString();
        if (! juce::JSON::parse (text, report).wasOk() || ! report.isObject() || ! report["targets"].isArray()
            || ! report["skipped"].isArray() || ! report.hasProperty ("shard"))
            refuse (name + ": not a report of a --day run");

        const auto shard = report["shard"].toString();
        const int k = shard.upToFirstOccurrenceOf ("/", false, false).getIntValue();
        const int n = shard.fromFirstOccurrenceOf ("/", false, false).getIntValue();
        // The report of a whole day has a null shard, whose text has no slash, so it is refused
        // here.
        if (! shard.containsChar ('/') || k < 1 || k > n)
            refuse (name + ": not the report of a shard (run with --shard K/N)");

        if (first.isVoid())
        {
            first = report;
            shardCount = n;
        }
        for (auto key : settingsKeys)
            if (report[key] != first[key])
                refuse (name + ": another day or other settings than " + reports.front().getFullPathName() + " (" + key + " differs)");
        if (n != shardCount)
            refuse (name + ": shard " + shard + " of a day split in " + juce::String (n) + ", not " + juce::String (shardCount));
        // Every k lies between 1 and shardCount by now, so once duplicates are refused the loop
        // after this one only has to look for gaps.
        if (! shardsSeen.insert (k).second)
            refuse (name + ": shard " + shard + " is given twice");

        for (auto [key, into] : { std::pair { "targets", &targets }, std::pair { "skipped", &skipped } })
        {
            const auto elements = arrayElements (text, key);
            // The count from the real JSON parser confirms that the text was cut up correctly.
            if (elements.size() != report[key].size())
                refuse (name + ": not a report of a --day run");
            // Indices run through the whole day, so the map interleaves the shards: 0, 1, 4 from
            // one report and 2, 3 from another come out as 0 to 4.
            for (const auto& element : elements)
                (*into)[(int) juce::JSON::parse (element)["index"]] = element;
        }
    }
    for (int k = 1; k <= shardCount; ++k)
        if (shardsSeen.count (k) == 0)
            refuse ("shard " + juce::String (k) + "/" + juce::String (shardCount) + " is missing; give every shard's report");

    // Laid out by the report's own writer around placeholders, which the elements then replace.
    auto* root = first.getDynamicObject();
    // The result covers the whole day, so its shard is null as in a run that was not split.
    root->setProperty ("shard", juce::var());
    auto placeholders = [] (const std::map<int, juce::String>& elements)
    {
        juce::Array<juce::var> list;
        for (const auto& entry : elements)
        {
            auto object = new juce::DynamicObject();
            object->setProperty ("merged_element", entry.first);
            list.add (object);
        }
        return list;
    };
    root->setProperty ("targets", placeholders (targets));
    root->setProperty ("skipped", placeholders (skipped));
    auto json = formatJson (first);
    for (const auto* elements : { &targets, &skipped })
        for (const auto& [index, element] : *elements)
            json = json.replace ("{\n      \"merged_element\": " + juce::String (index) + "\n    }", element);
    return json;
}

// mergedReport has to be the text mergeDayReports returned: its arrays are used without a further
// check. The settings shown on the page come from it, not from the pages.
juce::String mergeDayPages (const juce::String& mergedReport, const std::vector<juce::File>& pages)
{
    const auto report = juce::JSON::parse (mergedReport);
    Options options;
    options.day = juce::File (report["day"].toString());
    options.primaryTrack = report["primary_track"].toString();
    options.keepTracks = report["keep_tracks"].toString();
    options.timecode = (bool) report["timecode"];
    options.outDir = juce::File (report["out"].toString());
    options.settings.phase = report["mode"].toString() == "phase";
    options.settings.range = (double) report["range_ms"];
    const auto polarity = report["polarity"].toString();
    // The reverse of the words dayOf writes; anything but "auto" and "retain" is read as inverted.
    options.settings.polarity = polarity == "auto" ? 0 : polarity == "retain" ? 1 : -1;

    PageParts whole;
    std::map<int, PageRow> rows;
    for (const auto& file : pages)
    {
        if (! file.existsAsFile() || file.getSize() > 2048ll * 1024 * 1024)
            refuse (file.getFullPathName() + ": no such page");
        PageParts parts;
        try
        {
            // The error is caught only to throw one that names the page concerned.
            parts = pagePartsOf (file.loadFileAsString());
        }
        catch (const InputError&)
        {
            refuse (file.getFullPathName() + ": not a page of a --day run");
        }
        whole.counts.targets += parts.counts.targets;
        whole.counts.rejected += parts.counts.rejected;
        whole.counts.doubtful += parts.counts.doubtful;
        whole.counts.copied += parts.counts.copied;
        whole.counts.doneBefore += parts.counts.doneBefore;
        whole.counts.worse += parts.counts.worse;
        whole.counts.stretches += parts.counts.stretches;
        // The map puts the rows in order whatever the order of the pages, and a failed emplace
        // shows that a number came twice.
        for (auto& row : parts.rows)
            if (! rows.emplace (row.number, row).second)
                refuse (file.getFullPathName() + ": row " + juce::String (row.number) + " is on another page too; give each shard's page once");
    }

    std::set<int> expected;
    // Rows are numbered from 1 and indices from 0. A skipped take leaves a gap: targets 0, 1 and 3
    // expect rows 1, 2 and 4.
    for (const auto& target : *report["targets"].getArray())
        expected.insert ((int) target["index"] + 1);
    std::set<int> found;
    for (const auto& entry : rows)
        found.insert (entry.first);
    // The numbers themselves are compared, so pages from another run fail even when they have as
    // many rows.
    if (found != expected)
        refuse ("the pages hold " + juce::String ((int) found.size()) + " rows and the reports " + juce::String ((int) expected.size())
                + " targets; give the page of every shard, from the same runs as the reports");

    for (auto& entry : rows)
        whole.rows.push_back (entry.second);
    // Names and reasons contain text from file and track names, so they are escaped before they go
    // into the page.
    for (const auto& take : *report["skipped"].getArray())
        whole.skipped.add (escapedText (take["take_name"].toString()) + ": " + escapedText (take["reason"].toString()));
    return pageFromParts (options, whole);
}

} // namespace crv::align
