#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** The few operating-system calls the aligner needs that the framework does not offer: exclusive
    creation, syncing, renames that never replace, the console. One implementation per system
    (PlatformPosix.cpp, PlatformWindows.cpp); paths go through the wide-character APIs on Windows. */
namespace crv::align::platform
{

/** The program's arguments as typed, in UTF-8 whatever the system's code page. */
juce::StringArray commandLineArguments (int argc, char* argv[]);

/** Ctrl-C (and SIGTERM where there is one) sets the flag; a second one, with the flag already
    set, ends the process at once with status 130. */
void onInterrupt (std::atomic<bool>& flag);

int processId();

/** Whether a process of that id runs on this machine now. */
bool processIsRunning (int id);

/** Why no new file can be made in folder, or an empty string: a file is really created, renamed
    as the outputs will be, and removed, since permission bits say nothing for root or on a
    read-only file system. */
juce::String whyNoNewFiles (const juce::File& folder);

/** Creates file only if no file of that name exists. 0, or an errno value (EEXIST when taken). */
int createExclusive (const juce::File& file);

/** A new hidden file beside file, ".NAME.PID-N" and ending, unique to this process: created
    exclusively where the folder takes files (elsewhere the name alone, whose writing then fails). */
juce::File createHiddenBeside (const juce::File& file, const juce::String& ending);

/** Whether the file's data reached the disk. */
bool syncToDisk (const juce::File& file);

/** Renames; with replace false it fails with EEXIST instead of replacing. 0 or an errno value.
    Where the file system can neither rename without replacing nor make hard links (some network
    and FUSE file systems), the file is copied into a destination created exclusively instead. */
int rename (const juce::File& from, const juce::File& to, bool replace);

/** Removes folder only when it is empty. */
bool removeEmptyFolder (const juce::File& folder);

/** The path with links and ".." resolved, so that two names of one file compare equal. */
juce::String canonicalPath (const juce::File& file);

/** What to compare to tell whether two names mean one file, also for files not yet made: the
    deepest folder that exists is resolved as canonicalPath does, and on Windows letter case
    (drive letters too) does not count. */
juce::String fileKey (const juce::File& file);

bool standardErrorIsTerminal();
int terminalColumns (int fallback);

/** The message of an errno value. */
juce::String describeError (int code);

} // namespace crv::align::platform
