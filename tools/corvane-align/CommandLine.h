#pragma once

#include "AnalysisSettings.h"

#include <juce_core/juce_core.h>

#include <stdexcept>
#include <vector>

namespace crv::align
{

/** A file named on the command line and where it sits on the timeline. */
struct PlacedFile
{
    juce::String text;        // the path as typed, without @SECONDS: used in messages
    juce::File file;
    double position = 0.0;    // seconds on the timeline
    juce::String track;       // FILE#TRACK: a track's name or 1-based number; empty: the whole file
    int channel = -1;         // that track's 0-based channel once the file was read; -1: every channel
    juce::String scene, take; // where a day's take says so
    bool truncated = false;   // the file holds less audio than its header declares
    juce::int64 heldFrames = 0;

    /** The file, and the track when one is named: "take.wav#LAV1". */
    juce::String label() const { return track.isEmpty() ? file.getFileName() : file.getFileName() + "#" + track; }
};

struct Options
{
    std::vector<PlacedFile> primaries, targets;
    AnalysisSettings settings;
    juce::File outDir;            // empty path: beside each target
    juce::File plotsDir;          // empty path: no diagnostic images
    juce::File html;              // empty path: no batch report page
    juce::String report = "-";    // "-": standard output
    int jobs = 0;                 // targets analysed at once; 0: one per processor core
    juce::String keepTracks = "MIX*";   // tracks copied unchanged, by name (letter case aside)
    juce::File day;               // --day: every take under the folder
    juce::String primaryTrack;    // --primary-track: the primary's track name in every take
    bool timecode = false;        // files placed by their time reference
    int shard = 0, shards = 0;    // --shard K/N; 0/0: the whole day
    std::vector<juce::File> merge;   // --merge: shards' reports to join
    bool quiet = false;
    bool help = false;
    bool version = false;
};

/** A command line that cannot be run; the text is the message for standard error. */
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/** The length of the well-formed UTF-8 sequence at bytes (at most size bytes), or 0 when there
    is none: a stray or missing continuation byte, an overlong form, a surrogate, a value past
    U+10FFFF. A zero byte counts as a sequence of one. */
size_t utf8SequenceLength (const char* bytes, size_t size);

/** An argument's bytes as text. Bytes that are not UTF-8 (a file name in another encoding) each
    become U+FFFD, so such a name is reported as not found instead of breaking the text. */
juce::String argumentText (const char* bytes, size_t size);

/** Parses the arguments after the program name. Relative paths are resolved against
    workingDirectory. Throws UsageError. */
Options parseCommandLine (const juce::StringArray& arguments, const juce::File& workingDirectory);

/** Splits FILE[#TRACK][@SECONDS]: as with '@', an existing file whose name holds '#' is that
    file; otherwise the part after the last '#' names a track. */
void splitTrack (PlacedFile& placed, const juce::File& workingDirectory);

/** Splits FILE[@SECONDS]: the part after the last '@' is a position when it is a finite number.
    A name that merely contains '@' stays whole; but when the part before the '@' names an
    existing file, or the part after it looks like a badly written number ("1,5"), a UsageError
    says so, instead of a "no such file" for the whole text. */
PlacedFile parsePlacedFile (const juce::String& argument, const juce::File& workingDirectory);

/** The --help text: usage, one line per option, the exit statuses. */
juce::String usageText();

/** The --version line. */
juce::String versionText();

} // namespace crv::align
