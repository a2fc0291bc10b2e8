/*
 * Turns the program's arguments into a checked Options. parseCommandLine goes through the
 * arguments once, handing each value to a small parser that returns the setting or throws
 * UsageError with the message to show, and then checks that the options given fit the kind of run:
 * a merge, a day or named files. File arguments pass through parsePlacedFile, which cuts off the
 * position and then has splitTrack cut off the track. The UTF-8 functions turn raw argument bytes
 * into text, and the last two functions hold the help and version texts.
 */
#include "CommandLine.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace crv::align
{

// The lead byte gives the length, the following bytes must all be continuation bytes, and only
// then is the character decoded and its value checked. Nothing past size is read, because a
// sequence that would run over the end returns 0 first.
size_t utf8SequenceLength (const char* bytes, size_t size)
{
    if (size == 0)
        return 0;
    const auto lead = (unsigned char) bytes[0];
    // The high bits of the lead byte tell the length: 0xc3 >> 5 is 6, so two bytes. A continuation
    // byte such as 0x80 matches no pattern and gives 0.
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || length > size)
        return 0;
    for (size_t k = 1; k < length; ++k)
        if (((unsigned char) bytes[k] & 0xc0) != 0x80)
            return 0;
    if (length > 1)
    {
        const auto c = *juce::CharPointer_UTF8 (bytes);
        // The smallest value that needs each length, indexed by length; the first two entries are
        // never used, as only lengths 2 to 4 get here. The bytes C0 80 decode to 0, below 0x80,
        // and are refused as overlong.
        const juce::juce_wchar smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return 0;
    }
    return length;
}

// Valid sequences are gathered into a run and appended together when a bad byte or the end is
// reached. For the bytes 'a', 0xff, 'b' the run "a" is flushed at 1, U+FFFD is added, the next run
// starts at 2, and the last flush adds "b".
juce::String argumentText (const char* bytes, size_t size)
{
    juce::String text;
    size_t valid = 0;   // start of the run of valid sequences not yet appended
    auto flush = [&] (size_t end)
    {
        if (end > valid)
            text += juce::String::fromUTF8 (bytes + valid, (int) (end - valid));
    };

    for (size_t i = 0; i < size;)
    {
        const auto length = utf8SequenceLength (bytes + i, size - i);
        // A zero byte is well-formed UTF-8 but would end a juce::String early, so it is replaced
        // like a bad byte.
        const bool ok = length != 0 && bytes[i] != 0;
        if (ok)
        {
            i += length;
            continue;
        }
        flush (i);
        text += juce::String::charToString ((juce::juce_wchar) 0xfffd);
        // Only one byte is skipped, whatever length the lead byte promised, so good text right
        // after it is kept: C3 41 becomes U+FFFD and "A".
        valid = ++i;
    }
    flush (size);
    return text;
}

namespace
{
    // Whole-string decimal number; strtod alone would accept "12abc".
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();
        // strtod skips leading blanks by itself, so " 5" has to be refused here.
        if (trimmed.isEmpty() || trimmed != text)
            return std::nullopt;

        const std::string utf8 = trimmed.toStdString();
        char* end = nullptr;
        const double value = std::strtod (utf8.c_str(), &end);

        // The end pointer must reach the end of the text, or something other than a number follows
        // it. The finite test refuses "inf" and "nan", which strtod reads, and "1e999", which
        // overflows to infinity.
        if (end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    // "1,5", "2s", "1:30", "-": meant as a position, however it is written.
    bool looksLikeNumber (const juce::String& text)
    {
        // Empty text counts, so "take.wav@" is reported as a position left out. The digit is
        // required because letters such as 'e' and 's' are in the list: "see" stays part of a
        // name.
        return text.isEmpty()
            || (text.containsOnly ("0123456789+-.,:eEs ") && text.containsAnyOf ("0123456789"));
    }

    // The number is read as a double, so "4.0" and "1e2" are accepted as 4 and 100, while "2.5"
    // fails the floor test. The range is tested before the cast, which is undefined for a value an
    // int cannot hold. 0 is refused, so Options' 0 always means that no count was given.
    int parseJobs (const juce::String& value)
    {
        if (const auto jobs = parseNumber (value))
            if (*jobs >= 1.0 && *jobs <= 1024.0 && *jobs == std::floor (*jobs))
                return (int) *jobs;

        throw UsageError ("--jobs must be a whole number from 1 to 1024, not '" + value.toStdString() + "'");
    }

    // Comparing doubles with == is exact here, since these whole numbers have exact
    // representations; "2e1" is therefore taken as 20.
    double parseRange (const juce::String& value)
    {
        if (const auto ms = parseNumber (value))
            for (double allowed : { 10.0, 20.0, 50.0, 100.0 })
                if (*ms == allowed)
                    return allowed;

        throw UsageError ("--range must be 10, 20, 50 or 100 (milliseconds), not '" + value.toStdString() + "'");
    }

    // Both parts must be one to five digits, so getIntValue cannot overflow, and a second slash as
    // in "1/2/3" fails because it stays in the second part. "0/0" is refused, which keeps shards
    // == 0 free to mean the whole day. The options are written only once both numbers have passed.
    void parseShard (const juce::String& value, Options& options)
    {
        const auto k = value.upToFirstOccurrenceOf ("/", false, false);
        const auto n = value.fromFirstOccurrenceOf ("/", false, false);
        const bool whole = value.containsChar ('/') && k.containsOnly ("0123456789") && n.containsOnly ("0123456789")
                        && k.isNotEmpty() && n.isNotEmpty() && k.length() < 6 && n.length() < 6;
        if (! whole || k.getIntValue() < 1 || k.getIntValue() > n.getIntValue())
            throw UsageError ("--shard must be K/N with 1 <= K <= N (the K-th of N parts of the day), not '"
                              + value.toStdString() + "'");
        options.shard = k.getIntValue();
        options.shards = n.getIntValue();
    }

    // Returns the value of settings.phase, so true stands for "phase". The words must match in
    // letter case too.
    bool parseMode (const juce::String& value)
    {
        if (value == "time")  return false;
        if (value == "phase") return true;
        throw UsageError ("--mode must be time or phase, not '" + value.toStdString() + "'");
    }

    // The codes 0, 1 and -1 are turned back into the same words when a day's report is written, so
    // a new choice has to be added there as well.
    int parsePolarity (const juce::String& value)
    {
        if (value == "auto")   return 0;
        if (value == "retain") return 1;
        if (value == "invert") return -1;
        throw UsageError ("--polarity must be auto, retain or invert, not '" + value.toStdString() + "'");
    }
}

PlacedFile parsePlacedFile (const juce::String& argument, const juce::File& workingDirectory)
{
    PlacedFile placed;
    placed.text = argument;

    const int at = argument.lastIndexOfChar ('@');
    if (at >= 0)
    {
        const auto name = argument.substring (0, at);
        const auto position = argument.substring (at + 1);

        // A number after the '@' is a position even when a file with the whole name exists:
        // "take@2" is "take" at 2 seconds. The disk is consulted only when the text is not a
        // number.
        if (const auto seconds = parseNumber (position))
        {
            placed.text = name;
            placed.position = *seconds;
        }
        else if (! workingDirectory.getChildFile (argument).exists()
                 && ((name.isNotEmpty() && workingDirectory.getChildFile (name).existsAsFile()) || looksLikeNumber (position)))
        {
            throw UsageError ((argument + ": \"" + position + "\" is not a number of seconds (FILE@SECONDS, "
                               "with a decimal point: " + name + "@1.5)").toStdString());
        }
    }

    // Reached by an empty argument and by one such as "@1.5", whose name part is empty.
    if (placed.text.isEmpty())
        throw UsageError ("empty file name in '" + argument.toStdString() + "'");

    placed.file = workingDirectory.getChildFile (placed.text);
    // The track is split off after the position, since FILE#TRACK@SECONDS ends with the position;
    // the other way round, "take.wav#LAV1@2" would name a track "LAV1@2". The file set just above
    // stands when no track is named.
    splitTrack (placed, workingDirectory);
    return placed;
}

void splitTrack (PlacedFile& placed, const juce::File& workingDirectory)
{
    // Only the last '#' separates a track, so "a#b.wav#3" is track "3" of "a#b.wav". Without a
    // '#', or when the whole text exists on disk, placed is left as it came.
    const int hash = placed.text.lastIndexOfChar ('#');
    if (hash < 0 || workingDirectory.getChildFile (placed.text).exists())
        return;

    const auto name = placed.text.substring (0, hash);
    placed.track = placed.text.substring (hash + 1);
    if (name.isEmpty())
        throw UsageError ("empty file name in '" + placed.text.toStdString() + "'");
    if (placed.track.isEmpty())
        throw UsageError ((placed.text + ": no track after '#' (FILE#TRACK: a track name or number, such as "
                           + name + "#1)").toStdString());
    // The text is shortened only after both checks, so that their messages can still quote what
    // was typed.
    placed.text = name;
    placed.file = workingDirectory.getChildFile (name);
}

// Options that fill a list (--primary, --target, --merge) add up when repeated; for the others the
// last one given wins. Errors within one option are thrown during the loop, and combinations are
// judged after it, so the order of the options does not matter to those checks.
Options parseCommandLine (const juce::StringArray& arguments, const juce::File& workingDirectory)
{
    Options options;

    for (int i = 0; i < arguments.size(); ++i)
    {
        auto name = arguments[i];
        juce::String value;
        bool hasInlineValue = false;

        // --option=value is accepted as well as --option value.
        if (name.startsWith ("--") && name.containsChar ('='))
        {
            // Only the first '=' separates, so "--out=a=b" has the value "a=b". Short options are
            // not split: "-j=4" ends up as an unknown option.
            value = name.fromFirstOccurrenceOf ("=", false, false);
            name = name.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        // Moves i past the value when it is a separate argument, so an option must call it no more
        // than once. The next argument is taken even if it starts with '-', which is what lets
        // "--report -" and "--keep-tracks -" work. An inline value may be empty, as in "--out=",
        // so the callers test for that.
        auto takeValue = [&]() -> juce::String
        {
            if (hasInlineValue)
                return value;
            if (i + 1 >= arguments.size())
                throw UsageError (name.toStdString() + " needs a value");
            return arguments[++i];
        };

        // Without this, "--quiet=no" would be taken as --quiet and its value silently dropped.
        auto noValue = [&]
        {
            if (hasInlineValue)
                throw UsageError (name.toStdString() + " takes no value");
        };

        if (name == "--help" || name == "-h")              { noValue(); options.help = true; }
        else if (name == "--version")                      { noValue(); options.version = true; }
        else if (name == "--quiet" || name == "-q")        { noValue(); options.quiet = true; }
        else if (name == "--jobs" || name == "-j")         options.jobs = parseJobs (takeValue());
        else if (name == "--primary")                      options.primaries.push_back (parsePlacedFile (takeValue(), workingDirectory));
        else if (name == "--target")                       options.targets.push_back (parsePlacedFile (takeValue(), workingDirectory));
        else if (name == "--mode")                         options.settings.phase = parseMode (takeValue());
        else if (name == "--range")                        options.settings.range = parseRange (takeValue());
        else if (name == "--polarity")                     options.settings.polarity = parsePolarity (takeValue());
        else if (name == "--keep-tracks")
        {
            options.keepTracks = takeValue();
            if (options.keepTracks.isEmpty())
                throw UsageError ("--keep-tracks needs a pattern, such as 'MIX*' (use '-' to keep none)");
        }
        else if (name == "--day")
        {
            const auto path = takeValue();
            // An empty path would resolve to workingDirectory itself and pass as a folder that was
            // given. The other path options below refuse it for the same reason.
            if (path.isEmpty())
                throw UsageError ("--day needs a folder");
            options.day = workingDirectory.getChildFile (path);
        }
        else if (name == "--primary-track")
        {
            options.primaryTrack = takeValue();
            if (options.primaryTrack.isEmpty())
                throw UsageError ("--primary-track needs a track name, such as BOOM");
        }
        else if (name == "--timecode")                     { noValue(); options.timecode = true; }
        else if (name == "--shard")                        parseShard (takeValue(), options);
        else if (name == "--merge")
        {
            // The first report comes through takeValue, so "--merge=a.json b.json" collects both
            // files just as "--merge a.json b.json" does.
            options.merge.push_back (workingDirectory.getChildFile (takeValue()));
            // Every report up to the next option.
            while (i + 1 < arguments.size() && ! arguments[i + 1].startsWith ("-"))
                options.merge.push_back (workingDirectory.getChildFile (arguments[++i]));
        }
        else if (name == "--report")
        {
            const auto path = takeValue();
            if (path.isEmpty())
                throw UsageError ("--report needs a file name or -");
            // A lone "-" is kept as it is, because it stands for standard output; any other path
            // is made absolute, so a file really called "-" can be given as "./-".
            options.report = path == "-" ? path : workingDirectory.getChildFile (path).getFullPathName();
        }
        else if (name == "--out")
        {
            const auto path = takeValue();
            if (path.isEmpty())
                throw UsageError ("--out needs a folder");
            options.outDir = workingDirectory.getChildFile (path);
        }
        else if (name == "--plots")
        {
            const auto path = takeValue();
            if (path.isEmpty())
                throw UsageError ("--plots needs a folder");
            options.plotsDir = workingDirectory.getChildFile (path);
        }
        else if (name == "--html")
        {
            const auto path = takeValue();
            if (path.isEmpty())
                throw UsageError ("--html needs a file name");
            options.html = workingDirectory.getChildFile (path);
        }
        else if (name.startsWith ("-"))
            throw UsageError ("unknown option '" + name.toStdString() + "'");
        else
            throw UsageError ("unexpected argument '" + name.toStdString() + "' (files follow --primary or --target)");
    }

    // Returns before the combination checks, so --help works without any file. A bad option
    // elsewhere on the line has already thrown by now.
    if (options.help || options.version)
        return options;

    if (! options.merge.empty())
    {
        if (! options.primaries.empty() || ! options.targets.empty() || options.day != juce::File())
            throw UsageError ("--merge joins reports; it takes no --primary, --target or --day");
        if (options.html != juce::File() || options.plotsDir != juce::File())
            throw UsageError ("--merge joins the reports only; the pages and images are each shard's (--html, --plots)");
        return options;
    }

    // This branch has to return before the checks below it, which refuse --shard and
    // --primary-track as making no sense without a day.
    if (options.day != juce::File())
    {
        if (! options.primaries.empty() || ! options.targets.empty())
            throw UsageError ("--day finds the takes itself; leave out --primary and --target");
        if (options.primaryTrack.isEmpty())
            throw UsageError ("--day needs --primary-track NAME (the track every take is aligned to, such as BOOM)");
        if (options.outDir == juce::File())
            throw UsageError ("--day needs --out FOLDER (the day's outputs go there, in the day's folders)");
        return options;
    }

    if (options.shards != 0)
        throw UsageError ("--shard splits a --day; there is no day to split");
    if (options.primaryTrack.isNotEmpty())
        throw UsageError ("--primary-track goes with --day; name a file's track as FILE#TRACK");
    if (options.primaries.empty())
        throw UsageError ("no --primary file given");
    if (options.targets.empty())
        throw UsageError ("no --target file given");
    // A position of 0 cannot be told from none, as it is also the default, so FILE@0 is accepted
    // with --timecode.
    if (options.timecode)
        for (const auto* list : { &options.primaries, &options.targets })
            for (const auto& placed : *list)
                if (placed.position != 0.0)
                    throw UsageError ((placed.text + ": --timecode places files by their time reference; leave out @SECONDS").toStdString());

    return options;
}

// The text repeats facts kept elsewhere: the default "MIX*" and "-" of Options, the ranges in
// parseRange and the words of --mode and --polarity. A change there needs one here. Keep it plain
// ASCII, which juce::String expects of a char pointer.
juce::String usageText()
{
    return
        "Usage: corvane-align --primary FILE[#TRACK][@SECONDS] [--primary ...] --target FILE[#TRACK][@SECONDS] [--target ...]\n"
        "       corvane-align --day FOLDER --primary-track NAME --out DIR [--timecode] [--shard K/N]\n"
        "       corvane-align --merge REPORT.json... --report FILE.json [--html FILE]\n"
        "                     [--mode time|phase] [--range 10|20|50|100] [--polarity auto|retain|invert]\n"
        "                     [--out DIR] [--report FILE.json] [--plots DIR] [--html FILE] [--jobs N] [--quiet]\n"
        "\n"
        "Aligns microphone recordings of the same dialogue to the primary microphone, in time and\n"
        "optionally in phase, and writes a corrected copy of every target it can track.\n"
        "\n"
        "Options:\n"
        "  --primary FILE[@SECONDS]       the reference microphone, starting at SECONDS (default 0); several add up\n"
        "  --target FILE[@SECONDS]        a recording to align (mono or stereo), placed the same way; repeat for more\n"
        "  FILE#TRACK                     one track of a poly file: its iXML track name or 1-based channel number\n"
        "  --keep-tracks PATTERN          tracks copied unchanged, by name (default MIX*; '-': none)\n"
        "  --day FOLDER                   every take under FOLDER: a poly file, or the mono files of one take\n"
        "  --primary-track NAME           with --day: the track each take is aligned to (such as BOOM)\n"
        "  --timecode                     place files by their bext (else iXML) time reference; with --day, a\n"
        "                                 second recorder's file goes with the take it overlaps most\n"
        "  --shard K/N                    with --day: only the K-th of N fixed parts of the day's takes\n"
        "  --merge REPORT...              join the shards' JSON reports into one report (and --html page)\n"
        "  --mode time|phase              time: a varying delay (default); phase: also a slow phase correction\n"
        "  --range 10|20|50|100           largest delay searched, in ms either way (default 20)\n"
        "  --polarity auto|retain|invert  polarity of the targets: measured (default), kept, or flipped\n"
        "  --out DIR                      folder for the <name>.aligned.wav files (default: beside each target)\n"
        "  --report FILE.json             where the JSON report goes ('-', the default: standard output)\n"
        "  --plots DIR                    also draw each target's diagnostic graphs into DIR as PNG images (below)\n"
        "  --html FILE                    also write a one-page report of the run with every target's graphs\n"
        "  --jobs N                       targets analysed at once (default: one per processor core)\n"
        "  --quiet                        nothing on standard error but error messages\n"
        "  --help                         this text\n"
        "  --version                      the version of corvane-align\n"
        "\n"
        "Inputs are WAV, AIFF or FLAC files with 1 or 2 channels at 8000 to 384000 Hz, or WAV files with\n"
        "more (poly files; their tracks are aligned one by one). Each aligned target is written as 32-bit\n"
        "float WAV at its own rate and channel count; no existing file is overwritten. A poly target's output\n"
        "has every track in its order: the primary's, the mixes and silent tracks copied sample for sample.\n"
        "A BWF target's bext chunk (time reference included) and iXML chunk are copied to its output, with a\n"
        "line for the new format appended to the bext coding history.\n"
        "Progress goes to standard error: a bar per running target on a terminal; elsewhere (a log)\n"
        "a line per running target every 10 % or 10 seconds, and one line per target with its result.\n"
        "\n"
        "With --plots, every target gets six 960-pixel-wide images in DIR: <name>.delay.png (delay curve),\n"
        "<name>.spectrum.png, <name>.phase.png (phase / coherence), <name>.correlation.png, <name>.comb.png\n"
        "(comb filter), each 360 high, and <name>.statistics.png (every target's figures; 360 high, taller\n"
        "beyond 13 targets). A rejected target's images show its error instead.\n"
        "\n"
        "With --html, FILE is one self-contained page to open in a browser: the settings, a table with a\n"
        "row per target (rejected and doubtful targets marked) and every target's graphs below it.\n"
        "\n"
        "Exit status:\n"
        "  0    every target was aligned\n"
        "  1    at least one target was rejected (its error is in the report), or a take of the day was skipped\n"
        "  2    usage or input error, or the report, the page or an image could not be written (message on standard error)\n"
        "  130  cancelled by Ctrl-C; no output file or report was written (with --day, the finished takes are\n"
        "       kept; a second Ctrl-C stops at once, and may leave the run's hidden .part files)\n";
}

juce::String versionText()
{
    // CORVANE_VERSION has to be a string literal, since it is joined to its neighbours by the
    // compiler.
    return "corvane-align " CORVANE_VERSION "\n";
}

} // namespace crv::align
